// Bech32 and bech32m: the published checksum vectors, case handling, the parts' limits, and the
// error locator, whose GF(1024) tables are checked by locating random one- and two-character
// substitutions exactly.

#include <util/bech32.h>
#include <util/hex.h>

#include <test/util/data_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Vectors whose text is not given as a JSON string carry it as hex bytes instead.
std::string CaseText(const UniValue& c)
{
    if (!c["string"].IsNull()) return c["string"].AsString();
    const auto bytes = ParseHex(c["bytes_hex"].AsString());
    return std::string(bytes.begin(), bytes.end());
}

bech32::Data Values(const UniValue& arr)
{
    bech32::Data d;
    for (const auto& v : arr.Values()) d.push_back(v.getInt<uint8_t>());
    return d;
}

TEST(Bech32Tests, PublishedVectors)
{
    const UniValue v = ReadTestDataJson("bip173_350/vectors.json");
    for (const auto& [name, encoding, other] : {std::tuple{"bech32", bech32::Encoding::BECH32, bech32::Encoding::BECH32M},
                                                std::tuple{"bech32m", bech32::Encoding::BECH32M, bech32::Encoding::BECH32}}) {
        const UniValue& set = v[name];
        // An empty or missing set would let the loop below pass without testing anything.
        ASSERT_GT(set["valid"].size(), 0u);
        for (const auto& c : set["valid"].Values()) {
            const std::string s = CaseText(c);
            const auto dec = bech32::DecodeText(s, 90);
            EXPECT_EQ(dec.encoding, encoding) << s;
            EXPECT_NE(dec.encoding, other);
            EXPECT_EQ(dec.hrp, c["hrp"].AsString());
            EXPECT_EQ(dec.data, Values(c["data_5bit"]));
            EXPECT_EQ(bech32::FindErrors(s, 90).first, "") << s;
            // Encoding gives back the lower-case text.
            std::string lower = s;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) { return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch; });
            EXPECT_EQ(bech32::EncodeWithChecksum(encoding, dec.hrp, dec.data), lower);
        }
        for (const auto& c : set["invalid"].Values()) {
            const std::string s = CaseText(c);
            EXPECT_EQ(bech32::DecodeText(s, 90).encoding, bech32::Encoding::NONE) << c["reason"].AsString();
            // The locator has to refuse what the decoder refuses, since an empty message is its
            // sign for a valid text.
            EXPECT_NE(bech32::FindErrors(s, 90).first, "") << c["reason"].AsString();
        }
    }
}

TEST(Bech32Tests, ErrorMessagesAndPositions)
{
    using Positions = std::vector<int>;
    struct Case {
        std::string text;
        std::string message;
        Positions positions;
    };
    // Laid out as abc, the separator at index 3, five data characters from index 4 and six
    // checksum characters. Index 5 below is thus the second data character, and index 6 the third.
    const std::string valid = bech32::EncodeWithChecksum(bech32::Encoding::BECH32, "abc", {1, 2, 3, 4, 5});
    std::string one_off = valid;
    // The replacement surely differs from the old character and is in the Base 32 alphabet, so
    // only the checksum can fail.
    one_off[5] = one_off[5] == 'q' ? 'p' : 'q';
    const std::string valid_m = bech32::EncodeWithChecksum(bech32::Encoding::BECH32M, "abc", {1, 2, 3, 4, 5});
    std::string one_off_m = valid_m;
    one_off_m[6] = one_off_m[6] == 'q' ? 'p' : 'q';
    // Positions count from zero, so 91 characters against a limit of 90 give 90, the first one too
    // many. In Ab1qqqqqQq the first letter sets upper case, and the lower-case letters after it
    // are listed, but not the digit or the Q. The \x80 literal is split because the hex escape
    // would otherwise take in the following 1. a1qqqqq has five characters after the separator,
    // one short of a checksum.
    const Case cases[] = {
        {std::string(91, 'q'), "Bech32 string too long", {90}},
        {"abC1qqqqqqqq", "Invalid character or mixed case", {2}},
        {"Ab1qqqqqQq", "Invalid character or mixed case", {1, 3, 4, 5, 6, 7, 9}},
        {"a b1qqqqqq", "Invalid character or mixed case", {1}},
        {"ab\x80" "1qqqqqq", "Invalid character or mixed case", {2}},
        {"abqqqqqqqq", "Missing separator", {}},
        {"1qqqqqqqq", "Invalid separator position", {0}},
        {"a1qqqqq", "Invalid separator position", {1}},
        {"a1qqqqqb", "Invalid Base 32 character", {7}},
        {one_off, "Invalid Bech32 checksum", {5}},
        {one_off_m, "Invalid Bech32m checksum", {6}},
        {valid, "", {}},
        {valid_m, "", {}},
    };
    for (const auto& c : cases) {
        const auto [message, positions] = bech32::FindErrors(c.text, 90);
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(positions, c.positions) << c.text;
    }
    // "a1" and six values passes the separator test (then fails on the checksum).
    EXPECT_NE(bech32::FindErrors("a1qqqqqq", 90).first, "Invalid separator position");
}

TEST(Bech32Tests, CaseAndSeparatorRules)
{
    const std::string lower = bech32::EncodeWithChecksum(bech32::Encoding::BECH32, "a1b", {7, 8, 9});
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return (ch >= 'a' && ch <= 'z') ? ch - 'a' + 'A' : ch; });
    const auto d1 = bech32::DecodeText(lower, 90), d2 = bech32::DecodeText(upper, 90);
    EXPECT_EQ(d1.encoding, bech32::Encoding::BECH32);
    EXPECT_EQ(d1.hrp, "a1b") << "the last 1 is the separator";
    EXPECT_EQ(d2.hrp, "a1b");
    EXPECT_EQ(d1.data, d2.data);
    // The b in the prefix stays lower case, which makes the text mixed.
    std::string mixed = lower;
    mixed[0] = 'A';
    EXPECT_EQ(bech32::DecodeText(mixed, 90).encoding, bech32::Encoding::NONE);
    // The limit applies to the whole text.
    EXPECT_EQ(bech32::DecodeText(lower, lower.size() - 1).encoding, bech32::Encoding::NONE);
    // With no values the residue is the checksum's starting value, 1.
    EXPECT_EQ(bech32::ChecksumResidue({}), 1u);
}

TEST(Bech32Tests, FindErrorsLocatesRandomSubstitutions)
{
    static const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 1000; ++iter) {
        const auto encoding = (iter & 1) ? bech32::Encoding::BECH32M : bech32::Encoding::BECH32;
        const std::string hrp = std::string(1 + rng() % 5, 'a' + rng() % 26);
        // Sized so that the text never exceeds 90: with a one-letter prefix the modulus is 83, so
        // there are at most 82 values, and 1 + 1 + 82 + 6 = 90.
        bech32::Data data(rng() % (90 - hrp.size() - 1 - 6 + 1));
        for (auto& d : data) d = static_cast<uint8_t>(rng() % 32);
        std::string text = bech32::EncodeWithChecksum(encoding, hrp, data);
        ASSERT_LE(text.size(), 90u);
        // Only data and checksum characters are altered, not the prefix or separator. Even with no
        // data there are six of them, so two distinct positions can be found.
        const size_t first = hrp.size() + 1;
        // Four rounds cover the pairings of encoding and error count: rounds 0 and 1 change one
        // character, 2 and 3 change two, and the odd ones use bech32m.
        const int errors = 1 + (iter / 2) % 2;
        std::vector<int> expected;
        while (static_cast<int>(expected.size()) < errors) {
            const int pos = static_cast<int>(first + rng() % (text.size() - first));
            // A second change at the same place could undo the first, or leave one error where two
            // are expected.
            if (std::find(expected.begin(), expected.end(), pos) != expected.end()) continue;
            char c;
            do {
                c = CHARSET[rng() % 32];
            } while (c == text[pos]);
            text[pos] = c;
            expected.push_back(pos);
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(bech32::DecodeText(text, 90).encoding, bech32::Encoding::NONE);
        auto [message, positions] = bech32::FindErrors(text, 90);
        // Both lists are sorted, so the order in which the locator reports positions does not
        // matter.
        std::sort(positions.begin(), positions.end());
        EXPECT_EQ(positions, expected) << text << " " << message;
        // FindErrors is not told the encoding, so the message shows that it also picked the right
        // checksum.
        EXPECT_EQ(message, encoding == bech32::Encoding::BECH32 ? "Invalid Bech32 checksum" : "Invalid Bech32m checksum") << text;
    }
}

TEST(Bech32Tests, PartsParsingForOtherChecksumLengths)
{
    // Thirteen values just fill a 13-character checksum and leave no data. One fewer is refused,
    // which shows as an empty prefix. An upper-case prefix comes back in lower case.
    const auto [hrp, values] = bech32::internal::ParseParts("MS1QQQQQQQQQQQQQ", 127, 13);
    EXPECT_EQ(hrp, "ms");
    EXPECT_EQ(values.size(), 13u);
    EXPECT_TRUE(bech32::internal::ParseParts("ms1qqqqqqqqqqqq", 127, 13).first.empty());
}

} // namespace
