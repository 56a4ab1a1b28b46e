/*
 * Checks the text form of key derivation paths in both directions: printing with either hardened
 * marker, parsing, and the round trip between them. The cases also fix what the parser leaves in
 * its output vector when it refuses the text.
 */
#include <util/bip32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The hardened flag is the top bit of a step, so `44 | H` is the step written 44' or 44h.
constexpr uint32_t H = BIP32_HARDENED_KEY_LIMIT;

TEST(KeyPathTest, ToStringForms)
{
    struct Case {
        std::vector<uint32_t> path;
        std::string_view apostrophe, letter;
    };
    // The low 31 bits are printed as the number and the top bit as the marker, so 0xFFFFFFFF
    // appears as 2147483647 with a marker.
    const Case cases[] = {
        {{}, "", ""},
        {{0}, "/0", "/0"},
        {{44 | H, 0 | H, 5}, "/44'/0'/5", "/44h/0h/5"},
        {{0x7FFFFFFF, 0xFFFFFFFF}, "/2147483647/2147483647'", "/2147483647/2147483647h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HDKeypathToString(c.path, /*apostrophe=*/true), c.apostrophe);
        EXPECT_EQ(HDKeypathToString(c.path, /*apostrophe=*/false), c.letter);
        EXPECT_EQ(HDKeypathToStringWithRoot(c.path, true), "m" + std::string{c.apostrophe});
        EXPECT_EQ(HDKeypathToStringWithRoot(c.path, false), "m" + std::string{c.letter});
    }
}

TEST(KeyPathTest, ParseAcceptsBothHardenedMarkers)
{
    struct Case {
        std::string_view text;
        std::vector<uint32_t> path;
    };
    // One path may mix both markers, and leading zeros are accepted: 007 is step 7.
    const Case cases[] = {
        {"m", {}},
        {"m/0", {0}},
        {"m/44'/0h/2147483647'", {44 | H, H, 0xFFFFFFFF}},
        {"m/2147483647", {0x7FFFFFFF}},
        {"m/007", {7}},
    };
    for (const auto& c : cases) {
        // The leftover 99 shows that parsing replaces the old contents of the vector instead of
        // appending to them.
        std::vector<uint32_t> path{99};
        EXPECT_TRUE(ParseHDKeypathString(c.text, path)) << c.text;
        EXPECT_EQ(path, c.path) << c.text;
    }
}

TEST(KeyPathTest, ParseRefusesMalformedAndKeepsStepsSoFar)
{
    struct Case {
        std::string_view text;
        std::vector<uint32_t> parsed_before_failure;
    };
    const Case cases[] = {
        {"", {}}, {"0/1", {}}, {"M/1", {}}, {"/1", {}}, {"m1", {}},
        {"m/", {}}, {"m//1", {}}, {"m/h", {}}, {"m/'", {}}, {"m/1H", {}}, {"m/1''", {}}, {"m/1h'", {}},
        {"m/+1", {}}, {"m/-1", {}}, {"m/ 1", {}}, {"m/1 ", {}},
        // 2^31 and above collide with the hardened bit.
        {"m/2147483648", {}}, {"m/2147483648'", {}}, {"m/4294967296", {}}, {"m/99999999999999999999", {}},
        {"m/1/a", {1}}, {"m/1'/2/x/3", {1 | H, 2}}, {"m/0/", {0}},
    };
    for (const auto& c : cases) {
        // On failure the vector is not restored: 99 is gone, and the steps read before the bad one
        // remain. Callers must go by the return value.
        std::vector<uint32_t> path{99};
        EXPECT_FALSE(ParseHDKeypathString(c.text, path)) << c.text;
        EXPECT_EQ(path, c.parsed_before_failure) << c.text;
    }
}

TEST(KeyPathTest, RoundTrip)
{
    // Covers hardened and plain steps, including the largest index with the hardened bit, which is
    // 0xFFFFFFFF as a whole.
    const std::vector<uint32_t> path{84 | H, 1 | H, 0 | H, 1, 12345, 0x7FFFFFFF | H};
    for (const bool apostrophe : {true, false}) {
        std::vector<uint32_t> parsed;
        ASSERT_TRUE(ParseHDKeypathString(HDKeypathToStringWithRoot(path, apostrophe), parsed));
        EXPECT_EQ(parsed, path);
    }
}

} // namespace
