/*
 * Answers the interpreter's questions about the spending transaction: whether a signature is valid
 * for an input, and whether its lock time and sequence satisfy a script. Each signature check
 * first settles the hash type, then computes the matching signature hash, and last hands key,
 * signature and hash to a small verify method that a derived checker can override, as the caching
 * checker does. Witness key spends share one helper that takes the verifier as a function pointer
 * plus context, so it works with or without a checker object. The templates are instantiated at
 * the end for the two transaction types.
 */
#include <script/sigchecker.h>

#include <script/mldsa_memo.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <util/check.h>

namespace {

// Returns false in every case, so a failing check can record its reason and return in one
// statement. A null pointer means the caller does not want the reason.
bool SetError(ScriptError* serror, ScriptError err)
{
    if (serror) *serror = err;
    return false;
}

// Key spends use this fixed type, and a checker that insists on SIGHASH_ALL accepts it as well as
// the plain form.
constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;

} // namespace

bool BaseSignatureChecker::VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash,
                                                std::span<const unsigned char> pubkey,
                                                std::span<const unsigned char> sig,
                                                std::span<const unsigned char> msg) const
{
    return kind.VerifyKeyed(key_hash, pubkey, sig, msg);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSASignature(std::span<const unsigned char> sig,
                                                                 const CPubKey& pubkey, const uint256& sighash) const
{
    return pubkey.VerifySignature(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                   const XOnlyPubKey& pubkey,
                                                                   const uint256& sighash) const
{
    return pubkey.VerifySchnorr(sighash, sig);
}

// Reports only true or false; unlike the Schnorr check it has no error parameter, so the caller
// has to choose the error code.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckECDSASignature(const std::vector<unsigned char>& sig_in,
                                                                const std::vector<unsigned char>& pubkey_in,
                                                                const CScript& /*script_code*/, SigVersion sigversion,
                                                                SighashRules rules) const
{
    const CPubKey pubkey(pubkey_in);
    if (!pubkey.IsValid()) return false;
    // Must precede the next two lines: back() on an empty vector is undefined, and size() - 1
    // would wrap around.
    if (sig_in.empty()) return false;
    // The last byte is the hash type and the bytes before it are the DER signature. A 71-byte
    // element is thus a 70-byte signature plus its type.
    const int32_t hash_type = sig_in.back();
    const std::span<const unsigned char> sig{sig_in.data(), sig_in.size() - 1};

    // The unified bit is masked off before comparing, so SIGHASH_ALL passes with or without it,
    // while a NONE, SINGLE or ANYONECANPAY variant fails.
    if (m_require_sighash_all && (hash_type & ~SIGHASH_UNIFIED) != SIGHASH_ALL) return false;
    // A negative amount marks the spent value as unknown. m_mdb decides how missing data is
    // handled.
    if (sigversion == SigVersion::WITNESS_V0 && amount < 0) return HandleMissingData(m_mdb);
    // The unified hash is the only one an ECDSA signature can be valid under.
    if (rules != SighashRules::UNIFIED_ON || !(hash_type & SIGHASH_UNIFIED)) return false;
    if (!txdata) return HandleMissingData(m_mdb);

    uint256 sighash;
    // The script code is deliberately not hashed: the unified hash commits to the spent output
    // script instead, so the interpreter's FindAndDelete result cannot change the message.
    if (!SignatureHashUnified(sighash, CScript(), *txTo, nIn, hash_type, sigversion, *txdata, nullptr, m_mdb)) {
        return false;
    }
    return VerifyECDSASignature(sig, pubkey, sighash);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                                  std::span<const unsigned char> pubkey_in,
                                                                  SigVersion sigversion, ScriptExecutionData& execdata,
                                                                  ScriptError* serror, SighashRules rules) const
{
    // Both assertions are the caller's contract, not input validation: other key sizes and script
    // versions have to be dealt with before the call.
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    Assert(pubkey_in.size() == 32);

    // A 64-byte signature has no type byte and keeps this default, which is accepted even when
    // SIGHASH_ALL is required.
    uint8_t hashtype = SIGHASH_DEFAULT;
    if (sig.size() == 65) {
        hashtype = sig.back();
        if (!m_require_sighash_all) {
            // A 65-byte form of the default type would be a second encoding of the same signature.
            if (hashtype == SIGHASH_DEFAULT) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        } else if (hashtype != SIGHASH_ALL && hashtype != UNIFIED_ALL) {
            return SetError(serror, SCRIPT_ERR_SIG_HASHTYPE);
        }
    } else if (sig.size() != 64) {
        return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_SIZE);
    }
    // Ends the check without writing to serror, so the caller's value stays as it was.
    if (!txdata) return HandleMissingData(m_mdb);

    uint256 sighash;
    bool ok;
    // Both conditions are needed. With the rules off, a type carrying the unified bit goes to the
    // ordinary Schnorr hash unchanged, and that function decides whether it is acceptable.
    if (rules == SighashRules::UNIFIED_ON && (hashtype & SIGHASH_UNIFIED)) {
        ok = SignatureHashUnified(sighash, CScript(), *txTo, nIn, hashtype, sigversion, *txdata, &execdata, m_mdb);
    } else {
        ok = SignatureHashSchnorr(sighash, execdata, *txTo, nIn, hashtype, sigversion, *txdata, m_mdb);
    }
    if (!ok) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    // Cuts off the type byte of a 65-byte signature; the verification takes exactly 64 bytes.
    if (!VerifySchnorrSignature(sig.first(64), XOnlyPubKey(pubkey_in), sighash)) {
        return SetError(serror, SCRIPT_ERR_SCHNORR_SIG);
    }
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const CScriptNum& lock_time) const
{
    // Both sides are widened to signed 64 bits, so script numbers above the 32-bit range compare
    // correctly.
    const int64_t n = lock_time.GetInt64();
    const int64_t tx_lock_time = txTo->nLockTime;
    // Heights and times are not comparable with each other.
    const bool both_heights = tx_lock_time < LOCKTIME_THRESHOLD && n < LOCKTIME_THRESHOLD;
    // Example with the threshold of 500000000: a script asking for 800000 passes against a
    // transaction lock time of 800010, fails against 799999, and fails against 1700000000, because
    // that is a time and not a height.
    const bool both_times = tx_lock_time >= LOCKTIME_THRESHOLD && n >= LOCKTIME_THRESHOLD;
    if (!both_heights && !both_times) return false;
    if (n > tx_lock_time) return false;
    // A final input would let the transaction be mined regardless of its lock time.
    if (txTo->vin[nIn].nSequence == CTxIn::SEQUENCE_FINAL) return false;
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const CScriptNum& sequence) const
{
    const int64_t n = sequence.GetInt64();
    const uint32_t tx_sequence = txTo->vin[nIn].nSequence;
    // The cast makes a negative version count as a large one, so only versions 0 and 1 are
    // refused.
    if (static_cast<uint32_t>(txTo->version) < 2) return false;
    // With this flag set the input's sequence carries no relative lock, so there is nothing that
    // could satisfy the script.
    if (tx_sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) return false;
    constexpr uint32_t mask = SEQUENCE_LOCKTIME_TYPE_FLAG | SEQUENCE_LOCKTIME_MASK;
    // Bits outside the type flag and the value field are dropped from both operands, so they
    // cannot influence the comparison.
    const int64_t tx_masked = tx_sequence & mask;
    const int64_t n_masked = n & mask;
    // The flag selects blocks or time units. Once it is equal on both sides, comparing the masked
    // numbers compares just the values: a script asking for 10 passes with an input sequence of 12
    // and fails with 9.
    if ((tx_masked & SEQUENCE_LOCKTIME_TYPE_FLAG) != (n_masked & SEQUENCE_LOCKTIME_TYPE_FLAG)) return false;
    return n_masked <= tx_masked;
}

namespace {

// The hash is always made for UNIFIED_ALL and version 0. Missing data makes it return false here
// instead of following a checker's own setting.
template <class T>
bool VerifyUnifiedWitnessKeySpendWith(const CScript& script, const std::vector<std::vector<unsigned char>>& witness,
                                      const T& tx, unsigned int nIn, const PrecomputedTransactionData& txdata,
                                      UnifiedEcdsaVerifier verify, const void* context)
{
    int version;
    std::vector<unsigned char> program;
    if (!script.MatchWitnessProgram(version, program) || version != 0) return false;
    uint256 sighash;
    if (!SignatureHashUnified(sighash, CScript(), tx, nIn, UNIFIED_ALL, SigVersion::WITNESS_V0, txdata, nullptr,
                              MissingDataBehavior::FAIL)) {
        return false;
    }
    // Script-hash programs have no spending rule here: a 32-byte program can never be spent.
    if (program.size() != 20) return false;
    // Relies on the size test above, since the key id is built from a 20-byte program. The context
    // pointer is passed along untouched for the verifier.
    return VerifyUnifiedP2WPKHWitness(CKeyID(uint160(program)), witness, sighash, verify, context);
}

// Verifier for callers without a checker object: it ignores the context and verifies directly,
// without any signature cache.
bool PlainEcdsaVerify(const void*, std::span<const unsigned char> der, const CPubKey& pubkey, const uint256& sighash)
{
    return pubkey.VerifySignature(sighash, der);
}

} // namespace

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash,
                                                                 std::span<const unsigned char> pubkey,
                                                                 std::span<const unsigned char> sig,
                                                                 std::span<const unsigned char> msg) const
{
    if (txdata && txdata->m_mldsa_memo) {
        // The memo gets an empty witness span, plus a callback and this object so that it can run
        // the real verification itself.
        return txdata->m_mldsa_memo->Verify(kind, key_hash, pubkey, sig, msg, {}, &VerifyMlDsaThunk, this);
    }
    return VerifyMlDsaKeyed(kind, key_hash, pubkey, sig, msg);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyMlDsaKeyed(const ModernSigKind& kind, const uint256& key_hash,
                                                             std::span<const unsigned char> pubkey,
                                                             std::span<const unsigned char> sig,
                                                             std::span<const unsigned char> msg) const
{
    return BaseSignatureChecker::VerifyMlDsaSignature(kind, key_hash, pubkey, sig, msg);
}

// The callback goes to VerifyMlDsaKeyed and not to VerifyMlDsaSignature, which would enter the
// memo again. The pointer must come from a checker of the same T, because the cast from void
// cannot check it.
template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyMlDsaThunk(const void* self, const ModernSigKind& kind,
                                                             const uint256& key_hash,
                                                             std::span<const unsigned char> pubkey,
                                                             std::span<const unsigned char> sig,
                                                             std::span<const unsigned char> msg)
{
    return static_cast<const GenericTransactionSignatureChecker*>(self)->VerifyMlDsaKeyed(kind, key_hash, pubkey,
                                                                                          sig, msg);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSAThunk(const void* self, std::span<const unsigned char> der,
                                                             const CPubKey& pubkey, const uint256& sighash)
{
    // This is a virtual call, so a caching checker also answers witness key spends from its
    // signature cache.
    return static_cast<const GenericTransactionSignatureChecker*>(self)->VerifyECDSASignature(der, pubkey, sighash);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckUnifiedWitnessKeySpend(
    std::span<const unsigned char> program, const std::vector<std::vector<unsigned char>>& witness) const
{
    if (!txTo || !txdata) return false;
    CScript script;
    // Rebuilds the output script so the shared helper can parse it. A 20-byte program becomes
    // 0x00, 0x14 and the 20 bytes, 22 in total.
    script << OP_0 << program;
    return VerifyUnifiedWitnessKeySpendWith(script, witness, *txTo, nIn, *txdata, &VerifyECDSAThunk, this);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::GetUnifiedSighash(uint256& out) const
{
    if (!txTo || !txdata) return false;
    // Uses the same type and version as the key spend helper, so both produce the same message for
    // an input. It does not look at the spent script's form, so a true result does not mean the
    // input is a key spend.
    return SignatureHashUnified(out, CScript(), *txTo, nIn, UNIFIED_ALL, SigVersion::WITNESS_V0, *txdata, nullptr, m_mdb);
}

template <class T>
bool VerifyUnifiedWitnessKeySpend(const CScript& script, const std::vector<std::vector<unsigned char>>& witness,
                                  const T& tx, unsigned int nIn, const PrecomputedTransactionData& txdata)
{
    return VerifyUnifiedWitnessKeySpendWith(script, witness, tx, nIn, txdata, &PlainEcdsaVerify, nullptr);
}

// The template bodies are visible only in this source file, so using another transaction type
// needs its own instantiation here or the link fails.
template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
template bool VerifyUnifiedWitnessKeySpend(const CScript&, const std::vector<std::vector<unsigned char>>&,
                                           const CTransaction&, unsigned int, const PrecomputedTransactionData&);
template bool VerifyUnifiedWitnessKeySpend(const CScript&, const std::vector<std::vector<unsigned char>>&,
                                           const CMutableTransaction&, unsigned int, const PrecomputedTransactionData&);
