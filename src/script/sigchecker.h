#ifndef HALMIRET_SCRIPT_SIGCHECKER_H
#define HALMIRET_SCRIPT_SIGCHECKER_H

// The signature checker: the interpreter's only way to the spending transaction.
//
// BaseSignatureChecker is the interface; every operation of the base answers false, so a checker
// that knows no transaction fails every signature, lock-time and modern check.
// GenericTransactionSignatureChecker<T> implements it for one input of one transaction. This is
// where ECDSA signatures are made valid only under the unified signature hash (hash-type bit 0x20
// and SighashRules::UNIFIED_ON): no legacy or BIP 143 hash is ever computed here.
//
// A checker borrows the transaction and the precomputed data (both must outlive it), belongs to
// one input check on one thread and is not changed by its operations; many checkers of one
// transaction share the read-only PrecomputedTransactionData across threads. Missing precomputed
// data follows the checker's MissingDataBehavior: only block and mempool validation, which always
// initialises the data with the spent outputs and force = (flags contain UNIFIED), may use
// ASSERT_FAIL; any checker fed user data must use FAIL.

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/scriptnum.h>
#include <script/sighash.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <span>
#include <vector>

class ModernSigKind;

/** Lock times below this are block heights, others are times. */
static constexpr uint32_t LOCKTIME_THRESHOLD = 500000000;
/** Sequence bit 31: no relative lock. */
static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = 1U << 31;
/** Sequence bit 22: the relative lock counts time units rather than blocks. */
static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = 1U << 22;
/** The value bits of a relative lock. */
static constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000ffff;

class BaseSignatureChecker
{
public:
    /** An ECDSA signature element (DER and hash-type byte) against a public key. */
    virtual bool CheckECDSASignature(const std::vector<unsigned char>& /*sig*/, const std::vector<unsigned char>& /*pubkey*/,
                                     const CScript& /*script_code*/, SigVersion /*sigversion*/, SighashRules /*rules*/) const
    {
        return false;
    }
    /** A 64- or 65-byte Schnorr signature against a 32-byte x-only key; may write `serror`. */
    virtual bool CheckSchnorrSignature(std::span<const unsigned char> /*sig*/, std::span<const unsigned char> /*pubkey*/,
                                       SigVersion /*sigversion*/, ScriptExecutionData& /*execdata*/,
                                       ScriptError* /*serror*/, SighashRules /*rules*/) const
    {
        return false;
    }
    virtual bool CheckLockTime(const CScriptNum& /*lock_time*/) const { return false; }
    virtual bool CheckSequence(const CScriptNum& /*sequence*/) const { return false; }
    /** Judges a whole witness-version-0 spend of `program` by `witness`. */
    virtual bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char> /*program*/,
                                             const std::vector<std::vector<unsigned char>>& /*witness*/) const
    {
        return false;
    }
    /** The unified hash (0x21, WITNESS_V0) of the input: the message of every ML-DSA check. */
    virtual bool GetUnifiedSighash(uint256& /*out*/) const { return false; }
    /** The check of one ML-DSA signer of the modern opcodes (the key hash, then the signature), a
     *  pure function of its arguments. The base runs it; a checker may answer instead from an
     *  identical call that already passed. */
    virtual bool VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash,
                                      std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                                      std::span<const unsigned char> msg) const;

    virtual ~BaseSignatureChecker() = default;
};

template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
private:
    const T* txTo;
    const MissingDataBehavior m_mdb;
    unsigned int nIn;
    const CAmount amount;
    const PrecomputedTransactionData* txdata;

public:
    /** Only the hash types 0x01 and 0x21 (and 64-byte Schnorr signatures) pass while set; message
     *  verification sets it after construction. */
    bool m_require_sighash_all{false};

    GenericTransactionSignatureChecker(const T* txToIn, unsigned int nInIn, const CAmount& amountIn,
                                       MissingDataBehavior mdb)
        : txTo(txToIn), m_mdb(mdb), nIn(nInIn), amount(amountIn), txdata(nullptr)
    {
    }
    GenericTransactionSignatureChecker(const T* txToIn, unsigned int nInIn, const CAmount& amountIn,
                                       const PrecomputedTransactionData& txdataIn, MissingDataBehavior mdb)
        : txTo(txToIn), m_mdb(mdb), nIn(nInIn), amount(amountIn), txdata(&txdataIn)
    {
    }

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey_in,
                               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror,
                               SighashRules rules) const override;
    bool CheckLockTime(const CScriptNum& lock_time) const override;
    bool CheckSequence(const CScriptNum& sequence) const override;
    bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char> program,
                                     const std::vector<std::vector<unsigned char>>& witness) const override;
    bool GetUnifiedSighash(uint256& out) const override;
    /** Through the precomputed data's memo when it has one. */
    bool VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                              std::span<const unsigned char> sig, std::span<const unsigned char> msg) const override;

private:
    /** Routes the last step of the unified P2WPKH check through VerifyECDSASignature, so that the
     *  caching checker caches the commonest spend of all. */
    static bool VerifyECDSAThunk(const void* self, std::span<const unsigned char> der, const CPubKey& pubkey,
                                 const uint256& sighash);
    /** Routes a memo's miss through VerifyMlDsaKeyed. */
    static bool VerifyMlDsaThunk(const void* self, const ModernSigKind& kind, const uint256& key_hash,
                                 std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                                 std::span<const unsigned char> msg);

protected:
    /** Raw verifications; the caching checker replaces them. */
    virtual bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                      const uint256& sighash) const;
    virtual bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                        const uint256& sighash) const;
    /** One ML-DSA signer's check, behind the memo; kind.VerifyKeyed unless a signer replaces it. */
    virtual bool VerifyMlDsaKeyed(const ModernSigKind& kind, const uint256& key_hash,
                                  std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                                  std::span<const unsigned char> msg) const;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

/**
 * Unified spend of a witness-version-0 output `script` (0x00 and a push of the program) by
 * `witness`: only 20-byte key-hash programs can pass. Always treats missing data as a failure, so
 * partially-signed-transaction code may call it directly.
 */
template <class T>
bool VerifyUnifiedWitnessKeySpend(const CScript& script, const std::vector<std::vector<unsigned char>>& witness,
                                  const T& tx, unsigned int nIn, const PrecomputedTransactionData& txdata);

#endif // HALMIRET_SCRIPT_SIGCHECKER_H
