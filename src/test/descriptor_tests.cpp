// Output descriptors: the checksum and its five messages, the parser's context table with exact
// messages, key-expression errors, the BIP 380-386 vectors re-encoded with this network's key
// and address texts, round trips of every function in all four string forms, watch-only
// expansion from a cache, atomicity of failed expansion, and the ML-DSA forms (golden programs
// from independently derived seeds, indexing, bounds, seeds under the right program).

#include <script/descriptor.h>
#include <script/descriptor_impl.h>
#include <script/descriptor_keyparse.h>

#include <consensus/mldsa_seed.h>
#include <script/key_io.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <util/hex.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// BIP 32 test vectors 1 and 2: the master keys (74-byte payloads) and public children.
const std::string MASTER1_PRV =
    "000000000000000000873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d50800e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35";
// The 74 bytes are laid out as BIP 32 serializes a key without its version prefix: 1 depth, 4
// parent fingerprint, 4 child number, 32 chain code and 33 key bytes, the key part opening with 00
// because it is a secret. A master has zeros in the first nine bytes.
const std::string MASTER2_PRV =
    "00000000000000000060499f801b896d83179a4374aeb7822aaeaceaa0db1f85ee3e904c4defbd9689004b03d6fc340455b363f51020ad3ecca4f0850280cf436c70c727923f6db46c3e";

// Compressed keys of the BIP 380 vectors.
const std::string K1 = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
// K2 sorts before K1 both as a full key (02 before 03) and by x alone (60 before a3). The
// sortedmulti tests lean on this order, so swapping in other keys would change what they prove.
const std::string K2 = "0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600";
const std::string K3 = "03669b8afcec803a0d323e9a17f3ea8e68e8abe5a278020a929adbec52421adbd0";
const std::string K4 = "0362a74e399c39ed5593852a30147f2959b56bb827dfa3e60e464b02ccf87dc5e8";
// The same point as K1 in its 65-byte form: 04, the x coordinate that K1 also carries, then y. The
// last byte of y is odd, which is why K1 starts with 03. Tests use it wherever a context must
// refuse uncompressed keys.
const std::string UNCOMPRESSED =
    "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c7709c02559e3aa73aa03918ba2d492eea75abea235";

// Decode receives a bare pointer and no length, so the hex must hold a complete 74-byte private
// payload. The result carries the secret, from which both the xprv and the xpub texts below are
// made.
CExtKey ExtKey(const std::string& payload_hex)
{
    const Bytes payload = ParseHex(payload_hex);
    CExtKey key;
    key.Decode(payload.data());
    return key;
}

std::string Xprv(const std::string& payload_hex) { return EncodeExtendedKey(ExtKey(payload_hex)); }
// Gives the public half of the same master, so Xprv and Xpub of one constant describe the same key
// tree. From the xpub text the parser can follow unhardened steps but not hardened ones, and the
// watch-only tests are built on that difference.
std::string Xpub(const std::string& payload_hex) { return EncodeExtendedPubKey(ExtKey(payload_hex).ToExtPubKey()); }
// Unlike Xpub, the payload here is already public: its last 33 bytes are a compressed public key,
// as the vector file supplies for its ext_pub placeholders. Passing a private payload would put a
// 00-prefixed secret where a public key is expected.
std::string XpubOfPub(const std::string& payload_hex)
{
    const Bytes payload = ParseHex(payload_hex);
    CExtPubKey key;
    key.Decode(payload.data());
    return EncodeExtendedPubKey(key);
}
// The compressed flag becomes part of the WIF text, so it also decides which public key form the
// parser gets back. The secret must be 32 bytes of hex.
std::string Wif(const std::string& secret_hex, bool compressed)
{
    CKey key;
    key.SetSecret(ParseHex(secret_hex), compressed);
    return EncodeSecret(key);
}
// Builds the secret as the big-endian number n, so small numbers give distinct, repeatable keys. n
// must not be 0, because zero is not a valid secp256k1 secret; the loops that call this therefore
// start at 1.
CKey KeyOf(unsigned char n)
{
    unsigned char secret[32] = {};
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, true);
    return key;
}
// Returns the 33-byte compressed key as 66 hex digits. Callers that need an x-only key drop the
// first two digits, the parity prefix, with substr(2).
std::string PubHex(unsigned char n)
{
    const CPubKey pub = KeyOf(n).GetPubKey();
    return HexStr(std::span<const unsigned char>{pub.begin(), pub.size()});
}

/** Replaces the vector file's key and address placeholders with this network's texts. */
std::string Substitute(std::string text)
{
    // Group 1 is the kind, group 2 the hex and group 4 the flag without its comma, so
    // {wif:ab,true} yields wif, ab and true. The pattern is static so that it is compiled once for
    // the many rows that pass through here.
    static const std::regex placeholder(R"(\{(ext_pub|ext_prv|wif|addr):([0-9a-fA-F]+)(,(true|false))?\})");
    std::smatch m;
    std::string out;
    while (std::regex_search(text, m, placeholder)) {
        out += m.prefix();
        const std::string kind = m[1];
        const std::string hex = m[2];
        if (kind == "ext_pub") {
            out += XpubOfPub(hex);
        } else if (kind == "ext_prv") {
            out += Xprv(hex);
        } else if (kind == "wif") {
            // Without the flag group m[4] is empty, so the comparison is false and the key is
            // encoded as uncompressed.
            out += Wif(hex, m[4] == "true");
        } else {
            // An addr placeholder holds the hex of an output script, not of a hash. Going through
            // ExtractDestination lets the address come out in this network's own encoding,
            // whatever kind of output the script is.
            const Bytes script = ParseHex(hex);
            CTxDestination dest;
            ExtractDestination(CScript(script.begin(), script.end()), dest);
            out += DestinationToAddress(dest);
        }
        // The match holds iterators into text, so kind, hex and the flag have to be read before
        // this assignment. The suffix is turned into a new string first, and since the search goes
        // on from there, text that was just substituted is not scanned again.
        text = m.suffix();
    }
    return out + text;
}

// A successful parse gives one descriptor per multipath alternative, so <0;1> gives two. An empty
// descs means the text was refused, with the reason, if there is one, in error. keys receives the
// private keys written in the text and is what the tests later pass to Expand.
struct Parsed {
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider keys;
    std::string error;
};

Parsed Parse(const std::string& text, bool require_checksum = false)
{
    Parsed p;
    p.descs = ParseDescriptors(text, p.keys, p.error, require_checksum);
    return p;
}

// For text that has to be refused. If it parses after all, the test is marked failed but goes on,
// so one bad row in a table does not hide the rows after it.
std::string ParseError(const std::string& text)
{
    Parsed p = Parse(text);
    EXPECT_TRUE(p.descs.empty()) << text;
    return p.error;
}

// The marker is not hex, so a failed expansion cannot be confused with a successful one that gives
// no scripts, which comes back as an empty list. The provider filled on the way is dropped; tests
// that look at it call Expand themselves.
std::vector<std::string> ExpandHex(const Descriptor& desc, int pos, const SigningProvider& provider)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc.Expand(pos, provider, scripts, out)) return {"<failed>"};
    std::vector<std::string> hex;
    for (const auto& s : scripts) hex.push_back(HexStr(std::span<const unsigned char>{s.data(), s.size()}));
    return hex;
}

// A program with each byte equal to c. Cache tests use it where the value just has to be
// recognisable, since no ML-DSA key needs to be generated for a program that is put straight into
// a cache.
uint256 H(unsigned char c)
{
    uint256 h;
    std::fill(h.begin(), h.end(), c);
    return h;
}

std::string ScriptHex(const CScript& s) { return HexStr(std::span<const unsigned char>{s.data(), s.size()}); }

class DescriptorTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. Keys, public keys and derivation in the tests
    // need the elliptic curve context, so it has to be up before a test body builds its first key.
    static void SetUpTestSuite() { EnsureEccStarted(); }
};

// ---------------------------------------------------------------------------------------------
// Checksum and text primitives

TEST_F(DescriptorTest, ChecksumMessages)
{
    struct Row {
        std::string text;
        bool require;
        std::string error; // empty: accepted
    };
    // The rows also fix which complaint wins. A character outside the descriptor set is reported
    // even when a checksum follows, a second '#' is reported before the length of what stands
    // between them, and upper case counts as a mismatch because the comparison is by exact
    // characters.
    const std::vector<Row> rows{
        {"raw(deadbeef)#89f8spxm", true, ""},
        {"raw(deadbeef)", false, ""},
        {"", false, ""},
        {"raw(deadbeef)", true, "Missing checksum"},
        {"raw(deadbeef)#", false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spxmx", false, "Expected 8 character checksum, not 9 characters"},
        {"raw(deadbeef)#89f8spxm#89f8spxm", false, "Multiple '#' symbols"},
        {"a#b#", false, "Multiple '#' symbols"},
        {"raw(deadbeef)#89F8SPXM", false, "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'"},
        {"raw(deadbeef)#89f8spxl", false, "Provided checksum '89f8spxl' does not match computed checksum '89f8spxm'"},
        {"raw(dead\tbeef)", false, "Invalid characters in payload"},
        {"raw(dead\nbeef)#89f8spxm", false, "Invalid characters in payload"},
        {"raw(dead\xc3\xa9)", false, "Invalid characters in payload"},
    };
    for (const auto& row : rows) {
        // The span is both input and output: on success it is cut down to the payload in front of
        // '#', on failure it keeps its full length. The parser can therefore go on with the same
        // span after a successful check.
        Span<const char> sp{row.text};
        // Both strings start with a marker, so the checks below can tell a value that was written
        // from one that was left alone. A refused text must set error and must not write a
        // checksum.
        std::string error = "untouched";
        std::string checksum = "untouched";
        const bool ok = CheckDescriptorChecksum(sp, row.require, error, &checksum);
        EXPECT_EQ(ok, row.error.empty()) << row.text;
        if (ok) {
            // When the text has no '#', find returns npos and substr gives the whole string, so
            // one expression covers rows with and without a checksum.
            EXPECT_EQ(std::string(sp.begin(), sp.end()), row.text.substr(0, row.text.find('#'))) << row.text;
            EXPECT_EQ(checksum.size(), 8u);
        } else {
            EXPECT_EQ(error, row.error) << row.text;
            EXPECT_EQ(checksum, "untouched");
            EXPECT_EQ(sp.size(), row.text.size());
        }
    }
    // An empty payload still has a checksum. An empty result is kept for payloads that contain a
    // character outside the allowed set, which the tab case two lines down shows: the text gains a
    // bare '#' with nothing after it.
    EXPECT_EQ(ComputeDescriptorChecksum(Span<const char>{}).size(), 8u);
    EXPECT_EQ(AppendDescriptorChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
    EXPECT_EQ(AppendDescriptorChecksum("raw(\t)"), "raw(\t)#");
    EXPECT_EQ(DescriptorChecksumOf("raw(deadbeef)#89f8spxm"), "89f8spxm");
    // A wrong checksum gives an empty string, not the correct one, so a caller cannot mistake a
    // damaged text for a valid one by looking at the result.
    EXPECT_EQ(DescriptorChecksumOf("raw(deadbeef)#89f8spxl"), "");
    // The parser hands the checksum message on unchanged.
    EXPECT_EQ(ParseError("raw(deadbeef)#89F8SPXM"), "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'");
    EXPECT_EQ(Parse("raw(deadbeef)", true).error, "Missing checksum");
}

TEST_F(DescriptorTest, ChecksumVectors)
{
    const UniValue data = ReadTestDataJson("descriptor/bip380_386.json");
    const UniValue& rows = data["bip380_checksum"];
    // Stops here if the section is missing or empty; the loop would otherwise pass without
    // checking a single row.
    ASSERT_GT(rows.size(), 0u);
    for (const UniValue& row : rows.Values()) {
        const std::string text = row["descriptor"].AsString();
        Span<const char> sp{text};
        std::string error;
        // The checksum is optional in this call, so a row without one counts as valid as long as
        // its characters are allowed. Rows that must be refused for lacking a checksum do not fit
        // this test.
        EXPECT_EQ(CheckDescriptorChecksum(sp, false, error), row["valid"].AsBool()) << text << " " << error;
    }
}

TEST_F(DescriptorTest, TextPrimitives)
{
    // Returns the text between the outer brackets, or nullopt when the name does not fit. An empty
    // argument and no match are different results: pk() gives an empty string and pk(A)x gives
    // nullopt.
    const auto call = [](const std::string& name, const std::string& text) -> std::optional<std::string> {
        Span<const char> sp{text};
        if (!MatchCall(name, sp)) return std::nullopt;
        return std::string(sp.begin(), sp.end());
    };
    EXPECT_EQ(call("pk", "pk(A)"), "A");
    EXPECT_EQ(call("pk", "pk()"), "");
    EXPECT_EQ(call("pk", "pk(A)x"), std::nullopt);
    // The name has to be followed directly by '('. That keeps multi from claiming multi_a(...), so
    // the parser may try the two names in either order.
    EXPECT_EQ(call("multi", "multi_a(1,A)"), std::nullopt);
    EXPECT_EQ(call("tr", "rawtr(A)"), std::nullopt);
    EXPECT_EQ(call("pk", "pk(A)(B)"), "A)(B"); // inner brackets are not checked

    // Returns the expression and what is left over. The expression ends before a comma at bracket
    // level zero or before a closing bracket that was not opened inside it; the separator stays in
    // the rest, where the caller has to match it.
    const auto take = [](const std::string& text) {
        Span<const char> sp{text};
        const auto e = TakeExpression(sp);
        return std::pair{std::string(e.begin(), e.end()), std::string(sp.begin(), sp.end())};
    };
    EXPECT_EQ(take("pk(A),pk(B)"), std::pair(std::string("pk(A)"), std::string(",pk(B)")));
    EXPECT_EQ(take("{pk(A),pk(B)},x"), std::pair(std::string("{pk(A),pk(B)}"), std::string(",x")));
    EXPECT_EQ(take("abc"), std::pair(std::string("abc"), std::string()));
    EXPECT_EQ(take(",abc"), std::pair(std::string(), std::string(",abc")));
    EXPECT_EQ(take("(a}b)"), std::pair(std::string("(a}b"), std::string(")"))); // one level for both kinds

    // The calls share one span, so their order matters. The empty literal matches and takes
    // nothing, the too-long one fails and takes nothing, and the span is still abc when ab is
    // matched, which leaves c.
    Span<const char> sp{std::string_view{"abc"}};
    EXPECT_TRUE(MatchLiteral("", sp));
    EXPECT_FALSE(MatchLiteral("abcd", sp));
    EXPECT_TRUE(MatchLiteral("ab", sp));
    EXPECT_EQ(std::string(sp.begin(), sp.end()), "c");
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST_F(DescriptorTest, ContextTable)
{
    // Each row pins the complete message, because callers pass it on to the user. Several rows
    // break more than one rule, and for those the expected text also fixes the order in which the
    // parser checks.
    const std::string A = K1, B = K2, C = K3, D = K4;
    // Each key is added with its comma in front, so the lists follow a threshold directly, as in
    // "multi(1" + keys16. Cutting at the last comma below then removes exactly one key and gives
    // the 15-key list.
    std::string keys16;
    for (int i = 1; i <= 16; ++i) keys16 += "," + PubHex(static_cast<unsigned char>(i));
    std::string keys21;
    for (int i = 1; i <= 21; ++i) keys21 += "," + PubHex(static_cast<unsigned char>(i));
    const std::string keys15 = keys16.substr(0, keys16.rfind(','));
    // A tree whose deepest two leaves sit at `depth`: {L,{L,...{L,L}...}}.
    const auto deep_tree = [&](int depth) {
        // For depth 2 the loop writes "{pk(B)" and then ",{pk(B)", the next line adds ",pk(C)",
        // and two closing braces finish "{pk(B),{pk(B),pk(C)}}". The number of opening braces is
        // thus the depth of the last two leaves.
        std::string t;
        for (int i = 0; i < depth; ++i) t += (i ? ",{pk(" : "{pk(") + B + ")";
        t += ",pk(" + C + ")";
        return t + std::string(depth, '}');
    };
    // The row that uses this adds an eighth brace. Its outer braces hold one child each, which is
    // an error of its own, so the nesting message shows that depth is checked as the braces open
    // and before the missing commas can be noticed.
    const std::string seven_open = "{{{{{{{";

    // The P2SH row is worked out as one byte for the threshold, 16 keys of 34 bytes with their
    // push, one byte for the key count and one for the opcode: 1 + 544 + 1 + 1 = 547, over the
    // limit of 520.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"wsh(wpkh(" + A + "))", "Can only have wpkh() at top level or inside sh()"},
        {"sh(sh(pk(" + A + ")))", "Can only have sh() at top level"},
        {"wsh(wsh(pk(" + A + ")))", "Can only have wsh() at top level or inside sh()"},
        {"sh(combo(" + A + "))", "Can only have combo() at top level"},
        {"wsh(combo(" + A + "))", "Can only have combo() at top level"},
        {"multi(1," + A + "," + B + "," + C + "," + D + ")", "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"sh(multi(1" + keys16 + "))", "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"wsh(multi(1" + keys21 + "))", "Cannot have 21 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"multi(0," + A + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(3," + A + "," + B + ")", "Multisig threshold cannot be larger than the number of keys; threshold is 3 but only 2 keys specified"},
        {"multi(x," + A + ")", "Multi threshold 'x' is not valid"},
        {"multi(1 " + A + ")", "Multi threshold '1 " + A + "' is not valid"},
        {"tr(" + A + ",multi(1," + B + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"wsh(multi_a(1," + A + "))", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"sortedmulti_a(1," + A + ")", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"multi(1," + A + ",)", "Multi: No key provided"},
        {"sh(mldsa87(" + A + "))", "A function is needed within P2SH"},
        {"wsh(mldsa87(" + A + "))", "A function is needed within P2WSH"},
        {"tr(" + A + ",mldsa(" + B + "))", "'mldsa(" + B + ")' is not a valid descriptor function"},
        {"mldsapolicy87(4," + A + "," + B + "," + C + ")", "mldsapolicy87(): threshold 4 is not in 1..3"},
        {"mldsapolicy(0," + A + ")", "mldsapolicy(): threshold 0 is not in 1..1"},
        {"mldsapolicy(2)", "mldsapolicy(): must have between 1 and 12 keys, got 0"},
        {"mldsapolicy(2 " + A + ")", "mldsapolicy(): threshold '2 " + A + "' is not valid"},
        {"mldsapolicy(1," + A + ",x)", "mldsapolicy(): key 'x' is not valid"},
        {"mldsa87(" + UNCOMPRESSED + ")", "mldsa87(): Uncompressed keys are not allowed"},
        {"tr(" + A + "," + seven_open + "{pk(" + B + "),pk(" + C + ")}}}}}}}})", "tr() supports at most 7 nesting levels"},
        {"tr(" + A + "," + deep_tree(8) + ")", "tr() supports at most 7 nesting levels"},
        {"tr(" + A + ",{pk(" + B + ")})", "tr(): expected ',' after script expression"},
        {"tr(" + A + ",{pk(" + B + "),pk(" + C + "))", "tr(): expected '}' after script expression"},
        {"tr(" + A + ",pk(" + B + "),pk(" + C + "))", "tr(): expected ')' after script expression"},
        {"tr(" + A + " x)", "tr(): key '" + A + " x' is not valid"},
        {"tr(" + A + ",or_i(pk(" + B + "),pk(" + C + ")))",
         "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"},
        {"rawtr(" + A + "," + B + ")", "rawtr(): only one key expected."},
        {"raw()", "Raw script is not hex"},
        {"raw(0)", "Raw script is not hex"},
        {"addr(asdf)", "Address is not valid"},
        {"sh(addr(asdf))", "Can only have addr() at top level"},
        {"sh(raw(00))", "Can only have raw() at top level"},
        {"wsh(tr(" + A + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + A + "))", "Can only have rawtr at top level"},
        {"sh(" + A + ")", "A function is needed within P2SH"},
        {"wsh(nosuch(" + A + "))", "A function is needed within P2WSH"},
        {"and_v(v:pk(" + A + "),older(1))", "Miniscript expressions can only be used in wsh or tr."},
        {"pk(pk(" + A + "))", "pk(): key 'pk(" + A + ")' is not valid"},
        {"wpkh(" + UNCOMPRESSED + ")", "wpkh(): Uncompressed keys are not allowed"},
        {"multi(1,<0;1>)", "Multi: key '<0;1>' is not valid"},
    };
    for (const auto& [text, error] : rows) EXPECT_EQ(ParseError(text), error) << text;

    // The same shapes one step inside the limits parse.
    for (const std::string& ok : {"sh(multi(1" + keys15 + "))", "wsh(multi(1," + A + "," + B + "," + C + "," + D + "))",
                                  "sh(wpkh(" + A + "))", "sh(wsh(pkh(" + A + ")))", "multi(+1," + A + ")",
                                  "tr(" + A + "," + deep_tree(7) + ")", std::string("raw(00)")}) {
        // With 15 keys the P2SH script is 1 + 510 + 1 + 1 = 513 bytes and fits in 520. The tree of
        // depth 7 and the four keys inside wsh() likewise sit just on the allowed side of a row
        // above. "+1" shows that a plus sign is accepted in a threshold.
        EXPECT_FALSE(Parse(ok).descs.empty()) << ok << ": " << Parse(ok).error;
    }
    // multi_a takes up to 999 keys inside tr().
    std::string xkeys;
    // i % 250 + 1 stays between 1 and 250, which fits the one-byte argument and avoids the invalid
    // secret 0. Keys therefore repeat within the 999, so this also shows that multi_a accepts
    // duplicates.
    for (int i = 1; i <= 999; ++i) xkeys += "," + PubHex(static_cast<unsigned char>(i % 250 + 1)).substr(2);
    EXPECT_FALSE(Parse("tr(" + A + ",multi_a(1" + xkeys + "))").descs.empty());
    EXPECT_EQ(ParseError("tr(" + A + ",multi_a(1" + xkeys + "," + B + "))"),
              "Cannot have 1000 keys in multi_a; must have between 1 and 999 keys, inclusive");

    // 13 keys are all read before the count is refused.
    std::string keys13;
    for (int i = 1; i <= 13; ++i) keys13 += "," + PubHex(static_cast<unsigned char>(i));
    EXPECT_EQ(ParseError("mldsapolicy87(1" + keys13 + ")"), "mldsapolicy87(): must have between 1 and 12 keys, got 13");
}

TEST_F(DescriptorTest, MultipathEqualising)
{
    const std::string x = Xpub(MASTER1_PRV);
    // One list has two alternatives and the other three. The expansion into several descriptors
    // pairs the i-th entry of each list, so lists of different length cannot be matched up; a
    // length of one is the exception, as that key is repeated.
    const std::string two = x + "/<0;1>/*", three = x + "/<0;1;2>/*";
    const std::vector<std::pair<std::string, std::string>> errors{
        {"multi(1," + two + "," + three + ")", "multi(): Multipath derivation paths have mismatched lengths"},
        {"tr(" + two + ",pk(" + three + "))", "tr(): Multipath internal key mismatches multipath subscripts lengths"},
        {"tr(" + K1 + ",{pk(" + two + "),pk(" + three + ")})", "tr(): Multipath subscripts have mismatched lengths"},
        {"mldsapolicy87(1," + two + "," + three + ")", "mldsapolicy87(): multipath derivation paths have mismatched lengths"},
    };
    for (const auto& [text, error] : errors) EXPECT_EQ(ParseError(text), error) << text;

    // The single-alternative key is repeated in each descriptor; alternative i takes the i-th path.
    const Parsed p = Parse("multi(1," + two + "," + K1 + ")");
    ASSERT_EQ(p.descs.size(), 2u);
    EXPECT_EQ(p.descs[0]->ToString(), AppendDescriptorChecksum("multi(1," + x + "/0/*," + K1 + ")"));
    EXPECT_EQ(p.descs[1]->ToString(), AppendDescriptorChecksum("multi(1," + x + "/1/*," + K1 + ")"));
    // Here the key with alternatives is in a leaf while the internal key and the other leaf have
    // one form each. Three descriptors must still come out, and the third takes path 2 with both
    // single keys unchanged.
    const Parsed tr = Parse("tr(" + K1 + ",{pk(" + three + "),pk(" + K2 + ")})");
    ASSERT_EQ(tr.descs.size(), 3u);
    EXPECT_EQ(tr.descs[2]->ToString(), AppendDescriptorChecksum("tr(" + K1 + ",{pk(" + x + "/2/*),pk(" + K2 + ")})"));
}

// When a complete expression is followed by more text, the result is empty but no message is
// written. A caller that shows error after a failed parse therefore has to start from a string it
// is willing to show.
TEST_F(DescriptorTest, LeftoverTextLeavesErrorUntouched)
{
    for (const std::string& text : {"pk(" + K1 + "),pk(" + K2 + ")", "pk(" + K1 + "))", "sh(pk(" + K1 + "),x)"}) {
        FlatSigningProvider out;
        std::string error = "before";
        EXPECT_TRUE(ParseDescriptors(text, out, error).empty()) << text;
        EXPECT_EQ(error, "before") << text;
    }
}

TEST_F(DescriptorTest, KeyExpressionErrors)
{
    const std::string xpub = Xpub(MASTER1_PRV);
    // The key goes inside pk(), so each message gets the prefix "pk(): ". 2147483648 is 2^31, the
    // first number that needs the bit which marks a hardened step, hence out of range. The row
    // with prefix 06 is padded to 65 bytes with zeros; the prefix is refused before the y value
    // matters.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"[d34db33f/0h]]" + K1, "Multiple ']' characters found for a single pubkey"},
        {"]" + K1, "Key origin start '[ character expected but not found, got ']' instead"},
        {"d34db33f]" + K1, "Key origin start '[ character expected but not found, got 'd' instead"},
        {"[d34db33]" + K1, "Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"[d34db33g]" + K1, "Fingerprint 'd34db33g' is not hex"},
        {"[d34db33f]", "No key provided"},
        {"[d34db33f/<0;1>]" + K1, "Key path value '<0;1>' specifies multipath in a section where multipath is not allowed"},
        {"[d34db33f/0f]" + K1, "Key path value '0f' is not a valid uint32"},
        {"[d34db33f/0H]" + K1, "Key path value '0H' is not a valid uint32"},
        {xpub + "/2147483648", "Key path value 2147483648 is out of range"},
        {xpub + "/-1", "Key path value '-1' is not a valid uint32"},
        {xpub + "/1x", "Key path value '1x' is not a valid uint32"},
        {xpub + "//1", "Key path value '' is not a valid uint32"},
        {xpub + "/<0;1>/<2;3>", "Multiple multipath key path specifiers found"},
        {xpub + "/<0>", "Multipath key path specifiers must have at least two items"},
        {xpub + "/<1;1>", "Duplicated key path value 1 in multipath specifier"},
        {"06" + K1.substr(2) + std::string(64, '0'), "Hybrid public keys are not allowed"},
        {K1.substr(2), "Pubkey '" + K1.substr(2) + "' is invalid"},
        {"xyz", "key 'xyz' is not valid"},
    };
    for (const auto& [key, error] : rows) EXPECT_EQ(ParseError("pk(" + key + ")"), "pk(): " + error) << key;

    // A multipath list has a cap, with a clear error.
    std::string list = "<0";
    // The list starts as <0 and gains 1 to 255, which makes exactly 256 items. Adding ;256 gives
    // 257, the first count to be refused.
    for (int i = 1; i < 256; ++i) list += ";" + std::to_string(i);
    EXPECT_EQ(Parse("pk(" + xpub + "/" + list + ">)").descs.size(), 256u);
    EXPECT_EQ(ParseError("pk(" + xpub + "/" + list + ";256>)"), "pk(): Multipath key path specifiers must have at most 256 items");

    // Accepted forms.
    const Parsed plus = Parse("pkh(" + xpub + "/+1)");
    ASSERT_EQ(plus.descs.size(), 1u);
    EXPECT_EQ(plus.descs[0]->ToString(), AppendDescriptorChecksum("pkh(" + xpub + "/1)"));
    EXPECT_EQ(Parse("pk(" + xpub + "/<0;1'>)").descs.size(), 2u);
    // A WIF key inside tr() is written back x-only; the same WIF twice stores its key once.
    const std::string wif = Wif("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true);
    const Parsed tr = Parse("tr(" + wif + ",{pk(" + wif + "),pk(" + K2 + ")})");
    ASSERT_EQ(tr.descs.size(), 1u);
    EXPECT_EQ(tr.descs[0]->ToString(), AppendDescriptorChecksum("tr(" + K1.substr(2) + ",{pk(" + K1.substr(2) + "),pk(" + K2 + ")})"));
    EXPECT_EQ(tr.keys.key_by_id.size(), 1u);
    // An x-only key prints back x-only, and its private text is found whichever parity the key has.
    for (const unsigned char n : {1, 2, 3, 4}) {
        const CKey key = KeyOf(n);
        const std::string x = PubHex(n).substr(2);
        Parsed p = Parse("rawtr(" + x + ")");
        ASSERT_EQ(p.descs.size(), 1u);
        FlatSigningProvider keys;
        // The private key is filed under the id of its full compressed key, whereas the descriptor
        // holds just the x coordinate. The lookup therefore has to get from x to that id before it
        // can print the WIF.
        keys.key_by_id[key.GetPubKey().GetID()] = key;
        std::string priv;
        EXPECT_TRUE(p.descs[0]->ToPrivateString(keys, priv)) << int(n);
        EXPECT_EQ(priv, AppendDescriptorChecksum("rawtr(" + EncodeSecret(key) + ")"));
    }
}

TEST_F(DescriptorTest, InferredKeys)
{
    const CPubKey compressed(ParseHex(K1));
    const CPubKey uncompressed(ParseHex(UNCOMPRESSED));
    FlatSigningProvider provider;
    // The context decides: a bare script may hold an uncompressed key, a witness script may not. A
    // null result means the key cannot be written as an expression in that place, as also for the
    // default-constructed, invalid key.
    EXPECT_NE(InferPubkey(uncompressed, ParseScriptContext::TOP, provider), nullptr);
    EXPECT_EQ(InferPubkey(uncompressed, ParseScriptContext::P2WSH, provider), nullptr);
    EXPECT_EQ(InferPubkey(CPubKey(), ParseScriptContext::TOP, provider), nullptr);
    const auto plain = InferPubkey(compressed, ParseScriptContext::P2WSH, provider);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->ToString(), K1);
    KeyOriginInfo origin;
    // The other three fingerprint bytes are zero, so it prints as d3000000. In the path 0x80000000
    // is step 0 with the hardened bit and prints as 0h, followed by the plain step 1.
    origin.fingerprint[0] = 0xd3;
    origin.path = {0x80000000, 1};
    provider.origin_by_id[compressed.GetID()] = {compressed, origin};
    EXPECT_EQ(InferPubkey(compressed, ParseScriptContext::P2WSH, provider)->ToString(), "[d3000000/0h/1]" + K1);
    // An x-only key finds the origin of its odd-y form.
    EXPECT_EQ(InferXOnlyPubkey(XOnlyPubKey(compressed), provider)->ToString(), "[d3000000/0h/1]" + K1.substr(2));
    // With no origin on record the key is printed bare. An unknown origin is not an error for
    // inferred keys.
    EXPECT_EQ(InferXOnlyPubkey(XOnlyPubKey(compressed), FlatSigningProvider{})->ToString(), K1.substr(2));
}

TEST_F(DescriptorTest, KeyNumberingRunsThroughTheDescriptor)
{
    // Each key expression caches under its number: 0 to 3 in reading order.
    const std::string x = Xprv(MASTER1_PRV);
    // The ranges are hardened, so the child at a position cannot be computed from a cached parent
    // and the derived key itself is cached. That makes the number of each of the four expressions
    // visible as a key of the derived map. Two expressions with one number would overwrite each
    // other there.
    const Parsed p = Parse("tr(" + x + "/0/*h,{pk(" + x + "/1/*h),multi_a(1," + x + "/2/*h," + x + "/3/*h)})");
    ASSERT_EQ(p.descs.size(), 1u) << p.error;
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(p.descs[0]->Expand(5, p.keys, scripts, out, &cache));
    const auto derived = cache.GetDerivedExtPubKeys();
    EXPECT_EQ(derived.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(derived.count(i), 1u) << i;
}

// ---------------------------------------------------------------------------------------------
// Public vectors

TEST_F(DescriptorTest, Bip381To386Vectors)
{
    const UniValue data = ReadTestDataJson("descriptor/bip380_386.json");
    int valid_count = 0;
    for (const char* section : {"bip381", "bip382", "bip383", "bip384", "bip385", "bip386"}) {
        for (const UniValue& row : data[section]["valid"].Values()) {
            const std::string raw = row["descriptor"].AsString();
            // Inside tr() pkh() is a miniscript fragment, which this parser leaves to the
            // miniscript parser.
            if (raw.starts_with("tr(") && raw.find("pkh(") != std::string::npos) continue;
            // Placeholders are replaced after the filter above, which looks at raw. Messages also
            // print raw, so a failing row can be found in the vector file.
            const std::string text = Substitute(raw);
            Parsed p = Parse(text);
            EXPECT_EQ(p.descs.size(), 1u) << section << " " << raw << ": " << p.error;
            if (p.descs.size() != 1) continue;
            const UniValue& expected = row["expected_scripts_hex"];
            // The outer index is the position and the inner list holds the scripts for it, in
            // order. A combo() row has several scripts per position, so comparing whole lists
            // checks count and order as well as content.
            for (size_t pos = 0; pos < expected.size(); ++pos) {
                std::vector<std::string> want;
                for (const UniValue& s : expected[pos].Values()) want.push_back(s.AsString());
                EXPECT_EQ(ExpandHex(*p.descs[0], static_cast<int>(pos), p.keys), want) << raw << " at " << pos;
            }
            EXPECT_EQ(p.descs[0]->IsRange(), row["ranged"].AsBool()) << raw;
            if (!row["checksum"].IsNull()) {
                EXPECT_EQ(DescriptorChecksumOf(text), row["checksum"].AsString()) << raw;
            }
            ++valid_count;
        }
        for (const UniValue& row : data[section]["invalid"].Values()) {
            const std::string text = Substitute(row["descriptor"].AsString());
            EXPECT_TRUE(Parse(text).descs.empty()) << section << " " << text << " (" << row["reason"].AsString() << ")";
        }
    }
    // Rows can be skipped above, and a missing section would loop zero times. The lower limit
    // makes the test fail if too few rows were really expanded.
    EXPECT_GT(valid_count, 40);

    const UniValue& keys = data["bip380_key_expressions"];
    for (const UniValue& row : keys["valid"].Values()) {
        // A key expression cannot be parsed on its own, so it is wrapped in pk(), which puts few
        // demands on the key. Refusals in the second loop then come from the key text and not from
        // the function around it.
        const std::string text = "pk(" + Substitute(row["expression"].AsString()) + ")";
        EXPECT_EQ(Parse(text).descs.size(), 1u) << text << ": " << Parse(text).error;
    }
    for (const UniValue& row : keys["invalid"].Values()) {
        const std::string text = "pk(" + Substitute(row["expression"].AsString()) + ")";
        EXPECT_TRUE(Parse(text).descs.empty()) << text << " (" << row["reason"].AsString() << ")";
    }
}

// ---------------------------------------------------------------------------------------------
// String forms and round trips

TEST_F(DescriptorTest, RoundTripCorpus)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string x2 = Xprv(MASTER2_PRV);
    const std::string w = Wif("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true);
    const std::vector<std::string> corpus{
        "pk(" + K1 + ")",
        "pk(" + UNCOMPRESSED + ")",
        "pkh([d34db33f/44h/0'/0h]" + x1 + "/1/*)",
        "wpkh(" + x1 + "/0h/<0;1>/*)",
        "combo(" + w + ")",
        "sh(wpkh(" + x2 + "/7'/*'))",
        "sh(wsh(multi(2," + x1 + "/1/*," + K2 + ",[01020304/5h]" + x2 + "/*)))",
        "sortedmulti(1," + K2 + "," + K1 + ")",
        "wsh(sortedmulti(1," + x1 + "/*," + x2 + "/*h))",
        "tr(" + x1 + "/86h/0h/0h/0/*)",
        "tr(" + K1 + ",{pk(" + x2 + "/*),{multi_a(1," + K2 + "," + x1 + "/2/*),sortedmulti_a(1," + K3 + "," + K2 + ")}})",
        "rawtr(" + x1 + "/3/*)",
        "raw(deadbeef)",
        "mldsa87(" + x1 + "/0/*)",
        "mldsa([d34db33f/0']" + x1 + "/<0;1>/*)",
        "mldsapolicy(2," + x1 + "/0/*," + x2 + "/0/*," + w + ")",
        "mldsapolicy87(1," + x1 + "/1h/*)",
    };
    for (const std::string& text : corpus) {
        Parsed p = Parse(text);
        ASSERT_FALSE(p.descs.empty()) << text << ": " << p.error;
        for (const auto& desc : p.descs) {
            // The order of this list matters: 0 is the public form, 1 the compatible form, 2 the
            // normalized form and 3, if present, the private form. The skip further down picks out
            // the normalized text by its place, so a new form has to go at the end.
            std::vector<std::string> forms{desc->ToString(), desc->ToString(true)};
            std::string priv, norm;
            ASSERT_TRUE(desc->ToNormalizedString(p.keys, norm)) << text;
            forms.push_back(norm);
            // Hex keys and raw() have no private form.
            const bool hex_keys = text.find(K1) != std::string::npos || text.find(K2) != std::string::npos ||
                                  text.find(UNCOMPRESSED) != std::string::npos || text.starts_with("raw(");
            // The private text is given if each key in the descriptor has a private key in the
            // provider. One hex key among several xprvs is enough for a refusal, as in the multi()
            // with K2 between two extended private keys.
            EXPECT_EQ(desc->ToPrivateString(p.keys, priv), !hex_keys) << text;
            if (!hex_keys) forms.push_back(priv);
            // COMPAT differs from PUBLIC only by its hardened markers.
            std::string compat_as_public = desc->ToString(true);
            // The checksum is cut off because it covers the marker characters and so differs
            // between the two forms. Replacing h also alters names, turning pkh into pk', but it
            // does so in both strings alike and the comparison still holds.
            compat_as_public = compat_as_public.substr(0, compat_as_public.find('#'));
            std::string pub = desc->ToString();
            pub = pub.substr(0, pub.find('#'));
            std::replace(pub.begin(), pub.end(), 'h', '\'');
            std::replace(compat_as_public.begin(), compat_as_public.end(), 'h', '\'');
            EXPECT_EQ(pub, compat_as_public);
            // The last value is 2^31 - 1, the highest index an unhardened child can have. A ranged
            // key must still expand there, and converting the position to an index must not spill
            // into the hardened bit.
            for (const int pos : {0, 1, 0x7fffffff}) {
                // The policy forms stop at the positions whose indexes fit in 31 bits.
                const bool policy = text.starts_with("mldsapolicy");
                const std::vector<std::string> want = ExpandHex(*desc, pos, p.keys);
                // Compares two truth values: the expansion fails exactly when a policy is asked
                // for the highest position. Since want is then the failure marker, the reparsed
                // forms below must fail there as well.
                EXPECT_EQ(want == std::vector<std::string>{"<failed>"}, policy && pos == 0x7fffffff) << text;
                for (const std::string& form : forms) {
                    // Normalizing re-roots a key at its last hardened step, and the ML-DSA seeds
                    // come from the root secret: such a normalized text names other ML-DSA
                    // scripts, so it is not a round trip for them.
                    if (&form == &forms[2] && text.starts_with("mldsa") && text.find("h/*") != std::string::npos) continue;
                    // Each printed form carries a checksum, so it must parse even when one is
                    // demanded. A multipath text has already been split, so what is printed for
                    // one alternative parses to a single descriptor.
                    Parsed again = Parse(form, /*require_checksum=*/true);
                    ASSERT_EQ(again.descs.size(), 1u) << form << ": " << again.error;
                    // The normalized form holds no private keys; expand it with the original ones.
                    FlatSigningProvider keys = p.keys;
                    // Starts from a copy of the original keys and adds what the form itself
                    // contains. For the public forms that is nothing private, and without the
                    // originals a hardened step or an ML-DSA seed could not be derived.
                    keys.MergeFrom(std::move(again.keys));
                    EXPECT_EQ(ExpandHex(*again.descs[0], pos, keys), want) << form << " at " << pos;
                }
            }
        }
    }
    // Identifiers are pinned: the wallet stores records under them.
    const Parsed id = Parse("wpkh(" + K1 + ")");
    const uint256 wpkh_id = DescriptorIdOf(*id.descs[0]);
    EXPECT_EQ(HexStr(std::span<const unsigned char>{wpkh_id.data(), 32}), "7e4ac8fe92bd6fb97cbaa849862317361fbc225d9ac648fcf31b7297f4b7474a");
    // The two texts differ just in the hardened marker. The identifier must be the same for both,
    // while ToString keeps the marker as it was written; otherwise rewriting a descriptor with the
    // other marker would give it a new identity in the wallet.
    const Parsed h = Parse("pkh(" + Xpub(MASTER1_PRV) + "/1h/2)");
    const Parsed a = Parse("pkh(" + Xpub(MASTER1_PRV) + "/1'/2)");
    EXPECT_EQ(DescriptorIdOf(*h.descs[0]), DescriptorIdOf(*a.descs[0]));
    EXPECT_NE(h.descs[0]->ToString(), a.descs[0]->ToString());
}

TEST_F(DescriptorTest, MangledTextNeverTripsAnAssertion)
{
    // Descriptor text comes from RPC, wallet files and signers: every edit of valid text either
    // parses or fails with a message, and whatever parses expands and prints without reaching an
    // internal assertion.
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::vector<std::string> seeds{
        "tr(" + K1 + ",{pk(" + x1 + "/0/*),{multi_a(1," + K2 + "," + K3 + "),pk(" + K4 + ")}})",
        "sh(wsh(multi(2,[d34db33f/1h]" + x1 + "/<0;1>/*," + K2 + "," + K3 + ")))",
        "mldsapolicy(2," + K1 + "," + K2 + "," + K3 + ")#xxxxxxxx",
        "combo(" + UNCOMPRESSED + ")",
    };
    // Mostly characters that have a meaning in descriptors: brackets, separators, path markers,
    // hex digits and letters from function names. Edits drawn from these get further into the
    // parser than random bytes, which would mostly stop at the character check.
    const std::string alphabet = "(){},[]/<;>*'h#0123456789abcdefpkhmultirsw_";
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    // A xorshift generator with a fixed start value, so each run makes the same edits and a
    // failure can be repeated. The state must not become zero, as it would then stay zero; a
    // nonzero start cannot lead there.
    const auto next = [&](uint64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % n;
    };
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[next(seeds.size())];
        for (uint64_t edits = 1 + next(3); edits > 0; --edits) {
            // next() takes a remainder, so the text must not be empty here. At most three
            // characters are removed per round and the seeds are far longer than that.
            const size_t at = next(text.size());
            switch (next(3)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(text.begin() + at, alphabet[next(alphabet.size())]); break;
            default: text[at] = alphabet[next(alphabet.size())]; break;
            }
        }
        Parsed p = Parse(text);
        if (p.descs.empty()) continue;
        ++parsed;
        for (const auto& desc : p.descs) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache cache;
            // The result is ignored on purpose. An edited descriptor may well fail to expand, for
            // example for want of a private key; what counts is that the call returns. The cache
            // it filled, perhaps in part, is then given to the cached expansion and to the
            // normalized text.
            desc->Expand(1, p.keys, scripts, out, &cache);
            desc->ExpandFromCache(1, cache, scripts, out);
            std::string str;
            desc->ToPrivateString(p.keys, str);
            desc->ToNormalizedString(p.keys, str, &cache);
            EXPECT_FALSE(desc->ToString().empty());
        }
    }
    // If no edited text parsed, the expansion and printing above would never have run, and the
    // test would have shown nothing about them.
    EXPECT_GT(parsed, 0);
}

TEST_F(DescriptorTest, StringShapes)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string xpub1 = Xpub(MASTER1_PRV);
    // Normalized text moves hardened steps into the origin; it needs the private key, or the
    // last hardened key from a cache.
    const Parsed p = Parse("pkh([d34db33f/44h]" + xpub1 + "/1h/2/*)");
    ASSERT_EQ(p.descs.size(), 1u);
    std::string norm;
    // The provider holds no private key, so the step 1h cannot be taken from the xpub and the call
    // must report failure, not print the text as it was written.
    EXPECT_FALSE(p.descs[0]->ToNormalizedString(p.keys, norm));
    const Parsed priv = Parse("pkh([d34db33f/44h]" + x1 + "/1h/2/*)");
    ASSERT_TRUE(priv.descs[0]->ToNormalizedString(priv.keys, norm));
    CExtKey child;
    ASSERT_TRUE(ExtKey(MASTER1_PRV).DeriveChild(child, 0x80000001));
    EXPECT_EQ(norm, AppendDescriptorChecksum("pkh([d34db33f/44h/1h]" + EncodeExtendedPubKey(child.ToExtPubKey()) + "/2/*)"));
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(priv.descs[0]->Expand(0, priv.keys, scripts, out, &cache));
    std::string from_cache;
    // The provider is empty here, so the needed key can come from nowhere but the cache that the
    // private expansion filled. This is how a watch-only copy can print the same normalized text.
    EXPECT_TRUE(p.descs[0]->ToNormalizedString(EMPTY_SIGNING_PROVIDER, from_cache, &cache));
    EXPECT_EQ(from_cache, norm);

    // The tree text.
    const Parsed tr = Parse("tr(" + K1 + ",{pk(" + K2 + "),{pk(" + K3 + "),pk(" + K4 + ")}})");
    EXPECT_EQ(tr.descs[0]->ToString(), AppendDescriptorChecksum("tr(" + K1 + ",{pk(" + K2 + "),{pk(" + K3 + "),pk(" + K4 + ")}})"));
    const Parsed single = Parse("tr(" + K1 + ",pk(" + K2 + "))");
    EXPECT_EQ(single.descs[0]->ToString(), AppendDescriptorChecksum("tr(" + K1 + ",pk(" + K2 + "))"));
    // addr() and raw() have no private form.
    std::string text = "untouched";
    EXPECT_FALSE(Parse("raw(00)").descs[0]->ToPrivateString(p.keys, text));
    EXPECT_EQ(text, "untouched");
}

TEST_F(DescriptorTest, SizesAndTypes)
{
    struct Row {
        std::string text;
        std::optional<OutputType> type;
        std::optional<int64_t> script_size, weight, weight_max, elems;
    };
    const std::string mk3 = K1 + "," + K2 + "," + K3;
    // The ECDSA rows count a signature as 71 bytes, or 72 for the maximum, plus a push byte. pkh()
    // is 1 + 71 + 1 + 33 = 106 bytes at weight 4 each, while wpkh() has the same 106 in the
    // witness at weight 1. The 2-of-3 script is 1 + 3 * 34 + 1 + 1 = 105 bytes, and its
    // satisfaction a dummy byte plus two signatures, 1 + 2 * 72 = 145. An empty optional means the
    // size or type is not known.
    const std::vector<Row> rows{
        {"pk(" + UNCOMPRESSED + ")", std::nullopt, 67, 288, 292, 1},
        {"pkh(" + K1 + ")", OutputType::LEGACY, 25, 4 * 106, 4 * 107, 2},
        {"wpkh(" + K1 + ")", OutputType::BECH32, 22, 106, 107, 2},
        {"sh(wpkh(" + K1 + "))", OutputType::P2SH_SEGWIT, 23, 198, 199, 3},
        {"sh(pkh(" + K1 + "))", OutputType::LEGACY, 23, 4 * 26 + 4 * 106, 4 * 26 + 4 * 107, 3},
        {"multi(2," + mk3 + ")", std::nullopt, 105, 4 * 145, 4 * 147, 3},
        {"wsh(multi(2," + mk3 + "))", OutputType::BECH32, 34, 1 + 105 + 145, 1 + 105 + 147, 4},
        {"tr(" + K1 + ")", OutputType::BECH32M, 34, 66, 66, 1},
        {"combo(" + K1 + ")", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"raw(0020" + std::string(64, '1') + ")", std::nullopt, 34, std::nullopt, std::nullopt, std::nullopt},
        {"mldsa87(" + K1 + ")", OutputType::MLDSA87, 36, 7225, 7225, 2},
        {"mldsa(" + K1 + ")", OutputType::MLDSA44, 36, 3738, 3738, 2},
        {"mldsapolicy(2," + mk3 + ")", OutputType::MLDSA44, 104, 11205, 11205, 3},
        {"mldsapolicy87(2," + mk3 + ")", OutputType::MLDSA87, 104, 3 * 7222, 3 * 7222, 3},
    };
    for (const auto& row : rows) {
        const Parsed p = Parse(row.text);
        ASSERT_EQ(p.descs.size(), 1u) << row.text << ": " << p.error;
        const Descriptor& d = *p.descs[0];
        EXPECT_EQ(d.GetOutputType(), row.type) << row.text;
        EXPECT_EQ(d.ScriptSize(), row.script_size) << row.text;
        EXPECT_EQ(d.MaxSatisfactionWeight(false), row.weight) << row.text;
        EXPECT_EQ(d.MaxSatisfactionWeight(true), row.weight_max) << row.text;
        EXPECT_EQ(d.MaxSatisfactionElems(), row.elems) << row.text;
        EXPECT_EQ(d.IsSingleType(), !row.text.starts_with("combo")) << row.text;
    }
    // 17 keys: the key count takes two bytes.
    std::string keys17;
    // Small counts up to 16 have their own opcode. 17 has to be pushed as data, with a length byte
    // and the value, so the script built here goes through the other branch of number encoding.
    for (int i = 1; i <= 17; ++i) keys17 += "," + PubHex(static_cast<unsigned char>(i));
    const Parsed m17 = Parse("wsh(multi(1" + keys17 + "))");
    ASSERT_EQ(m17.descs.size(), 1u);
    EXPECT_EQ(ExpandHex(*m17.descs[0], 0, m17.keys).size(), 1u);
    std::set<CPubKey> pubs;
    std::set<CExtPubKey> xpubs;
    // Constant keys are reported in the first set and extended keys in the second. Being sets they
    // drop repeats, so 17 entries also confirm that the keys were all different.
    m17.descs[0]->GetPubKeys(pubs, xpubs);
    EXPECT_EQ(pubs.size(), 17u);
}

TEST_F(DescriptorTest, ExpansionOutputs)
{
    // sortedmulti sorts by key bytes whatever the written order; multi keeps it.
    const Parsed s1 = Parse("sortedmulti(1," + K1 + "," + K2 + ")");
    const Parsed s2 = Parse("sortedmulti(1," + K2 + "," + K1 + ")");
    const Parsed m1 = Parse("multi(1," + K1 + "," + K2 + ")");
    EXPECT_EQ(ExpandHex(*s1.descs[0], 0, s1.keys), ExpandHex(*s2.descs[0], 0, s2.keys));
    // K2 sorts first, so the sorted script has K2 before K1, while multi() keeps K1 first as
    // written. The two scripts would be equal if the keys had been written in sorted order, so the
    // written order matters here.
    EXPECT_NE(ExpandHex(*s1.descs[0], 0, s1.keys), ExpandHex(*m1.descs[0], 0, m1.keys));
    // sortedmulti_a sorts x-only keys: K1's 03 prefix plays no part (a3.. after 60..).
    const Parsed sa = Parse("tr(" + K3 + ",sortedmulti_a(1," + K1 + "," + K2 + "))");
    const Parsed ma = Parse("tr(" + K3 + ",multi_a(1," + K2.substr(2) + "," + K1.substr(2) + "))");
    EXPECT_EQ(ExpandHex(*sa.descs[0], 0, sa.keys), ExpandHex(*ma.descs[0], 0, ma.keys));

    // combo of a compressed key: four scripts and the witness script in the provider.
    const Parsed combo = Parse("combo(" + K1 + ")");
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(combo.descs[0]->Expand(0, combo.keys, scripts, out));
    // A compressed key gives pay-to-pubkey, pay-to-pubkey-hash, and the witness key hash output
    // both bare and wrapped in P2SH. The one stored script is what the wrapped output hashes,
    // which a signer needs in order to spend it.
    EXPECT_EQ(scripts.size(), 4u);
    EXPECT_EQ(out.script_by_id.size(), 1u);
    EXPECT_EQ(out.pubkey_by_id.size(), 1u);
    EXPECT_EQ(out.origin_by_id.size(), 1u);
    // Expanding again into the same provider keeps one origin per key.
    ASSERT_TRUE(combo.descs[0]->Expand(0, combo.keys, scripts, out));
    EXPECT_EQ(out.origin_by_id.size(), 1u);

    // wsh(multi) puts the multisig script in the provider and every key's origin.
    const Parsed wsh = Parse("wsh(multi(1,[01020304/1]" + K1 + "," + K2 + "))");
    FlatSigningProvider wout;
    ASSERT_TRUE(wsh.descs[0]->Expand(0, wsh.keys, scripts, wout));
    ASSERT_EQ(wout.script_by_id.size(), 1u);
    EXPECT_EQ(wout.origin_by_id.size(), 2u);
    KeyOriginInfo info;
    ASSERT_TRUE(wout.GetKeyOrigin(CPubKey(ParseHex(K1)).GetID(), info));
    EXPECT_EQ(info.path, std::vector<uint32_t>{1});

    // tr(key) records its builder; a key off the curve expands to no script at all.
    const Parsed tr = Parse("tr(" + K1 + ")");
    FlatSigningProvider tout;
    ASSERT_TRUE(tr.descs[0]->Expand(0, tr.keys, scripts, tout));
    // The vector held the single wsh() script before this, and four combo() scripts earlier. Its
    // size is one because Expand replaces the script list, whereas the provider is added to.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(tout.taproot_builders.size(), 1u);
    TaprootSpendData spend;
    // The output script is a version opcode, a push byte and then the 32-byte output key, so the
    // key starts at offset 2. Spend data is looked up by this tweaked key and not by K1.
    ASSERT_TRUE(tout.GetTaprootSpendData(XOnlyPubKey(std::span<const unsigned char>{scripts[0].data() + 2, 32}), spend));
    EXPECT_TRUE(spend.merkle_root.IsNull());
    // A key whose x coordinate is off the curve (the parser refuses such text, so the kinds are
    // built directly) expands successfully to no script.
    unsigned char bytes[33] = {0x02};
    // Counts the last byte of x up from 1 until no curve point has that x. Roughly half of the
    // possible values have none, so the loop ends long before the byte could wrap.
    for (bytes[32] = 1; XOnlyPubKey(std::span<const unsigned char>{bytes + 1, 32}).IsFullyValid(); ++bytes[32]) {}
    const CPubKey off_curve{std::span<const unsigned char>{bytes, 33}};
    for (int kind = 0; kind < 2; ++kind) {
        auto key = std::make_unique<ConstPubkeyProvider>(0, off_curve, true);
        std::unique_ptr<DescriptorImpl> desc;
        if (kind == 0) {
            desc = std::make_unique<RawTRDescriptor>(std::move(key));
        } else {
            // The second list holds the leaf scripts and the third their depths, entry by entry.
            // With both empty this is a key-only tr(), so the tweak of the internal key is the
            // step that meets the bad point.
            desc = std::make_unique<TRDescriptor>(std::move(key), std::vector<std::unique_ptr<DescriptorImpl>>{}, std::vector<int>{});
        }
        // Filled in beforehand so that the check below means something: the call must report
        // success and also remove the old script, since a stale script would look like the result.
        scripts = {CScript() << OP_TRUE};
        FlatSigningProvider bout;
        EXPECT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, bout));
        EXPECT_TRUE(scripts.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Caches and watch-only expansion

TEST_F(DescriptorTest, WatchOnlyFromCacheMatchesPrivateExpansion)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string xpub1 = Xpub(MASTER1_PRV);
    // The last column: whether a position the cache has not seen still expands (only public
    // derivation from a cached parent can).
    const std::vector<std::tuple<std::string, std::string, bool>> pairs{
        {"wpkh(" + x1 + "/84h/0h/0h/0/*)", "wpkh(" + xpub1 + "/84h/0h/0h/0/*)", true},
        {"pkh(" + x1 + "/7/*h)", "pkh(" + xpub1 + "/7/*h)", false},
        {"sh(wsh(multi(1," + x1 + "/1h/*," + K1 + ")))", "sh(wsh(multi(1," + xpub1 + "/1h/*," + K1 + ")))", true},
        {"mldsa87(" + x1 + "/0/*)", "mldsa87(" + xpub1 + "/0/*)", false},
        {"mldsapolicy(1," + x1 + "/0/*," + x1 + "/1h/*)", "mldsapolicy(1," + xpub1 + "/0/*," + xpub1 + "/1h/*)", false},
    };
    for (const auto& [priv_text, watch_text, uncached_ok] : pairs) {
        const Parsed priv = Parse(priv_text);
        const Parsed watch = Parse(watch_text);
        ASSERT_EQ(priv.descs.size(), 1u) << priv_text;
        ASSERT_EQ(watch.descs.size(), 1u) << watch_text;
        DescriptorCache cache;
        std::vector<std::vector<CScript>> expected;
        for (int pos = 0; pos < 4; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(priv.descs[0]->Expand(pos, priv.keys, scripts, out, &cache)) << priv_text;
            expected.push_back(scripts);
        }
        // Passes the entries through a merge into an empty cache before use, so the expansion
        // below also shows that a merged cache is as complete as the one it was filled from.
        DescriptorCache wallet_cache;
        EXPECT_NO_THROW(wallet_cache.MergeAndDiff(cache));
        for (int pos = 0; pos < 4; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(watch.descs[0]->ExpandFromCache(pos, wallet_cache, scripts, out)) << watch_text << " at " << pos;
            EXPECT_EQ(scripts, expected[pos]) << watch_text << " at " << pos;
        }
        // A position the cache does not know.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_EQ(watch.descs[0]->ExpandFromCache(4, wallet_cache, scripts, out), uncached_ok) << watch_text;
    }
    // An unhardened range caches each position's key, so the cached road needs no curve
    // arithmetic; a cache holding only the parent (as older wallets wrote) still expands.
    const Parsed wpkh = Parse("wpkh(" + x1 + "/0/*)");
    const Parsed wpkh_watch = Parse("wpkh(" + xpub1 + "/0/*)");
    DescriptorCache full;
    // Expands the positions once with no cache attached. The pass with a cache afterwards must
    // still record an entry for each of the three positions, even though the descriptor has seen
    // them before.
    for (int pos = 0; pos < 3; ++pos) ExpandHex(*wpkh.descs[0], pos, wpkh.keys);
    std::vector<std::vector<CScript>> want;
    for (int pos = 0; pos < 3; ++pos) {
        std::vector<CScript> s;
        FlatSigningProvider o;
        ASSERT_TRUE(wpkh.descs[0]->Expand(pos, wpkh.keys, s, o, &full));
        want.push_back(s);
    }
    EXPECT_EQ(full.GetDerivedExtPubKeys().at(0).size(), 3u);
    DescriptorCache parent_only;
    // Entry 0 is the first and, in this descriptor, the sole key expression. With the parent
    // known, the child at a position follows by public derivation, so both caches must give the
    // same scripts.
    parent_only.CacheParentExtPubKey(0, full.GetParentExtPubKeys().at(0));
    for (int pos = 0; pos < 3; ++pos) {
        for (const DescriptorCache* c : {&full, &parent_only}) {
            std::vector<CScript> s;
            FlatSigningProvider o;
            ASSERT_TRUE(wpkh_watch.descs[0]->ExpandFromCache(pos, *c, s, o));
            EXPECT_EQ(s, want[pos]);
        }
    }

    // Constant public keys expand from an empty cache.
    const Parsed constant = Parse("wsh(multi(1," + K1 + "," + K2 + "))");
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_TRUE(constant.descs[0]->ExpandFromCache(0, DescriptorCache{}, scripts, out));
}

/** The keys of a flat provider behind a provider that denies holding any: key expressions then
 *  take the road that fetches the private key and derives the whole path at every position,
 *  instead of keeping what a path's hardened steps lead to. */
class PlainKeys : public SigningProvider
{
public:
    // Keeps a reference and not a copy, so the wrapped provider must live at least as long as this
    // object. Whatever is not forwarded below falls back to the defaults of SigningProvider; a
    // lookup that the derivation needs has to be added here as well.
    explicit PlainKeys(const FlatSigningProvider& inner) : m_inner(inner) {}
    bool GetKey(const CKeyID& id, CKey& key) const override { return m_inner.GetKey(id, key); }
    bool GetPubKey(const CKeyID& id, CPubKey& key) const override { return m_inner.GetPubKey(id, key); }
    bool GetKeyOrigin(const CKeyID& id, KeyOriginInfo& info) const override { return m_inner.GetKeyOrigin(id, info); }
    bool GetModernExtraData(MlDsaExtraData& data) const override { return m_inner.GetModernExtraData(data); }

private:
    const FlatSigningProvider& m_inner;
};

TEST_F(DescriptorTest, KeptHardenedPrefixMatchesPlainDerivation)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string x2 = Xprv(MASTER2_PRV);
    // The number is how many positions are compared. The last descriptor has no range, so one
    // position covers it, and the sh(wsh()) row mixes two private roots, an origin and a constant
    // key in a single script.
    const std::vector<std::pair<std::string, int>> cases{
        {"wpkh(" + x1 + "/87h/1h/0h/0/*)", 300},
        {"mldsa87(" + x1 + "/87h/1h/0h/1/*)", 300},
        {"sh(wsh(multi(1," + x1 + "/1h/*,[d34db33f/5h]" + x2 + "/2h/3/4h/*," + K1 + ")))", 300},
        {"mldsapolicy(1," + x1 + "/0h/*," + x2 + "/44h/0/*)", 40},
        {"pkh(" + x2 + "/0h/7)", 1},
    };
    for (const auto& [text, positions] : cases) {
        // The text is parsed twice because a descriptor keeps derived keys between calls. With a
        // single object, what the fast road kept could also answer for the plain one, and the
        // comparison would check nothing.
        const Parsed fast = Parse(text);
        const Parsed plain = Parse(text);
        ASSERT_EQ(fast.descs.size(), 1u) << text << ": " << fast.error;
        ASSERT_EQ(plain.descs.size(), 1u) << text;
        const PlainKeys plain_keys(plain.keys);
        DescriptorCache fast_cache;
        DescriptorCache plain_cache;
        std::vector<std::vector<CScript>> want;
        std::vector<FlatSigningProvider> want_out;
        for (int pos = 0; pos < positions; ++pos) {
            std::vector<CScript> fast_scripts, plain_scripts;
            FlatSigningProvider fast_out, plain_out;
            ASSERT_TRUE(fast.descs[0]->Expand(pos, fast.keys, fast_scripts, fast_out, &fast_cache)) << text << " at " << pos;
            ASSERT_TRUE(plain.descs[0]->Expand(pos, plain_keys, plain_scripts, plain_out, &plain_cache)) << text << " at " << pos;
            ASSERT_EQ(fast_scripts, plain_scripts) << text << " at " << pos;
            EXPECT_EQ(fast_out.pubkey_by_id, plain_out.pubkey_by_id) << text << " at " << pos;
            EXPECT_EQ(fast_out.origin_by_id, plain_out.origin_by_id) << text << " at " << pos;
            EXPECT_EQ(fast_out.script_by_id, plain_out.script_by_id) << text << " at " << pos;
            EXPECT_EQ(fast_out.mldsa_unbound_keys, plain_out.mldsa_unbound_keys) << text << " at " << pos;
            want.push_back(plain_scripts);
            want_out.push_back(std::move(plain_out));
        }
        // Equal scripts are not enough: a wallet stores the cache, so both roads must also record
        // the same parents, derived keys, last hardened keys and programs under the same numbers.
        EXPECT_EQ(fast_cache.GetParentExtPubKeys(), plain_cache.GetParentExtPubKeys()) << text;
        EXPECT_EQ(fast_cache.GetDerivedExtPubKeys(), plain_cache.GetDerivedExtPubKeys()) << text;
        EXPECT_EQ(fast_cache.GetLastHardenedExtPubKeys(), plain_cache.GetLastHardenedExtPubKeys()) << text;
        EXPECT_EQ(fast_cache.GetMlDsaPrograms(), plain_cache.GetMlDsaPrograms()) << text;

        // A cache without the positions' own keys (as older wallets wrote it): the descriptor that
        // kept its derived keys and one that never derived give what the key derivation gave.
        DescriptorCache parent_only;
        // Copies the caches except for the per-position derived keys. The ML-DSA programs are
        // copied too, since they cannot be computed from public keys and the expansion would fail
        // without them.
        for (const auto& [expr, xpub] : fast_cache.GetParentExtPubKeys()) parent_only.CacheParentExtPubKey(expr, xpub);
        for (const auto& [expr, xpub] : fast_cache.GetLastHardenedExtPubKeys()) parent_only.CacheLastHardenedExtPubKey(expr, xpub);
        for (const auto& [index, entry] : fast_cache.GetMlDsaPrograms()) parent_only.CacheMlDsaProgram(index, entry.program, entry.code);
        const Parsed fresh = Parse(text);
        for (const Descriptor* desc : {fast.descs[0].get(), fresh.descs[0].get()}) {
            for (int pos = 0; pos < positions; ++pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                ASSERT_TRUE(desc->ExpandFromCache(pos, parent_only, scripts, out)) << text << " at " << pos;
                ASSERT_EQ(scripts, want[pos]) << text << " at " << pos;
                EXPECT_EQ(out.pubkey_by_id, want_out[pos].pubkey_by_id) << text << " at " << pos;
                EXPECT_EQ(out.origin_by_id, want_out[pos].origin_by_id) << text << " at " << pos;
            }
        }

        // What was kept is public, but a provider without the private key (a locked wallet)
        // still derives nothing new.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Asks for the first position that has not been expanded yet, with a provider that holds
        // no keys. Each descriptor here has a hardened step or an ML-DSA key, so success would
        // mean that something private had been kept.
        EXPECT_FALSE(fast.descs[0]->Expand(positions, FlatSigningProvider{}, scripts, out)) << text;
    }

    // A key filed under the root's id that is not the root's own must not leave derived keys
    // behind for the right key's expansions.
    const std::string text = "wpkh(" + x1 + "/87h/1h/0h/0/*)";
    const Parsed reused = Parse(text);
    const Parsed reference = Parse(text);
    ASSERT_EQ(reused.keys.key_by_id.size(), 1u);
    FlatSigningProvider wrong;
    wrong.key_by_id.emplace(reused.keys.key_by_id.begin()->first, KeyOf(5));
    // This has to come before the expansion with the right key. If the descriptor kept keys
    // derived from the wrong secret under the root's id, the last check of this test would get
    // them back instead of its own.
    const std::vector<std::string> from_wrong = ExpandHex(*reused.descs[0], 0, wrong);
    const std::vector<std::string> want = ExpandHex(*reference.descs[0], 0, PlainKeys(reference.keys));
    EXPECT_NE(from_wrong, want);
    EXPECT_EQ(ExpandHex(*reused.descs[0], 0, reused.keys), want);
}

TEST_F(DescriptorTest, KeptParentKeysGiveThePlainPrivateExpansion)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string x2 = Xprv(MASTER2_PRV);
    const std::string wif = Wif("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true);
    struct Row {
        std::string text;
        int positions;
        size_t kept; // distinct (root, fixed path) pairs with a private root
    };
    // Examples of the expected count: the multi() row has four keys but two extended private ones,
    // as K1 and the WIF key have no path to keep a parent for, so it is 2. The <0;1> row has one
    // root and two fixed paths, also 2. An xprv with no path still counts as 1.
    const std::vector<Row> rows{
        {"wpkh(" + x1 + "/87h/1h/0h/0/*)", 30, 1},
        {"wpkh(" + x1 + "/0/1/*)", 30, 1},
        {"pkh(" + x1 + "/5h/*h)", 30, 1},
        {"pkh(" + x2 + "/0h/7)", 3, 1},
        {"wpkh(" + x1 + ")", 2, 1},
        {"wpkh([d34db33f/44h]" + x1 + "/1h/*)", 30, 1},
        {"mldsa87(" + x1 + "/87h/1h/0h/1/*)", 12, 1},
        {"mldsapolicy(1," + x1 + "/0h/*," + x2 + "/44h/0/*)", 6, 2},
        {"sh(wsh(multi(1," + x1 + "/1h/*,[d34db33f/5h]" + x2 + "/2h/3/4h/*," + K1 + "," + wif + ")))", 20, 2},
        // Both alternatives share one cache: each keeps its own path's key.
        {"wpkh(" + x1 + "/87h/0h/<0;1>/*)", 20, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Parsed plain = Parse(row.text);
        const Parsed kept = Parse(row.text);
        ASSERT_FALSE(plain.descs.empty()) << plain.error;
        // One cache serves all positions and alternatives of a row. Entries must therefore be told
        // apart by root and path; keyed by root alone, the second alternative would be given the
        // parent of the first.
        ParentKeyCache parents;
        for (size_t d = 0; d < kept.descs.size(); ++d) {
            for (int pos = 0; pos < row.positions; ++pos) {
                SCOPED_TRACE(testing::Message() << "alternative " << d << " at " << pos);
                std::vector<CScript> scripts;
                FlatSigningProvider want, got;
                // The public expansion comes first in both providers. ExpandPrivate then adds to
                // the same provider, and the private keys can be matched against the public keys
                // and origins already in it.
                ASSERT_TRUE(plain.descs[d]->Expand(pos, plain.keys, scripts, want));
                ASSERT_TRUE(kept.descs[d]->Expand(pos, kept.keys, scripts, got));
                plain.descs[d]->ExpandPrivate(pos, plain.keys, want);
                kept.descs[d]->ExpandPrivate(pos, kept.keys, got, &parents);
                // Without this an expansion that adds no keys on either side would compare equal
                // and pass.
                ASSERT_FALSE(got.key_by_id.empty());
                EXPECT_EQ(got.key_by_id, want.key_by_id);
                EXPECT_EQ(got.pubkey_by_id, want.pubkey_by_id);
                EXPECT_EQ(got.origin_by_id, want.origin_by_id);
                EXPECT_EQ(got.mldsa_key_entries, want.mldsa_key_entries);
                EXPECT_EQ(got.mldsa_seeds, want.mldsa_seeds);
                // Each private key is the one of a key the public expansion gave.
                for (const auto& [id, key] : got.key_by_id) {
                    const auto it = got.origin_by_id.find(id);
                    ASSERT_NE(it, got.origin_by_id.end());
                    EXPECT_EQ(key.GetPubKey(), it->second.first);
                }
            }
        }
        EXPECT_EQ(parents.Size(), row.kept);

        // A provider without the private keys gets nothing from kept keys, and keeps none.
        for (ParentKeyCache* cache : {&parents, static_cast<ParentKeyCache*>(nullptr)}) {
            ParentKeyCache empty;
            FlatSigningProvider none;
            kept.descs[0]->ExpandPrivate(0, FlatSigningProvider{}, none, cache ? cache : &empty);
            EXPECT_TRUE(none.key_by_id.empty());
            EXPECT_TRUE(none.mldsa_seeds.empty());
            EXPECT_EQ(empty.Size(), 0u);
        }
        parents.Clear();
        EXPECT_EQ(parents.Size(), 0u);
    }
}

TEST_F(DescriptorTest, CacheMergeAndDiff)
{
    CExtPubKey a = ExtKey(MASTER1_PRV).ToExtPubKey();
    CExtPubKey b = ExtKey(MASTER2_PRV).ToExtPubKey();
    DescriptorCache one;
    // The first number is the key expression's place in the descriptor. Derived entries add the
    // position, here expression 1 at position 5, and the program has a single index together with
    // a code for its kind.
    one.CacheParentExtPubKey(0, a);
    one.CacheDerivedExtPubKey(1, 5, b);
    one.CacheLastHardenedExtPubKey(2, a);
    const uint256 program = H(1);
    one.CacheMlDsaProgram(7, program, 2);

    DescriptorCache merged;
    // The return value holds just what was new to merged, so a wallet can write those entries and
    // no others. Merging the same cache a second time must then give back nothing.
    const DescriptorCache diff = merged.MergeAndDiff(one);
    EXPECT_EQ(diff.GetParentExtPubKeys().size(), 1u);
    EXPECT_EQ(diff.GetDerivedExtPubKeys().at(1).size(), 1u);
    EXPECT_EQ(diff.GetLastHardenedExtPubKeys().size(), 1u);
    EXPECT_EQ(diff.GetMlDsaPrograms().size(), 1u);
    const DescriptorCache again = merged.MergeAndDiff(one);
    EXPECT_TRUE(again.GetParentExtPubKeys().empty());
    EXPECT_TRUE(again.GetDerivedExtPubKeys().empty());
    EXPECT_TRUE(again.GetMlDsaPrograms().empty());

    // The version bytes take no part.
    DescriptorCache versioned;
    CExtPubKey a2 = a;
    a2.version[0] ^= 0xff;
    versioned.CacheParentExtPubKey(0, a2);
    EXPECT_NO_THROW(merged.MergeAndDiff(versioned));

    // merged is captured by reference, so each call works on the same cache and sees what earlier
    // calls added. The result is the exception text, or an empty string if the merge went through.
    const auto conflict = [&](DescriptorCache other) -> std::string {
        try {
            merged.MergeAndDiff(other);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    DescriptorCache c1;
    c1.CacheParentExtPubKey(0, b);
    EXPECT_EQ(conflict(c1), "MergeAndDiff: New cached parent xpub does not match already cached parent xpub");
    DescriptorCache c2;
    c2.CacheDerivedExtPubKey(1, 5, a);
    EXPECT_EQ(conflict(c2), "MergeAndDiff: New cached derived xpub does not match already cached derived xpub");
    DescriptorCache c3;
    c3.CacheLastHardenedExtPubKey(2, b);
    EXPECT_EQ(conflict(c3), "MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub");
    DescriptorCache c4;
    // The program bytes are the same as the stored ones and the code alone differs, 87 against 2.
    // That is still a conflict, because the code is part of the entry.
    c4.CacheMlDsaProgram(7, program, 87);
    EXPECT_EQ(conflict(c4), "MergeAndDiff: New cached Dilithium program does not match already cached program");
    // New parent entries merged before a conflict in the derived map stay merged.
    DescriptorCache c5;
    c5.CacheParentExtPubKey(9, b);
    c5.CacheDerivedExtPubKey(1, 5, a);
    EXPECT_FALSE(conflict(c5).empty());
    CExtPubKey got;
    // Entry 9 came from the merge that threw. Parents are merged before derived keys are looked
    // at, so after an exception the cache can hold part of the other one, and a caller must not
    // take it as unchanged.
    EXPECT_TRUE(merged.LookupParentExtPubKey(9, got));
}

TEST_F(DescriptorTest, FailedExpansionLeavesOutputsUntouched)
{
    // The second key is hardened and its private key is absent: the first key's work must not
    // show in the outputs.
    const std::string xpub1 = Xpub(MASTER1_PRV);
    const Parsed p = Parse("wsh(multi(1," + xpub1 + "/0/*," + xpub1 + "/1h/*))");
    ASSERT_EQ(p.descs.size(), 1u);
    // Starts with a script in the vector, so an untouched output can be told from one that was
    // cleared. An empty vector would look the same in both cases.
    std::vector<CScript> scripts{CScript() << OP_TRUE};
    FlatSigningProvider out;
    DescriptorCache cache;
    EXPECT_FALSE(p.descs[0]->Expand(0, p.keys, scripts, out, &cache));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], CScript() << OP_TRUE);
    EXPECT_TRUE(out.pubkey_by_id.empty());
    EXPECT_TRUE(out.origin_by_id.empty());
    EXPECT_TRUE(out.script_by_id.empty());
    EXPECT_EQ(cache.GetParentExtPubKeys().size(), 1u); // the first key's entry may stay

    // A negative position has no child. Read as an unsigned index it would name a hardened
    // child, which public derivation cannot give (a fatal assertion), so it is refused first.
    const Parsed ranged = Parse("wpkh(" + xpub1 + "/0/*)");
    FlatSigningProvider none;
    EXPECT_FALSE(ranged.descs[0]->Expand(-1, ranged.keys, scripts, none));
    // The cache still has the parent of expression 0 from above, and that is the same path /0 as
    // here. The refusal therefore comes from the negative position and not from a missing entry.
    EXPECT_FALSE(ranged.descs[0]->ExpandFromCache(-1, cache, scripts, none));
    ranged.descs[0]->ExpandPrivate(-1, ranged.keys, none);
    EXPECT_TRUE(none.key_by_id.empty());
}

// ---------------------------------------------------------------------------------------------
// ML-DSA

struct MlDsaKey {
    std::string text;
    CExtKey master;
};

/** The program of an independently derived seed (BLAKE2b-256 of the tag, root secret, domain and
 *  little-endian index, computed outside this code base). */
uint256 ProgramOfSeed(const std::string& seed_hex, int kind)
{
    // kind 2 selects ML-DSA-87; other values take the ML-DSA-44 branch. Each buffer starts with
    // the public key, 2592 or 1312 bytes, and that part alone is hashed, so the result does not
    // depend on what follows it.
    const Bytes seed = ParseHex(seed_hex);
    if (kind == 2) {
        std::vector<unsigned char> buf(MLDSA87_KEYBUF_BYTES);
        EXPECT_TRUE(MlDsa87KeyGenFromSeed(seed, buf));
        return Consensus::MlDsa87KeyHash(std::span<const unsigned char>{buf.data(), 2592});
    }
    std::vector<unsigned char> buf(MLDSA44_KEYBUF_BYTES);
    EXPECT_TRUE(MlDsa44KeyGenFromSeed(seed, buf));
    return Consensus::MlDsa44KeyHash(std::span<const unsigned char>{buf.data(), 1312});
}

// Uses the caller's provider and cache if given, so several calls can collect into one. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value; after a failure the
// caller gets an empty script and its own comparison fails too.
CScript Expand1(const Parsed& p, int pos, FlatSigningProvider* out_provider = nullptr, DescriptorCache* cache = nullptr)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_TRUE(p.descs[0]->Expand(pos, p.keys, scripts, out_provider ? *out_provider : out, cache));
    EXPECT_EQ(scripts.size(), 1u);
    return scripts.empty() ? CScript() : scripts[0];
}

TEST_F(DescriptorTest, MlDsaGoldenPrograms)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string x2 = Xprv(MASTER2_PRV);
    struct Row {
        std::string text;
        int pos;
        std::vector<std::string> seeds; // in key order
        int kind;
        std::string program_hex;        // pinned: the program of the first key
    };
    const std::vector<Row> rows{
        {"mldsa87(" + x1 + "/0/*)", 0, {"5f40f9f2e794262df3f8f5d8155dc02878c08f079a49e24bc584298ed8c87373"}, 2,
         "e71e1a36fa1ac3982fdb3c9cff0dbcb27e02654dacc3f2aebde51d9736632170"},
        {"mldsa87(" + x1 + "/0/*)", 7, {"c7d09294a71d13b6d106d785ae55d8b2e2167770794a5f4ce80732ee28694a43"}, 2,
         "621b66c9ae1948cd46b63cf0e2187379190bbee0672cbe553ebf3a723552aef4"},
        {"mldsa87(" + x1 + "/1/*)", 0, {"9d1b5b76a125cc1583bd05bc4c0ce6a0bd9db16fbbacca01cf04f4645c7d0cb5"}, 2,
         "aeaf2fce73e9c667faa7f0b0d91e90c866229b06a46fd183060fb5fb16d94e62"},
        {"mldsa(" + x1 + "/0/*)", 0, {"315549f51c12e3f0bb38a31516fc108a0fea83a99d69dd83e22154d9aa2bd28d"}, 1,
         "3615de8c92f37b67767486cc5164715f0e9438bf781d62f91e79f9a9f66670e5"},
        {"mldsa(" + x1 + "/0/*)", 7, {"212af89460980d389552478122a692005dc857c679f88e537af043d83a3d4823"}, 1,
         "0bb29ca976f7561f6fbf447f22a18fc0f66db6727a0382f57d8db73d869d8d35"},
        {"mldsapolicy(2," + x1 + "/0/*," + x2 + "/0/*)", 0,
         {"7a564432a565e4b4850de109242b991b46e2f19de6d652ba6aec10cc0c0f9a71", "afc1bb2ce42ff9cdf58a83ec60c06258dfab470b707a26683f7bf8c1fa6cc4fa"}, 1,
         "b8388021d558c7fc4bde29d34cc6e3579b1a32e78cef72ea439dfa2de56c0dbf"},
        {"mldsapolicy(2," + x1 + "/0/*," + x2 + "/0/*)", 7,
         {"1b5b835e01450e18d75e6dc075f9b5bc8178f803f55f880ed82d06c0db7636bb", "e1bd418778763884531cf244361463733e461d13c6a759eafb2d29a24a5d0e56"}, 1,
         "6811237c7aea659e4681ce2750321a4b20c343b1655d4e7e3653ebc9766d3ce0"},
        {"mldsapolicy87(1," + x1 + "/0/*," + x2 + "/0/*)", 0,
         {"b537780504b2037acd5e76a13ed2daf6985c656519206b8867c0e25777e750ec", "809a9ece00ca61a497f4fb9e2fcaa8ad9facf6b592b12c9e76e82fc6aba8a0fc"}, 2,
         "a78799586181ebd13377e7271fa27d7bc9526360b80683d87e77ef271f109073"},
    };
    for (const auto& row : rows) {
        const Parsed p = Parse(row.text);
        ASSERT_EQ(p.descs.size(), 1u) << row.text << ": " << p.error;
        FlatSigningProvider out;
        const CScript script = Expand1(p, row.pos, &out);
        std::vector<uint256> programs;
        // The programs are made from the listed seeds and not from the descriptor. An error in how
        // the descriptor derives a seed therefore shows up as a different script instead of
        // agreeing with itself.
        for (const auto& seed : row.seeds) programs.push_back(ProgramOfSeed(seed, row.kind));
        CScript expected;
        if (programs.size() == 1) {
            expected = MlDsaKeyScript(programs[0], 1, row.kind);
        } else {
            // Reads the threshold from the character after the bracket: "mldsapolicy(2," gives '2'
            // - '0' = 2. This works for one digit, so a row with a threshold of 10 or more would
            // need another way.
            const uint8_t k = static_cast<uint8_t>(row.text[row.text.find('(') + 1] - '0');
            expected = *MlDsaPolicyScript(k, programs.data(), programs.size(), 1, row.kind);
        }
        EXPECT_EQ(ScriptHex(script), ScriptHex(expected)) << row.text << " at " << row.pos;
        EXPECT_EQ(HexStr(std::span<const unsigned char>{programs[0].data(), 32}), row.program_hex) << row.text << " at " << row.pos;
        for (const auto& program : programs) {
            unsigned char kind;
            CKeyID id;
            // Expand must also have registered each program with its kind and key id. A signer
            // starts from the program in the script and needs this entry to find the key behind
            // it.
            EXPECT_TRUE(out.GetModernKeyEntry(program, kind, id)) << row.text;
            EXPECT_EQ(kind, row.kind);
        }
    }
}

TEST_F(DescriptorTest, MlDsaRootSecretIgnoresThePath)
{
    // Kept on purpose: funds sit on scripts derived this way. Two accounts on one root share
    // their ML-DSA scripts on chain 0; chain 1 sets bit 31 of the index and differs.
    const std::string x1 = Xprv(MASTER1_PRV);
    const Parsed acct0 = Parse("mldsa87(" + x1 + "/0h/0/*)");
    const Parsed acct1 = Parse("mldsa87(" + x1 + "/1h/0/*)");
    const Parsed change = Parse("mldsa87(" + x1 + "/0h/1/*)");
    const Parsed change_h = Parse("mldsa87(" + x1 + "/0h/1h/*)");
    for (const int pos : {0, 3}) {
        EXPECT_EQ(Expand1(acct0, pos), Expand1(acct1, pos));
        EXPECT_NE(Expand1(acct0, pos), Expand1(change, pos));
        // The chain step counts by its number and not by its marker: /1 and /1h give the same
        // scripts. The Schnorr or ECDSA keys of these two paths would differ, so ML-DSA scripts
        // cannot be used to tell such paths apart.
        EXPECT_EQ(Expand1(change, pos), Expand1(change_h, pos));
    }
    // A constant WIF key: the position alone separates programs; the kind gives another.
    const std::string wif = Wif("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true);
    const Parsed c87 = Parse("mldsa87(" + wif + ")");
    const Parsed c44 = Parse("mldsa(" + wif + ")");
    EXPECT_NE(Expand1(c87, 0), Expand1(c87, 7));
    // Drops the first script byte (two hex digits) and compares the 32 bytes after it. The scripts
    // must differ there and not merely in their opening byte.
    EXPECT_NE(ScriptHex(Expand1(c87, 0)).substr(2, 64), ScriptHex(Expand1(c44, 0)).substr(2, 64));
}

TEST_F(DescriptorTest, MlDsaPolicyIndexingAndBounds)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    const std::string x2 = Xprv(MASTER2_PRV);
    const Parsed ab = Parse("mldsapolicy(2," + x1 + "/0/*," + x2 + "/0/*)");
    const Parsed ba = Parse("mldsapolicy(2," + x2 + "/0/*," + x1 + "/0/*)");
    // The same two roots in the other order give another script. The place of a key in the policy
    // is part of the index its seed is made from, so keys may not be reordered once a script has
    // been used.
    EXPECT_NE(Expand1(ab, 0), Expand1(ba, 0));

    // The same key twice gets two programs (indexes 0 and 1) and a valid two-hash script.
    const Parsed aa = Parse("mldsapolicy(1," + x1 + "/0/*," + x1 + "/0/*)");
    const auto match = MatchMlDsaPolicyScript(Expand1(aa, 0));
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->key_hashes.size(), 2u);

    // Position 3, key 3: cache index 39. The last position whose indexes fit is 178956969.
    const Parsed four = Parse("mldsapolicy87(1," + x1 + "/0/*," + x1 + "/1/*," + x2 + "/0/*," + x2 + "/1/*)");
    DescriptorCache cache;
    Expand1(four, 3, nullptr, &cache);
    const auto programs = cache.GetMlDsaPrograms();
    EXPECT_EQ(programs.size(), 4u);
    // Each position takes 12 indexes, one for each key a policy may have, whatever the actual
    // number. Position 3 starts at 3 * 12 = 36 and its four keys use 36 to 39, so two positions
    // cannot share an entry.
    for (uint32_t i = 36; i < 40; ++i) EXPECT_EQ(programs.count(i), 1u) << i;
    const Parsed one = Parse("mldsapolicy87(1," + x1 + "/0/*)");
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_TRUE(one.descs[0]->Expand(178956969, one.keys, scripts, out));
    // The bound counts all 12 slots: 178956969 * 12 + 11 = 2147483639 fits in 31 bits, while
    // 178956970 * 12 + 11 = 2147483651 does not. The position is refused although this policy has
    // one key, whose own index 2147483640 would still fit.
    EXPECT_FALSE(one.descs[0]->Expand(178956970, one.keys, scripts, out));
    EXPECT_FALSE(one.descs[0]->Expand(-1, one.keys, scripts, out));

    // Two equal programs (only possible through the cache) give no script.
    DescriptorCache twins;
    CExtKey c1, c2;
    ASSERT_TRUE(ExtKey(MASTER1_PRV).DeriveChild(c1, 0));
    ASSERT_TRUE(ExtKey(MASTER2_PRV).DeriveChild(c2, 0));
    twins.CacheParentExtPubKey(0, c1.ToExtPubKey());
    twins.CacheParentExtPubKey(1, c2.ToExtPubKey());
    // Indexes 0 and 1 are the two keys of position 0. The parent keys above are different and
    // valid, so the equal programs are the one reason left for the expansion to fail.
    twins.CacheMlDsaProgram(0, H(1), 1);
    twins.CacheMlDsaProgram(1, H(1), 1);
    const Parsed watch = Parse("mldsapolicy(1," + Xpub(MASTER1_PRV) + "/0/*," + Xpub(MASTER2_PRV) + "/0/*)");
    // Earlier calls in this test left a script in the vector. It is emptied so that the check
    // after the failed call shows that nothing was added.
    scripts.clear();
    EXPECT_FALSE(watch.descs[0]->ExpandFromCache(0, twins, scripts, out));
    EXPECT_TRUE(scripts.empty());
}

TEST_F(DescriptorTest, MlDsaWatchOnlyAndCacheCodes)
{
    const std::string xpub1 = Xpub(MASTER1_PRV);
    const Parsed watch87 = Parse("mldsa87(" + xpub1 + "/0/*)");
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_FALSE(watch87.descs[0]->Expand(0, watch87.keys, scripts, out));
    EXPECT_TRUE(scripts.empty());
    // In contrast to the failed multi() expansion, which leaves the provider empty, a failure for
    // want of an ML-DSA secret still reports the key. The public key, its origin and an unbound
    // entry with kind and key id are there, so a caller can tell which key the program is missing
    // for.
    ASSERT_EQ(out.mldsa_unbound_keys.size(), 1u);
    EXPECT_EQ(out.mldsa_unbound_keys[0].kind, 2);
    EXPECT_EQ(out.pubkey_by_id.size(), 1u);
    EXPECT_EQ(out.origin_by_id.size(), 1u);
    EXPECT_EQ(out.pubkey_by_id.begin()->first, out.mldsa_unbound_keys[0].key_id);

    // A cached program with code 87 is accepted by ML-DSA-87 and is a miss for ML-DSA-44.
    DescriptorCache cache;
    CExtKey child;
    ASSERT_TRUE(ExtKey(MASTER1_PRV).DeriveChild(child, 0));
    cache.CacheParentExtPubKey(0, child.ToExtPubKey());
    cache.CacheMlDsaProgram(0, H(1), 87);
    FlatSigningProvider o87;
    ASSERT_TRUE(watch87.descs[0]->ExpandFromCache(0, cache, scripts, o87));
    EXPECT_EQ(scripts[0], MlDsaKeyScript(H(1), 1, 2));
    const Parsed watch44 = Parse("mldsa(" + xpub1 + "/0/*)");
    FlatSigningProvider o44;
    // The cache is the same one that just worked for ML-DSA-87, and its parent key fits this
    // descriptor too. What turns it into a miss is the code stored with the program.
    EXPECT_FALSE(watch44.descs[0]->ExpandFromCache(0, cache, scripts, o44));
}

TEST_F(DescriptorTest, MlDsaKeyGenerationCounts)
{
    using descriptor_internal::MlDsaKeyGenerationCount;
    const Parsed p = Parse("mldsa87(" + Xprv(MASTER1_PRV) + "/0/*)");
    DescriptorCache cache;
    FlatSigningProvider out;
    // The counter keeps running, so the test compares readings taken before and after. Key
    // generation is costly, and the numbers pin how often it may happen: once per position when
    // expanding with private keys, and not at all in the two loops after that.
    uint64_t before = MlDsaKeyGenerationCount();
    for (int pos = 0; pos < 5; ++pos) Expand1(p, pos, &out, &cache);
    EXPECT_EQ(MlDsaKeyGenerationCount() - before, 5u);
    before = MlDsaKeyGenerationCount();
    // No generation is needed because out already has the entry for each program from the loop
    // above. With a new provider this would have to generate the keys to learn which program a
    // seed belongs to.
    for (int pos = 0; pos < 5; ++pos) p.descs[0]->ExpandPrivate(pos, p.keys, out);
    EXPECT_EQ(MlDsaKeyGenerationCount() - before, 0u);
    EXPECT_EQ(out.mldsa_seeds.size(), 5u);
    before = MlDsaKeyGenerationCount();
    for (int pos = 0; pos < 5; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider watch;
        ASSERT_TRUE(p.descs[0]->ExpandFromCache(pos, cache, scripts, watch));
    }
    EXPECT_EQ(MlDsaKeyGenerationCount() - before, 0u);
}

/** Every stored seed must regenerate the program it is stored under, or that key cannot sign. */
void ExpectSeedsMatchPrograms(const FlatSigningProvider& out, int kind)
{
    // Generates the key again from each stored seed and compares the program with the map key. One
    // kind is used for the whole provider, so it must not hold seeds of both ML-DSA sizes.
    for (const auto& [program, seed] : out.mldsa_seeds) {
        EXPECT_EQ(ProgramOfSeed(HexStr(std::span<const unsigned char>{seed.data(), seed.size()}), kind), program);
    }
}

TEST_F(DescriptorTest, MlDsaSeedsLandUnderTheirOwnPrograms)
{
    const std::string x1 = Xprv(MASTER1_PRV);
    // A key written twice in a policy.
    const Parsed aa = Parse("mldsapolicy(2," + x1 + "/0/*," + x1 + "/0/*)");
    FlatSigningProvider out;
    const CScript script = Expand1(aa, 0, &out);
    aa.descs[0]->ExpandPrivate(0, aa.keys, out);
    EXPECT_EQ(out.mldsa_seeds.size(), 2u);
    ExpectSeedsMatchPrograms(out, 1);
    const auto match = MatchMlDsaPolicyScript(script);
    ASSERT_TRUE(match.has_value());
    for (const auto& h : match->key_hashes) EXPECT_EQ(out.mldsa_seeds.count(h), 1u);

    // A constant key expanded at several positions into one provider.
    const std::string wif = Wif("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true);
    const Parsed c = Parse("mldsa87(" + wif + ")");
    FlatSigningProvider cout;
    for (const int pos : {0, 7, 3}) Expand1(c, pos, &cout);
    // All positions are expanded before the first seed is stored, so three programs already wait
    // under one key id. Each seed has to find its own among them; taking the first entry with a
    // matching id would file the seeds for 7 and 3 under the program of position 0.
    for (const int pos : {0, 7, 3}) c.descs[0]->ExpandPrivate(pos, c.keys, cout);
    EXPECT_EQ(cout.mldsa_seeds.size(), 3u);
    ExpectSeedsMatchPrograms(cout, 2);

    // Without an earlier Expand the seed is stored with a fresh entry.
    FlatSigningProvider fresh;
    // The provider is empty, so there is no entry to find and the program has to be generated from
    // the seed. The key entry is added along with it, since a seed without one could not be traced
    // to its key.
    c.descs[0]->ExpandPrivate(5, c.keys, fresh);
    ASSERT_EQ(fresh.mldsa_seeds.size(), 1u);
    ASSERT_EQ(fresh.mldsa_key_entries.size(), 1u);
    ExpectSeedsMatchPrograms(fresh, 2);
}

} // namespace

namespace {

TEST_F(DescriptorTest, MlDsaPolicyCosignerGetsTheSeedOfItsOwnKeyOnly)
{
    // The full policy fills the cache; each cosigner holds one key, expands the position from that
    // cache and must get that key's seed, whichever position the missing secret has.
    const std::string a = Xprv(MASTER1_PRV), b = Xprv(MASTER2_PRV);
    const Parsed full = Parse("mldsapolicy87(2," + a + "/0/*," + b + "/0/*)");
    DescriptorCache cache;
    FlatSigningProvider full_out;
    const CScript script = Expand1(full, 0, &full_out, &cache);
    full.descs[0]->ExpandPrivate(0, full.keys, full_out);
    ASSERT_EQ(full_out.mldsa_seeds.size(), 2u);

    std::set<uint256> seen;
    // In the first text the second key lacks its secret, in the second text the first one does.
    // Both cases are needed: with the gap in front, a search that counts just the keys it holds
    // would pick index 0 for the second key.
    for (const std::string& text : {"mldsapolicy87(2," + a + "/0/*," + Xpub(MASTER2_PRV) + "/0/*)",
                                    "mldsapolicy87(2," + Xpub(MASTER1_PRV) + "/0/*," + b + "/0/*)"}) {
        SCOPED_TRACE(text);
        const Parsed cosigner = Parse(text);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Uses the cache because a direct expansion would need the other cosigner's secret to
        // compute that program. The script must be identical to the one of the full policy before
        // the seeds are worth comparing.
        ASSERT_TRUE(cosigner.descs[0]->ExpandFromCache(0, cache, scripts, out));
        ASSERT_EQ(scripts.at(0), script);
        cosigner.descs[0]->ExpandPrivate(0, cosigner.keys, out);
        ASSERT_EQ(out.mldsa_seeds.size(), 1u);
        const auto& [program, seed] = *out.mldsa_seeds.begin();
        ASSERT_EQ(full_out.mldsa_seeds.count(program), 1u);
        // Finding the program in the full result is not enough. The seed must be equal too, since
        // a seed filed under a program it does not generate would give signatures that do not fit
        // the script.
        EXPECT_EQ(full_out.mldsa_seeds.at(program), seed);
        seen.insert(program);
    }
    // The two rounds must have yielded different programs. Had both cosigners been given the seed
    // of the same key, each round could have passed and the policy could still not reach its
    // threshold of two.
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
