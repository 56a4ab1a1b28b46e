/*
 * Remembers signature checks that passed, so that the same check can later be answered without
 * elliptic curve work. The constructor prepares two salted hash states, and each lookup copies one
 * of them and hashes the signature hash, key and signature into a 32-byte entry. The checker
 * methods compute that entry, ask the cache, fall back to the real verification on a miss, and
 * insert the entry only after success and only when storing is on. ML-DSA checks take a separate
 * route through an optional memo.
 */
#include <script/sigcache.h>

#include <script/mldsa_memo.h>

#include <util/logging.h>
#include <util/random.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <limits>

namespace {

// Salt and block are 32 bytes each, together exactly one 64-byte SHA-256 block. The kind byte
// keeps an ECDSA entry from equalling a Schnorr entry over the same bytes.
void WriteSaltedPrefix(SHA256Hasher& hasher, const unsigned char (&salt)[32], unsigned char kind)
{
    unsigned char block[32] = {};
    block[0] = kind;
    hasher.Write(salt, sizeof(salt)).Write(block, sizeof(block));
}

} // namespace

SignatureCache::SignatureCache(size_t max_size_bytes)
{
    unsigned char salt[32];
    FillRandomBytes(salt);
    WriteSaltedPrefix(m_salted_hasher_ecdsa, salt, 'E');
    WriteSaltedPrefix(m_salted_hasher_schnorr, salt, 'S');
    // Only the hasher states are needed from here on, so the raw salt is not left behind on the
    // stack.
    SecureWipe(salt, sizeof(salt));

    // The clamp comes before the cast to 32 bits, which would otherwise wrap for a huge size.
    // Example: 32 MiB is 33554432 bytes, and divided by 32 that gives 1048576.
    const size_t requested = std::min<size_t>(max_size_bytes / sizeof(uint256), std::numeric_limits<uint32_t>::max());
    m_capacity = setValid.SetupBytes(static_cast<uint32_t>(requested));
    const size_t elements = m_capacity;
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements\n",
            (elements * sizeof(uint256)) >> 20, max_size_bytes >> 20, elements);
}

void SignatureCache::ComputeEntryECDSA(uint256& entry, const uint256& hash, std::span<const unsigned char> sig,
                                       const CPubKey& pubkey) const
{
    // Works on a copy because Write and Finalize change the state; the member must stay at the
    // salted prefix for the next call and for other threads.
    SHA256Hasher hasher = m_salted_hasher_ecdsa;
    hasher.Write(hash.data(), 32).Write(pubkey.data(), pubkey.size()).Write(sig.data(), sig.size()).Finalize(entry.data());
}

void SignatureCache::ComputeEntrySchnorr(uint256& entry, const uint256& hash, std::span<const unsigned char> sig,
                                         const XOnlyPubKey& pubkey) const
{
    SHA256Hasher hasher = m_salted_hasher_schnorr;
    hasher.Write(hash.data(), 32).Write(pubkey.data(), 32).Write(sig.data(), sig.size()).Finalize(entry.data());
}

bool SignatureCache::Get(const uint256& entry, bool erase)
{
    READ_LOCK(cs_sigcache);
    return setValid.Contains(entry, erase);
}

void SignatureCache::Set(const uint256& entry)
{
    LOCK(cs_sigcache);
    setValid.Insert(entry);
}

bool CachingTransactionSignatureChecker::VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                              const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.ComputeEntryECDSA(entry, sighash, sig, pubkey);
    // A check that does not store (block connection) frees the slot it used: the entry has served.
    if (m_signature_cache.Get(entry, !store)) return true;
    // The qualified name calls the base version directly; an unqualified call would dispatch back
    // to this override and recurse. No lock is held here, so two threads that both miss may verify
    // the same signature twice.
    if (!TransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash)) return false;
    if (store) m_signature_cache.Set(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                const XOnlyPubKey& pubkey,
                                                                const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.ComputeEntrySchnorr(entry, sighash, sig, pubkey);
    if (m_signature_cache.Get(entry, !store)) return true;
    if (!TransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash)) return false;
    if (store) m_signature_cache.Set(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash,
                                                              std::span<const unsigned char> pubkey,
                                                              std::span<const unsigned char> sig,
                                                              std::span<const unsigned char> msg) const
{
    // This memo takes precedence. Without it the base method runs, which may still use a memo
    // attached to the precomputed transaction data.
    if (m_mldsa_memo) return m_mldsa_memo->Verify(kind, key_hash, pubkey, sig, msg, m_witness);
    return TransactionSignatureChecker::VerifyMlDsaSignature(kind, key_hash, pubkey, sig, msg);
}
