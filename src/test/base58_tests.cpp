// Base58 and Base58Check: known texts, the whitespace and NUL rules, the length bound that also
// bounds the decoder's memory, and checksum failures that must clear the output.

#include <util/base58.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct KnownCase {
    const char* hex;
    const char* text;
};

// Classic published base58 pairs: leading zero bytes, single bytes, multi-byte numbers.
const KnownCase KNOWN[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

TEST(Base58Tests, KnownTextsRoundTrip)
{
    for (const auto& c : KNOWN) {
        const Bytes bytes = ParseHex(c.hex);
        EXPECT_EQ(EncodeBase58(bytes), c.text) << c.hex;
        Bytes out;
        ASSERT_TRUE(DecodeBase58(std::string(c.text), out, 256)) << c.text;
        EXPECT_EQ(HexStr(out), c.hex);
    }
}

/** Base58 by long division of the whole number by 58, one digit at a time: slow, and sharing
 *  nothing with the encoder under test. */
std::string ReferenceBase58(Bytes number)
{
    static constexpr char ALPHABET[]{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
    size_t zeroes = 0;
    while (zeroes < number.size() && number[zeroes] == 0) ++zeroes;
    std::string reversed;
    for (size_t start = zeroes; start < number.size();) {
        unsigned remainder = 0;
        for (size_t i = start; i < number.size(); ++i) {
            const unsigned value = remainder * 256 + number[i];
            number[i] = static_cast<unsigned char>(value / 58);
            remainder = value % 58;
        }
        reversed += ALPHABET[remainder];
        while (start < number.size() && number[start] == 0) ++start;
    }
    return std::string(zeroes, '1') + std::string(reversed.rbegin(), reversed.rend());
}

TEST(Base58Tests, EncoderAgreesWithLongDivision)
{
    // Every length across the encoder's word and limb boundaries, at the largest value of each
    // length (the most digits), with leading zeros, and at random.
    std::mt19937 rng{58};
    for (size_t length = 0; length <= 80; ++length) {
        for (const int kind : {0, 1, 2, 3}) {
            Bytes bytes(length);
            for (size_t i = 0; i < length; ++i) {
                bytes[i] = kind == 0 ? 0xff : static_cast<unsigned char>(rng());
            }
            if (kind == 2) std::fill(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length / 3), 0);
            if (kind == 3 && length > 0) bytes.back() = 0; // zero low bits: a limb of zeros inside
            const std::string text = EncodeBase58(bytes);
            ASSERT_EQ(text, ReferenceBase58(bytes)) << HexStr(bytes);
            // The buffer form writes the same text and stays within its stated bound.
            std::string buffer(Base58MaxLength(length) + 1, '#');
            const size_t written = EncodeBase58(bytes, std::span{buffer}.first(Base58MaxLength(length)));
            ASSERT_EQ(buffer.substr(0, written), text);
            EXPECT_EQ(buffer.back(), '#') << length;
            Bytes back;
            ASSERT_TRUE(DecodeBase58(text, back, 100));
            EXPECT_EQ(back, bytes) << text;
        }
    }
    // A value that is one limb exactly (58^5) and one below it.
    EXPECT_EQ(EncodeBase58(ParseHex("271f35a0")), "211111");
    EXPECT_EQ(EncodeBase58(ParseHex("271f359f")), "zzzzz");
}

TEST(Base58Tests, WhitespaceOnlyAroundTheText)
{
    Bytes out;
    EXPECT_TRUE(DecodeBase58(std::string(""), out, 10));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(DecodeBase58(std::string(" \t\n "), out, 10));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(DecodeBase58(std::string(" 1 "), out, 10));
    EXPECT_EQ(out, Bytes{0});
    EXPECT_FALSE(DecodeBase58(std::string("1 1"), out, 10));
    EXPECT_FALSE(DecodeBase58(std::string(" 2g x"), out, 10));
}

TEST(Base58Tests, RejectsForeignCharactersAndNul)
{
    Bytes out{7};
    for (const char* bad : {"0", "O", "I", "l", "2g!", "\xff"}) {
        EXPECT_FALSE(DecodeBase58(std::string(bad), out, 10)) << bad;
    }
    EXPECT_EQ(out, Bytes{7}) << "failure must leave the output untouched";
    EXPECT_FALSE(DecodeBase58(std::string("2g\0" "2g", 5), out, 10));
    EXPECT_FALSE(DecodeBase58WithChecksum(std::string("2g\0", 3), out, 10));
}

TEST(Base58Tests, MaximumLengthCountsLeadingZeros)
{
    Bytes out;
    EXPECT_TRUE(DecodeBase58(std::string("11"), out, 2));
    EXPECT_EQ(out, (Bytes{0, 0}));
    EXPECT_FALSE(DecodeBase58(std::string("111"), out, 2));
    // 21 bytes that start with a zero byte: one "1" per leading zero, then exactly 21 bytes back.
    const Bytes payload = ParseHex("00eb15231dfceb60925886b67d065299925915aeb1");
    const std::string text = EncodeBase58(payload);
    EXPECT_EQ(text[0], '1');
    EXPECT_TRUE(DecodeBase58(text, out, 21));
    EXPECT_FALSE(DecodeBase58(text, out, 20));
}

TEST(Base58Tests, HugeTextIsRefusedWithinTheBound)
{
    // A megabyte of valid digits must fail quickly under a small bound instead of allocating
    // and multiplying over a work area sized by the text.
    const std::string huge(1 << 20, 'z');
    Bytes out;
    EXPECT_FALSE(DecodeBase58(huge, out, 100));
    EXPECT_FALSE(DecodeBase58WithChecksum(huge, out, 100));
}

TEST(Base58Tests, ChecksumRoundTripAndFailures)
{
    const Bytes payload = ParseHex("24f54a5851e9372b87810a8e60cdd2e7cfd80b6e31");
    const std::string text = EncodeBase58WithChecksum(payload);
    Bytes out;
    ASSERT_TRUE(DecodeBase58WithChecksum(text, out, 21));
    EXPECT_EQ(out, payload);
    // Payload longer than the maximum, though the checksum is right.
    EXPECT_FALSE(DecodeBase58WithChecksum(text, out, 20));
    EXPECT_TRUE(out.empty());
    // A changed checksum character.
    std::string bad = text;
    bad.back() = bad.back() == 'z' ? 'y' : 'z';
    out = {1, 2, 3};
    EXPECT_FALSE(DecodeBase58WithChecksum(bad, out, 21));
    EXPECT_TRUE(out.empty());
    // Fewer than four bytes cannot hold a checksum.
    EXPECT_FALSE(DecodeBase58WithChecksum("2g", out, 21));
    // The enlarged bound must not overflow at the top of the range.
    EXPECT_TRUE(DecodeBase58WithChecksum(text, out, 2147483647));
    // Payloads around the encoder's stack work area (128 bytes with the checksum) and far beyond.
    for (const size_t size : {123, 124, 125, 300}) {
        const Bytes long_payload(size, 0xa5);
        ASSERT_TRUE(DecodeBase58WithChecksum(EncodeBase58WithChecksum(long_payload), out, 300)) << size;
        EXPECT_EQ(out, long_payload);
    }
}

} // namespace
