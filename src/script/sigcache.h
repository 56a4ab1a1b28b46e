#ifndef HALMIRET_SCRIPT_SIGCACHE_H
#define HALMIRET_SCRIPT_SIGCACHE_H

// The signature cache: salted fingerprints of ECDSA and Schnorr verifications that succeeded, so
// that a signature checked at mempool acceptance is a table lookup when its block connects.
//
// A fingerprint is SHA-256 of a 64-byte salted prefix ('E' or 'S' block after a 32-byte random
// salt drawn in the constructor and never stored or shown) followed by (signature hash, key,
// signature); the prefix fills one block, so each fingerprint costs one compression of the
// per-signature data from a copied midstate. Only successful verifications are inserted; ML-DSA
// checks are never cached.
//
// Thread safety: any number of lookups run together under the shared lock (their erase marks are
// atomic); inserts take it exclusively. CachingTransactionSignatureChecker borrows the cache, which
// must outlive it; it always uses MissingDataBehavior::ASSERT_FAIL and so is for validation only.

#include <crypto/sha256.h>
#include <script/pubkey.h>
#include <script/sigchecker.h>
#include <util/hashset_cache.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <cstddef>
#include <span>
#include <vector>

class MlDsaVerificationMemo;

class SignatureCache
{
private:
    SHA256Hasher m_salted_hasher_ecdsa;
    SHA256Hasher m_salted_hasher_schnorr;
    //! Read by the script-check threads at once, written one at a time.
    mutable SharedMutex cs_sigcache;
    HashSetCache<uint256> setValid GUARDED_BY(cs_sigcache);
    //! Fixed at construction, so read without the lock.
    uint32_t m_capacity{0};

public:
    /** A cache of about `max_size_bytes` (at least two entries). Logs the size it took. */
    explicit SignatureCache(size_t max_size_bytes);
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    void ComputeEntryECDSA(uint256& entry, const uint256& hash, std::span<const unsigned char> sig,
                           const CPubKey& pubkey) const;
    void ComputeEntrySchnorr(uint256& entry, const uint256& hash, std::span<const unsigned char> sig,
                             const XOnlyPubKey& pubkey) const;

    /** Whether `entry` is cached; with `erase` its slot is released for reuse. */
    bool Get(const uint256& entry, bool erase);
    void Set(const uint256& entry);

    /** Number of entries the table holds. */
    uint32_t Capacity() const { return m_capacity; }
};

/** The transaction checker with cache-aware raw verifications; everything else is inherited.
 *  ML-DSA checks never touch the signature cache; with a memo of the caller's acceptance attempt
 *  they are answered from it when an identical one already passed. The memo may keep references
 *  into the checked input's witness, so the transaction must outlive the memo. */
class CachingTransactionSignatureChecker : public TransactionSignatureChecker
{
private:
    bool store;
    SignatureCache& m_signature_cache;
    MlDsaVerificationMemo* m_mldsa_memo;
    //! The checked input's witness items, where the memo looks for the bytes of a call.
    std::span<const std::vector<unsigned char>> m_witness;

public:
    CachingTransactionSignatureChecker(const CTransaction* txToIn, unsigned int nInIn, const CAmount& amountIn,
                                       bool storeIn, SignatureCache& signature_cache,
                                       const PrecomputedTransactionData& txdataIn,
                                       MlDsaVerificationMemo* mldsa_memo = nullptr)
        : TransactionSignatureChecker(txToIn, nInIn, amountIn, txdataIn, MissingDataBehavior::ASSERT_FAIL),
          store(storeIn), m_signature_cache(signature_cache), m_mldsa_memo(mldsa_memo)
    {
        if (mldsa_memo && txToIn && nInIn < txToIn->vin.size()) m_witness = txToIn->vin[nInIn].scriptWitness.stack;
    }

    bool VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                              std::span<const unsigned char> sig, std::span<const unsigned char> msg) const override;

protected:
    bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                              const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                const uint256& sighash) const override;
};

#endif // HALMIRET_SCRIPT_SIGCACHE_H
