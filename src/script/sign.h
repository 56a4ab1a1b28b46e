#ifndef HALMIRET_SCRIPT_SIGN_H
#define HALMIRET_SCRIPT_SIGN_H

// Transaction signing: from a signing provider and the outputs being spent to finished signature
// scripts and witnesses.
//
// - A signature creator (BaseSignatureCreator) makes one signature for one key of one input; the
//   dummy creators make placeholders of the real sizes so that an input can be run through the
//   whole signing logic without secrets.
// - SignatureData is everything known about spending one input: finished or partial scripts,
//   partial signatures, keys, origins, taproot data, preimages and what is still missing.
// - SignStep satisfies one level of a classic template; ProduceInputSignature handles the ML-DSA
//   outputs itself, unwraps P2SH, P2WPKH, P2WSH and taproot around SignStep and verifies the
//   result; DataFromTransaction reads back what an input already carries; SignTransactionInputs
//   signs a whole transaction and reports one message per failing input.
//
// Failure is never an exception here: a false result plus the missing-key, missing-signature and
// missing-script records of SignatureData. Everything runs on the caller's thread on the caller's
// objects; providers and creators are only read. Secret keys (ECDSA and ML-DSA) are held in locked
// memory only for the duration of one signature.

#include <coins/coin.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/keyorigin.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/taproot_builder.h>
#include <script/verify_flags.h>
#include <util/translation.h>
#include <util/uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

/** Every signing-time verification (bits 0 to 22 except SIGPUSHONLY), whatever the signing rules. */
static constexpr uint32_t SIGNING_VERIFY_FLAGS{0x7FFFDF};

/** The source of signatures for one input. All operations are const. */
class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    /** The checker that verifies what this creator produces. */
    virtual const BaseSignatureChecker& Checker() const = 0;
    /** The rules this creator signs under; chooses between the legacy and the unified P2WPKH form. */
    virtual SighashRules GetSighashRules() const = 0;
    /** An ECDSA signature (DER plus hash-type byte) for `keyid` into `sig`; false when none can be
     *  made (`sig` then unspecified). `sigversion` must be BASE or WITNESS_V0. */
    virtual bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                           const CScript& script_code, SigVersion sigversion) const = 0;
    /** A BIP 340 signature (plus a hash-type byte when one applies) for `pubkey`. With `merkle_root`
     *  the key is tweaked for a key-path spend; `leaf_hash` is needed for TAPSCRIPT. `sigversion`
     *  must be TAPROOT or TAPSCRIPT. */
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                  const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                  SigVersion sigversion) const = 0;
};

/** The checker of a MutableTransactionSignatureCreator: the generic one over the same input,
 *  which also knows the ECDSA signatures its creator made. CKey::Sign has verified each of those
 *  against its key's own public key, so the verification that ends signing accepts exactly those
 *  (hash, public key, signature) triples without running the curve arithmetic a second time;
 *  every other signature is verified as usual. ML-DSA signatures are all verified, under the
 *  expansion of the key the signer kept when it signed (ModernSigKind::VerifyKeyedAsSigner). */
class CreatorSignatureChecker final : public MutableTransactionSignatureChecker
{
public:
    using MutableTransactionSignatureChecker::MutableTransactionSignatureChecker;

    /** Records a signature (DER, without hash-type byte) that verified for `pubkey` and `hash`. */
    void NoteVerified(const uint256& hash, const CPubKey& pubkey, std::span<const unsigned char> der) const;

protected:
    bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                              const uint256& sighash) const override;
    bool VerifyMlDsaKeyed(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                          std::span<const unsigned char> sig, std::span<const unsigned char> msg) const override;

private:
    struct Verified {
        uint256 hash;
        CPubKey pubkey;
        std::vector<unsigned char> der;
    };
    mutable std::vector<Verified> m_verified;
};

/** Real signatures for input `m_input_index` of a borrowed mutable transaction. Made per input on
 *  the caller's stack; the transaction and the precomputed data must outlive it unchanged. */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_index, const CAmount& amount,
                                       int hash_type);
    /** `precomputed` may be null; it is borrowed. */
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_index, const CAmount& amount,
                                       const PrecomputedTransactionData* precomputed, int hash_type);

    const BaseSignatureChecker& Checker() const override { return m_checker; }
    SighashRules GetSighashRules() const override { return m_sighash_rules; }
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                   const CScript& script_code, SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                          const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override;

    const CMutableTransaction& Transaction() const { return m_tx; }
    unsigned int InputIndex() const { return m_input_index; }
    const PrecomputedTransactionData* Precomputed() const { return m_precomputed; }

private:
    const CMutableTransaction& m_tx;
    unsigned int m_input_index;
    int m_hash_type;
    CAmount m_amount;
    CreatorSignatureChecker m_checker;
    const PrecomputedTransactionData* m_precomputed;

public:
    /** LEGACY after construction; set it before the first signature to sign under other rules. */
    SighashRules m_sighash_rules{SighashRules::LEGACY};
};

/** Accepts every non-empty signature; returned by the dummy creators' Checker(). */
extern const BaseSignatureChecker& DUMMY_ACCEPTING_CHECKER;
/** 71-byte ECDSA and 64-byte Schnorr placeholders (legacy rules). */
extern const BaseSignatureCreator& DUMMY_CREATOR;
/** 71-byte ECDSA and 65-byte Schnorr placeholders (unified rules). */
extern const BaseSignatureCreator& DUMMY_UNIFIED_CREATOR;

/** Everything gathered about spending one input. A plain value. */
struct SignatureData {
    bool complete{false};              //!< script_sig and script_witness are final and verify
    bool witness{false};               //!< spent through a witness program
    CScript script_sig;
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness script_witness;
    TaprootSpendData taproot_spend_data;
    std::optional<TaprootBuilder> taproot_builder;
    /** Partial ECDSA signatures (each with its hash-type byte) by the key id of their key. */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> pubkey_origins;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    /** The internal key is listed with an empty leaf set. */
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_pubkey_origins;
    std::map<CKeyID, XOnlyPubKey> taproot_pubkeys;
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_sigs;
    uint160 missing_redeem_script;
    uint256 missing_witness_script;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;

    /** Combines the record of another copy of the same input: a complete record wins whole;
     *  otherwise missing scripts and signatures for keys we lack are taken from `other`. */
    void MergeFrom(SignatureData other);
};

/** The public key of `keyid` from the record (signatures, origins, taproot keys) or the provider. */
bool FindPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid, CPubKey& pubkey);
/** The script of `scriptid` from the provider, or the record's redeem or witness script. */
bool LookupScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid,
                  CScript& script);
/**
 * One ECDSA signature for `pubkey` into `sig_out`, recorded in `sigdata.signatures`. A stored
 * signature is reused only when it verifies for this input (a bogus one, say from a PSBT, is
 * dropped and replaced). Records the key's origin; on failure appends the key id to missing_sigs.
 */
bool CreateSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
               std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& script_code,
               SigVersion sigversion);

/**
 * Satisfies one level of `script_pub_key`: `ret` gets the stack items in push order, `type_out`
 * the template (also on failure). True when `ret` is complete at this level. ML-DSA templates
 * answer false with nothing pushed: ProduceInputSignature signs them.
 */
bool SignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script_pub_key,
              std::vector<valtype>& ret, TxoutType& type_out, SigVersion sigversion, SignatureData& sigdata);

/** Fills `sigdata` for spending `script_pub_key` and returns whether the input is complete
 *  (verified with SIGNING_VERIFY_FLAGS by the creator's checker). A complete record is returned
 *  untouched. */
bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pub_key, SignatureData& sigdata);
/** Copies the record's signature script and witness into the input. */
void ApplySignatureToInput(CTxIn& input, const SignatureData& data);
/** Whether `script` is spent through a witness (witness programs, ML-DSA scripts, P2SH of a
 *  witness program the provider knows). */
bool IsWitnessOutputForProvider(const SigningProvider& provider, const CScript& script);
/** [public key, signature] of the ML-DSA key `key_hash` over `msg`, from the provider's kept key
 *  pair or else its seed; `stack` is replaced only on success. */
bool SignWithModernKey(const SigningProvider& provider, const uint256& key_hash, const unsigned char* msg,
                       size_t msg_len, std::vector<valtype>& stack);
/** Derives and keeps in `provider` the key pair of each ML-DSA seed it holds (with a key entry)
 *  and has no pair for; a seed whose pair does not hash to its key hash gets none. */
void DeriveModernKeyPairs(FlatSigningProvider& provider);
/** A script pushing the items in order (empty as OP_0, 1..16 and 0x81 as small-number opcodes). */
CScript StackToScriptSig(const std::vector<valtype>& values);

/** What input `input_index` of `tx` already carries for spending `spent_output`: its scripts and
 *  every ECDSA signature in it that verifies. `precomputed` may be null. */
SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int input_index, const CTxOut& spent_output,
                                  const PrecomputedTransactionData* precomputed = nullptr);

/**
 * Signs every input of `tx` it can with `provider`, spending `coins`; `input_errors` gets (or
 * loses) one message per input. With `inputs_amount_sum` the sum of the spent amounts is reported
 * when every coin is known with a positive amount and every signed input is a witness spend.
 * Returns whether `input_errors` is empty at the end.
 */
bool SignTransactionInputs(CMutableTransaction& tx, const SigningProvider* provider,
                           const std::map<COutPoint, Coin>& coins, int hash_type,
                           std::map<int, bilingual_str>& input_errors,
                           std::optional<CAmount>* inputs_amount_sum, SighashRules rules);

/** The answer of the miniscript fallback for scripts that are no classic template. */
enum class MiniscriptSatisfaction {
    DECODE_FAILED, //!< the script is not (valid) miniscript
    NO,            //!< decoded, but no non-malleable satisfaction is available
    YES,           //!< `stack` holds a non-malleable satisfaction
};
/**
 * Decodes `script` as miniscript (P2WSH context for WITNESS_V0, tapscript for TAPSCRIPT with
 * `leaf_hash`) and satisfies it non-malleably with the provider's keys and preimages and the
 * creator's signatures, recording them in `sigdata`. For TAPSCRIPT, YES also requires the
 * satisfaction to contain a signature.
 */
MiniscriptSatisfaction SatisfyMiniscript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                         SignatureData& sigdata, const CScript& script, SigVersion sigversion,
                                         const uint256* leaf_hash, std::vector<valtype>& stack);

namespace sign_detail {
/** Called once per SignTransactionInputs with the freshly initialised precomputed data; lets tests
 *  count the initialisations. Null by default. */
extern void (*g_precompute_hook)(const PrecomputedTransactionData&);
} // namespace sign_detail

#endif // HALMIRET_SCRIPT_SIGN_H
