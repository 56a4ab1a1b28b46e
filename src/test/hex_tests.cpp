/*
 * Checks hex encoding and decoding against small tables and an independently built string.
 * Encoding is compared with expected text, and the digit lookup and predicates with explicit
 * ranges and cases. The strict parsers and the blank-tolerant one are run on accepted and refused
 * input, then each decodes what the encoder wrote.
 */
#include <util/hex.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(HexTest, HexStrEncodesEveryByteInOrder)
{
    Bytes all(256);
    std::string want;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
        constexpr char digits[] = "0123456789abcdef";
        // High nibble first: 0xad gives digits[10] and digits[13], so "ad".
        want += digits[i >> 4];
        want += digits[i & 15];
    }
    EXPECT_EQ(HexStr(all), want);
    EXPECT_EQ(HexStr(Bytes{}), "");
    const std::array<std::byte, 2> b{std::byte{0xde}, std::byte{0xad}};
    EXPECT_EQ(HexStr(b), "dead");
    // Where char is signed, \xff is negative, so this also covers sign extension.
    EXPECT_EQ(HexStr(std::string_view{"\x01\xff"}), "01ff");
}

TEST(HexTest, HexDigit)
{
    // Covers each char value, including those above 127 that turn negative where char is signed.
    for (int c = 0; c < 256; ++c) {
        int want = -1;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(HexDigit(static_cast<char>(c)), want) << c;
    }
}

TEST(HexTest, Predicates)
{
    // hex_string needs a nonzero, even count of digits without prefix; hex_number also takes odd
    // counts and a 0x or 0X prefix with a digit after it.
    struct Case {
        std::string_view text;
        bool hex_string;
        bool hex_number;
    };
    // The last row passes its length, as the view would otherwise end at the embedded NUL.
    const Case cases[] = {
        {"", false, false},
        {"00", true, true},
        {"0", false, true},
        {"aBcDeF09", true, true},
        {"abc", false, true},
        {"0x", false, false},
        {"0x1", false, true},
        {"0X1f", false, true},
        {"0xx1", false, false},
        {"1g", false, false},
        {" 00", false, false},
        {"00 ", false, false},
        {std::string_view{"00\0" "0", 4}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHexString(c.text), c.hex_string) << c.text;
        EXPECT_EQ(IsHexNumber(c.text), c.hex_number) << c.text;
    }
}

TEST(HexTest, StrictParsers)
{
    struct Case {
        std::string_view text;
        std::optional<Bytes> want;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"00ff10", Bytes{0x00, 0xff, 0x10}},
        {"AbCd", Bytes{0xab, 0xcd}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {" 00", std::nullopt},
        {"00 ", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TryParseHex(c.text), c.want) << c.text;
        // ParseHex returns an empty vector for refused text, so its result alone can't tell "0g"
        // from "".
        EXPECT_EQ(ParseHex(c.text), c.want.value_or(Bytes{})) << c.text;
    }
    const auto as_bytes = TryParseHex<std::byte>("0a");
    ASSERT_TRUE(as_bytes);
    EXPECT_EQ(*as_bytes, std::vector<std::byte>{std::byte{10}});
}

TEST(HexTest, ParseHexBytesSkipsBlanksBeforeEachByte)
{
    struct Case {
        std::string_view text;
        std::optional<Bytes> want;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {" \t\n\v\f\r", Bytes{}},
        {"0a1B", Bytes{0x0a, 0x1b}},
        {" 0a\t1b\n", Bytes{0x0a, 0x1b}},
        {"\r\n0a \v\f 1b", Bytes{0x0a, 0x1b}},
        {"0 a", std::nullopt},      // blanks only between bytes, never inside one
        {"0a1", std::nullopt},      // a lone final digit
        {"0a 1", std::nullopt},
        {"0a,1b", std::nullopt},
        {"0x0a", std::nullopt},
        {std::string_view{"0a\0", 3}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHexBytes(c.text), c.want) << '"' << c.text << '"';
}

TEST(HexTest, RoundTrip)
{
    Bytes data;
    // The cast keeps the value modulo 256, so i = 7 gives 270 - 256 = 14. As 37 is odd, any 256
    // successive steps produce each byte value once.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<uint8_t>(i * 37 + 11));
    EXPECT_EQ(ParseHex(HexStr(data)), data);
    EXPECT_EQ(ParseHexBytes(HexStr(data)), data);
}

} // namespace
