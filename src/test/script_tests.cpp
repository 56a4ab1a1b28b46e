// gmock first: util/check.h defines an Assert macro that gmock's internals would pick up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <crypto/hash.h>
#include <script/datacarrier.h>
#include <script/script.h>
#include <util/check.h>
#include <util/hex.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

using ::testing::HasSubstr;

namespace {

// The bytes go in exactly as given, with no push prefix added and no check that they parse. That
// lets the tests hold scripts such as "4c" or "02aa", whose last push is cut short.
CScript ScriptFromHex(std::string_view hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

} // namespace

TEST(ScriptTest, OpcodeNames)
{
    // The values sit on the edges of the named ranges. Direct pushes 0x01 to 0x4b have no name of
    // their own, 0x4f and 0x51 to 0x60 are named by the number they push, and 0xbd starts the
    // unnamed gap that ends just below 0xff.
    const std::pair<unsigned, const char*> cases[] = {
        {0x00, "0"}, {0x01, "OP_UNKNOWN"}, {0x4b, "OP_UNKNOWN"}, {0x4c, "OP_PUSHDATA1"}, {0x4d, "OP_PUSHDATA2"},
        {0x4e, "OP_PUSHDATA4"}, {0x4f, "-1"}, {0x50, "OP_RESERVED"}, {0x51, "1"}, {0x5a, "10"}, {0x60, "16"},
        {0x61, "OP_NOP"}, {0x6a, "OP_RETURN"}, {0x6b, "OP_TOALTSTACK"}, {0x7d, "OP_TUCK"}, {0x7e, "OP_CAT"},
        {0x82, "OP_SIZE"}, {0x87, "OP_EQUAL"}, {0x8a, "OP_RESERVED2"}, {0x8b, "OP_1ADD"}, {0xa5, "OP_WITHIN"},
        {0xa6, "OP_RIPEMD160"}, {0xa9, "OP_HASH160"}, {0xac, "OP_CHECKSIG"}, {0xaf, "OP_CHECKMULTISIGVERIFY"},
        {0xb0, "OP_NOP1"}, {0xb1, "OP_CHECKLOCKTIMEVERIFY"}, {0xb2, "OP_CHECKSEQUENCEVERIFY"}, {0xb9, "OP_NOP10"},
        {0xba, "OP_CHECKSIGADD"}, {0xbb, "OP_CHECKMODERNSIG"}, {0xbc, "OP_CHECKMODERNPOLICY"}, {0xbd, "OP_UNKNOWN"},
        {0xfe, "OP_UNKNOWN"}, {0xff, "OP_INVALIDOPCODE"},
    };
    // The opcode is streamed into the message because several rows share the name OP_UNKNOWN, so
    // the name alone would not tell which row failed.
    for (const auto& [op, name] : cases) EXPECT_EQ(OpcodeName(static_cast<opcodetype>(op)), name) << op;
    // The identifiers carry the names: spot-check that the enumerators sit where the names do.
    EXPECT_EQ(OpcodeName(OP_DUP), "OP_DUP");
    EXPECT_EQ(OpcodeName(OP_CHECKMULTISIG), "OP_CHECKMULTISIG");
    EXPECT_EQ(OpcodeName(OP_NOP4), "OP_NOP4");
    EXPECT_EQ(OpcodeName(OP_2SWAP), "OP_2SWAP");
    EXPECT_EQ(OpcodeName(OP_NUMEQUALVERIFY), "OP_NUMEQUALVERIFY");
    // 0xbc is the last opcode before the unnamed gap, and 0xff lies above this limit even though
    // it has a name. HasOnlyValidOps draws its line at the same place: "bc" passes, while "bd" and
    // "ff" do not.
    EXPECT_EQ(MAX_OPCODE, 0xbcu);
}

// Each good row holds exactly one step, and each bad row fails on its first step. The length after
// OP_PUSHDATA2 and OP_PUSHDATA4 is little-endian, so "4d0200aabb" reads 02 00 as 2 and yields
// aabb.
TEST(ScriptTest, ReadScriptOpSteps)
{
    struct Case {
        std::string hex;
        bool ok;
        unsigned opcode;
        // Hex of the pushed bytes, without opcode or length. It stays empty for an opcode that
        // pushes nothing and for a failed read.
        std::string data;
    };
    const Case cases[] = {
        {"00", true, 0x00, ""},
        {"02aabb", true, 0x02, "aabb"},
        {"4c02aabb", true, 0x4c, "aabb"},
        {"4d0200aabb", true, 0x4d, "aabb"},
        {"4e02000000aabb", true, 0x4e, "aabb"},
        {"4c00", true, 0x4c, ""},
        {"76", true, 0x76, ""},
        {"", false, 0xff, ""},
        {"4c", false, 0xff, ""},
        {"4d01", false, 0xff, ""},
        {"4e010000", false, 0xff, ""},
        {"02aa", false, 0xff, ""},
        {"4c03aabb", false, 0xff, ""},
        // An unsigned 32-bit length: 0xffffffff is too long, it must not wrap to a small size.
        {"4effffffffaabbccdd", false, 0xff, ""},
        {"4e00000080aabbccdd", false, 0xff, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const CScript script = ScriptFromHex(c.hex);
        CScript::const_iterator pc = script.begin();
        opcodetype opcode = OP_NOP;
        // The outputs start with leftovers, so the checks below show that both are overwritten. A
        // failed read must leave opcode 0xff and empty data, not OP_NOP and 010203.
        std::vector<unsigned char> data{1, 2, 3};
        EXPECT_EQ(ReadScriptOp(pc, script.end(), opcode, &data), c.ok);
        EXPECT_EQ(opcode, c.opcode);
        EXPECT_EQ(HexStr(data), c.data);
        // The end position is checked after a success only. Where the iterator rests after a
        // failed read is not pinned here.
        if (c.ok) {
            EXPECT_EQ(pc, script.end());
        }
        CScript::const_iterator pc2 = script.begin();
        // Passing no data buffer must not change whether the step is readable, so a truncated push
        // fails here too.
        EXPECT_EQ(ReadScriptOp(pc2, script.end(), opcode, nullptr), c.ok);
    }
}

TEST(ScriptTest, PushEncodingIsMinimalAndReadsBack)
{
    // Each pair is a data size and the bytes expected before the data. 75 is the last size whose
    // opcode is the length itself; 76 needs OP_PUSHDATA1, which gives "4c4c": the opcode 0x4c,
    // then the length 76, also 0x4c. 256 becomes 4d 00 01, low byte first.
    const std::pair<size_t, std::string> cases[] = {
        {0, "00"}, {1, "01"}, {75, "4b"}, {76, "4c4c"}, {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"},
    };
    for (const auto& [n, prefix] : cases) {
        SCOPED_TRACE(n);
        // The fill value matters for n = 1. A single byte of 1 to 16 or 0x81 has an opcode of its
        // own, so pushing it as data would fail CheckMinimalPush below, while 0x42 has none.
        const std::vector<unsigned char> data(n, 0x42);
        CScript script;
        script << data;
        EXPECT_EQ(HexStr(std::span{script}.first(prefix.size() / 2)), prefix);
        // The prefix is hex, two digits a byte. For n = 256 the script is 3 + 256 = 259 bytes
        // long.
        EXPECT_EQ(script.size(), prefix.size() / 2 + n);
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        std::vector<unsigned char> back;
        ASSERT_TRUE(script.GetOp(pc, opcode, back));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(CheckMinimalPush(back, opcode));
    }
}

TEST(ScriptTest, CheckMinimalPushRules)
{
    struct Case {
        size_t size;
        unsigned char fill;
        unsigned opcode;
        bool minimal;
    };
    // A single byte of 1 to 16 or 0x81 must use its number opcode, so pushing it with 0x01 is not
    // minimal; 0x00 and 0x80 have no such opcode and pass. The two-byte 0x81 row shows that this
    // rule looks at one-byte data only. Above 65535 bytes no opcode is refused, hence the two true
    // rows for 70000.
    const Case cases[] = {
        {0, 0, OP_0, true},        {0, 0, 0x01, false},          {0, 0, OP_PUSHDATA1, false},
        {1, 0x05, 0x01, false},    {1, 0x10, 0x01, false},       {1, 0x81, 0x01, false},
        {1, 0x11, 0x01, true},     {1, 0x00, 0x01, true},        {1, 0x80, 0x01, true},
        {2, 0x81, 0x02, true},     {75, 0, 0x4b, true},          {75, 0, OP_PUSHDATA1, false},
        {76, 0, OP_PUSHDATA1, true}, {76, 0, OP_PUSHDATA2, false}, {255, 0, OP_PUSHDATA1, true},
        {256, 0, OP_PUSHDATA1, false}, {256, 0, OP_PUSHDATA2, true}, {65535, 0, OP_PUSHDATA2, true},
        {65535, 0, OP_PUSHDATA4, false}, {65536, 0, OP_PUSHDATA4, true}, {70000, 0, OP_PUSHDATA1, true},
        {70000, 0, 0x01, true},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> data(c.size, c.fill);
        EXPECT_EQ(CheckMinimalPush(data, static_cast<opcodetype>(c.opcode)), c.minimal) << c.size << " " << c.opcode;
    }
}

TEST(ScriptTest, ContractViolationsAreAssertions)
{
    // With this in place a failed assertion surfaces as NonFatalCheckError, which the catch blocks
    // below depend on. It has to come before the first violating call.
    AssertionsThrowForTesting throw_instead;
    try {
        // OP_1NEGATE is 0x4f, one above OP_PUSHDATA4 at 0x4e, so it is the nearest opcode outside
        // the accepted range.
        CheckMinimalPush({}, OP_1NEGATE);
        // Reached only if the call returns normally, which would mean that the precondition was
        // not enforced.
        ADD_FAILURE();
    } catch (const NonFatalCheckError& e) {
        // The text is the asserted expression itself, so rewording that condition in
        // CheckMinimalPush means changing this string as well.
        EXPECT_THAT(e.what(), HasSubstr("0 <= opcode && opcode <= OP_PUSHDATA4"));
    }
    try {
        // 0x4f lies just below OP_1 at 0x51, with only OP_RESERVED between them. OP_0 is accepted
        // below although the quoted condition does not cover it, so it is handled ahead of that
        // assertion.
        CScript::DecodeOP_N(OP_1NEGATE);
        ADD_FAILURE();
    } catch (const NonFatalCheckError& e) {
        EXPECT_THAT(e.what(), HasSubstr("opcode >= OP_1 && opcode <= OP_16"));
    }
    EXPECT_EQ(CScript::DecodeOP_N(OP_0), 0);
    EXPECT_EQ(CScript::DecodeOP_N(OP_1), 1);
    EXPECT_EQ(CScript::DecodeOP_N(OP_16), 16);
    // Covers the whole range of small numbers, including 0, whose opcode 0x00 is not next to the
    // opcodes for 1 to 16.
    for (int n = 0; n <= 16; ++n) EXPECT_EQ(CScript::DecodeOP_N(CScript::EncodeOP_N(n)), n);
}

TEST(ScriptTest, SigOpCounts)
{
    struct Case {
        std::string hex;
        // The result of CountSigOps(true), which takes the key count of a multisig check from the
        // opcode just before it. "53ae" is OP_3 OP_CHECKMULTISIG and counts 3.
        unsigned accurate;
        // The result of CountSigOps(false), which charges 20 for every multisig check whatever
        // precedes it. Single checks count 1 in both modes.
        unsigned inexact;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"ac", 1, 1},
        {"acad", 2, 2},
        {"53ae", 3, 20},
        {"ae", 20, 20},
        {"60af", 16, 20},
        {"00ae", 20, 20},      // OP_0 is not a key count
        {"5302aaaaae", 20, 20}, // the count must directly precede
        {"ac4c", 1, 1},         // stops silently at the unreadable step
        {"babbbc", 0, 0},       // OP_CHECKSIGADD and the modern opcodes count nothing
    };
    for (const Case& c : cases) {
        const CScript script = ScriptFromHex(c.hex);
        EXPECT_EQ(script.CountSigOps(true), c.accurate) << c.hex;
        EXPECT_EQ(script.CountSigOps(false), c.inexact) << c.hex;
    }
}

TEST(ScriptTest, P2SHSigOpsCountTheRedeemScript)
{
    // OP_2 OP_CHECKMULTISIG OP_CHECKSIG counts 2 + 1 = 3 in accurate mode. Inexact counting would
    // give 21, so the 3 expected below also shows which mode is used.
    const CScript redeem = ScriptFromHex("52ae" "ac");
    CScript p2sh;
    // The 20 bytes are not the hash of the redeem script. Counting goes by the shape of the output
    // and does not compare hashes.
    p2sh << OP_HASH160 << std::vector<unsigned char>(20, 0x01) << OP_EQUAL;
    ASSERT_TRUE(p2sh.IsP2SHScript());

    CScript script_sig;
    // The redeem script goes in as one push of its serialized bytes. The OP_0 before it stands for
    // an ordinary argument, so the count has to come from the last push rather than the first.
    script_sig << OP_0 << std::vector<unsigned char>(redeem.begin(), redeem.end());
    EXPECT_EQ(p2sh.CountP2SHSigOps(script_sig), 3u);
    // Not push-only, or unreadable: nothing is counted.
    EXPECT_EQ(p2sh.CountP2SHSigOps(CScript(script_sig) << OP_NOP), 0u);
    // A lone OP_PUSHDATA1 has no length byte, so no last push can be taken from it.
    EXPECT_EQ(p2sh.CountP2SHSigOps(ScriptFromHex("4c")), 0u);
    // The last push is the redeem script, even when it is a small number.
    EXPECT_EQ(p2sh.CountP2SHSigOps(CScript(script_sig) << OP_1), 0u);
    // Any other output script counts itself, accurately.
    EXPECT_EQ(ScriptFromHex("53ae").CountP2SHSigOps(script_sig), 3u);
}

TEST(ScriptTest, PushOnlyAndValidOps)
{
    // An empty script holds nothing that is not a push, so it passes.
    EXPECT_TRUE(CScript().IsPushOnlyScript());
    // Steps through 00, 4f, 50, 51, 60, a two-byte push and an OP_PUSHDATA1 push. OP_RESERVED
    // (0x50) counts as a push here because it lies below OP_16; OP_NOP (0x61), used in the next
    // check, is the first opcode above that limit.
    EXPECT_TRUE(ScriptFromHex("004f5051600201024c0100").IsPushOnlyScript());
    EXPECT_FALSE(ScriptFromHex("0061").IsPushOnlyScript());
    // The last step lacks its length byte. A script that cannot be read to its end is not
    // push-only, even though the part before was.
    EXPECT_FALSE(ScriptFromHex("004c").IsPushOnlyScript());
    const CScript mixed = ScriptFromHex("760051");
    EXPECT_FALSE(mixed.IsPushOnlyScript());
    // Starting one byte in skips the OP_DUP and leaves 00 51, both pushes. The start must lie on a
    // step boundary, as one inside push data would read data as opcodes.
    EXPECT_TRUE(mixed.IsPushOnlyScript(mixed.begin() + 1));

    EXPECT_TRUE(ScriptFromHex("bc").HasOnlyValidOps());
    EXPECT_TRUE(ScriptFromHex("bbba76").HasOnlyValidOps());
    EXPECT_FALSE(ScriptFromHex("bd").HasOnlyValidOps());
    EXPECT_FALSE(ScriptFromHex("ff").HasOnlyValidOps());
    EXPECT_FALSE(ScriptFromHex("02aa").HasOnlyValidOps());
    // The limit is on the pushed data, not on the encoded script. Both sizes use OP_PUSHDATA2 and
    // read back without trouble, so only the data size of 520 against 521 decides.
    CScript push520, push521;
    push520 << std::vector<unsigned char>(520, 1);
    push521 << std::vector<unsigned char>(521, 1);
    EXPECT_TRUE(push520.HasOnlyValidOps());
    EXPECT_FALSE(push521.HasOnlyValidOps());
}

TEST(ScriptTest, OpSuccessSet)
{
    // The listed values and the inclusive ranges below make up the whole set. Gaps matter as much
    // as members: 0x82 (OP_SIZE) and 0x87 (OP_EQUAL) lie between members and must stay out.
    std::vector<unsigned> expected{0x50, 0x62, 0x89, 0x8a, 0x8d, 0x8e};
    for (unsigned op = 0x7e; op <= 0x81; ++op) expected.push_back(op);
    for (unsigned op = 0x83; op <= 0x86; ++op) expected.push_back(op);
    for (unsigned op = 0x95; op <= 0x99; ++op) expected.push_back(op);
    // The range starts after OP_CHECKSIGADD (0xba) and stops before 0xff. It takes in 0xbb and
    // 0xbc although those two have names and pass HasOnlyValidOps.
    for (unsigned op = 0xbb; op <= 0xfe; ++op) expected.push_back(op);
    // Sweeping all 256 byte values catches opcodes wrongly added to the set as well as those
    // missing from it.
    for (unsigned op = 0; op < 256; ++op) {
        const bool in_set = std::find(expected.begin(), expected.end(), op) != expected.end();
        EXPECT_EQ(IsOpSuccessOpcode(static_cast<opcodetype>(op)), in_set) << op;
    }
}

TEST(ScriptTest, FixedPatterns)
{
    CScript p2sh;
    p2sh << OP_HASH160 << std::vector<unsigned char>(20, 7) << OP_EQUAL;
    EXPECT_TRUE(p2sh.IsP2SHScript());
    // The pattern covers the whole script, so one extra opcode after OP_EQUAL breaks it.
    EXPECT_FALSE((CScript(p2sh) << OP_NOP).IsP2SHScript());
    // 0x15 pushes 21 bytes, written as 42 hex digits. The opcodes at both ends are right, and only
    // the hash length is wrong.
    EXPECT_FALSE(ScriptFromHex("a915" + std::string(42, '7') + "87").IsP2SHScript());

    CScript p2wsh;
    p2wsh << OP_0 << std::vector<unsigned char>(32, 9);
    EXPECT_TRUE(p2wsh.IsP2WSHScript());
    // This is also a version 0 witness program, but of 20 bytes, where P2WSH needs 32.
    EXPECT_FALSE(ScriptFromHex("0014" + std::string(40, '0')).IsP2WSHScript());

    // The bytes are OP_1, a two-byte push, and 4e 73. The next two checks change the last program
    // byte and append one byte, and either is enough to lose the match.
    EXPECT_TRUE(ScriptFromHex("51024e73").IsPayToAnchorScript());
    EXPECT_FALSE(ScriptFromHex("51024e74").IsPayToAnchorScript());
    EXPECT_FALSE(ScriptFromHex("51024e7300").IsPayToAnchorScript());
    // The same test on parts already split into version and program. Version, length and content
    // must all agree.
    EXPECT_TRUE(IsPayToAnchorProgram(1, ParseHex("4e73")));
    EXPECT_FALSE(IsPayToAnchorProgram(0, ParseHex("4e73")));
    EXPECT_FALSE(IsPayToAnchorProgram(1, ParseHex("4e7300")));

    struct Case {
        std::string hex;
        // When this is false, version and program in the row are only placeholders, since the loop
        // does not compare them.
        bool match;
        int version;
        std::string program;
    };
    // A match needs a version opcode of OP_0 or OP_1 to OP_16, then one direct push of 2 to 40
    // bytes that ends the script. "6028" is version 16 with 0x28 = 40 bytes, the longest program,
    // 42 bytes in all. 4f and 50 are no version numbers, "5103" claims three bytes where two
    // follow, and "5101aa" has a program of one byte.
    const Case cases[] = {
        {"51024e73", true, 1, "4e73"},
        {"0014" + std::string(40, 'a'), true, 0, std::string(40, 'a')},
        {"6028" + std::string(80, 'b'), true, 16, std::string(80, 'b')},
        {"6029" + std::string(82, 'b'), false, 0, ""}, // 43 bytes
        {"4f024e73", false, 0, ""},
        {"50024e73", false, 0, ""},
        {"51034e73", false, 0, ""},
        {"5101aa", false, 0, ""},
    };
    for (const Case& c : cases) {
        // -1 is no valid version, so a match that forgot to set the output could not pass for
        // version 0.
        int version = -1;
        std::vector<unsigned char> program;
        EXPECT_EQ(ScriptFromHex(c.hex).MatchWitnessProgram(version, program), c.match) << c.hex;
        if (c.match) {
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(HexStr(program), c.program);
        }
    }
}

TEST(ScriptTest, ScriptIdIsHash160OfTheBytes)
{
    const CScript script = ScriptFromHex("76a914" + std::string(40, '1') + "88ac");
    // The id must equal a hash taken straight over the script bytes, with no length prefix mixed
    // in.
    EXPECT_EQ(uint160(CScriptID(script)), Hash160(script));
    // RIPEMD-160(SHA-256("")), a published value.
    EXPECT_EQ(HexStr(CScriptID(CScript())), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
}

namespace {

// A P2WSH output whose program opens a stamp: 2-byte length, then the marker, then filler.
CScript StampScript(uint16_t length, std::string_view marker)
{
    std::vector<unsigned char> program(32, 0x00);
    // The length is stored high byte first, unlike push lengths in a script: 94 becomes 00 5e.
    program[0] = static_cast<unsigned char>(length >> 8);
    program[1] = static_cast<unsigned char>(length);
    // The marker starts after the two length bytes, so it may have at most 30 characters to fit
    // the 32-byte program.
    for (size_t i = 0; i < marker.size(); ++i) program[2 + i] = static_cast<unsigned char>(marker[i]);
    CScript script;
    script << OP_0 << program;
    return script;
}

} // namespace

TEST(ScriptTest, StampScripts)
{
    struct Case {
        uint16_t length;
        std::string marker;
        // How many outputs remain, with the tested one included: a stamp that fits one program
        // matches with 1 and fails with 0.
        size_t outputs_left;
        uint64_t bytes;
    };
    // The 2 length bytes and the payload fill programs of 32 bytes, and each program needed counts
    // 41. Length 30 gives 32 bytes and one output; 31 gives 33 bytes, so two outputs and 82; 94
    // gives 96 bytes, so three and 123; 95 needs a fourth. With too few outputs left the result is
    // 0, not a partial count. Letter case in the marker is ignored, but a wrong character is not.
    const Case cases[] = {
        {30, "stamp:", 1, 41},  {31, "stamp:", 2, 82}, {31, "stamp:", 1, 0},   {0, "stamp:", 1, 41},
        {94, "stamp:", 3, 123}, {95, "stamp:", 3, 0},  {95, "stamp:", 4, 164}, {30, "STAMP:", 1, 41},
        {30, "StAmP:", 1, 41},  {30, "stamp;", 1, 0},  {30, "stamq:", 1, 0},   {30, "stamp:", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchStampScript(StampScript(c.length, c.marker), c.outputs_left), c.bytes)
            << c.length << " " << c.marker << " " << c.outputs_left;
    }
    EXPECT_EQ(MatchStampScript(ScriptFromHex("0014" + std::string(40, '0')), 5), 0u);
    // The pair is unspendable bytes first, spendable bytes second. A stamp counts on the spendable
    // side.
    EXPECT_EQ(StampScript(30, "stamp:").DataCarrierBytes(1), std::make_pair(uint64_t{0}, uint64_t{41}));
}

namespace {

// Builds the five-item stack that the token reader looks for: first item, two empty items, the
// script, the control block. The default first item of 10 bytes is the 10 in the sums below.
CScriptWitness TokenWitness(const CScript& script, size_t item0_size = 10, size_t control_size = 65)
{
    CScriptWitness w;
    w.stack = {std::vector<unsigned char>(item0_size, 1), {}, {}, std::vector<unsigned char>(script.begin(), script.end()),
               std::vector<unsigned char>(control_size, 0xc0)};
    return w;
}

} // namespace

TEST(ScriptTest, WitnessTokenData)
{
    CScript with_token;
    // Each key check takes 1 + 32 + 1 = 34 bytes, and OP_0 OP_IF, the token push and OP_ENDIF add
    // 6, so the script has 74 bytes.
    with_token << std::vector<unsigned char>(32, 2) << OP_CHECKSIGVERIFY << std::vector<unsigned char>(32, 3)
               << OP_CHECKSIGVERIFY << OP_0 << OP_IF << std::vector<unsigned char>{0x6f, 0x70} << OP_ENDIF;
    const uint64_t size3 = with_token.size();
    // The first item and the script count together, less the two key checks: 10 + 74 - 68 = 16.
    EXPECT_EQ(WitnessTokenDataBytes(TokenWitness(with_token)), 10 + size3 - 2 * 34);

    CScript without_token;
    // The second byte is 0x71 instead of 0x70, so the token is absent and nothing counts, not even
    // the first item.
    without_token << std::vector<unsigned char>(32, 2) << OP_CHECKSIGVERIFY << std::vector<unsigned char>{0x6f, 0x71};
    EXPECT_EQ(WitnessTokenDataBytes(TokenWitness(without_token)), 0u);
    // A 33-byte key push before OP_CHECKSIGVERIFY is not one of the discounted checks.
    CScript long_key;
    long_key << std::vector<unsigned char>(33, 2) << OP_CHECKSIGVERIFY << std::vector<unsigned char>{0x6f, 0x70};
    EXPECT_EQ(WitnessTokenDataBytes(TokenWitness(long_key)), 10 + long_key.size());
    // The shape must be exact: five items, a 65-byte control block.
    EXPECT_EQ(WitnessTokenDataBytes(TokenWitness(with_token, 10, 33)), 0u);
    // A sixth item, even an empty one, breaks the shape although the first five are unchanged.
    CScriptWitness six = TokenWitness(with_token);
    six.stack.emplace_back();
    EXPECT_EQ(WitnessTokenDataBytes(six), 0u);
    // Reading stops at the first unreadable step; the token must come before it.
    EXPECT_EQ(WitnessTokenDataBytes(TokenWitness(ScriptFromHex("026f70" "4c"))), 10u + 4u);
    // OP_PUSHDATA2 takes 02 6f as its length, 0x6f02 = 28418, far more than is left. The read
    // fails before the token bytes can be seen as a push.
    EXPECT_EQ(WitnessTokenDataBytes(TokenWitness(ScriptFromHex("4d" "026f70"))), 0u);

    const CScriptWitness w = TokenWitness(with_token);
    // Witness bytes count as spendable even when the script itself is empty. The 68 is the two key
    // checks of 34 bytes again.
    EXPECT_EQ(CScript().DataCarrierBytes(1, &w), std::make_pair(uint64_t{0}, 10 + size3 - 68));
    EXPECT_EQ(CScript().DataCarrierBytes(1, nullptr), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(ScriptTest, DataCarrierBytesOfScripts)
{
    struct Case {
        std::string hex;
        uint64_t unspendable;
        uint64_t spendable;
    };
    // A length byte and ten data bytes, 11 bytes in all, which is what the sums in the table use.
    const std::string push10 = "0a" + std::string(20, 'e');
    // The sums count whole encodings. An envelope is 2 + 11 + 1 = 14, a push and its OP_DROP 4 + 1
    // = 5, and the nested envelope 2 + 2 + 11 + 1 + 1 = 17. In the last row the trailing OP_RETURN
    // moves all 15 bytes to the unspendable side and leaves the spendable count at 0.
    const Case cases[] = {
        {"6a" "0401020304", 6, 0},
        {"", 0, 0},
        {"51636a68", 0, 0},             // OP_1 OP_IF OP_RETURN OP_ENDIF: OP_RETURN inside a branch
        {"0063" + push10 + "68", 0, 14}, // OP_0 OP_IF <10 bytes> OP_ENDIF: the whole envelope
        {"03aabbcc75", 0, 5},            // a dropped push
        {"68", 0, 1},                    // unbalanced OP_ENDIF counts whole
        {"02aa", 0, 2},                  // unreadable counts whole
        {"63", 0, 0},                    // an unclosed branch carries nothing by itself
        {"0063" "0063" + push10 + "68" "68", 0, 17}, // nested IFs inside one envelope
        {"0064" + push10 + "68", 0, 0},  // OP_NOTIF does not open an envelope
        {"0063" "6a" "68", 0, 4},        // OP_RETURN inside an envelope is part of it
        {"51" "75", 0, 0},               // OP_1 is not a push here
        {"00" "75", 0, 2},               // ...but OP_0 is
        {"0075" "03aabbcc75", 0, 7},
        {"0063" + push10 + "68" "6a", 15, 0}, // a top-level OP_RETURN wins
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScriptFromHex(c.hex).DataCarrierBytes(1), std::make_pair(c.unspendable, c.spendable)) << c.hex;
    }
}

// Arbitrary bytes through every reader of script bytes: no crash, no read past the end (the
// sanitizer builds check the latter), and the step reader always ends exactly at the end or fails.
TEST(ScriptTest, ArbitraryBytesThroughEveryReader)
{
    // A fixed seed makes the same scripts on every run, so a failing iteration can be repeated.
    std::mt19937_64 rng(13);
    for (int iter = 0; iter < 5000; ++iter) {
        std::vector<unsigned char> bytes(rng() % 120);
        for (auto& b : bytes) {
            // Favour the push opcodes and the control flow the readers branch on.
            const uint64_t r = rng();
            // The low two bits pick the kind of byte: one value gives a push opcode, one gives
            // control flow, and the other two give an arbitrary byte. The bits above them choose
            // within the kind.
            if ((r & 3) == 0) {
                b = static_cast<unsigned char>(OP_PUSHDATA1 + (r >> 2) % 3);
            } else if ((r & 3) == 1) {
                // Adding 0 to 5 to OP_IF covers 0x63 to 0x68, up to OP_ENDIF.
                b = static_cast<unsigned char>(OP_IF + (r >> 2) % 6);
            } else {
                b = static_cast<unsigned char>(r >> 8);
            }
        }
        const CScript script(bytes.begin(), bytes.end());
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        std::vector<unsigned char> data;
        // A failed read ends the loop and is a normal outcome for random bytes, so only the
        // iterator bound is asserted.
        while (pc < script.end() && script.GetOp(pc, opcode, data)) {
            ASSERT_LE(pc, script.end());
        }
        (void)script.CountSigOps(true);
        (void)script.CountP2SHSigOps(script);
        (void)script.IsPushOnlyScript();
        (void)script.HasOnlyValidOps();
        int version;
        std::vector<unsigned char> program;
        (void)script.MatchWitnessProgram(version, program);
        CScriptWitness witness;
        // Five items with a 65-byte last one give the shape the token reader insists on. Without
        // it the reader would turn the witness away before looking at the random script.
        witness.stack = {bytes, {}, {}, bytes, std::vector<unsigned char>(65, 0)};
        const auto [unspendable, spendable] = script.DataCarrierBytes(1 + rng() % 3, &witness);
        // The two counts exclude each other: a script is charged as unspendable or as spendable,
        // never as both.
        ASSERT_TRUE(unspendable == 0 || spendable == 0);
        // Only the unspendable count is bounded by the script. The spendable one may exceed it,
        // since it can include witness bytes, and a 34-byte stamp output can count 82.
        ASSERT_LE(unspendable, script.size());
    }
}
