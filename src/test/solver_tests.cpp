// The output-script template classifier: each template with its solutions, the near misses that
// must fall to "nonstandard" (wrong push form, trailing bytes, unknown ML-DSA kind, unsorted or
// oversized policies, non-minimal numbers), and the builders and the tapscript k-of-n matcher.

#include <script/modernsig.h>
#include <script/solver.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Solutions = std::vector<Bytes>;

// Turns hex into a script byte for byte. Nothing here checks the opcodes, so a malformed script
// such as a lone 4c reaches the classifier unchanged.
CScript S(const std::string& hex)
{
    const Bytes b = ParseHex(hex);
    return CScript(b.begin(), b.end());
}

std::string Rep(const std::string& byte_hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += byte_hex;
    return s;
}

// One byte value repeated 32 times, so the order of the hashes is the order of the integers:
// Hash(1) sorts before Hash(2). The policy cases rely on this to write sorted, unsorted and
// duplicate lists as plain numbers.
std::string Hash(int i) { return Rep(HexStr(Bytes{static_cast<unsigned char>(i)}), 32); }

const std::string KEY33 = "02" + Rep("11", 32);
const std::string KEY65 = "04" + Rep("22", 64);

// Writes k, the hashes as 32-byte pushes, n, version 1, the kind and the opcode bc. Small numbers
// become 0x50 plus the value, so k = 2 gives 52; this holds for 1 to 16. n is passed apart from
// the list, so a case can make the two disagree.
std::string Policy(int k, const std::vector<int>& hashes, int n, int kind)
{
    std::string s = HexStr(Bytes{static_cast<unsigned char>(0x50 + k)});
    for (int h : hashes) s += "20" + Hash(h);
    s += HexStr(Bytes{static_cast<unsigned char>(0x50 + n)}) + "51" + HexStr(Bytes{static_cast<unsigned char>(0x50 + kind)}) + "bc";
    return s;
}

struct Case {
    // Script and solutions are both hex, so a failed comparison prints readable bytes.
    std::string script;
    TxoutType type;
    std::vector<std::string> solutions;
};

TEST(SolverTests, TemplatesAndSolutions)
{
    std::vector<int> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(i);
    std::vector<int> thirteen = twelve;
    thirteen.push_back(13);
    const std::string prog20 = Rep("ab", 20), prog32 = Rep("cd", 32);
    const Case cases[] = {
        {"", TxoutType::NONSTANDARD, {}},
        {"4c", TxoutType::NONSTANDARD, {}},
        {"20" + Hash(1) + "5152bb", TxoutType::CHECKMODERNSIG, {Hash(1), "01", "02"}},
        {"20" + Hash(1) + "5151bb", TxoutType::CHECKMODERNSIG, {Hash(1), "01", "01"}},
        {"20" + Hash(1) + "5153bb", TxoutType::NONSTANDARD, {}},
        {"20" + Hash(1) + "5252bb", TxoutType::NONSTANDARD, {}},
        {"20" + Hash(1) + "5152bb00", TxoutType::NONSTANDARD, {}},
        {"4c20" + Hash(1) + "5152bb", TxoutType::NONSTANDARD, {}},
        {Policy(2, {1, 2, 3}, 3, 2), TxoutType::CHECKMODERNPOLICY, {"02", Hash(1), Hash(2), Hash(3), "03", "01", "02"}},
        {Policy(2, {1, 1, 3}, 3, 2), TxoutType::NONSTANDARD, {}},
        {Policy(2, {2, 1, 3}, 3, 2), TxoutType::NONSTANDARD, {}},
        {Policy(4, {1, 2, 3}, 3, 2), TxoutType::NONSTANDARD, {}},
        {Policy(2, {1, 2, 3}, 2, 2), TxoutType::NONSTANDARD, {}},
        {Policy(12, thirteen, 12, 1), TxoutType::NONSTANDARD, {}},
        {"a914" + prog20 + "87", TxoutType::SCRIPTHASH, {prog20}},
        {"0014" + prog20, TxoutType::WITNESS_V0_KEYHASH, {prog20}},
        {"0020" + prog32, TxoutType::WITNESS_V0_SCRIPTHASH, {prog32}},
        {"5120" + prog32, TxoutType::WITNESS_V1_TAPROOT, {prog32}},
        {"0015" + prog20 + "ab", TxoutType::NONSTANDARD, {}},
        {"5114" + prog20, TxoutType::WITNESS_UNKNOWN, {"01", prog20}},
        {"51024e73", TxoutType::ANCHOR, {}},
        {"6028" + Rep("ee", 40), TxoutType::WITNESS_UNKNOWN, {"10", Rep("ee", 40)}},
        {"6a", TxoutType::NULL_DATA, {}},
        {"6a0401020304", TxoutType::NULL_DATA, {}},
        {"6a61", TxoutType::NONSTANDARD, {}},
        {"6a0501020304", TxoutType::NONSTANDARD, {}},
        {"21" + KEY33 + "ac", TxoutType::PUBKEY, {KEY33}},
        {"41" + KEY65 + "ac", TxoutType::PUBKEY, {KEY65}},
        {"21" + std::string("05") + Rep("11", 32) + "ac", TxoutType::NONSTANDARD, {}},
        {"76a914" + prog20 + "88ac", TxoutType::PUBKEYHASH, {prog20}},
        {"5121" + KEY33 + "51ae", TxoutType::MULTISIG, {"01", KEY33, "01"}},
        {"5121" + KEY33 + "0101ae", TxoutType::NONSTANDARD, {}},
        {"0021" + KEY33 + "51ae", TxoutType::NONSTANDARD, {}},
        {"5121" + KEY33 + "51aeae", TxoutType::NONSTANDARD, {}},
    };
    for (const auto& c : cases) {
        // Starts with a stale element. The nonstandard, anchor and null-data rows expect an empty
        // list, so they fail if the classifier returns without clearing its output.
        Solutions sol{Bytes{9}};
        EXPECT_EQ(SolveScriptTemplate(S(c.script), sol), c.type) << c.script;
        std::vector<std::string> got;
        for (const auto& s : sol) got.push_back(HexStr(s));
        EXPECT_EQ(got, c.solutions) << c.script;
    }
    Solutions sol;
    const CScript full = S(Policy(12, twelve, 12, 2));
    // One byte for k, 12 times 33 for the pushed hashes, and four for n, version, kind and opcode:
    // 1 + 396 + 4 = 401.
    EXPECT_EQ(full.size(), 401u);
    EXPECT_EQ(SolveScriptTemplate(full, sol), TxoutType::CHECKMODERNPOLICY);
    // k, the twelve hashes, n, version and kind: 1 + 12 + 3 = 16.
    EXPECT_EQ(sol.size(), 16u);
}

TEST(SolverTests, MultisigKeyCountLimit)
{
    std::string s = "51";
    for (int i = 0; i < 21; ++i) s += "21" + KEY33;
    // 0x15 is 21, which matches the number of keys, so the script is consistent and only the limit
    // of 20 can refuse it. Numbers above 16 have no opcode of their own and need a one-byte push.
    s += "0115ae";
    Solutions sol;
    EXPECT_EQ(SolveScriptTemplate(S(s), sol), TxoutType::NONSTANDARD);
    // 20 keys written with the minimal number push 0x01 0x14 is the largest accepted.
    std::string t = "51";
    for (int i = 0; i < 20; ++i) t += "21" + KEY33;
    t += "0114ae";
    EXPECT_EQ(SolveScriptTemplate(S(t), sol), TxoutType::MULTISIG);
    // The required count, 20 keys and the key count.
    EXPECT_EQ(sol.size(), 22u);
}

TEST(SolverTests, NamesAreFixed)
{
    const char* names[] = {"nonstandard", "anchor", "pubkey", "pubkeyhash", "scripthash", "multisig", "nulldata",
                           "witness_v0_scripthash", "witness_v0_keyhash", "witness_v1_taproot", "witness_unknown",
                           "checkmodernsig", "checkmodernpolicy"};
    // The enum value is the index into the table, so reordering the enum or inserting a type in
    // the middle fails here even if each name is still right.
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(GetTxnOutputType(static_cast<TxoutType>(i)), names[i]);
}

TEST(SolverTests, Builders)
{
    // Key a starts with 03 and b with 02, so sorting must swap them. The first builder call
    // expects b first, the second keeps the order given.
    const CPubKey a(ParseHex("03" + Rep("01", 32))), b(ParseHex("02" + Rep("ff", 32)));
    EXPECT_EQ(HexStr(MultisigScript(1, {a, b}, true)), "5121" + HexStr(b) + "21" + HexStr(a) + "52ae");
    EXPECT_EQ(HexStr(MultisigScript(1, {a, b}, false)), "5121" + HexStr(a) + "21" + HexStr(b) + "52ae");
    // An invalid key has no bytes, which comes out as an empty push.
    EXPECT_EQ(HexStr(RawPubKeyScript(CPubKey())), "00ac");
    EXPECT_EQ(HexStr(RawPubKeyScript(a)), "21" + HexStr(a) + "ac");
}

TEST(SolverTests, CheckSigAddPattern)
{
    const std::string k1 = Rep("aa", 32), k2 = Rep("bb", 32);
    // The keys are views into the script, which must outlive them.
    const CScript script = S("20" + k1 + "ac20" + k2 + "ba529c");
    const auto m = MatchCheckSigAddScript(script);
    ASSERT_TRUE(m);
    // The 52 before the final 9c is the threshold, 2, and the keys come back in script order.
    EXPECT_EQ(m->first, 2);
    ASSERT_EQ(m->second.size(), 2u);
    EXPECT_EQ(HexStr(m->second[1]), k2);
    // Three near misses in turn: a threshold of 3 over two keys, a second key followed by ac where
    // ba is required, and a trailing byte.
    EXPECT_FALSE(MatchCheckSigAddScript(S("20" + k1 + "ac20" + k2 + "ba539c")));
    EXPECT_FALSE(MatchCheckSigAddScript(S("20" + k1 + "ac20" + k2 + "ac529c")));
    EXPECT_FALSE(MatchCheckSigAddScript(S("20" + k1 + "ac20" + k2 + "ba529c00")));
}

TEST(SolverTests, ScriptNumbers)
{
    // OP_16 carries its value in the opcode, so the data is empty.
    EXPECT_EQ(ReadScriptNumberInRange(OP_16, {}, 1, 20), 16);
    EXPECT_EQ(ReadScriptNumberInRange(static_cast<opcodetype>(1), {20}, 1, 20), 20);
    EXPECT_FALSE(ReadScriptNumberInRange(static_cast<opcodetype>(1), {5}, 1, 20)) << "OP_5 is the minimal push";
    EXPECT_FALSE(ReadScriptNumberInRange(static_cast<opcodetype>(2), {20, 0}, 1, 20)) << "non-minimal number";
    // Zero lies inside the range given here, and -1 inside the next one, so it is the opcodes that
    // are refused and not the values.
    EXPECT_FALSE(ReadScriptNumberInRange(OP_0, {}, 0, 20));
    EXPECT_FALSE(ReadScriptNumberInRange(OP_1NEGATE, {}, -1, 20));
    EXPECT_FALSE(ReadScriptNumberInRange(OP_16, {}, 1, 15));
}

} // namespace
