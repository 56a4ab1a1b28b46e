/*
 * Checks the fixed-size byte blobs uint256 and uint160: their conversion to and from hex, their
 * ordering and their length check. The thread through the tests is that storage order and display
 * order are opposite, so byte 0 is the last pair of digits in the text. Counting() supplies a
 * value whose 32 bytes all differ, which makes any misplaced byte visible. Two readers are
 * contrasted: FromHex refuses anything but an exact digit string, while SetFromHex takes what it
 * can.
 */
#include <util/check.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Display-order text, used as input for SetFromHex; it is not the hex form of Counting(), which
// reads from 1f down to 00.
const std::string DIGITS = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Bytes 0x00, 0x01, ... 0x1f in storage order.
uint256 Counting()
{
    std::vector<unsigned char> bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i);
    return uint256{bytes};
}

TEST(Uint256Test, HexShowsTheBytesReversed)
{
    const uint256 v = Counting();
    const std::string want = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
    EXPECT_EQ(v.GetHex(), want);
    EXPECT_EQ(v.ToString(), want);
    EXPECT_EQ(v.ToHex(), want);
    EXPECT_EQ(uint256::FromHex(want), v);
    EXPECT_EQ(uint256{}.ToString(), std::string(64, '0'));

    std::vector<unsigned char> b20(20);
    b20[0] = 0xab;
    b20[19] = 0x01;
    const uint160 k{b20};
    EXPECT_EQ(k.ToHex(), "01000000000000000000000000000000000000ab");
    EXPECT_EQ(uint160::FromHex(k.ToHex()), k);
}

TEST(Uint256Test, StrictFromHex)
{
    // Mixed case is accepted, and the last pair lands in byte 0.
    const std::string good = std::string(62, '0') + "aB";
    ASSERT_TRUE(uint256::FromHex(good));
    EXPECT_EQ(uint256::FromHex(good)->data()[0], 0xab);
    const std::string bad[] = {
        "",
        std::string(63, '0'),
        std::string(65, '0'),
        "0x" + std::string(62, '0'),
        " " + std::string(63, '0'),
        std::string(63, '0') + "g",
    };
    for (const auto& s : bad) EXPECT_EQ(uint256::FromHex(s), std::nullopt) << s;
    // The required length follows the width: 40 digits for uint160, so 64 are refused rather than
    // cut.
    EXPECT_EQ(uint160::FromHex(std::string(64, '0')), std::nullopt);
}

TEST(Uint256Test, LenientSetFromHex)
{
    struct Case {
        std::string text;
        std::string want; // GetHex of the result
    };
    const std::string zeros(64, '0');
    const Case cases[] = {
        {"", zeros},
        {"zz", zeros},
        {"0x", zeros},
        {"1", zeros.substr(1) + "1"},
        {"  \t0xAbC  ", zeros.substr(3) + "abc"},
        {"0XabC", zeros.substr(3) + "abc"},
        {"12 34", zeros.substr(2) + "12"},       // only the leading run of digits counts
        {"12g34", zeros.substr(2) + "12"},
        {"ff" + DIGITS, DIGITS},                 // excess leading digits are dropped
        {DIGITS, DIGITS},
    };
    for (const auto& c : cases) {
        // Starting from a non-zero value shows that every byte is overwritten, even for "" or
        // "zz", where no digit is read.
        uint256 v = Counting();
        v.SetFromHex(c.text);
        EXPECT_EQ(v.GetHex(), c.want) << '"' << c.text << '"';
    }
}

TEST(Uint256Test, ComparesBytesFromTheFirstStored)
{
    std::vector<unsigned char> a(32), b(32);
    a[0] = 1;  // low in display order, but first in storage
    b[31] = 0;
    b[1] = 0xff;
    // Byte 0 decides, 0x00 against 0x01, so b sorts first although its hex text, ending in ff00,
    // reads as the larger number.
    EXPECT_LT(uint256{b}, uint256{a});
    EXPECT_EQ(uint256{a}.Compare(uint256{b}), 1);
    EXPECT_NE(uint256{a}, uint256{b});
    EXPECT_TRUE(uint256{}.IsNull());
    uint256 c{a};
    EXPECT_FALSE(c.IsNull());
    c.SetNull();
    EXPECT_TRUE(c.IsNull());
    std::map<uint256, int> m{{uint256{a}, 1}, {uint256{b}, 2}};
    EXPECT_EQ(m.begin()->second, 2);
    // Index 1 covers bytes 8 to 15, read little-endian: byte 8, 0x08, becomes the lowest.
    EXPECT_EQ(Counting().GetUint64(1), 0x0f0e0d0c0b0a0908u);
}

TEST(Uint256Test, WrongSpanLengthIsAFatalAssertion)
{
    // While this object lives, a failed assertion arrives as an exception the test can catch; both
    // checks below depend on it.
    AssertionsThrowForTesting scope;
    const std::vector<unsigned char> short_bytes(31);
    try {
        uint256 v{short_bytes};
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        // The message quotes the asserted expression, so rewording that condition in the class
        // breaks this line.
        EXPECT_NE(std::string(e.what()).find("Internal bug detected: vch.size() == WIDTH\n"), std::string::npos);
    }
    EXPECT_THROW(uint160{std::vector<unsigned char>(32)}, NonFatalCheckError);
}

} // namespace
