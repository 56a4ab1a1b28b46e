// Signature creators: real ECDSA and Schnorr signatures over a mutable transaction, and the dummy
// creators that produce placeholders of the real sizes.

#include <script/sign.h>

#include <consensus/amount.h>
#include <script/key.h>
#include <script/modernsig.h>
#include <script/sighash.h>

#include <algorithm>
#include <cassert>

namespace {

/** The flagged hash type of a unified Schnorr signature: 0 and 0x20 alone become 0x21. */
int32_t UnifiedSchnorrHashType(int32_t hash_type)
{
    // For example, 0x00 and 0x20 both give 0x21, and 0x83 gives 0xa3. 0x80 gives 0xa0, whose
    // output kind 0 is outside the 1..3 that the unified hash takes for taproot, so that request
    // fails later instead of being turned into SIGHASH_ALL.
    if ((hash_type & ~SIGHASH_UNIFIED) == 0) return SIGHASH_UNIFIED | SIGHASH_ALL;
    return hash_type | SIGHASH_UNIFIED;
}

/** Finds the secret key of an x-only key under either parity of its full key. */
bool GetXOnlyKey(const SigningProvider& provider, const XOnlyPubKey& pubkey, CKey& key)
{
    // An x-only key has lost the parity of its point, while key ids are hashes of the full key, so
    // a provider may hold the secret under either of two ids.
    const auto [even, odd] = pubkey.CandidateKeyIds();
    return provider.GetKey(even, key) || provider.GetKey(odd, key);
}

// Stands in for a real checker when an input is run through signing with placeholders: the
// verification that ends signing then succeeds without keys or a transaction. An empty signature
// is still refused, so a slot that was never filled does not count as signed.
class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>&, const CScript&,
                             SigVersion, SighashRules) const override
    {
        return !sig.empty();
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion,
                               ScriptExecutionData&, ScriptError*, SighashRules) const override
    {
        return !sig.empty();
    }
    bool CheckLockTime(const CScriptNum&) const override { return true; }
    bool CheckSequence(const CScriptNum&) const override { return true; }
    // Answers true without looking at the stack, so unlike the two signature checks it accepts
    // empty items too.
    bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char>,
                                     const std::vector<std::vector<unsigned char>>&) const override
    {
        return true;
    }
};

// Ignores provider, key and script and never fails, so an input can be sized with no secret at
// hand. It holds nothing that changes, which lets one constant instance serve all callers.
class DummySignatureCreator final : public BaseSignatureCreator
{
public:
    DummySignatureCreator(int8_t r_size, int8_t s_size, SighashRules rules)
        : m_r_size(r_size), m_s_size(s_size), m_sighash_rules(rules) {}

    const BaseSignatureChecker& Checker() const override { return DUMMY_ACCEPTING_CHECKER; }
    SighashRules GetSighashRules() const override { return m_sighash_rules; }

    bool CreateSig(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&, const CScript&,
                   SigVersion) const override
    {
        // A DER shape of the real length: the length is all a size estimate needs.
        const size_t r = m_r_size, s = m_s_size;
        // Seven bytes surround r and s: two tag and length pairs, the outer tag and length, and
        // the hash type. With r = s = 32 that is 71 bytes; sig[1] is 68, the length without the
        // outer pair and the hash type, s has its tag at 36, and the hash type sits at 70.
        sig.assign(r + s + 7, 0);
        sig[0] = 0x30;
        sig[1] = static_cast<unsigned char>(r + s + 4);
        sig[2] = 0x02;
        sig[3] = static_cast<unsigned char>(r);
        // A leading 0x01 makes the integer positive and non-zero with no redundant zero in front,
        // as strict DER wants; the same holds for s below.
        sig[4] = 0x01;
        sig[4 + r] = 0x02;
        sig[5 + r] = static_cast<unsigned char>(s);
        sig[6 + r] = 0x01;
        sig[6 + r + s] = SIGHASH_ALL;
        return true;
    }
    bool CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&,
                          const uint256*, const uint256*, SigVersion) const override
    {
        sig.assign(64, 0);
        // The real creator always appends a type byte under the unified rules, so the placeholder
        // has 65 bytes there. The 64 bytes of the other case match a signature made with
        // SIGHASH_DEFAULT.
        if (m_sighash_rules == SighashRules::UNIFIED) sig.push_back(SIGHASH_UNIFIED | SIGHASH_ALL);
        return true;
    }

private:
    // Both sizes must be at least 1: CreateSig converts them to size_t, where a negative value
    // would become huge, and writes the first byte of each integer.
    int8_t m_r_size;
    int8_t m_s_size;
    SighashRules m_sighash_rules;
};

const DummySignatureChecker g_dummy_accepting_checker;
const DummySignatureCreator g_dummy_creator{32, 32, SighashRules::LEGACY};
const DummySignatureCreator g_dummy_unified_creator{32, 32, SighashRules::UNIFIED};

} // namespace

// The references bind to objects of static storage duration, so callers may keep them without
// owning anything.
const BaseSignatureChecker& DUMMY_ACCEPTING_CHECKER = g_dummy_accepting_checker;
const BaseSignatureCreator& DUMMY_CREATOR = g_dummy_creator;
const BaseSignatureCreator& DUMMY_UNIFIED_CREATOR = g_dummy_unified_creator;

// Nothing is checked here: a triple recorded without having verified would later be accepted as
// valid. The list is mutable because creators sign through const methods, and it has no lock, so a
// creator belongs to one thread.
void CreatorSignatureChecker::NoteVerified(const uint256& hash, const CPubKey& pubkey,
                                           std::span<const unsigned char> der) const
{
    m_verified.push_back(Verified{hash, pubkey, {der.begin(), der.end()}});
}

bool CreatorSignatureChecker::VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                   const uint256& sighash) const
{
    // All three parts must match. In a multisig check, a signature tried against another signer's
    // key finds no record and goes to the real verification, which decides.
    for (const Verified& v : m_verified) {
        if (v.hash == sighash && v.pubkey == pubkey && std::ranges::equal(v.der, sig)) return true;
    }
    return MutableTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash);
}

bool CreatorSignatureChecker::VerifyMlDsaKeyed(const ModernSigKind& kind, const uint256& key_hash,
                                               std::span<const unsigned char> pubkey,
                                               std::span<const unsigned char> sig,
                                               std::span<const unsigned char> msg) const
{
    return kind.VerifyKeyedAsSigner(key_hash, pubkey, sig, msg);
}

MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int input_index,
                                                                       const CAmount& amount, int hash_type)
    : m_tx(tx), m_input_index(input_index), m_hash_type(hash_type), m_amount(amount),
      m_checker(&tx, input_index, amount, MissingDataBehavior::FAIL), m_precomputed(nullptr)
{
}

// Members are initialised in declaration order, m_checker before m_precomputed, so the checker
// must be built from the parameter and not from the member.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int input_index,
                                                                       const CAmount& amount,
                                                                       const PrecomputedTransactionData* precomputed,
                                                                       int hash_type)
    : m_tx(tx), m_input_index(input_index), m_hash_type(hash_type), m_amount(amount),
      m_checker(precomputed ? CreatorSignatureChecker(&tx, input_index, amount, *precomputed, MissingDataBehavior::FAIL)
                            : CreatorSignatureChecker(&tx, input_index, amount, MissingDataBehavior::FAIL)),
      m_precomputed(precomputed)
{
}

bool MutableTransactionSignatureCreator::CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                                   const CKeyID& keyid, const CScript& script_code,
                                                   SigVersion sigversion) const
{
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);

    CKey key;
    if (!provider.GetKey(keyid, key)) return false;
    // BIP 143 forbids uncompressed keys in witness spends and commits to the amount.
    if (sigversion == SigVersion::WITNESS_V0 && (!key.IsCompressed() || !MoneyRange(m_amount))) return false;

    // SIGHASH_DEFAULT exists for Schnorr only, so 0 becomes 1 here, and 0x21 once the unified flag
    // is added.
    int32_t hash_type = m_hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : m_hash_type;
    uint256 hash;
    if (m_sighash_rules == SighashRules::UNIFIED) {
        hash_type |= SIGHASH_UNIFIED;
        // The hash function takes the data by reference, so null has to be refused before the
        // dereference. A creator built without precomputed data can therefore sign ECDSA under the
        // legacy rules only.
        if (!m_precomputed) return false;
        if (!SignatureHashUnified(hash, CScript(), m_tx, m_input_index, hash_type, sigversion, *m_precomputed,
                                  nullptr, MissingDataBehavior::FAIL)) {
            return false;
        }
    } else {
        // A type such as 0x21 would label a legacy digest as a unified one.
        if (hash_type & SIGHASH_UNIFIED) return false;
        hash = SignatureHash(script_code, m_tx, m_input_index, hash_type, m_amount, sigversion, m_precomputed);
    }

    CPubKey checked_pubkey;
    if (!key.Sign(hash, sig, /*grind=*/true, /*test_case=*/0, &checked_pubkey)) return false;
    // Must come before the type byte is appended: the checker compares bare DER, and a record with
    // the extra byte would never match.
    m_checker.NoteVerified(hash, checked_pubkey, sig);
    sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider,
                                                          std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                                                          const uint256* leaf_hash, const uint256* merkle_root,
                                                          SigVersion sigversion) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);

    CKey key;
    if (!GetXOnlyKey(provider, pubkey, key)) return false;
    // Every taproot hash commits to the outputs spent by all inputs.
    if (!m_precomputed || !m_precomputed->m_bip341_taproot_ready || !m_precomputed->m_spent_outputs_ready) {
        return false;
    }

    // Signing with an annex or after a code separator is not supported.
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        // 0xFFFFFFFF is the BIP 342 value for no executed OP_CODESEPARATOR.
        execdata.m_codeseparator_pos_init = true;
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        if (!leaf_hash) return false;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }

    int32_t hash_type;
    uint256 hash;
    if (m_sighash_rules == SighashRules::UNIFIED) {
        hash_type = UnifiedSchnorrHashType(m_hash_type);
        if (!SignatureHashUnified(hash, CScript(), m_tx, m_input_index, hash_type, sigversion, *m_precomputed,
                                  &execdata, MissingDataBehavior::FAIL)) {
            return false;
        }
    } else {
        // No test for the unified flag is needed as in CreateSig, because SignatureHashSchnorr
        // answers false for undefined types such as 0x21.
        hash_type = static_cast<uint8_t>(m_hash_type);
        if (!SignatureHashSchnorr(hash, execdata, m_tx, m_input_index, static_cast<uint8_t>(hash_type), sigversion,
                                  *m_precomputed, MissingDataBehavior::FAIL)) {
            return false;
        }
    }

    // The signer writes into a buffer of fixed size, so the 64 bytes must exist beforehand. If
    // signing fails, the contents of sig mean nothing.
    sig.resize(64);
    // Zero auxiliary randomness keeps signatures deterministic; the nonce still depends on the key
    // and the message.
    if (!key.SignSchnorrTweaked(hash, sig, merkle_root, uint256{})) return false;
    // BIP 341 rejects a 65-byte signature ending in 0x00, so the default type is expressed by
    // leaving the byte out.
    if (hash_type != SIGHASH_DEFAULT) sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}
