/*
 * Tests the signature checkers that script execution calls: ECDSA, Schnorr, the unified witness
 * key spend, and the two lock-time checks. The fixture builds one transaction with three inputs of
 * different kinds and computes the shared hashing data from its spent outputs; tests sign with
 * known keys and compare the checker's verdict with a table of cases. Most tests use the behaviour
 * that turns missing data into a failed check. The last one uses the caching checker, where
 * missing data raises an assertion, and walks every subset of seven flags to show that the
 * assertion is not reached when the data is set up from the spent outputs.
 */
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>

#include <test/util/secp256k1_signer.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The value is 0x20 | 0x01 = 0x21, which some tables below write out as a number.
constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;

/** A transaction whose three inputs spend a P2WPKH output (key A), a taproot output (key B) and a
 *  bare output (key A), with three outputs. */
class CheckerTest : public ::testing::Test
{
protected:
    const std::array<unsigned char, 32> sk_a = test_signer::SecretKey(11);
    const std::array<unsigned char, 32> sk_b = test_signer::SecretKey(12);
    // Initialised from sk_a, as xonly_b is from sk_b, so the secret keys have to stay declared
    // first.
    const Bytes pub_a = test_signer::PubKey(sk_a);
    const std::array<unsigned char, 32> xonly_b = test_signer::XOnly(sk_b);
    CMutableTransaction mtx;
    std::vector<CTxOut> spent;

    CheckerTest()
    {
        for (uint32_t i = 0; i < 3; ++i) {
            CTxIn in;
            in.prevout.n = i;
            // One below the final value 0xffffffff. A final sequence would switch the
            // transaction's lock time off and make CheckLockTime fail.
            in.nSequence = 0xfffffffe;
            in.scriptWitness.stack = {Bytes{1}};
            mtx.vin.push_back(in);
        }
        // The bare output is spent through scriptSig, so its input carries no witness, unlike the
        // other two.
        mtx.vin[2].scriptWitness.SetNull();
        // One output per input, so that SINGLE hash types find an output at the index of the input
        // being signed.
        mtx.vout.emplace_back(1000, CScript() << OP_1);
        mtx.vout.emplace_back(2000, CScript() << OP_2);
        mtx.vout.emplace_back(3000, CScript() << OP_3);
        mtx.nLockTime = 100;
        const CPubKey a(pub_a);
        // The order of spent must follow the order of the inputs, because the hashing data pairs
        // them by index.
        spent.emplace_back(50000, CScript() << OP_0 << std::span<const unsigned char>{a.GetID().data(), 20});
        spent.emplace_back(60000, CScript() << OP_1 << std::span<const unsigned char>{xonly_b.data(), 32});
        spent.emplace_back(70000, CScript() << pub_a << OP_CHECKSIG);
    }

    // Computes the hashing data from the current mtx. It has to be called again if a test changes
    // the transaction, since the result is a snapshot. Init gets a copy of spent, which the tests
    // go on reading for amounts and scripts.
    PrecomputedTransactionData Data(bool force = true) const
    {
        PrecomputedTransactionData d;
        d.Init(mtx, std::vector<CTxOut>(spent), force);
        return d;
    }

    // Returns a DER signature by key A with the hash type byte appended, as it would appear on the
    // stack. It signs with key A for whichever input is named, so for input 1, which belongs to
    // key B, it yields a well-formed signature that is of use only as a mismatch.
    Bytes EcdsaElement(unsigned int n_in, int32_t ht, SigVersion sv, const PrecomputedTransactionData& d) const
    {
        uint256 h;
        EXPECT_TRUE(SignatureHashUnified(h, CScript(), mtx, n_in, ht, sv, d, nullptr, MissingDataBehavior::FAIL));
        Bytes sig = test_signer::SignDer(sk_a, h.data());
        sig.push_back(static_cast<unsigned char>(ht));
        return sig;
    }
};

TEST_F(CheckerTest, EcdsaOnlyUnderTheUnifiedHash)
{
    const auto d = Data();
    // The second row of the table repeats the hash types with require_all set. Then only plain
    // 0x21 passes: 0xa1 also signs all outputs, but its 0x80 bit leaves the other inputs
    // uncovered, so it is refused like 0x22 and 0x23.
    struct Case {
        int32_t ht;
        bool require_all;
        bool on_passes;
    } cases[] = {
        {0x21, false, true}, {0xa1, false, true}, {0x22, false, true}, {0x23, false, true},
        {0x21, true, true},  {0xa1, true, false}, {0x23, true, false}, {0x22, true, false},
    };
    for (const auto& c : cases) {
        const Bytes sig = EcdsaElement(2, c.ht, SigVersion::BASE, d);
        MutableTransactionSignatureChecker checker(&mtx, 2, spent[2].nValue, d, MissingDataBehavior::FAIL);
        checker.m_require_sighash_all = c.require_all;
        EXPECT_EQ(checker.CheckECDSASignature(sig, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON),
                  c.on_passes)
            << std::hex << c.ht;
        // The very signature that may pass under UNIFIED_ON must fail under UNIFIED_OFF, so the
        // rules value decides and not the signature.
        EXPECT_FALSE(checker.CheckECDSASignature(sig, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_OFF));
        // Whatever script code the interpreter passes, the empty one is hashed.
        EXPECT_EQ(checker.CheckECDSASignature(sig, pub_a, CScript() << OP_DUP << OP_DROP, SigVersion::BASE,
                                              SighashRules::UNIFIED_ON),
                  c.on_passes);
    }

    MutableTransactionSignatureChecker checker(&mtx, 2, spent[2].nValue, d, MissingDataBehavior::FAIL);
    const Bytes good = EcdsaElement(2, UNIFIED_ALL, SigVersion::BASE, d);
    Bytes bad_key = pub_a;
    // 0x05 is not a valid public key prefix, so the key is refused although its length is right.
    bad_key[0] = 0x05;
    EXPECT_FALSE(checker.CheckECDSASignature(good, bad_key, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    // An empty signature has no last byte to take a hash type from, so it must be turned away
    // before that byte is read.
    EXPECT_FALSE(checker.CheckECDSASignature(Bytes{}, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    EXPECT_FALSE(checker.CheckECDSASignature(good, Bytes{}, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    // Signed for another input.
    const Bytes other = EcdsaElement(1, UNIFIED_ALL, SigVersion::BASE, d);
    EXPECT_FALSE(checker.CheckECDSASignature(other, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
}

TEST_F(CheckerTest, LegacyAndBip143SignaturesNeverVerify)
{
    // Signatures over the hashes that only signing code computes: valid as ECDSA signatures, but
    // without the 0x20 bit the checker refuses them under either rules value.
    const auto d = Data();
    const CScript code = CScript() << pub_a << OP_CHECKSIG;
    for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
        // With two script versions, four hash types and two rules values, sixteen checks have to
        // fail.
        for (int32_t ht : std::initializer_list<int32_t>{SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE, SIGHASH_ALL | SIGHASH_ANYONECANPAY}) {
            const uint256 h = SignatureHash(code, mtx, 0, ht, spent[0].nValue, sv, &d);
            Bytes sig = test_signer::SignDer(sk_a, h.data());
            // Proves first that the signature is good for its own hash. Without this, the refusals
            // below could come from a badly made signature.
            ASSERT_TRUE(CPubKey(pub_a).VerifySignature(h, sig));
            sig.push_back(static_cast<unsigned char>(ht));
            MutableTransactionSignatureChecker checker(&mtx, 0, spent[0].nValue, d, MissingDataBehavior::FAIL);
            for (SighashRules rules : {SighashRules::UNIFIED_ON, SighashRules::UNIFIED_OFF}) {
                EXPECT_FALSE(checker.CheckECDSASignature(sig, pub_a, code, sv, rules));
            }
        }
    }
}

TEST_F(CheckerTest, SchnorrHashTypes)
{
    const auto d = Data();
    // Makes a signature by key B for input 1. unified picks the hash function, and append decides
    // between the 64-byte form, which implies hash type 0, and the 65-byte form with an explicit
    // type.
    auto sign = [&](int32_t ht, bool unified, bool append) {
        ScriptExecutionData e;
        // The taproot hash commits to whether an annex is present, so this must be marked as
        // settled before hashing. The annex itself stays absent.
        e.m_annex_init = true;
        uint256 h;
        const bool ok = unified ? SignatureHashUnified(h, CScript(), mtx, 1, ht, SigVersion::TAPROOT, d, &e,
                                                       MissingDataBehavior::FAIL)
                                : SignatureHashSchnorr(h, e, mtx, 1, static_cast<uint8_t>(ht), SigVersion::TAPROOT, d,
                                                       MissingDataBehavior::FAIL);
        EXPECT_TRUE(ok);
        Bytes sig = test_signer::SignSchnorr(sk_b, h.data());
        if (append) sig.push_back(static_cast<unsigned char>(ht));
        return sig;
    };
    // The two 65-byte forms with types 0x00 and 0x04 fail on the hash type: zero may only be
    // expressed by leaving the byte out, and 0x04 is undefined. Type 0x21 is rejected in the same
    // way under UNIFIED_OFF. NONE under require_all is a defined type that is merely not allowed
    // there, hence the different error. 0xa2 is 0x80 | 0x20 | 0x02.
    struct Case {
        const char* name;
        Bytes sig;
        SighashRules rules;
        bool require_all;
        ScriptError expected;
    } cases[] = {
        {"64-byte default", sign(0, false, false), SighashRules::UNIFIED_OFF, false, SCRIPT_ERR_OK},
        {"64-byte default, require all", sign(0, false, false), SighashRules::UNIFIED_OFF, true, SCRIPT_ERR_OK},
        {"65-byte ALL", sign(1, false, true), SighashRules::UNIFIED_OFF, false, SCRIPT_ERR_OK},
        {"65-byte SINGLE|ACP", sign(0x83, false, true), SighashRules::UNIFIED_ON, false, SCRIPT_ERR_OK},
        {"65-byte DEFAULT", [&] { Bytes s = sign(0, false, false); s.push_back(0); return s; }(),
         SighashRules::UNIFIED_OFF, false, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {"unified under ON", sign(0x21, true, true), SighashRules::UNIFIED_ON, false, SCRIPT_ERR_OK},
        {"unified NONE|ACP under ON", sign(0xa2, true, true), SighashRules::UNIFIED_ON, false, SCRIPT_ERR_OK},
        {"unified under OFF", sign(0x21, true, true), SighashRules::UNIFIED_OFF, false, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
        {"unified under ON, require all", sign(0x21, true, true), SighashRules::UNIFIED_ON, true, SCRIPT_ERR_OK},
        {"NONE, require all", sign(2, false, true), SighashRules::UNIFIED_OFF, true, SCRIPT_ERR_SIG_HASHTYPE},
        {"63 bytes", Bytes(63, 1), SighashRules::UNIFIED_ON, false, SCRIPT_ERR_SCHNORR_SIG_SIZE},
        {"66 bytes", Bytes(66, 1), SighashRules::UNIFIED_ON, false, SCRIPT_ERR_SCHNORR_SIG_SIZE},
        {"wrong signature", Bytes(64, 1), SighashRules::UNIFIED_ON, false, SCRIPT_ERR_SCHNORR_SIG},
        {"undefined type", [&] { Bytes s = sign(0, false, false); s.push_back(0x04); return s; }(),
         SighashRules::UNIFIED_ON, false, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE},
    };
    for (const auto& c : cases) {
        MutableTransactionSignatureChecker checker(&mtx, 1, spent[1].nValue, d, MissingDataBehavior::FAIL);
        checker.m_require_sighash_all = c.require_all;
        ScriptExecutionData e;
        e.m_annex_init = true;
        // A start value that no case expects, so a write on success or a missing write on failure
        // shows up in the comparison below.
        ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
        const bool ok = checker.CheckSchnorrSignature(c.sig, xonly_b, SigVersion::TAPROOT, e, &err, c.rules);
        EXPECT_EQ(ok, c.expected == SCRIPT_ERR_OK) << c.name;
        // The error is written only on failure.
        EXPECT_EQ(err, ok ? SCRIPT_ERR_UNKNOWN_ERROR : c.expected) << c.name;
    }
}

TEST_F(CheckerTest, LockTimeAndSequence)
{
    // Values below 500000000 are block heights and the others are times, and the two kinds never
    // compare. So 499999999 against 500000000 fails in both directions, while 600000000 satisfies
    // 500000000. Within one kind, n may be at most the transaction's lock time. The third case
    // fails only because the input's sequence is final.
    struct LockCase {
        uint32_t tx_lock;
        uint32_t sequence;
        int64_t n;
        bool ok;
    } locks[] = {
        {100, 0xfffffffe, 100, true},
        {100, 0xfffffffe, 101, false},
        {100, 0xffffffff, 100, false},
        {499999999, 0, 500000000, false},
        {500000000, 0, 499999999, false},
        {600000000, 0, 500000000, true},
        {600000000, 0, 600000001, false},
    };
    for (const auto& c : locks) {
        CMutableTransaction tx = mtx;
        tx.nLockTime = c.tx_lock;
        tx.vin[0].nSequence = c.sequence;
        // No hashing data is passed, and the amount is zero, because lock-time checks read only
        // the transaction's own fields.
        MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        EXPECT_EQ(checker.CheckLockTime(CScriptNum(c.n)), c.ok) << c.tx_lock << " " << c.n;
    }
    // The version must be at least 2 and is compared as unsigned, so 0xffffffff passes. Bit 31 in
    // the input's sequence disables the check and makes it fail. Bit 22 selects time units and has
    // to agree on both sides. In the last case 0x0001000a is masked down to 10, which equals the
    // input's value.
    struct SeqCase {
        uint32_t version;
        uint32_t sequence;
        int64_t n;
        bool ok;
    } seqs[] = {
        {2, 10, 10, true},
        {2, 10, 11, false},
        {1, 10, 10, false},
        {0xffffffff, 10, 10, true},
        {2, 0x80000000 | 10, 10, false},
        {2, 0x00400000 | 10, 10, false},
        {2, 0x00400000 | 10, 0x00400000 | 10, true},
        {2, 10, 0x00010000 | 10, true}, // bits outside the mask are ignored
    };
    for (const auto& c : seqs) {
        CMutableTransaction tx = mtx;
        tx.version = c.version;
        tx.vin[0].nSequence = c.sequence;
        MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        EXPECT_EQ(checker.CheckSequence(CScriptNum(c.n)), c.ok) << c.version << " " << c.sequence << " " << c.n;
    }
}

TEST_F(CheckerTest, UnifiedWitnessKeySpend)
{
    const auto d = Data();
    uint256 h;
    ASSERT_TRUE(SignatureHashUnified(h, CScript(), mtx, 0, UNIFIED_ALL, SigVersion::WITNESS_V0, d, nullptr,
                                     MissingDataBehavior::FAIL));
    const Bytes der = test_signer::SignDer(sk_a, h.data());
    // Takes the signature by value, so one DER signature can be reused with different hash types.
    auto element = [](Bytes sig, unsigned char ht) {
        sig.push_back(ht);
        return sig;
    };
    // Drops OP_0 and the push length, leaving the 20-byte hash of key A.
    const Bytes program(spent[0].scriptPubKey.begin() + 2, spent[0].scriptPubKey.end());
    MutableTransactionSignatureChecker checker(&mtx, 0, spent[0].nValue, d, MissingDataBehavior::FAIL);
    // The uncompressed form of the right key: it belongs to the same secret but is refused here,
    // since this spend accepts compressed keys only.
    const Bytes uncompressed = test_signer::PubKey(sk_a, false);
    Bytes wrong_prefix = pub_a;
    // Keeps the 33-byte length while giving the prefix of an uncompressed key, so a test of the
    // length alone would let it through.
    wrong_prefix[0] = 0x04;
    // The 8-byte and 74-byte signatures are filled with 0x21, so their last byte reads as the
    // accepted hash type and cannot be the reason for the refusal. The high S case replaces S by
    // its negation modulo the group order, which is equally valid mathematically; low S is a
    // matter of relay policy.
    struct Case {
        const char* name;
        std::vector<Bytes> witness;
        bool ok;
    } cases[] = {
        {"valid", {element(der, 0x21), pub_a}, true},
        {"high S stays valid by consensus", {element(test_signer::HighSTwin(der), 0x21), pub_a}, true},
        {"hash type 0x01", {element(der, 0x01), pub_a}, false},
        {"uncompressed key", {element(der, 0x21), uncompressed}, false},
        {"33 bytes with prefix 0x04", {element(der, 0x21), wrong_prefix}, false},
        {"other key", {element(der, 0x21), test_signer::PubKey(sk_b)}, false},
        {"8-byte signature", {Bytes(8, 0x21), pub_a}, false},
        {"74-byte signature", {Bytes(74, 0x21), pub_a}, false},
        {"three items", {element(der, 0x21), pub_a, Bytes{}}, false},
        {"BER padding", {[&] {
                             // Puts a needless zero byte in front of R and raises both the length
                             // of R and the total length by one. The lengths still add up, but the
                             // integer is no longer minimal, so strict DER parsing must reject it.
                             Bytes b = der;
                             b.insert(b.begin() + 4, 0x00);
                             b[3]++;
                             b[1]++;
                             return element(b, 0x21);
                         }(),
                         pub_a},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checker.CheckUnifiedWitnessKeySpend(program, c.witness), c.ok) << c.name;
    }
    // A 32-byte program can never be spent, whatever the witness.
    EXPECT_FALSE(checker.CheckUnifiedWitnessKeySpend(Bytes(32, 1), {element(der, 0x21), pub_a}));
    // The checker signs nothing of its own: its unified hash is the one the signer used.
    uint256 got;
    ASSERT_TRUE(checker.GetUnifiedSighash(got));
    // GetUnifiedSighash takes no hash type or script version. The match shows that for this input
    // it uses 0x21 and the witness version 0 form, as in the call that produced h.
    EXPECT_EQ(got, h);
}

TEST_F(CheckerTest, CheckersWithoutData)
{
    // The base checker knows no transaction, so it answers false to everything. Even a lock time
    // of zero is refused.
    const BaseSignatureChecker base;
    ScriptExecutionData e;
    uint256 h;
    EXPECT_FALSE(base.CheckECDSASignature(Bytes{1}, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    EXPECT_FALSE(base.CheckSchnorrSignature(Bytes(64, 0), xonly_b, SigVersion::TAPROOT, e, nullptr, SighashRules::UNIFIED_ON));
    EXPECT_FALSE(base.CheckLockTime(CScriptNum(0)));
    EXPECT_FALSE(base.CheckSequence(CScriptNum(0)));
    EXPECT_FALSE(base.CheckUnifiedWitnessKeySpend(Bytes(20, 0), {}));
    EXPECT_FALSE(base.GetUnifiedSighash(h));

    // No precomputed data: every signature and modern check fails, lock times still work.
    const auto d = Data();
    // A valid element: the checker with data accepts it at the end of this test. Its refusal by
    // the checker without data is therefore due to the missing data alone.
    const Bytes sig = EcdsaElement(2, UNIFIED_ALL, SigVersion::BASE, d);
    MutableTransactionSignatureChecker bare(&mtx, 2, spent[2].nValue, MissingDataBehavior::FAIL);
    EXPECT_FALSE(bare.CheckECDSASignature(sig, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    e.m_annex_init = true;
    EXPECT_FALSE(bare.CheckSchnorrSignature(Bytes(64, 0), xonly_b, SigVersion::TAPROOT, e, nullptr, SighashRules::UNIFIED_ON));
    EXPECT_FALSE(bare.CheckUnifiedWitnessKeySpend(Bytes(20, 0), {}));
    EXPECT_FALSE(bare.GetUnifiedSighash(h));
    // Passes because the transaction's lock time is 100 and input 2 has a non-final sequence.
    EXPECT_TRUE(bare.CheckLockTime(CScriptNum(100)));

    // A negative amount in a witness script means the caller did not know it.
    MutableTransactionSignatureChecker no_amount(&mtx, 2, -1, d, MissingDataBehavior::FAIL);
    EXPECT_FALSE(no_amount.CheckECDSASignature(sig, pub_a, CScript(), SigVersion::WITNESS_V0, SighashRules::UNIFIED_ON));
    // In a BASE script the unknown amount does not matter, so the same checker accepts the
    // signature.
    EXPECT_TRUE(no_amount.CheckECDSASignature(sig, pub_a, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
}

/**
 * The validation construction (spent outputs supplied, force = flags contain UNIFIED, caching
 * checker with ASSERT_FAIL) must never reach the missing-data assertion, for any kind of spent
 * output and any flag subset, through any checker call the spending roads make for that output.
 * Failed fatal checks throw here, so one reachable assertion fails the test.
 */
TEST(CheckerValidationConstruction, NoFlagSubsetReachesTheAssertion)
{
    // One key serves the ECDSA and the taproot outputs. The two hashes are fixed fill bytes
    // standing in for key hashes, since no modern signature is made here.
    const auto sk = test_signer::SecretKey(21);
    const Bytes pub = test_signer::PubKey(sk);
    const auto xonly = test_signer::XOnly(sk);
    const uint256 hash_a(Bytes(32, 0x11)), hash_b(Bytes(32, 0x22));
    const uint256 policy_hashes[2] = {hash_a, hash_b};

    // The numeric value appears in the failure message, so kind 0 there means P2WPKH and kind 8
    // means P2A.
    enum Kind { P2WPKH, P2WSH, TAPROOT, MODERN_SINGLE, MODERN_POLICY, MODERN_UNKNOWN_KIND, P2SH, BARE, P2A };
    struct SpentKind {
        Kind kind;
        CScript script;
    };
    // The position in this list is also the input index and the index of the spent output. It
    // decides through its parity which round gives the input a witness.
    const std::vector<SpentKind> kinds = {
        {P2WPKH, CScript() << OP_0 << CPubKey(pub).GetID()},
        {P2WSH, CScript() << OP_0 << Bytes(32, 3)},
        {TAPROOT, CScript() << OP_1 << std::span<const unsigned char>{xonly.data(), 32}},
        {MODERN_SINGLE, MlDsaKeyScript(hash_a, 1, 1)},
        {MODERN_POLICY, *MlDsaPolicyScript(1, policy_hashes, 2, 1, 2)},
        {MODERN_UNKNOWN_KIND, MlDsaKeyScript(hash_a, 1, 3)},
        {P2SH, CScript() << OP_HASH160 << Bytes(20, 4) << OP_EQUAL},
        {BARE, CScript() << pub << OP_CHECKSIG},
        {P2A, CScript() << OP_1 << Bytes{0x4e, 0x73}},
    };
    // Seven flags give 128 subsets. Some would not be combined in practice, but they are kept so
    // that no combination has to be argued away.
    const uint32_t bits[] = {SCRIPT_VERIFY_P2SH,  SCRIPT_VERIFY_WITNESS,  SCRIPT_VERIFY_TAPROOT,
                             SCRIPT_VERIFY_UNIFIED_SIGHASH, SCRIPT_VERIFY_STRICTENC, SCRIPT_VERIFY_REDUCED_LIMITS,
                             SCRIPT_VERIFY_LOW_S};
    SignatureCache cache(1 << 16);
    // Must stay alive to the end of the test: it turns a failed assertion into an exception, which
    // both the loop and the closing check rely on.
    AssertionsThrowForTesting guard;

    size_t calls = 0;
    // Each transaction spends one output of every kind; half of them carry a witness.
    for (int with_witness_mask = 0; with_witness_mask < 2; ++with_witness_mask) {
        CMutableTransaction mtx;
        std::vector<CTxOut> spent;
        for (size_t i = 0; i < kinds.size(); ++i) {
            CTxIn in;
            in.prevout.n = static_cast<uint32_t>(i);
            // In the first round the even inputs get a witness, in the second the odd ones. P2WPKH
            // at index 0 has one in the first round only, P2WSH at index 1 in the second.
            if (((i + with_witness_mask) % 2) == 0) in.scriptWitness.stack = {Bytes(64, 1)};
            mtx.vin.push_back(in);
            spent.emplace_back(1000 + i, kinds[i].script);
        }
        // A single output for nine inputs, so SINGLE hash types also meet inputs that have no
        // output at their index.
        mtx.vout.emplace_back(1, CScript() << OP_1);
        const CTransaction tx(mtx);

        for (uint32_t subset = 0; subset < (1u << std::size(bits)); ++subset) {
            uint32_t flags = 0;
            // Bit b of the subset switches on bits[b]. Subset 5, binary 101, selects P2SH and
            // TAPROOT.
            for (size_t b = 0; b < std::size(bits); ++b) {
                if (subset & (1u << b)) flags |= bits[b];
            }
            PrecomputedTransactionData txdata;
            // The force argument follows the unified flag, so with the flag off the data is
            // computed only as far as the transaction itself calls for. That is the state in which
            // a needed value could be absent.
            txdata.Init(tx, std::vector<CTxOut>(spent), (flags & SCRIPT_VERIFY_UNIFIED_SIGHASH) != 0);
            const SighashRules rules = SighashRulesForFlags(flags);
            const bool unified = flags & SCRIPT_VERIFY_UNIFIED_SIGHASH;

            for (size_t i = 0; i < kinds.size(); ++i) {
                CachingTransactionSignatureChecker checker(&tx, static_cast<unsigned int>(i), spent[i].nValue, true,
                                                           cache, txdata);
                const bool has_witness = !tx.vin[i].scriptWitness.IsNull();
                // Counts the call and demands only that it does not throw. The verdict is ignored,
                // as most of these signatures are not valid for the transaction.
                auto run = [&](auto&& f) {
                    ++calls;
                    EXPECT_NO_THROW(f()) << "kind " << kinds[i].kind << " flags 0x" << std::hex << flags;
                };
                const bool witness_road = flags & SCRIPT_VERIFY_WITNESS;
                switch (kinds[i].kind) {
                case MODERN_SINGLE:
                case MODERN_POLICY:
                case MODERN_UNKNOWN_KIND:
                    // The modern road asks for the message only under UNIFIED.
                    if (witness_road && unified) {
                        run([&] { uint256 h; checker.GetUnifiedSighash(h); });
                    }
                    break;
                case P2WPKH:
                case P2WSH:
                    if (witness_road && unified && has_witness) {
                        // Drops the version opcode and push length. This leaves 20 bytes for
                        // P2WPKH and 32 for P2WSH, so the call also gets a program of the size it
                        // refuses.
                        const Bytes program(kinds[i].script.begin() + 2, kinds[i].script.end());
                        run([&] { checker.CheckUnifiedWitnessKeySpend(program, tx.vin[i].scriptWitness.stack); });
                    }
                    break;
                case TAPROOT:
                    // Key path and script path; a witness program with an empty witness fails
                    // before any checker call.
                    if (witness_road && (flags & SCRIPT_VERIFY_TAPROOT) && has_witness) {
                        // -1 stands for the 64-byte form without a type byte. The types with
                        // SINGLE matter at this input: it has index 2 and the transaction has one
                        // output.
                        for (int ht : {-1, 0x00, 0x01, 0x03, 0x21, 0x23, 0xa3, 0x83}) {
                            Bytes sig(64, 7);
                            if (ht >= 0) sig.push_back(static_cast<unsigned char>(ht));
                            for (SigVersion sv : {SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
                                ScriptExecutionData e;
                                e.m_annex_init = true;
                                if (sv == SigVersion::TAPSCRIPT) {
                                    // A script-path hash also commits to the leaf hash and the
                                    // code separator position, so both must be marked as set
                                    // before the call.
                                    e.m_tapleaf_hash_init = true;
                                    e.m_codeseparator_pos_init = true;
                                }
                                run([&] { checker.CheckSchnorrSignature(sig, xonly, sv, e, nullptr, rules); });
                            }
                        }
                    }
                    break;
                case P2SH:
                case BARE:
                case P2A:
                    // Classic road: ECDSA checks in BASE scripts with any hash type.
                    for (unsigned char ht : {0x01, 0x21, 0x23, 0xa3, 0x83, 0x20}) {
                        // Signs a fixed hash instead of the transaction's. The signature is well
                        // formed, so the check is not cut short by its encoding.
                        Bytes sig = test_signer::SignDer(sk, hash_a.data());
                        sig.push_back(ht);
                        run([&] { checker.CheckECDSASignature(sig, pub, CScript(), SigVersion::BASE, rules); });
                    }
                    break;
                }
            }
        }
    }
    // Guards against a test that passes because its conditions skip the calls. The loops make
    // 5376: 4608 on the classic road, 512 for taproot, 192 for the modern kinds and 64 for the
    // witness key spend.
    EXPECT_GT(calls, 3000u);

    // The guard has teeth: precomputed data built without the spent outputs does reach it.
    PrecomputedTransactionData wrong;
    CMutableTransaction one;
    one.vin.emplace_back();
    one.vout.emplace_back(1, CScript());
    const CTransaction one_tx(one);
    // The list of spent outputs is empty although the transaction has an input, and force is set.
    // The data therefore lacks what the unified hash needs from those outputs.
    wrong.Init(one_tx, {}, true);
    CachingTransactionSignatureChecker checker(&one_tx, 0, 1, true, cache, wrong);
    Bytes sig = test_signer::SignDer(sk, hash_a.data());
    // Type 0x21 together with UNIFIED_ON sends the check to the unified hash, where the missing
    // outputs are noticed. A type without the 0x20 bit would be refused earlier.
    sig.push_back(0x21);
    EXPECT_THROW(checker.CheckECDSASignature(sig, pub, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON),
                 NonFatalCheckError);
}

} // namespace
