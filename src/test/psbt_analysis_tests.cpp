// PSBT analysis: the role and missing items of every kind of input, the fee, the estimated size
// judged against the extracted transaction, the four invalidity texts at their boundaries, the
// relay-policy settings it reads, and that the caller's PSBT is never changed.
#include <node/psbt.h>

#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/modernsig.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/data_file.h>
#include <test/util/ecc.h>
#include <test/util/script_spend.h>
#include <util/hex.h>
#include <util/random.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using node::AnalyzePSBT;
using node::PSBTAnalysis;

// Two PSBTs with equal strings write the same bytes. A field the writer leaves out does not show
// here, so a test that cares about such a field has to look at it directly.
std::string Hex(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    s << psbt;
    return HexStr(std::span<const std::byte>{s.data(), s.size()});
}

// The txid is the byte n repeated 32 times. It stands for a previous transaction that nobody has
// to build: 1 for spent outputs known through witness_utxo, 9 for the input of the built previous
// transaction, 2 in the size test.
Txid PrevTxid(unsigned char n) { return Txid::FromUint256(uint256(Bytes(32, n))); }

// A one-byte script without a signature operation, so the outputs made by MakePsbt add to the size
// by their bytes alone.
const CScript PAY_TO = CScript() << OP_TRUE;

/** One key the tests sign with; its provider knows the private key. */
struct Signer {
    // The private key also sits in the provider, under the id of the public key. Tests read pubkey
    // to build scripts and pass provider to Sign.
    CKey key;
    CPubKey pubkey;
    FlatSigningProvider provider;
};

// The same n gives the same key, so failures repeat. Elliptic-curve support must be running before
// the public key is derived. Both provider maps use the key id, because a key-hash script carries
// just that id: signing goes from the id to the public key and to the private key.
Signer MakeSigner(unsigned char n)
{
    EnsureEccStarted();
    Signer s;
    s.key = script_test::TestKey(n);
    s.pubkey = s.key.GetPubKey();
    s.provider.key_by_id[s.pubkey.GetID()] = s.key;
    s.provider.pubkey_by_id[s.pubkey.GetID()] = s.pubkey;
    return s;
}

// GetID returns a temporary that lives until the end of the return expression. The span into it is
// pushed within that expression and must not be moved into a variable of its own. A push of 20
// bytes after OP_0 is what makes this a key-hash program; 32 bytes would be a script hash.
CScript P2wpkh(const CPubKey& pubkey)
{
    return CScript() << OP_0 << std::span<const unsigned char>{pubkey.GetID().begin(), 20};
}

CScript P2pkh(const CPubKey& pubkey)
{
    return CScript() << OP_DUP << OP_HASH160 << std::span<const unsigned char>{pubkey.GetID().begin(), 20} << OP_EQUALVERIFY
                     << OP_CHECKSIG;
}

// The program is one SHA256 of the script, not the double hash used for txids. The same value is
// what the analysis reports as the missing witness script.
CScript P2wsh(const CScript& witness_script)
{
    uint256 program;
    SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(program.begin());
    return CScript() << OP_0 << std::span<const unsigned char>{program.begin(), 32};
}

// Hash160 is RIPEMD160 over SHA256, giving 20 bytes. The analysis reports this value as the
// missing redeem script when the PSBT does not carry the script.
CScript P2sh(const CScript& redeem_script)
{
    const uint160 hash = Hash160(std::span<const unsigned char>{redeem_script.data(), redeem_script.size()});
    return CScript() << OP_HASH160 << std::span<const unsigned char>{hash.begin(), 20} << OP_EQUAL;
}

/** A PSBT whose inputs spend `spent` and pay `outputs`. The spent outputs are known through
 *  witness_utxo, or with `via_prev_tx` through one previous transaction holding all of them. */
PartiallySignedTransaction MakePsbt(const std::vector<CTxOut>& spent, const std::vector<CAmount>& outputs,
                                    bool via_prev_tx = false)
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{PrevTxid(9), 0});
    prev.vout = spent;
    // The hash covers the outputs, so prev.vout has to be filled before it is taken. With
    // via_prev_tx the inputs must name this hash, otherwise the attached transaction would count
    // as another one and its outputs as unknown.
    const Txid prev_txid = via_prev_tx ? prev.GetHash() : PrevTxid(1);
    CMutableTransaction tx;
    // Input i spends output i of one common previous transaction. The invalid-prevout check at the
    // end of InvalidityTexts relies on this: its input 1 refers to output 1.
    for (uint32_t i = 0; i < spent.size(); ++i) tx.vin.emplace_back(COutPoint{prev_txid, i});
    for (CAmount amount : outputs) tx.vout.emplace_back(amount, PAY_TO);
    PartiallySignedTransaction psbt{tx};
    const CTransactionRef prev_ref = MakeTransactionRef(prev);
    for (size_t i = 0; i < spent.size(); ++i) {
        if (via_prev_tx) {
            psbt.inputs[i].non_witness_utxo = prev_ref;
        } else {
            // A witness_utxo carries the amount and script with no proof of the txid, so the
            // made-up PrevTxid(1) is enough here.
            psbt.inputs[i].witness_utxo = spent[i];
        }
    }
    return psbt;
}

// Builds the script from raw bytes rather than with the stream operator, which would turn them
// into a push and add a length prefix. The result is therefore exactly n bytes long, which the
// 10,000-byte and CompactSize boundary cases depend on.
CScript Filler(size_t n)
{
    const Bytes bytes(n, OP_NOP);
    return CScript(bytes.begin(), bytes.end());
}

// Hash type 1 is ALL. With finalize false the signature stays in partial_signatures; with true the
// input receives its final witness. The assertion leaves just this helper on failure, which is why
// it returns void: the test is marked failed but the caller carries on.
void Sign(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index, bool finalize)
{
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    ASSERT_TRUE(SignPsbtInput(provider, psbt, index, &txdata, 1, nullptr, finalize));
}

/** The virtual size of the transaction the PSBT finalises to, computed from its bytes. */
int64_t ExtractedVsize(PartiallySignedTransaction psbt)
{
    // The PSBT was taken by value because finalising writes into its inputs. The caller can go on
    // comparing its own object afterwards.
    CMutableTransaction extracted;
    EXPECT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    // Adding 3 before the division rounds up: a weight of 560 gives 563 / 4 = 140, a weight of 561
    // gives 564 / 4 = 141.
    return (GetTransactionWeight(CTransaction{extracted}) + 3) / 4;
}

// The hash ties the parts together: it is the key of both provider maps and is committed to by
// script, so a signer can go from the spent script to the seed.
struct MlDsa {
    uint256 hash;
    FlatSigningProvider provider;
    CScript script;
};

// The seed is fixed by n, so the key and its script are the same in every run, and different n
// give different seeds. Key generation must come before KeyHash because it fills pubkey. The
// expanded secret key is dropped; the provider keeps the seed.
MlDsa MakeMlDsa(unsigned char n)
{
    MlDsa m;
    MlDsaSeedBytes seed;
    seed.assign(32, 0);
    seed[0] = 0xa1;
    seed[1] = n;
    Bytes pubkey;
    MlDsaSecretKeyBytes secret;
    const ModernSigKind* kind = GetModernSigKind(1, 1);
    EXPECT_TRUE(kind->KeyGenFromSeed(seed, pubkey, secret));
    EXPECT_TRUE(kind->KeyHash(pubkey, m.hash));
    m.provider.mldsa_key_entries[m.hash] = ModernKeyEntry{1, CKeyID()};
    m.provider.mldsa_seeds[m.hash] = seed;
    m.script = MlDsaKeyScript(m.hash, 1, 1);
    return m;
}

/** Sets a relay-policy setting for one scope. */
class SettingOverride
{
    std::atomic<uint32_t>& m_setting;
    const uint32_t m_old;

public:
    SettingOverride(std::atomic<uint32_t>& setting, uint32_t value) : m_setting{setting}, m_old{setting.load()} { setting = value; }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    // Without it the changed global would leak into the tests that follow. Copying is disabled
    // because each copy would write the old value back at its own time.
    ~SettingOverride() { m_setting = m_old; }
    SettingOverride(const SettingOverride&) = delete;
    SettingOverride& operator=(const SettingOverride&) = delete;
};

// An invalid PSBT yields the text, the role CREATOR and nothing else. This holds even if earlier
// inputs were in order: an error at input 1 must not leave an entry for input 0 or a partly summed
// fee.
void ExpectInvalid(const PSBTAnalysis& a, const std::string& error)
{
    EXPECT_EQ(a.error, error);
    EXPECT_EQ(a.next, PSBTRole::CREATOR);
    EXPECT_TRUE(a.inputs.empty());
    EXPECT_FALSE(a.fee);
    EXPECT_FALSE(a.estimated_vsize);
    EXPECT_FALSE(a.estimated_feerate);
}

// With PAID below, a one-input case has a fee of 100,000 - 90,000 = 10,000.
constexpr CAmount SPENT = 100'000;
constexpr CAmount PAID = 90'000;

// One input of each kind: which role comes next, what is reported missing, and whether the fee
// and the size can be given. Where a size is given for a signed input it is that of the
// transaction the PSBT finalises to.
TEST(PsbtAnalysis, RolesPerInputKind)
{
    const Signer signer = MakeSigner(3);
    const CKeyID keyid = signer.pubkey.GetID();
    const CScript multisig = CScript() << OP_1 << std::span<const unsigned char>{signer.pubkey.begin(), signer.pubkey.size()}
                                       << OP_1 << OP_CHECKMULTISIG;
    const CScript wrapped = P2wpkh(signer.pubkey);
    const MlDsa mldsa = MakeMlDsa(1);
    const uint256 policy_keys[] = {mldsa.hash, MakeMlDsa(5).hash};

    // The defaults describe an input whose spent output is known, that is not final and lacks
    // nothing. Cases fill the members by position, so {SIGNER, true, false, {}, {keyid}} means one
    // missing signature. Reordering the members would silently change what the cases expect.
    struct Expect {
        PSBTRole next;
        bool has_utxo{true};
        bool is_final{false};
        std::vector<CKeyID> missing_pubkeys{};
        std::vector<CKeyID> missing_sigs{};
        uint160 missing_redeem{};
        uint256 missing_witness{};
    };
    const struct Case {
        const char* name;
        // Each PSBT is built inside the loop, after SCOPED_TRACE, so a failed signing names its
        // case. The lambdas hold references to the keys and scripts above, which outlive the loop.
        std::function<PartiallySignedTransaction()> make;
        Expect expect;
        bool has_size;
        // The size equals that of the finalised transaction (else: placeholder signatures, which
        // may be a byte longer than the real ones).
        bool exact_size;
    } cases[] = {
        {"p2wpkh final",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID});
             Sign(signer.provider, p, 0, true);
             return p;
         },
         {PSBTRole::EXTRACTOR, true, true}, true, true},
        {"p2wpkh partial signature completes it",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID});
             // The signature is present but not yet assembled into a witness. The analysis can
             // finish its own copy without a key, hence the role FINALIZER and a size that matches
             // exactly.
             Sign(signer.provider, p, 0, false);
             return p;
         },
         {PSBTRole::FINALIZER}, true, true},
        {"p2wpkh key origin known, signature missing",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID}, /*via_prev_tx=*/true);
             // An empty origin is enough, because the map key is what makes the public key known.
             // That moves the input from the updater to the signer; the P2PKH case below has no
             // such entry and reports the key id as a missing public key.
             p.inputs[0].bip32_derivs[signer.pubkey] = KeyOriginInfo{};
             return p;
         },
         {PSBTRole::SIGNER, true, false, {}, {keyid}}, true, false},
        {"p2pkh public key unknown",
         [&] { return MakePsbt({CTxOut{SPENT, P2pkh(signer.pubkey)}}, {PAID}, /*via_prev_tx=*/true); },
         {PSBTRole::UPDATER, true, false, {keyid}}, false, false},
        {"p2wsh witness script missing",
         [&] { return MakePsbt({CTxOut{SPENT, P2wsh(multisig)}}, {PAID}, /*via_prev_tx=*/true); },
         {PSBTRole::UPDATER, true, false, {}, {}, {}, [&] {
              uint256 h;
              SHA256Hasher().Write(multisig.data(), multisig.size()).Finalize(h.begin());
              return h;
          }()},
         false, false},
        {"p2wsh witness script known, signature missing",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, P2wsh(multisig)}}, {PAID});
             p.inputs[0].witness_script = multisig;
             return p;
         },
         {PSBTRole::SIGNER, true, false, {}, {keyid}}, true, false},
        {"p2sh-p2wpkh redeem script missing",
         [&] { return MakePsbt({CTxOut{SPENT, P2sh(wrapped)}}, {PAID}, /*via_prev_tx=*/true); },
         {PSBTRole::UPDATER, true, false, {}, {},
          Hash160(std::span<const unsigned char>{wrapped.data(), wrapped.size()})},
         false, false},
        {"spent output unknown",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID});
             p.inputs[0].witness_utxo.SetNull();
             return p;
         },
         {PSBTRole::UPDATER, false}, false, false},
        {"witness_utxo of -1 counts as absent",
         [&] { return MakePsbt({CTxOut{-1, P2wpkh(signer.pubkey)}}, {PAID}); },
         {PSBTRole::UPDATER, false}, false, false},
        {"non_witness_utxo of another transaction counts as absent",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID});
             p.inputs[0].witness_utxo.SetNull();
             CMutableTransaction other;
             other.vout.emplace_back(SPENT, P2wpkh(signer.pubkey));
             // This transaction has an output 0 with the right script and amount, but its hash is
             // not the txid the input names. A matching index alone must not make the amount
             // known.
             p.inputs[0].non_witness_utxo = MakeTransactionRef(other);
             return p;
         },
         {PSBTRole::UPDATER, false}, false, false},
        {"ml-dsa final",
         [&] {
             auto p = MakePsbt({CTxOut{SPENT, mldsa.script}}, {PAID});
             Sign(mldsa.provider, p, 0, true);
             return p;
         },
         {PSBTRole::EXTRACTOR, true, true}, true, true},
        // The spent script names the key: nothing is left for an updater to add.
        {"ml-dsa signature missing", [&] { return MakePsbt({CTxOut{SPENT, mldsa.script}}, {PAID}); }, {PSBTRole::SIGNER}, false, false},
        {"ml-dsa signature missing, previous transaction given",
         [&] { return MakePsbt({CTxOut{SPENT, mldsa.script}}, {PAID}, /*via_prev_tx=*/true); }, {PSBTRole::SIGNER}, false, false},
        {"ml-dsa policy signatures missing",
         [&] { return MakePsbt({CTxOut{SPENT, *MlDsaPolicyScript(2, policy_keys, 2, 1, 1)}}, {PAID}); }, {PSBTRole::SIGNER}, false, false},
        {"ml-dsa script of an unknown kind",
         [&] { return MakePsbt({CTxOut{SPENT, MlDsaKeyScript(mldsa.hash, 1, 9)}}, {PAID}); }, {PSBTRole::UPDATER}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PartiallySignedTransaction psbt = c.make();
        const PSBTAnalysis a = AnalyzePSBT(psbt);
        ASSERT_EQ(a.error, "");
        // Must stop the test on failure, since the next line takes element 0. With a single input
        // the overall role has to equal that input's role.
        ASSERT_EQ(a.inputs.size(), 1u);
        const node::PSBTInputAnalysis& in = a.inputs[0];
        EXPECT_EQ(in.next, c.expect.next);
        EXPECT_EQ(a.next, c.expect.next);
        EXPECT_EQ(in.has_utxo, c.expect.has_utxo);
        EXPECT_EQ(in.is_final, c.expect.is_final);
        EXPECT_EQ(in.missing_pubkeys, c.expect.missing_pubkeys);
        EXPECT_EQ(in.missing_signatures, c.expect.missing_sigs);
        EXPECT_EQ(in.missing_redeem_script, c.expect.missing_redeem);
        EXPECT_EQ(in.missing_witness_script, c.expect.missing_witness);
        EXPECT_EQ(a.fee.has_value(), c.expect.has_utxo);
        if (a.fee) {
            EXPECT_EQ(*a.fee, SPENT - PAID);
        }
        // An assertion that stops the test, because the optionals are dereferenced below. Size and
        // fee rate are present or absent together, while the fee depends on the spent output
        // alone: the P2PKH case has a fee and no size.
        ASSERT_EQ(a.estimated_vsize.has_value(), c.has_size);
        ASSERT_EQ(a.estimated_feerate.has_value(), c.has_size);
        if (!c.has_size) continue;
        // The rate is computed from the rounded-up virtual size, not from the weight.
        EXPECT_EQ(*a.estimated_feerate, CFeeRate(SPENT - PAID, static_cast<uint32_t>(*a.estimated_vsize)));
        if (c.exact_size) {
            EXPECT_EQ(static_cast<int64_t>(*a.estimated_vsize), ExtractedVsize(psbt));
        } else {
            // A P2WPKH or 1-of-1 spend finalises to a few hundred weight units.
            EXPECT_GT(*a.estimated_vsize, 80u);
            // For P2WPKH with one output the part without witness is 61 bytes, 244 weight units. A
            // placeholder signature and key add about 110 more, which makes roughly 89 virtual
            // bytes, inside both bounds.
            EXPECT_LT(*a.estimated_vsize, 200u);
        }
    }
}

// An ML-DSA input cannot be completed with placeholders: no size, but the fee; once final its
// real witness is counted.
TEST(PsbtAnalysis, MlDsaInputHasNoSizeUntilFinal)
{
    const Signer signer = MakeSigner(4);
    const MlDsa single = MakeMlDsa(2);
    const MlDsa second = MakeMlDsa(3);
    const uint256 hashes[] = {single.hash, second.hash};
    const CScript policy = *MlDsaPolicyScript(2, hashes, 2, 1, 1);
    for (const CScript& mldsa_script : {single.script, policy}) {
        SCOPED_TRACE(HexStr(mldsa_script).substr(0, 16));
        PartiallySignedTransaction psbt = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}, CTxOut{SPENT, mldsa_script}}, {PAID});
        // Input 0 is final, so the missing size can be put down to the ML-DSA input alone.
        Sign(signer.provider, psbt, 0, true);
        const PSBTAnalysis a = AnalyzePSBT(psbt);
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.inputs[0].next, PSBTRole::EXTRACTOR);
        EXPECT_FALSE(a.inputs[1].is_final);
        EXPECT_NE(a.inputs[1].next, PSBTRole::EXTRACTOR);
        EXPECT_EQ(a.next, a.inputs[1].next);
        ASSERT_TRUE(a.fee);
        // 2 * 100,000 - 90,000 = 110,000. The fee needs the spent amounts and no signatures.
        EXPECT_EQ(*a.fee, 2 * SPENT - PAID);
        EXPECT_FALSE(a.estimated_vsize);
        EXPECT_FALSE(a.estimated_feerate);
    }

    PartiallySignedTransaction psbt = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}, CTxOut{SPENT, single.script}}, {PAID});
    Sign(signer.provider, psbt, 0, true);
    Sign(single.provider, psbt, 1, true);
    const PSBTAnalysis a = AnalyzePSBT(psbt);
    EXPECT_EQ(a.next, PSBTRole::EXTRACTOR);
    ASSERT_TRUE(a.estimated_vsize);
    // Both inputs are final now, so nothing has to be estimated. ML-DSA-44 has a signature of
    // 2,420 bytes and a key of 1,312; at one weight unit per byte these alone make 933 virtual
    // bytes, well over the bound below.
    EXPECT_EQ(static_cast<int64_t>(*a.estimated_vsize), ExtractedVsize(psbt));
    EXPECT_GT(*a.estimated_vsize, 500u); // the ML-DSA signature and key dominate
}

TEST(PsbtAnalysis, WholePsbtCases)
{
    const Signer signer = MakeSigner(5);

    // No inputs: nothing to do but extract; the fee is minus the outputs, the size that of the
    // bare transaction.
    PartiallySignedTransaction bare = MakePsbt({}, {PAID, 1000});
    PSBTAnalysis a = AnalyzePSBT(bare);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.next, PSBTRole::EXTRACTOR);
    EXPECT_EQ(a.fee, -PAID - 1000);
    ASSERT_TRUE(a.estimated_vsize);
    EXPECT_EQ(static_cast<int64_t>(*a.estimated_vsize), (GetTransactionWeight(CTransaction{*bare.tx}) + 3) / 4);
    EXPECT_LT(a.estimated_feerate->GetFeePerK(), 0);

    // One input without its spent output holds the whole PSBT at the updater, final others aside.
    PartiallySignedTransaction mixed = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}, CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID});
    Sign(signer.provider, mixed, 0, true);
    // Removed after signing, so input 0 keeps its final witness. One unknown amount is enough to
    // withhold the fee of the whole transaction, and the size with it.
    mixed.inputs[1].witness_utxo.SetNull();
    a = AnalyzePSBT(mixed);
    EXPECT_EQ(a.inputs[1].next, PSBTRole::UPDATER);
    EXPECT_FALSE(a.inputs[1].has_utxo);
    EXPECT_EQ(a.next, PSBTRole::UPDATER);
    EXPECT_FALSE(a.fee);
    EXPECT_FALSE(a.estimated_vsize);

    // The smallest role wins: final, finalizable and signer-needed inputs give the signer.
    PartiallySignedTransaction three =
        MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}, CTxOut{SPENT, P2wpkh(signer.pubkey)}, CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID},
                 /*via_prev_tx=*/true);
    Sign(signer.provider, three, 0, true);
    Sign(signer.provider, three, 1, false);
    three.inputs[2].bip32_derivs[signer.pubkey] = KeyOriginInfo{};
    a = AnalyzePSBT(three);
    ASSERT_EQ(a.inputs.size(), 3u);
    EXPECT_EQ(a.inputs[0].next, PSBTRole::EXTRACTOR);
    EXPECT_EQ(a.inputs[1].next, PSBTRole::FINALIZER);
    EXPECT_EQ(a.inputs[2].next, PSBTRole::SIGNER);
    EXPECT_EQ(a.next, PSBTRole::SIGNER);
    EXPECT_EQ(a.fee, 3 * SPENT - PAID);
    // Input 2 has no signature, yet a size is given, because the analysis can fill in a
    // placeholder for a known public key.
    EXPECT_TRUE(a.estimated_vsize);

    // Outputs worth more than the inputs: a negative fee and rate, no error.
    PartiallySignedTransaction over = MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {SPENT + 500});
    Sign(signer.provider, over, 0, true);
    a = AnalyzePSBT(over);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.fee, -500);
    ASSERT_TRUE(a.estimated_feerate);
    EXPECT_LT(a.estimated_feerate->GetFeePerK(), 0);
}

// The caller's PSBT stays as it was, even when the analysis finalised and placeholder-signed
// inputs of its copy.
TEST(PsbtAnalysis, CallersPsbtIsUnchanged)
{
    const Signer signer = MakeSigner(6);
    PartiallySignedTransaction psbt =
        MakePsbt({CTxOut{SPENT, P2wpkh(signer.pubkey)}, CTxOut{SPENT, P2wpkh(signer.pubkey)}}, {PAID});
    Sign(signer.provider, psbt, 0, false);
    // Input 0 can be finalised and input 1 has to be signed with a placeholder, so both ways in
    // which the analysis writes to its copy are taken.
    psbt.inputs[1].bip32_derivs[signer.pubkey] = KeyOriginInfo{};
    const std::string before = Hex(psbt);
    const PSBTAnalysis a = AnalyzePSBT(psbt);
    EXPECT_EQ(a.inputs[0].next, PSBTRole::FINALIZER);
    EXPECT_TRUE(a.estimated_vsize);
    EXPECT_EQ(Hex(psbt), before);
    // The fields are checked directly as well, since the written form can leave partial signatures
    // out.
    EXPECT_EQ(psbt.inputs[0].partial_signatures.size(), 1u);
    EXPECT_TRUE(psbt.inputs[0].final_scriptwitness.IsNull());
    EXPECT_TRUE(psbt.inputs[1].final_scriptwitness.IsNull());
}

TEST(PsbtAnalysis, InvalidityTexts)
{
    const Signer signer = MakeSigner(7);
    const CScript ok = P2wpkh(signer.pubkey);
    const CScript op_return = CScript() << OP_RETURN << Bytes{1, 2};
    // The amounts sit on both sides of each limit. Two inputs of 15,000,000 coins are fine one by
    // one, but the total of 30,000,000 passes 21,000,000 at input 1, which the message names. The
    // negative case uses -5 because -1 marks an absent output and would give the updater role
    // instead of an error.
    const struct {
        const char* name;
        std::vector<CTxOut> spent;
        std::vector<CAmount> outputs;
        std::string error; // "" when valid
    } cases[] = {
        {"spent amount 21,000,000 COIN", {CTxOut{MAX_MONEY, ok}}, {PAID}, ""},
        {"spent amount 21,000,000 COIN + 1", {CTxOut{MAX_MONEY + 1, ok}}, {PAID}, "PSBT is not valid. Input 0 has invalid value"},
        {"running total passes the limit at the second input",
         {CTxOut{15'000'000 * COIN, ok}, CTxOut{15'000'000 * COIN, ok}}, {PAID}, "PSBT is not valid. Input 1 has invalid value"},
        {"negative spent amount", {CTxOut{SPENT, ok}, CTxOut{-5, ok}}, {PAID}, "PSBT is not valid. Input 1 has invalid value"},
        {"spends a data carrier", {CTxOut{SPENT, op_return}}, {PAID}, "PSBT is not valid. Input 0 spends unspendable output"},
        {"empty spent script is spendable", {CTxOut{SPENT, CScript()}}, {PAID}, ""},
        {"spent script of 10,000 bytes is spendable", {CTxOut{SPENT, Filler(10'000)}}, {PAID}, ""},
        {"spent script of 10,001 bytes", {CTxOut{SPENT, ok}, CTxOut{SPENT, Filler(10'001)}}, {PAID},
         "PSBT is not valid. Input 1 spends unspendable output"},
        {"outputs at the limit", {CTxOut{SPENT, ok}}, {MAX_MONEY - 1, 1}, ""},
        {"outputs pass the limit", {CTxOut{SPENT, ok}}, {MAX_MONEY, 1}, "PSBT is not valid. Output amount invalid"},
        {"one negative output", {CTxOut{SPENT, ok}}, {PAID, -1}, "PSBT is not valid. Output amount invalid"},
        {"output above the limit without inputs", {}, {MAX_MONEY + 1}, "PSBT is not valid. Output amount invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PSBTAnalysis a = AnalyzePSBT(MakePsbt(c.spent, c.outputs));
        if (c.error.empty()) {
            EXPECT_EQ(a.error, "");
            // Valid does not mean complete: a script the analysis cannot solve may still be
            // waiting for the updater. It must just not fall back to the role of an invalid PSBT.
            EXPECT_NE(a.next, PSBTRole::CREATOR);
            EXPECT_EQ(a.inputs.size(), c.spent.size());
        } else {
            ExpectInvalid(a, c.error);
        }
    }

    // A previous transaction without the referenced output; one with it, but of another txid, is
    // merely unknown.
    PartiallySignedTransaction psbt = MakePsbt({CTxOut{SPENT, ok}, CTxOut{SPENT, ok}}, {PAID});
    CMutableTransaction prev;
    prev.vout.emplace_back(SPENT, ok);
    psbt.inputs[1].witness_utxo.SetNull();
    // This transaction has one output, so index 1 is out of range. Its txid is wrong too, yet the
    // index error is what is reported: the range is judged before the hash.
    psbt.inputs[1].non_witness_utxo = MakeTransactionRef(prev); // input 1 spends output 1 of it
    ExpectInvalid(AnalyzePSBT(psbt), "PSBT is not valid. Input 1 specifies invalid prevout");
    prev.vout.emplace_back(SPENT, ok);
    // A new reference has to be made, because the one stored earlier was built before the second
    // output was added. Now index 1 exists and the mismatching txid decides.
    psbt.inputs[1].non_witness_utxo = MakeTransactionRef(prev);
    EXPECT_EQ(AnalyzePSBT(psbt).inputs.at(1).next, PSBTRole::UPDATER);
}

// The size counts signature operations at the configured bytes per operation, and embedded data
// at the configured weight per byte.
TEST(PsbtAnalysis, ReadsRelayPolicySettings)
{
    // One legacy signature operation in an output: a cost of 4, 80 weight units at the default 20
    // bytes each, below the transaction's own weight.
    CMutableTransaction tx;
    tx.vout.emplace_back(0, CScript() << OP_CHECKSIG);
    const PartiallySignedTransaction heavy{tx};
    // The transaction has no inputs and is 20 bytes long: version 4, two counts, amount 8, script
    // length 1, script 1, lock time 4. That is a weight of 80, which the default operation cost of
    // 4 * 20 just reaches, so the size is 83 / 4 = 20.
    const int64_t weight = GetTransactionWeight(CTransaction{tx});
    ASSERT_GE(weight, 4 * 20);
    EXPECT_EQ(AnalyzePSBT(heavy).estimated_vsize, static_cast<size_t>((weight + 3) / 4));
    {
        // The operation cost is now 4 * 100 = 400 weight units. It exceeds the weight of 80 and
        // sets the size to 400 / 4 = 100. The block ends the override, and the check after it
        // shows that the setting is read again at each analysis.
        const SettingOverride raised{g_bytes_per_sigop, 100};
        ASSERT_GT(4 * 100, weight);
        EXPECT_EQ(AnalyzePSBT(heavy).estimated_vsize, static_cast<size_t>(4 * 100 / 4));
    }
    EXPECT_EQ(AnalyzePSBT(heavy).estimated_vsize, static_cast<size_t>((weight + 3) / 4));

    CMutableTransaction data_tx;
    data_tx.vout.emplace_back(0, CScript() << OP_RETURN << Bytes(30, 0xd7));
    const PartiallySignedTransaction carrier{data_tx};
    const size_t base = *AnalyzePSBT(carrier).estimated_vsize;
    // Set after base was measured and in force to the end of the test. The comparison asks for a
    // larger size without fixing the amount.
    const SettingOverride dearer{g_data_byte_weight, 12};
    EXPECT_GT(*AnalyzePSBT(carrier).estimated_vsize, base);
}

// The transaction's size as the analysis counts it, in 64 bits, at every CompactSize boundary of
// a script, a witness item and the counts.
TEST(PsbtAnalysis, CheckedSerializeSizeMatchesTheBytes)
{
    // A CompactSize takes one byte up to 252, three from 253 to 65,535 and five from 65,536, so
    // these values stand on both sides of each step.
    for (size_t n : {252u, 253u, 65'535u, 65'536u}) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{PrevTxid(2), 0});
        mtx.vin[0].scriptSig = Filler(n);
        mtx.vout.emplace_back(1, Filler(n));
        for (bool witness : {false, true}) {
            // Sets n stack items of n % 7 bytes: none for 252, one byte for 253 and 65,535, two
            // for 65,536. The pass without witness must come first, because nothing clears the
            // stack again within one n.
            if (witness) mtx.vin[0].scriptWitness.stack.assign(n, Bytes(n % 7));
            const CTransaction tx{mtx};
            for (const TransactionSerParams& params : {TX_NO_WITNESS, TX_WITH_WITNESS}) {
                DataStream s;
                ParamsStream ps{s, params};
                ps << tx;
                const uint64_t counted = CheckedSerializeSize(tx, params);
                EXPECT_EQ(counted, s.size()) << n << " witness " << witness;
            }
        }
    }
}

// Mutated public PSBTs never make the analysis crash or break its own invariants.
TEST(PsbtAnalysis, MutatedPsbtsKeepInvariants)
{
    const UniValue vectors = ReadTestDataJson("psbt/bip174_371.json");
    std::vector<Bytes> seeds;
    for (const char* bip : {"bip174", "bip371"}) {
        for (const UniValue& v : vectors[bip]["valid"].Values()) seeds.push_back(ParseHex(v["hex"].AsString()));
    }
    // A fixed random sequence makes a failing round repeatable and keeps the count checked at the
    // end stable.
    FastRandomContext rng{/*deterministic=*/true};
    int analysed = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes = seeds[rng.randrange(seeds.size())];
        // Gives 0 to 3 edits. About a quarter of the rounds keep a seed unchanged, so many inputs
        // decode and reach the analysis.
        const int edits = rng.randrange(4);
        // Erasing can use up the bytes, and a position cannot be drawn from an empty range, so
        // emptiness is tested before each edit.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t pos = rng.randrange(bytes.size());
            switch (rng.randrange(3)) {
            case 0: bytes[pos] = static_cast<unsigned char>(rng.randbits(8)); break;
            case 1: bytes.erase(bytes.begin() + pos); break;
            default: bytes.insert(bytes.begin() + pos, static_cast<unsigned char>(rng.randbits(8)));
            }
        }
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodeRawPsbt(psbt, std::as_bytes(std::span{bytes}), error)) continue;
        ++analysed;
        const std::string before = Hex(psbt);
        const PSBTAnalysis a = AnalyzePSBT(psbt);
        ASSERT_EQ(Hex(psbt), before);
        if (!a.error.empty()) {
            // The text is compared with itself here; what counts is that the rest of the result is
            // empty as for any invalid PSBT.
            ExpectInvalid(a, a.error);
            continue;
        }
        ASSERT_EQ(a.inputs.size(), psbt.tx->vin.size());
        EXPECT_NE(a.next, PSBTRole::CREATOR);
        EXPECT_EQ(a.estimated_vsize.has_value(), a.estimated_feerate.has_value());
        // The reverse does not hold: an unsigned ML-DSA input has a fee but no size.
        if (a.estimated_vsize) {
            EXPECT_TRUE(a.fee);
        }
        // Starts as true so that a PSBT without inputs expects a fee, namely minus its outputs.
        // One input without a spent output turns it false for good.
        bool all_known = true;
        for (const auto& in : a.inputs) {
            EXPECT_GE(in.next, a.next);
            all_known &= in.has_utxo;
        }
        EXPECT_EQ(a.fee.has_value(), all_known);
    }
    // Guards against a run in which nearly nothing decodes and the checks above pass without being
    // reached.
    EXPECT_GT(analysed, 100);
}

} // namespace
