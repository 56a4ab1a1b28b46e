/*
 * Checks signature hashing against BIP 341 test vectors, a file of generated vectors for the
 * unified hash, and small hand-built transactions. The usual path takes a transaction and its
 * spent outputs through PrecomputedTransactionData::Init, then into a hash function, with
 * ScriptExecutionData added for the taproot versions. Precomputed hashes belong to one transaction
 * and one list of spent outputs, so a change to either calls for a new object. Missing data gives
 * false or a failed check, depending on MissingDataBehavior.
 */
#include <script/pubkey.h>
#include <script/sighash.h>

#include <json/univalue.h>
#include <primitives/transaction_decode.h>
#include <test/util/source_paths.h>
#include <util/check.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty string, not an error. The golden value test catches
// this by asserting the counts of inputs, spent outputs and cases it parsed.
std::string ReadFile(const std::string& name)
{
    std::ifstream f(std::string(HALMIRET_TEST_DATA_DIR) + "/script/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

CMutableTransaction TxFromHex(const std::string& hex)
{
    CMutableTransaction tx;
    const auto bytes = ParseHex(hex);
    EXPECT_TRUE(DecodeTransactionBytes(tx, bytes, true, true));
    return tx;
}

// Prints the bytes in storage order, as the vector files do, not in the reversed order customary
// for displayed hashes. The number one therefore reads as 01 followed by zeros.
std::string HashHex(const uint256& h) { return HexStr(std::span<const unsigned char>{h.data(), 32}); }

TEST(SighashBip341, KeyPathVectors)
{
    UniValue root;
    ASSERT_TRUE(root.Parse(ReadFile("bip341_wallet_test_vectors.json")));
    const UniValue& cases = root["keyPathSpending"];
    ASSERT_GT(cases.size(), 0u);
    int inputs_checked = 0;
    for (size_t c = 0; c < cases.size(); ++c) {
        const UniValue& given = cases[c]["given"];
        const CMutableTransaction tx = TxFromHex(given["rawUnsignedTx"].AsString());
        std::vector<CTxOut> spent;
        const UniValue& utxos = given["utxosSpent"];
        for (size_t i = 0; i < utxos.size(); ++i) {
            const auto script = ParseHex(utxos[i]["script_pubkey"].AsString());
            spent.emplace_back(utxos[i]["amount"].getInt<int64_t>(), CScript(script.begin(), script.end()));
        }
        std::vector<CTxOut> spent_copy = spent;
        PrecomputedTransactionData txdata;
        // With force, the BIP 341 hashes are prepared whatever the inputs and spent scripts look
        // like. The list is handed over as a copy because the spent scripts are read again below.
        txdata.Init(tx, std::move(spent_copy), /*force=*/true);
        ASSERT_TRUE(txdata.m_bip341_taproot_ready);

        const UniValue& inter = cases[c]["intermediary"];
        EXPECT_EQ(HashHex(txdata.m_prevouts_single_hash), inter["hashPrevouts"].AsString());
        EXPECT_EQ(HashHex(txdata.m_spent_amounts_single_hash), inter["hashAmounts"].AsString());
        EXPECT_EQ(HashHex(txdata.m_spent_scripts_single_hash), inter["hash_script_pubkeys"].AsString());
        EXPECT_EQ(HashHex(txdata.m_sequences_single_hash), inter["hashSequences"].AsString());
        EXPECT_EQ(HashHex(txdata.m_outputs_single_hash), inter["hashOutputs"].AsString());

        const UniValue& inputs = cases[c]["inputSpending"];
        for (size_t i = 0; i < inputs.size(); ++i) {
            const UniValue& in_given = inputs[i]["given"];
            const UniValue& in_inter = inputs[i]["intermediary"];
            const auto index = in_given["txinIndex"].getInt<uint32_t>();
            const auto hash_type = in_given["hashType"].getInt<int>();

            // Fresh for each input, so nothing kept for one can reach the next. The annex must be
            // marked as settled even though there is none.
            ScriptExecutionData execdata;
            execdata.m_annex_init = true;
            execdata.m_annex_present = false;
            uint256 sighash;
            ASSERT_TRUE(SignatureHashSchnorr(sighash, execdata, tx, index, static_cast<uint8_t>(hash_type),
                                             SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL));
            EXPECT_EQ(HashHex(sighash), in_inter["sigHash"].AsString()) << "case " << c << " input " << index;

            // The tweak and the output key the spent script pays to.
            const XOnlyPubKey internal(ParseHex(in_inter["internalPubkey"].AsString()));
            // A null merkle root means an output without a script tree. The tweak then covers the
            // internal key alone, which is requested with a null pointer.
            std::optional<uint256> merkle_root;
            if (!in_given["merkleRoot"].IsNull()) merkle_root = uint256(ParseHex(in_given["merkleRoot"].AsString()));
            const uint256 tweak = internal.TapTweakHash(merkle_root ? &*merkle_root : nullptr);
            EXPECT_EQ(HashHex(tweak), in_inter["tweak"].AsString());
            const auto output = internal.CreateTapTweak(merkle_root ? &*merkle_root : nullptr);
            ASSERT_TRUE(output);
            // A taproot output script is OP_1, a 32-byte push opcode and the key, so the key
            // starts at byte 2. CreateTapTweak returns a pair, of which the key is compared here.
            const CScript& spk = spent[index].scriptPubKey;
            EXPECT_EQ(HexStr(std::span<const unsigned char>{output->first.begin(), 32}),
                      HexStr(std::span<const unsigned char>{spk.data() + 2, 32}));
            ++inputs_checked;
        }
    }
    // Guards against a file that parses but holds few or no inputs, which would let the loops pass
    // without checking much.
    EXPECT_GE(inputs_checked, 7);
}

/** The transaction and spent outputs of the independent generator's file, and its cases. */
struct UnifiedVectors {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    struct Case {
        unsigned int n_in;
        int32_t hash_type;
        SigVersion sigversion;
        Bytes script_code;
        std::optional<uint256> annex_hash;
        std::optional<uint256> tapleaf;
        uint32_t codesep;
        std::string expected;
    };
    std::vector<Case> cases;

    // Reads one record per line, chosen by its first word: tx, spent or case. Other lines,
    // including blank ones, are skipped. Spent lines must stand in input order because they are
    // appended as read.
    static UnifiedVectors Load()
    {
        UnifiedVectors v;
        std::stringstream file(ReadFile("unified_sighash_vectors.txt"));
        std::string line;
        while (std::getline(file, line)) {
            std::stringstream ls(line);
            std::string kind;
            ls >> kind;
            if (kind == "tx") {
                std::string hex;
                ls >> hex;
                v.tx = TxFromHex(hex);
            } else if (kind == "spent") {
                int64_t amount;
                std::string hex;
                ls >> amount >> hex;
                const auto script = ParseHex(hex);
                v.spent.emplace_back(amount, CScript(script.begin(), script.end()));
            } else if (kind == "case") {
                Case c;
                int sv;
                std::string code, annex, leaf;
                ls >> c.n_in >> c.hash_type >> sv >> code >> annex >> leaf >> c.codesep >> c.expected;
                c.sigversion = static_cast<SigVersion>(sv);
                // Fields are split on white space, so an absent one cannot be left blank and is
                // written as a dash. For the script code a dash means an empty script; for the
                // other two it leaves the optional unset.
                if (code != "-") c.script_code = ParseHex(code);
                if (annex != "-") c.annex_hash = uint256(ParseHex(annex));
                if (leaf != "-") c.tapleaf = uint256(ParseHex(leaf));
                v.cases.push_back(std::move(c));
            }
        }
        return v;
    }
};

// The annex is marked as settled whether or not there is one, since the taproot versions refuse
// undecided data. Leaf hash and separator position go together: without a leaf, codesep is ignored
// and both stay unset, so a TAPSCRIPT hash is refused.
ScriptExecutionData ExecDataFor(const std::optional<uint256>& annex, const std::optional<uint256>& leaf, uint32_t codesep)
{
    ScriptExecutionData e;
    e.m_annex_init = true;
    e.m_annex_present = annex.has_value();
    if (annex) e.m_annex_hash = *annex;
    if (leaf) {
        e.m_tapleaf_hash_init = true;
        e.m_tapleaf_hash = *leaf;
        e.m_codeseparator_pos_init = true;
        e.m_codeseparator_pos = codesep;
    }
    return e;
}

TEST(SighashUnified, IndependentGeneratorGoldenValues)
{
    const UnifiedVectors v = UnifiedVectors::Load();
    ASSERT_EQ(v.tx.vin.size(), 3u);
    ASSERT_EQ(v.spent.size(), 3u);
    ASSERT_GT(v.cases.size(), 300u);
    const CTransaction ctx(v.tx);
    PrecomputedTransactionData txdata;
    // One set of precomputed hashes serves every case, as it depends on the transaction and spent
    // outputs but not on input index, hash type or version.
    txdata.Init(ctx, std::vector<CTxOut>(v.spent), /*force=*/true);
    int passes = 0;
    for (const auto& c : v.cases) {
        const ScriptExecutionData execdata = ExecDataFor(c.annex_hash, c.tapleaf, c.codesep);
        const CScript code(c.script_code.begin(), c.script_code.end());
        uint256 out;
        const bool ok = SignatureHashUnified(out, code, ctx, c.n_in, c.hash_type, c.sigversion, txdata, &execdata,
                                             MissingDataBehavior::FAIL);
        // A refusal is compared like a value, so a hash where the file says FAIL is an error, and
        // so is the reverse.
        const std::string got = ok ? HashHex(out) : "FAIL";
        EXPECT_EQ(got, c.expected) << "nIn " << c.n_in << " type 0x" << std::hex << c.hash_type << " sigversion "
                                   << int(c.sigversion);
        // The mutable form hashes identically.
        uint256 out_m;
        EXPECT_EQ(SignatureHashUnified(out_m, code, v.tx, c.n_in, c.hash_type, c.sigversion, txdata, &execdata,
                                       MissingDataBehavior::FAIL),
                  ok);
        if (ok) {
            EXPECT_EQ(out_m, out);
        }
        passes += ok;
    }
    // Cases that are meant to fail say nothing about hash values, so a minimum number of real
    // hashes is required.
    EXPECT_GT(passes, 100);
}

/**
 * Field sensitivity: mutate one field at a time. The unified hash must change exactly when the
 * preimage table commits to that field for the hash type; a dropped or an extra field shows here.
 */
TEST(SighashUnified, FieldSensitivity)
{
    const UnifiedVectors v = UnifiedVectors::Load();
    const uint256 annex_a = uint256(Bytes(32, 0xa1));
    const uint256 annex_b = uint256(Bytes(32, 0xb2));

    struct Input {
        CMutableTransaction tx;
        std::vector<CTxOut> spent;
        CScript code;
        std::optional<uint256> annex;
        uint256 leaf;
        uint32_t codesep;
    };
    auto compute = [](const Input& in, unsigned int n_in, int32_t ht, SigVersion sv) {
        // Rebuilt on each call: hashes cached from the unmutated transaction would hide the change
        // being tested.
        PrecomputedTransactionData txdata;
        txdata.Init(in.tx, std::vector<CTxOut>(in.spent), true);
        // The leaf is set for every version, so the versions other than TAPSCRIPT are also shown
        // to ignore it.
        const ScriptExecutionData e = ExecDataFor(in.annex, in.leaf, in.codesep);
        uint256 out;
        EXPECT_TRUE(SignatureHashUnified(out, in.code, in.tx, n_in, ht, sv, txdata, &e, MissingDataBehavior::FAIL));
        return out;
    };

    // Tells when a field is part of the preimage. ACP is the 0x80 bit; ALL, NONE and SINGLE are
    // output kinds 1, 2 and 3. UNLESS_NONE fits the output at the signed index, which both ALL and
    // SINGLE cover, while IF_ALL fits an output elsewhere.
    enum Commit { NEVER, ALWAYS, UNLESS_ACP, IF_ALL, UNLESS_NONE, TAPROOT_ONLY, NON_TAPROOT_ONLY, TAPSCRIPT_ONLY };
    struct Mutation {
        const char* name;
        Commit commit;
        // Changes one field of a copy in place. The lambdas index up to input 2 and output 1, so
        // the loaded transaction needs at least three inputs and two outputs.
        std::function<void(Input&)> apply;
    };
    // Input 0 is signed; input 2 is "another" input; output 0 is at the signed index.
    const std::vector<Mutation> mutations = {
        {"version", ALWAYS, [](Input& i) { i.tx.version ^= 1; }},
        {"lock time", ALWAYS, [](Input& i) { i.tx.nLockTime ^= 1; }},
        {"own amount", ALWAYS, [](Input& i) { i.spent[0].nValue += 1; }},
        {"own spent script", ALWAYS, [](Input& i) { i.spent[0].scriptPubKey.back() ^= 1; }},
        {"own sequence", ALWAYS, [](Input& i) { i.tx.vin[0].nSequence ^= 1; }},
        {"own outpoint", ALWAYS, [](Input& i) { i.tx.vin[0].prevout.n ^= 1; }},
        {"other amount", UNLESS_ACP, [](Input& i) { i.spent[2].nValue += 1; }},
        {"other spent script", UNLESS_ACP, [](Input& i) { i.spent[2].scriptPubKey.back() ^= 1; }},
        {"other sequence", UNLESS_ACP, [](Input& i) { i.tx.vin[2].nSequence ^= 1; }},
        {"other outpoint", UNLESS_ACP, [](Input& i) { i.tx.vin[2].prevout.n ^= 1; }},
        {"other signature script", NEVER, [](Input& i) { i.tx.vin[2].scriptSig << OP_1; }},
        {"output at own index", UNLESS_NONE, [](Input& i) { i.tx.vout[0].nValue += 1; }},
        {"other output", IF_ALL, [](Input& i) { i.tx.vout[1].nValue += 1; }},
        {"annex", TAPROOT_ONLY, [&](Input& i) { i.annex = annex_b; }},
        {"script code", NON_TAPROOT_ONLY, [](Input& i) { i.code << OP_2; }},
        {"tapleaf hash", TAPSCRIPT_ONLY, [](Input& i) { i.leaf.data()[5] ^= 1; }},
        {"code separator position", TAPSCRIPT_ONLY, [](Input& i) { i.codesep = 7; }},
    };
    int checks = 0;
    for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        const bool taproot = sv == SigVersion::TAPROOT || sv == SigVersion::TAPSCRIPT;
        for (int32_t ht : {0x21, 0x22, 0x23, 0xa1, 0xa2, 0xa3}) {
            const bool acp = ht & 0x80;
            const int kind = ht & 3;
            // A codesep of 0xFFFFFFFF is the BIP 342 value for no executed separator; the
            // separator mutation replaces it with 7.
            Input base{v.tx, v.spent, CScript(), annex_a, uint256(Bytes(32, 0x1e)), 0xFFFFFFFF};
            const uint256 reference = compute(base, 0, ht, sv);
            for (const auto& m : mutations) {
                Input mutated = base;
                m.apply(mutated);
                // Take 0xa2 under BASE: acp is true and kind is 2, so the six ALWAYS fields and
                // the script code must change the hash, and the other ten must not. Under
                // TAPSCRIPT the annex, leaf and separator position count instead of the script
                // code, which makes nine.
                bool expect_change = false;
                switch (m.commit) {
                case NEVER: expect_change = false; break;
                case ALWAYS: expect_change = true; break;
                case UNLESS_ACP: expect_change = !acp; break;
                case IF_ALL: expect_change = kind == 1; break;
                case UNLESS_NONE: expect_change = kind != 2; break;
                case TAPROOT_ONLY: expect_change = taproot; break;
                case NON_TAPROOT_ONLY: expect_change = !taproot; break;
                case TAPSCRIPT_ONLY: expect_change = sv == SigVersion::TAPSCRIPT; break;
                }
                EXPECT_EQ(compute(mutated, 0, ht, sv) != reference, expect_change)
                    << m.name << " sigversion " << int(sv) << " type 0x" << std::hex << ht;
                ++checks;
            }
        }
    }
    // Four versions, six hash types and 17 mutations make 408 checks. Adding a mutation means
    // raising the 17.
    EXPECT_EQ(checks, 4 * 6 * 17);
}

// Each input spends a different output index and carries a witness shaped like a signature and a
// key. There is a single output, so input 1 and later have none at their own index, which matters
// for SINGLE.
CMutableTransaction WitnessV0Tx(size_t inputs)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) {
        CTxIn in;
        in.prevout.n = static_cast<uint32_t>(i);
        in.scriptWitness.stack = {Bytes(72, 1), Bytes(33, 2)};
        tx.vin.push_back(in);
    }
    tx.vout.emplace_back(1000, CScript() << OP_1);
    return tx;
}

// The script is OP_0 and a 20-byte push, a version 0 key hash output, so nothing in the list looks
// like taproot.
std::vector<CTxOut> V0Spent(size_t n)
{
    return std::vector<CTxOut>(n, CTxOut(5000, CScript() << OP_0 << Bytes(20, 7)));
}

TEST(SighashPrecomputed, InitDecidesWhatIsReady)
{
    const CMutableTransaction tx = WitnessV0Tx(2);
    {
        PrecomputedTransactionData d;
        // Version 0 inputs make the BIP 143 hashes ready, but not the BIP 341 ones. The unified
        // hash needs the latter even for WITNESS_V0, hence the refusal below.
        d.Init(tx, V0Spent(2), /*force=*/false);
        EXPECT_TRUE(d.m_bip143_segwit_ready);
        EXPECT_FALSE(d.m_bip341_taproot_ready);
        uint256 out;
        EXPECT_FALSE(SignatureHashUnified(out, CScript(), tx, 0, 0x21, SigVersion::WITNESS_V0, d, nullptr,
                                          MissingDataBehavior::FAIL));
        // Under ASSERT_FAIL the same gap is an internal error, never a silent answer.
        AssertionsThrowForTesting guard;
        EXPECT_THROW(SignatureHashUnified(out, CScript(), tx, 0, 0x21, SigVersion::WITNESS_V0, d, nullptr,
                                          MissingDataBehavior::ASSERT_FAIL),
                     NonFatalCheckError);
    }
    {
        PrecomputedTransactionData d;
        // An empty list is accepted and means the spent outputs are not known, unlike a list of
        // the wrong length.
        d.Init(tx, {}, /*force=*/true);
        EXPECT_TRUE(d.m_bip143_segwit_ready);
        EXPECT_FALSE(d.m_bip341_taproot_ready) << "no spent outputs, no BIP 341 hashes";
    }
    {
        PrecomputedTransactionData d;
        d.Init(tx, V0Spent(2), /*force=*/true);
        EXPECT_TRUE(d.m_bip143_segwit_ready && d.m_bip341_taproot_ready && d.m_spent_outputs_ready);
        uint256 out;
        EXPECT_TRUE(SignatureHashUnified(out, CScript(), tx, 0, 0x21, SigVersion::WITNESS_V0, d, nullptr,
                                         MissingDataBehavior::FAIL));
    }
    {
        // A taproot-looking spent script is enough without force.
        std::vector<CTxOut> spent = V0Spent(2);
        spent[1].scriptPubKey = CScript() << OP_1 << Bytes(32, 9);
        PrecomputedTransactionData d;
        d.Init(tx, std::move(spent), /*force=*/false);
        EXPECT_TRUE(d.m_bip341_taproot_ready);
    }
    EXPECT_FALSE(PrecomputedTransactionData(tx).m_bip341_taproot_ready);

    AssertionsThrowForTesting guard;
    PrecomputedTransactionData twice;
    twice.Init(tx, V0Spent(2));
    // Init works once per object, and a list that is not empty must hold one spent output for each
    // input.
    EXPECT_THROW(twice.Init(tx, V0Spent(2)), NonFatalCheckError);
    PrecomputedTransactionData wrong_length;
    EXPECT_THROW(wrong_length.Init(tx, V0Spent(1)), NonFatalCheckError);
}

TEST(SighashUnified, HashTypeAndVersionRules)
{
    const CMutableTransaction tx = WitnessV0Tx(2);
    PrecomputedTransactionData d;
    d.Init(tx, V0Spent(2), true);
    ScriptExecutionData e;
    e.m_annex_init = true;
    e.m_tapleaf_hash_init = true;
    e.m_codeseparator_pos_init = true;
    auto ok = [&](int32_t ht, SigVersion sv, unsigned int n_in = 0) {
        uint256 out;
        return SignatureHashUnified(out, CScript(), tx, n_in, ht, sv, d, &e, MissingDataBehavior::FAIL);
    };
    for (SigVersion sv : {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        EXPECT_FALSE(ok(0x01, sv));
        EXPECT_TRUE(ok(0x21, sv));
    }
    for (int32_t ht : {0x21, 0x22, 0x23, 0xa1, 0xa2, 0xa3}) EXPECT_TRUE(ok(ht, SigVersion::TAPROOT)) << ht;
    // TAPROOT refuses all four: 0x20 names no output kind, 0x24 an unknown one, 0x61 has a stray
    // 0x40 bit and 0x121 a bit above the single byte. WITNESS_V0 accepts the first three just
    // below.
    for (int32_t ht : {0x20, 0x24, 0x61, 0x121}) EXPECT_FALSE(ok(ht, SigVersion::TAPROOT)) << ht;
    for (int32_t ht : {0x20, 0x24, 0x61}) EXPECT_TRUE(ok(ht, SigVersion::WITNESS_V0)) << ht;
    // Output kinds other than NONE and SINGLE commit to all outputs.
    uint256 h20, h21, h24;
    ASSERT_TRUE(SignatureHashUnified(h20, CScript(), tx, 0, 0x20, SigVersion::WITNESS_V0, d, nullptr, MissingDataBehavior::FAIL));
    ASSERT_TRUE(SignatureHashUnified(h21, CScript(), tx, 0, 0x21, SigVersion::WITNESS_V0, d, nullptr, MissingDataBehavior::FAIL));
    ASSERT_TRUE(SignatureHashUnified(h24, CScript(), tx, 0, 0x24, SigVersion::WITNESS_V0, d, nullptr, MissingDataBehavior::FAIL));
    // These types cover the same fields, so the hashes differ because the hash type itself is
    // hashed too.
    EXPECT_NE(h20, h21);
    EXPECT_NE(h24, h21);
    // SINGLE on an input without a matching output: false here, the historical "one" in legacy.
    EXPECT_FALSE(ok(0x23, SigVersion::WITNESS_V0, 1));
    const uint256 one = SignatureHash(CScript(), tx, 1, SIGHASH_SINGLE, 0, SigVersion::BASE);
    EXPECT_EQ(HashHex(one), "01" + std::string(62, '0'));

    // Taproot versions need execution data with the annex settled.
    uint256 out;
    EXPECT_FALSE(SignatureHashUnified(out, CScript(), tx, 0, 0x21, SigVersion::TAPROOT, d, nullptr, MissingDataBehavior::FAIL));
    ScriptExecutionData no_leaf;
    no_leaf.m_annex_init = true;
    // TAPSCRIPT also needs the leaf hash and the separator position, which are still unset here.
    EXPECT_FALSE(SignatureHashUnified(out, CScript(), tx, 0, 0x21, SigVersion::TAPSCRIPT, d, &no_leaf, MissingDataBehavior::FAIL));
}

TEST(SighashLegacy, CodeSeparatorsAndCache)
{
    CMutableTransaction tx = WitnessV0Tx(3);
    // The second output gives input 1 a partner. Without it, the legacy SINGLE hash would be the
    // constant one for both scripts and their equality would show nothing.
    tx.vout.emplace_back(7, CScript() << OP_2);
    const CScript with_sep = CScript() << OP_DUP << OP_CODESEPARATOR << OP_HASH160 << OP_CODESEPARATOR;
    const CScript without_sep = CScript() << OP_DUP << OP_HASH160;
    for (int32_t ht : std::initializer_list<int32_t>{SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE, SIGHASH_ALL | SIGHASH_ANYONECANPAY}) {
        // The legacy hash leaves OP_CODESEPARATOR out of the script code, so the separators in the
        // middle and at the end make no difference.
        EXPECT_EQ(SignatureHash(with_sep, tx, 1, ht, 0, SigVersion::BASE),
                  SignatureHash(without_sep, tx, 1, ht, 0, SigVersion::BASE));
        // The BIP 143 hash keeps the script code as given.
        EXPECT_NE(SignatureHash(with_sep, tx, 1, ht, 5, SigVersion::WITNESS_V0),
                  SignatureHash(without_sep, tx, 1, ht, 5, SigVersion::WITNESS_V0));
        PrecomputedTransactionData d;
        d.Init(tx, V0Spent(3), false);
        ASSERT_TRUE(d.m_bip143_segwit_ready);
        // Cached and freshly computed hashes must agree. The amount comes from the argument 5, not
        // from the spent outputs given to d, which hold 5000.
        EXPECT_EQ(SignatureHash(with_sep, tx, 1, ht, 5, SigVersion::WITNESS_V0, &d),
                  SignatureHash(with_sep, tx, 1, ht, 5, SigVersion::WITNESS_V0));
    }
    // Other inputs' sequences are blanked under NONE and SINGLE only.
    CMutableTransaction seq = tx;
    // Input 2 is altered while input 1 is signed. ALL covers the other sequence as it is; NONE
    // hashes a zero in its place.
    seq.vin[2].nSequence ^= 1;
    EXPECT_NE(SignatureHash(without_sep, tx, 1, SIGHASH_ALL, 0, SigVersion::BASE),
              SignatureHash(without_sep, seq, 1, SIGHASH_ALL, 0, SigVersion::BASE));
    EXPECT_EQ(SignatureHash(without_sep, tx, 1, SIGHASH_NONE, 0, SigVersion::BASE),
              SignatureHash(without_sep, seq, 1, SIGHASH_NONE, 0, SigVersion::BASE));

    AssertionsThrowForTesting guard;
    // Index 3 is one past the last of three inputs. This is a failed check, unlike a missing
    // output under SINGLE, which yields the constant one.
    EXPECT_THROW(SignatureHash(without_sep, tx, 3, SIGHASH_ALL, 0, SigVersion::BASE), NonFatalCheckError);
}

} // namespace
