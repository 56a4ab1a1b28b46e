/*
 * Pins the compact stored forms of amounts, integers, scripts, coins and undo data to fixed bytes,
 * so that data already written stays readable. The tests mostly work the same way: serialize into
 * a DataStream, compare its hex with a literal, then read the value back from the same stream. The
 * coin forms build on the others, since a coin is a height code, a compressed amount and a
 * compressed script in a row. Damaged input must raise std::ios_base::failure, except for an
 * over-long script, which is replaced.
 */
#include <coins/coin.h>
#include <coins/compressor.h>
#include <node/undo.h>

#include <util/hex.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

namespace {

CScript ScriptFromHex(const std::string& hex)
{
    const auto bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

template <typename T>
std::string HexOf(const T& obj)
{
    DataStream s;
    s << obj;
    return HexStr(std::span{s.data(), s.size()});
}

TEST(CompressorTest, AmountKnownValuesAndRoundTrips)
{
    // An amount loses its trailing zeros, up to nine, and its last non-zero digit is stored apart.
    // 546 has no trailing zero, so it splits into 54 and 6: 1 + (54 * 9 + 6 - 1) * 10 = 4911. With
    // nine zeros the rest is kept whole: 5'000'000'000 gives 1 + (5 - 1) * 10 + 9 = 50.
    const std::pair<uint64_t, uint64_t> known[] = {
        {0, 0}, {1, 1}, {9, 81}, {10, 2}, {100, 3}, {1000, 4}, {546, 4911},
        {100'000'000, 9}, {1'000'000'000, 10}, {5'000'000'000, 50}, {2'100'000'000'000'000, 21'000'000},
    };
    for (const auto& [amount, compressed] : known) {
        EXPECT_EQ(EncodeCompressedAmount(amount), compressed) << amount;
        EXPECT_EQ(DecodeCompressedAmount(compressed), amount) << compressed;
    }
    // Starts from the compressed side, which shows that no two codes in this range stand for the
    // same amount.
    for (uint64_t x = 0; x < 100'000; ++x) EXPECT_EQ(EncodeCompressedAmount(DecodeCompressedAmount(x)), x);
    for (uint64_t n : {uint64_t{7}, uint64_t{123'456'789}, uint64_t{99'999'999'999}, uint64_t{1'000'000'000'000}}) {
        EXPECT_EQ(DecodeCompressedAmount(EncodeCompressedAmount(n)), n);
    }
}

TEST(CompressorTest, VarIntKnownForms)
{
    // Seven bits per byte, high bit set on all but the last, and one is added at each continuation
    // so that a number has a single form. For "8000" the first byte gives 0 + 1 = 1, then 1 * 128
    // + 0 = 128.
    const std::pair<uint64_t, const char*> known[] = {
        {0, "00"}, {127, "7f"}, {128, "8000"}, {255, "807f"}, {256, "8100"}, {16383, "fe7f"}, {16384, "ff00"},
        {16511, "ff7f"}, {16512, "808000"}, {65535, "82fe7f"}, {259900, "8eed3c"}, {4294967295, "8efefefe7f"},
    };
    for (const auto& [n, hex] : known) {
        DataStream s;
        WriteVarInt(s, n);
        EXPECT_EQ(HexStr(std::span{s.data(), s.size()}), hex);
        EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s)), n);
    }
    // All five bytes ask for another one, so the number never ends and the read must throw instead
    // of returning what it has so far.
    DataStream too_long{ParseHex("8080808080")};
    EXPECT_THROW((ReadVarInt<VarIntMode::DEFAULT, uint32_t>(too_long)), std::ios_base::failure);
}

TEST(CompressorTest, ScriptForms)
{
    // The y half of the key ends in b8 and is even, so its stored kind is 04 and only x follows;
    // decoding has to compute y again.
    const std::string h20(40, 'a'), x32 = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string uncompressed_g = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                       "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
    struct Case {
        const char* what;
        std::string script;
        std::string stored; // hex of the compressed script form
    };
    // A script without a special form is stored whole after its size plus 6, as the values 0 to 5
    // are taken by the special kinds. The witness script has 22 bytes, giving 28 = 0x1c; the
    // off-curve key script has 67, giving 73 = 0x49; the empty script is just 06.
    const Case cases[] = {
        {"key hash", "76a914" + h20 + "88ac", "00" + h20},
        {"script hash", "a914" + h20 + "87", "01" + h20},
        {"compressed key, not checked on the curve", "2102" + std::string(64, '1') + "ac", "02" + std::string(64, '1')},
        {"uncompressed key on the curve", "41" + uncompressed_g + "ac", "04" + x32},
        {"uncompressed key off the curve", "4104" + std::string(128, '1') + "ac", "49" "4104" + std::string(128, '1') + "ac"},
        {"witness key hash stays general", "0014" + h20, "1c" "0014" + h20},
        {"empty script", "", "06"},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.script);
        DataStream s;
        ScriptCompression().Ser(s, script);
        EXPECT_EQ(HexStr(std::span{s.data(), s.size()}), c.stored) << c.what;
        CScript back;
        ScriptCompression().Unser(s, back);
        EXPECT_EQ(back, script) << c.what;
        // Leftover bytes would shift whatever is stored behind the script.
        EXPECT_TRUE(s.empty()) << c.what;
    }
}

TEST(CompressorTest, CorruptStoredScriptsAreErrors)
{
    // Kind 4 with an x coordinate that is not on the curve: an error, never an empty script.
    DataStream off_curve{ParseHex("04" + std::string(62, '0') + "05")};
    CScript script;
    EXPECT_THROW(ScriptCompression().Unser(off_curve, script), std::ios_base::failure);
    // Kind 0 needs 20 hash bytes and gets 19.
    DataStream short_hash{ParseHex("00" + std::string(38, 'a'))};
    EXPECT_THROW(ScriptCompression().Unser(short_hash, script), std::ios_base::failure);
    // An over-long script is no error: it becomes an unspendable stand-in, its bytes skipped.
    DataStream too_long;
    // One byte above the 10'000 byte script limit, plus the offset of 6 for the special kinds.
    WriteVarInt(too_long, uint32_t{10'001 + 6});
    std::vector<unsigned char> body(10'001, 0x51);
    too_long.write(std::as_bytes(std::span{body}));
    // A marker behind the body: reading it back below shows that exactly the 10'001 script bytes
    // were skipped.
    too_long << uint8_t{0x77};
    ScriptCompression().Unser(too_long, script);
    EXPECT_EQ(script, CScript() << OP_RETURN);
    uint8_t next;
    too_long >> next;
    EXPECT_EQ(next, 0x77);
}

TEST(CompressorTest, CoinAndUndoForms)
{
    const CScript p2pkh = ScriptFromHex("76a914" + std::string(40, 'b') + "88ac");
    const Coin at0{CTxOut{5'000'000'000, p2pkh}, 0, true};
    const Coin at1{CTxOut{546, p2pkh}, 1, false};
    // The first byte is height * 2 plus the coinbase flag: 0 * 2 + 1 = 1 here and 1 * 2 + 0 = 2
    // below. Then come the amounts, 50 as 32 and 4911 as a52f, and the script as kind 00 with its
    // hash.
    EXPECT_EQ(HexOf(at0), "01" "32" "00" + std::string(40, 'b'));
    EXPECT_EQ(HexOf(at1), "02" "a52f" "00" + std::string(40, 'b'));
    // The undo form has the extra 0x00 byte only above height 0.
    EXPECT_EQ(HexOf(Using<TxInUndoFormatter>(const_cast<Coin&>(at0))), "01" "32" "00" + std::string(40, 'b'));
    EXPECT_EQ(HexOf(Using<TxInUndoFormatter>(const_cast<Coin&>(at1))), "02" "00" "a52f" "00" + std::string(40, 'b'));

    CBlockUndo undo;
    undo.vtxundo.resize(2);
    undo.vtxundo[0].vprevout = {at0, at1};
    undo.vtxundo[1].vprevout = {at1};
    DataStream s;
    s << undo;
    EXPECT_EQ(CheckedSerializeSize(undo), s.size());
    CBlockUndo back;
    s >> back;
    ASSERT_EQ(back.vtxundo.size(), 2U);
    ASSERT_EQ(back.vtxundo[0].vprevout.size(), 2U);
    EXPECT_EQ(back.vtxundo[0].vprevout[0].out, at0.out);
    EXPECT_TRUE(back.vtxundo[0].vprevout[0].IsCoinBase());
    EXPECT_EQ(back.vtxundo[0].vprevout[1].nHeight, 1U);
    EXPECT_EQ(back.vtxundo[1].vprevout[0].out, at1.out);

    // A huge declared count with no data behind it fails without a huge allocation.
    DataStream lying{ParseHex("fe00000002")};
    // The prefix fe announces a four-byte little-endian count, here 0x02000000 or 33'554'432
    // entries.
    CBlockUndo none;
    EXPECT_THROW(lying >> none, std::ios_base::failure);
}

} // namespace
