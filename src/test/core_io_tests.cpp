/*
 * Exercises the conversions between consensus objects and their text, hex and JSON forms. Scripts
 * go from words to bytes and back, sighash types from names to numbers and back, and amounts to
 * fixed decimals. Transactions, headers and blocks are decoded from hex, and transactions and
 * scripts are rendered as JSON. Small builders at namespace level supply the scripts, hashes,
 * signatures and transactions that the tests share. Expected strings are written out in full,
 * because spelling and key order are part of what is tested.
 */
#include <core_io.h>

#include <node/undo.h>
#include <policy/feerate.h>
#include <util/random.h>
#include <script/pubkey.h>
#include <test/util/script_spend.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the bytes as they are, adding no push prefix, so malformed scripts can be built too.
CScript ScriptFromHex(const std::string& hex)
{
    const Bytes bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

// All 32 bytes are equal, so the hex reads the same in either byte order; being nonzero, it also
// never looks like the null hash of a coinbase input.
uint256 SomeHash() { return uint256(Bytes(32, 1)); }

Bytes RandomBytes(FastRandomContext& rng, size_t n)
{
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng.randbits(8));
    return out;
}

// Twenty bytes in forty digits, the size of a HASH160, which is why the scripts below push it with
// 0x14.
const std::string TWENTY = "0102030405060708090a0b0c0d0e0f1011121314";
const char* const RANGE_ERROR = "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF";
const char* const OPCODE_ERROR = "script parse error: unknown opcode";

TEST(ParseScriptText, Words)
{
    // Numbers from -1 to 16 become single opcodes, and others a push of a little-endian number
    // whose top bit is the sign. So 128 (0x80) needs an extra zero byte, 028000, while -128 is
    // 028080. Quoted text is pushed with the shortest prefix: 76 bytes take 4c 4c, opcode and
    // length happening to be equal, and 256 bytes take 4d 00 01. A 0x word is inserted raw, so its
    // push length must be written as a word of its own.
    const struct {
        std::string text;
        std::string hex;
    } cases[] = {
        {"", ""},
        {" \t\n  \n", ""},
        {"0 1 16 -1 17", "0051604f0111"},
        {"-0", "00"},
        {"-2", "0182"},
        {"128", "028000"},
        {"-128", "028080"},
        {"4294967295", "05ffffffff00"},
        {"-4294967295", "05ffffffff80"},
        {"007", "57"},
        {"DUP HASH160 0x14 0x" + TWENTY + " EQUALVERIFY CHECKSIG", "76a914" + TWENTY + "88ac"},
        {"RESERVED", "50"},
        {"NOP", "61"},
        {"OP_CHECKMODERNSIG CHECKMODERNSIG", "bbbb"},
        {"CHECKMODERNPOLICY", "bc"},
        {"CHECKLOCKTIMEVERIFY OP_CHECKSEQUENCEVERIFY", "b1b2"},
        {"'abc'", "03616263"},
        {"''", "00"},
        {"'" + std::string(76, 'x') + "'", "4c4c" + HexStr(Bytes(76, 'x'))},
        {"'" + std::string(256, 'y') + "'", "4d0001" + HexStr(Bytes(256, 'y'))},
        {"0xbb", "bb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexStr(ParseScriptText(c.text)), c.hex) << c.text;
    }
}

TEST(ParseScriptText, Errors)
{
    // 4294967296 is one above the limit, and twenty nines do not even fit in 64 bits, yet both
    // must give the range error rather than wrap around. The other rows pin the strictness of
    // words: names are case sensitive, hex needs whole bytes, a carriage return does not separate
    // words, and a quoted string containing a space is split before its quotes are considered.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"4294967296", RANGE_ERROR},
        {"-4294967296", RANGE_ERROR},
        {std::string(20, '9'), RANGE_ERROR},
        {"0x", OPCODE_ERROR},
        {"0x1", OPCODE_ERROR},
        {"0xzz", OPCODE_ERROR},
        {"0X12", OPCODE_ERROR},
        {"dup", OPCODE_ERROR},
        {"OP_0", OPCODE_ERROR},
        {"NOP2", OPCODE_ERROR},
        {"OP_NOP3", OPCODE_ERROR},
        {"'a b'", OPCODE_ERROR},
        {"a\rb", OPCODE_ERROR},
        {"+5", OPCODE_ERROR},
        {"1e3", OPCODE_ERROR},
        {"-", OPCODE_ERROR},
        {"1 2 INVALIDOPCODE", OPCODE_ERROR},
    };
    for (const auto& c : cases) {
        try {
            ParseScriptText(c.text);
            // Runs only when the parser accepted the text; an exception of another type escapes
            // the catch and fails the test as well.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(ScriptText, RenderingTable)
{
    // The two renderings differ in purpose. The asm form is for reading and loses detail: 4c00 and
    // 00 both show as 0, and 0181 shows as the number -1. The text form keeps the exact encoding,
    // so a push that is not a plain opcode appears as raw hex, and a truncated push such as 4c
    // becomes 0x4c instead of [error].
    const struct {
        std::string hex;
        std::string asm_text;
        std::string text;
    } cases[] = {
        {"", "", ""},
        {"76a914" + TWENTY + "88ac", "OP_DUP OP_HASH160 " + TWENTY + " OP_EQUALVERIFY OP_CHECKSIG",
         "DUP HASH160 0x14 0x" + TWENTY + " EQUALVERIFY CHECKSIG"},
        {"4c", "[error]", "0x4c"},
        {"514c", "1 [error]", "1 0x4c"},
        {"004f5160", "0 -1 1 16", "0 -1 1 16"},
        {"4c00", "0", "0x4c00"},
        {"0181", "-1", "0x01 0x81"},
        {"bb", "OP_CHECKMODERNSIG", "0xbb"},
        {"bc", "OP_CHECKMODERNPOLICY", "0xbc"},
        {"ff", "OP_INVALIDOPCODE", "0xff"},
        {"bd", "OP_UNKNOWN", "0xbd"},
        {"50", "OP_RESERVED", "0x50"},
        {"b9", "OP_NOP10", "NOP10"},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.hex);
        EXPECT_EQ(ScriptToAsmText(script), c.asm_text) << c.hex;
        EXPECT_EQ(FormatScriptText(script), c.text) << c.hex;
    }
}

// The text form is exact: every byte string, including truncated pushes and undefined opcodes,
// comes back unchanged.
TEST(ScriptText, FormatParsesBackToTheSameBytes)
{
    // The fixed seed repeats the same 3000 scripts on each run, so a failure can be reproduced.
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < 3000; ++i) {
        // Lengths are 0 to 39. The biased first byte lies in 0x48 to 0x4f: 0x48 to 0x4b announce
        // 72 to 75 bytes, more than can follow here, and 0x4c to 0x4e are the PUSHDATA opcodes.
        Bytes bytes = RandomBytes(rng, rng.randrange(40));
        // Bias towards push prefixes, so that truncated pushes are common.
        if (!bytes.empty() && rng.randbool()) bytes[0] = static_cast<unsigned char>(0x48 + rng.randrange(8));
        const CScript script(bytes.begin(), bytes.end());
        const std::string text = FormatScriptText(script);
        // The bytes are compared rather than the text, since it is the parsed result that must be
        // identical.
        ASSERT_EQ(HexStr(ParseScriptText(text)), HexStr(bytes)) << text;
    }
}

/** A strictly DER-encoded signature (s = 1) with `hash_type` appended. */
Bytes DerSignature(unsigned char hash_type, size_t pad = 0)
{
    const size_t rlen = 1 + pad;
    // The length byte counts what follows it up to the hash type: two header bytes and rlen for r,
    // then three bytes for s. With pad = 31, rlen is 32, the length byte is 37 and the whole
    // vector is 40 bytes. Both lengths are single bytes, so pad must stay small enough for the
    // short DER form.
    Bytes sig{0x30, static_cast<unsigned char>(rlen + 5), 0x02, static_cast<unsigned char>(rlen)};
    // The first byte of r has its top bit clear and is not zero, so r is positive and has no
    // needless leading byte.
    sig.push_back(pad ? 0x11 : 0x01);
    // Fills the rest of r; with pad = 0 the vector already has five bytes and nothing changes.
    sig.resize(4 + rlen, 0x01);
    for (const unsigned char b : {0x02, 0x01, 0x01}) sig.push_back(b);
    sig.push_back(hash_type);
    return sig;
}

TEST(ScriptToAsmText, SighashSuffixes)
{
    const Bytes key(33, 0x02);
    const Bytes sig = DerSignature(0x21, 31);
    const CScript script_sig = CScript() << sig << key;
    // The last byte, the hash type, is cut off because the decoded form replaces it with a name in
    // brackets.
    const std::string sig_hex = HexStr(std::span{sig}.first(sig.size() - 1));

    // 0x21 is ALL (0x01) with the UNIFIED bit 0x20.
    EXPECT_EQ(ScriptToAsmText(script_sig, true), sig_hex + "[ALL|UNIFIED] " + HexStr(key));
    EXPECT_EQ(ScriptToAsmText(script_sig, false), HexStr(sig) + " " + HexStr(key));
    CScript unspendable = CScript() << OP_RETURN;
    // Appended byte for byte, so both pushes keep their encoding. After a leading OP_RETURN the
    // same signature is plain data, and no suffix is decoded even when asked for.
    unspendable.insert(unspendable.end(), script_sig.begin(), script_sig.end());
    EXPECT_EQ(ScriptToAsmText(unspendable, true), "OP_RETURN " + HexStr(sig) + " " + HexStr(key));

    // 0xa3 is 0x80 (ANYONECANPAY) plus 0x20 (UNIFIED) plus 3 (SINGLE).
    const Bytes acp = DerSignature(0xa3, 31);
    EXPECT_EQ(ScriptToAsmText(CScript() << acp, true),
              HexStr(std::span{acp}.first(acp.size() - 1)) + "[SINGLE|ANYONECANPAY|UNIFIED]");

    // 71 bytes ending in 0x01 that are not DER stay plain.
    Bytes junk(71, 0x55);
    // Taken alone, this last byte would read as ALL; only the failed DER check keeps the suffix
    // away.
    junk.back() = 0x01;
    EXPECT_EQ(ScriptToAsmText(CScript() << junk, true), HexStr(junk));
}

TEST(SighashNames, ParseAndName)
{
    const struct {
        const char* name;
        int value;
    } names[] = {
        {"DEFAULT", 0x00}, {"ALL", 0x01}, {"ALL|ANYONECANPAY", 0x81}, {"NONE", 0x02}, {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 0x03}, {"SINGLE|ANYONECANPAY", 0x83}, {"ALL|UNIFIED", 0x21}, {"ALL|ANYONECANPAY|UNIFIED", 0xa1},
        {"NONE|UNIFIED", 0x22}, {"NONE|ANYONECANPAY|UNIFIED", 0xa2}, {"SINGLE|UNIFIED", 0x23},
        {"SINGLE|ANYONECANPAY|UNIFIED", 0xa3},
    };
    for (const auto& n : names) {
        const auto parsed = ParseSighashName(n.name);
        ASSERT_TRUE(parsed) << n.name;
        EXPECT_EQ(*parsed, n.value);
        // Naming reverses parsing except for 0: DEFAULT parses to 0, but 0 is named by an empty
        // string.
        EXPECT_EQ(SighashName(n.value), n.value == 0 ? "" : n.name);
    }
    // 4 has no base type, so there is no name to give.
    EXPECT_EQ(SighashName(0x04), "");
    // The modifiers have one fixed order, case matters and numbers are not accepted. The message
    // quotes the input as given, so the empty name yields a pair of quotes with nothing between
    // them.
    for (const char* bad : {"all", "ANYONECANPAY|ALL", "UNIFIED|ALL", "1", ""}) {
        const auto parsed = ParseSighashName(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.GetError().original, std::string{"'"} + bad + "' is not a valid sighash parameter.");
        EXPECT_EQ(parsed.GetError().translated, parsed.GetError().original);
    }
}

TEST(AmountToUniValue, FixedDecimals)
{
    // One coin is 100000000 units. For -50000000 the whole part is 0, so the minus sign must come
    // from the amount and not from the quotient. The int64_t minimum has no positive counterpart
    // in its type, so plain negation would overflow there.
    const struct {
        CAmount amount;
        const char* text;
    } cases[] = {
        {0, "0.00000000"},
        {150000000, "1.50000000"},
        {-1, "-0.00000001"},
        {-50000000, "-0.50000000"},
        {2100000000000000, "21000000.00000000"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
    };
    for (const auto& c : cases) {
        const UniValue v = AmountToUniValue(c.amount);
        // The value is a JSON number, not a string, yet it keeps its trailing zeros when
        // serialized.
        EXPECT_TRUE(v.IsNum());
        EXPECT_EQ(v.Serialize(), c.text);
    }
    // The rate is given per 1000 virtual bytes and printed per virtual byte, so 5 becomes 0.005.
    EXPECT_EQ(FeeRateToUniValue(CFeeRate{1000}).Serialize(), "1.000");
    EXPECT_EQ(FeeRateToUniValue(CFeeRate{1234}).Serialize(), "1.234");
    EXPECT_EQ(FeeRateToUniValue(CFeeRate{5}).Serialize(), "0.005");
}

TEST(HexDecoders, TransactionsHeadersBlocks)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(SomeHash()), 1});
    // Witness data forces the extended serialization, which the decoding flags below depend on.
    mtx.vin[0].scriptWitness.stack = {Bytes(3, 7)};
    mtx.vout.emplace_back(5000, CScript() << OP_TRUE);
    const std::string hex = EncodeHexTransaction(CTransaction{mtx});

    CMutableTransaction out;
    ASSERT_TRUE(DecodeHexTransaction(out, hex, false, true));
    EXPECT_EQ(out.GetHash(), mtx.GetHash());
    // GetHash() does not cover the witness, so the witness needs its own comparison.
    EXPECT_EQ(out.vin[0].scriptWitness, mtx.vin[0].scriptWitness);
    // With only the layout without witness allowed, the same hex is refused.
    EXPECT_FALSE(DecodeHexTransaction(out, hex, true, false));
    // An empty string, an odd number of digits, a 0x prefix, a leading space and a trailing byte:
    // a transaction must fill its hex exactly, even with both layouts tried.
    for (const std::string& bad : std::vector<std::string>{"", hex.substr(1), "0x" + hex, " " + hex, hex + "00"}) {
        EXPECT_FALSE(DecodeHexTransaction(out, bad, true, true));
    }

    CBlockHeader header;
    // 160 digits are the 80 bytes of the classic header.
    std::string classic(160, '0');
    EXPECT_TRUE(DecodeHexBlockHeader(header, classic));
    EXPECT_TRUE(DecodeHexBlockHeader(header, classic + "abcd")); // trailing bytes are ignored
    // With the top bit of the version set the 86 extension bytes are required.
    std::string v2 = "00000080" + classic.substr(8);
    // The version is little-endian, so 00000080 is 0x80000000, the top bit alone. The 172 digits
    // added next are the 86 extension bytes.
    EXPECT_FALSE(DecodeHexBlockHeader(header, v2));
    EXPECT_TRUE(DecodeHexBlockHeader(header, v2 + std::string(172, '0')));
    EXPECT_FALSE(DecodeHexBlockHeader(header, classic.substr(2)));
    // Extra bytes are tolerated, but half a byte makes the string invalid hex as a whole.
    EXPECT_FALSE(DecodeHexBlockHeader(header, classic + "0"));

    CBlock block;
    // The byte after the header is the transaction count. One transaction parses, even with a
    // stray byte behind it, while a count of 2 runs out of data.
    const std::string block_hex = classic + "01" + hex;
    ASSERT_TRUE(DecodeHexBlock(block, block_hex));
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_EQ(block.vtx[0]->GetHash(), mtx.GetHash());
    EXPECT_TRUE(DecodeHexBlock(block, block_hex + "ff"));
    EXPECT_FALSE(DecodeHexBlock(block, classic + "02" + hex));
}

// Shared sample whose outputs total 4000 units. Only the second input has a witness, and that
// witness starts with an empty item, so both the missing and the empty case can be seen in the
// JSON.
CMutableTransaction TwoInTwoOut()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.nLockTime = 77;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(SomeHash()), 0}, CScript() << OP_1, 0xfffffffd);
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(SomeHash()), 1});
    mtx.vin[1].scriptWitness.stack = {Bytes{}, Bytes{0xab}};
    mtx.vout.emplace_back(3000, CScript() << OP_TRUE);
    mtx.vout.emplace_back(1000, CScript() << OP_RETURN);
    return mtx;
}

TEST(TxToUniv, FieldsAndOrder)
{
    const CTransaction tx{TwoInTwoOut()};
    UniValue entry{UniValue::VOBJ};
    // The null block hash and the absent undo data leave out blockhash and fee, which is why
    // neither is among the expected keys.
    TxToUniv(tx, uint256{}, entry, true);
    const std::vector<std::string> keys{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout", "hex"};
    EXPECT_EQ(entry.Keys(), keys);
    EXPECT_EQ(entry["txid"].AsString(), tx.GetHash().GetHex());
    const uint64_t weight = GetTransactionWeight(tx);
    EXPECT_EQ(entry["weight"].Serialize(), std::to_string(weight));
    // Virtual size is the weight divided by four, rounded up: a weight of 401 would give 101.
    EXPECT_EQ(entry["vsize"].Serialize(), std::to_string((weight + 3) / 4));
    EXPECT_EQ(entry["vin"][0].Keys(), (std::vector<std::string>{"txid", "vout", "scriptSig", "sequence"}));
    EXPECT_EQ(entry["vin"][1].Keys(), (std::vector<std::string>{"txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    EXPECT_EQ(entry["vin"][1]["txinwitness"].Serialize(), "[\"\",\"ab\"]");
    EXPECT_EQ(entry["vin"][0]["sequence"].Serialize(), "4294967293");
    EXPECT_EQ(entry["vout"][0]["value"].Serialize(), "0.00003000");
    EXPECT_EQ(entry["vout"][1]["scriptPubKey"]["type"].AsString(), "nulldata");
    EXPECT_EQ(entry["hex"].AsString(), EncodeHexTransaction(tx));

    CMutableTransaction coinbase;
    // A single input with a null outpoint makes this a coinbase, whose input shows one coinbase
    // field in place of txid, vout and scriptSig.
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript() << OP_2;
    coinbase.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    UniValue cb{UniValue::VOBJ};
    TxToUniv(CTransaction{coinbase}, SomeHash(), cb, false);
    EXPECT_EQ(cb["vin"][0].Keys(), (std::vector<std::string>{"coinbase", "txinwitness", "sequence"}));
    EXPECT_EQ(cb["blockhash"].AsString(), SomeHash().GetHex());
    // The hex is the last key when requested, so checking the last key is enough here.
    EXPECT_FALSE(cb.Keys().back() == "hex");
}

TEST(TxToUniv, UndoData)
{
    const CTransaction tx{TwoInTwoOut()};
    CTxUndo undo;
    // One spent coin per input, in input order.
    undo.vprevout.resize(2);
    undo.vprevout[0].out = CTxOut{2500, CScript() << OP_TRUE};
    undo.vprevout[0].nHeight = 10;
    undo.vprevout[0].fCoinBase = true;
    undo.vprevout[1].out = CTxOut{2000, CScript() << OP_TRUE};

    UniValue detailed{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, detailed, false, &undo, TxVerbosity::SHOW_DETAILS_AND_PREVOUT);
    // 2500 + 2000 spent minus 3000 + 1000 created leaves 500 units.
    EXPECT_EQ(detailed["fee"].Serialize(), "0.00000500");
    EXPECT_EQ(detailed["vin"][0]["prevout"]["generated"].Serialize(), "true");
    EXPECT_EQ(detailed["vin"][0]["prevout"]["height"].Serialize(), "10");
    EXPECT_EQ(detailed["vin"][0]["prevout"]["value"].Serialize(), "0.00002500");

    UniValue plain{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, plain, false, &undo, TxVerbosity::SHOW_DETAILS);
    size_t pos;
    // The lower detail level drops prevout but still has the fee, since that needs only the undo
    // amounts.
    EXPECT_FALSE(plain["vin"][0].KeyIndex("prevout", pos));
    EXPECT_EQ(plain["fee"].Serialize(), "0.00000500");

    UniValue no_undo{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, no_undo, false, nullptr, TxVerbosity::SHOW_DETAILS_AND_PREVOUT);
    EXPECT_TRUE(no_undo["fee"].IsNull());

    // Undo data of another, shorter transaction is never read past its end.
    CTxUndo short_undo;
    // One entry for two inputs: the data is ignored as a whole, so even the first input, which has
    // an entry, gets no prevout.
    short_undo.vprevout.resize(1);
    UniValue with_short{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, with_short, false, &short_undo, TxVerbosity::SHOW_DETAILS_AND_PREVOUT);
    EXPECT_TRUE(with_short["fee"].IsNull());
    EXPECT_TRUE(with_short["vin"][0]["prevout"].IsNull());

    // Spent coins worth less than the outputs: an internal error, not a negative fee.
    undo.vprevout[0].out.nValue = 1;
    UniValue negative{UniValue::VOBJ};
    // 1 + 2000 - 4000 would be -1999.
    EXPECT_THROW(TxToUniv(tx, uint256{}, negative, false, &undo), NonFatalCheckError);
    UniValue ids_only{UniValue::VOBJ};
    // A listing of ids alone is not something this function renders, so that level is rejected
    // outright.
    EXPECT_THROW(TxToUniv(tx, uint256{}, ids_only, false, nullptr, TxVerbosity::SHOW_TXID), NonFatalCheckError);
}

TEST(ScriptToJson, AddressAndType)
{
    const CPubKey key = script_test::TestKey(1).GetPubKey();
    UniValue p2pk{UniValue::VOBJ};
    ScriptToJson(CScript() << std::span<const unsigned char>{key.begin(), key.size()} << OP_CHECKSIG, p2pk, true, true);
    // An address was requested, but a bare public key script has none, so the key is left out
    // instead of being empty.
    EXPECT_EQ(p2pk.Keys(), (std::vector<std::string>{"asm", "desc", "hex", "type"}));
    EXPECT_EQ(p2pk["type"].AsString(), "pubkey");
    // Only the start is compared because a checksum follows the #.
    EXPECT_TRUE(p2pk["desc"].AsString().starts_with("pk(" + HexStr(key) + ")#"));
    EXPECT_TRUE(p2pk["address"].IsNull());
    EXPECT_FALSE(p2pk["hex"].IsNull());

    // GetID() returns a temporary that lives until the end of this statement, which suffices
    // because << copies the bytes into the script. A span stored for later use would dangle.
    const CScript p2wpkh = CScript() << OP_0 << std::span<const unsigned char>{key.GetID().begin(), 20};
    UniValue wpkh{UniValue::VOBJ};
    ScriptToJson(p2wpkh, wpkh, false, true);
    EXPECT_EQ(wpkh["type"].AsString(), "witness_v0_keyhash");
    EXPECT_TRUE(wpkh["address"].IsStr());
    EXPECT_TRUE(wpkh["hex"].IsNull());
    // The script holds only a hash of the key, so the descriptor falls back to the address.
    EXPECT_TRUE(wpkh["desc"].AsString().starts_with("addr(" + wpkh["address"].AsString() + ")#"));

    UniValue bare{UniValue::VOBJ};
    ScriptToJson(p2wpkh, bare, false, false);
    // Switching off the address option removes desc as well as address.
    EXPECT_EQ(bare.Keys(), (std::vector<std::string>{"asm", "type"}));
}

} // namespace
