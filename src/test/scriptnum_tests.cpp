/*
 * Checks the conversion between script numbers and their byte form, which is little-endian with
 * the sign in the top bit of the last byte. A table drives the reading constructor through its
 * minimal-encoding flag and size limit, including both error texts. The round trip then feeds the
 * output of serialize back through the strict reader, so the two directions must agree. The last
 * test covers clamping, arithmetic and comparison on values built from integers.
 */
#include <script/scriptnum.h>

#include <util/hex.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(ScriptNum, ReadTable)
{
    struct Case {
        const char* hex;
        bool minimal;
        size_t max_size;
        // Compared only when error is null. "ff00" is 255 because 0xff alone already has the sign
        // bit set, so a further byte has to carry the sign; "ff80" is -255.
        int64_t value;
        const char* error; // null: no error
    } cases[] = {
        {"", true, 4, 0, nullptr},
        {"01", true, 4, 1, nullptr},
        {"81", true, 4, -1, nullptr},
        {"ff00", true, 4, 255, nullptr},
        {"ff80", true, 4, -255, nullptr},
        {"ffffff7f", true, 4, 2147483647, nullptr},
        {"ffffffff", true, 4, -2147483647, nullptr},
        {"0000008000", true, 5, 2147483648, nullptr},
        {"ffffffff80", true, 5, -4294967295, nullptr},
        {"00", true, 4, 0, "non-minimally encoded script number"},
        {"80", true, 4, 0, "non-minimally encoded script number"},
        {"0100", true, 4, 0, "non-minimally encoded script number"},
        {"0180", true, 4, 0, "non-minimally encoded script number"},
        {"00", false, 4, 0, nullptr},
        {"80", false, 4, 0, nullptr},
        {"0180", false, 4, -1, nullptr},
        {"0000008000", true, 4, 0, "script number overflow"},
        {"0000000000", false, 4, 0, "script number overflow"},
    };
    for (const auto& c : cases) {
        const auto bytes = ParseHex(c.hex);
        if (c.error) {
            try {
                CScriptNum n(bytes, c.minimal, c.max_size);
                // Reached only if the constructor accepted bytes it should refuse; the message
                // shows what they were read as.
                ADD_FAILURE() << c.hex << " read as " << n.GetInt64();
            } catch (const scriptnum_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error) << c.hex;
            }
        } else {
            EXPECT_EQ(CScriptNum(bytes, c.minimal, c.max_size).GetInt64(), c.value) << c.hex;
        }
    }
}

TEST(ScriptNum, SerializeRoundTrip)
{
    const int64_t values[] = {0, 1, -1, 127, -127, 128, -128, 255, -255, 256, 32767, -32768, 2147483647,
                              -2147483648LL, 4294967295LL, -4294967295LL, (1LL << 40) + 5};
    for (int64_t v : values) {
        // The limit of 8 used when reading back is needed for the larger values: 2^40 + 5 takes 6
        // bytes, above the usual 4.
        const auto bytes = CScriptNum::serialize(v);
        // The stack form is always minimal.
        EXPECT_EQ(CScriptNum(bytes, true, 8).GetInt64(), v) << v;
    }
    EXPECT_TRUE(CScriptNum::serialize(0).empty());
    EXPECT_EQ(HexStr(CScriptNum::serialize(128)), "8000");
    EXPECT_EQ(HexStr(CScriptNum::serialize(-128)), "8080");
    EXPECT_EQ(HexStr(CScriptNum::serialize(-1)), "81");
    // The magnitude 2^63 would need 9 bytes with its sign, more than the round trip allows, so
    // only a non-empty result is asked for.
    EXPECT_FALSE(CScriptNum::serialize(std::numeric_limits<int64_t>::min()).empty());
}

TEST(ScriptNum, ClampAndArithmetic)
{
    // getint clamps to the range of int. Plain truncation of 2^40 to 32 bits would give 0 instead.
    EXPECT_EQ(CScriptNum(int64_t{1} << 40).getint(), std::numeric_limits<int>::max());
    EXPECT_EQ(CScriptNum(-(int64_t{1} << 40)).getint(), std::numeric_limits<int>::min());
    const CScriptNum a(5), b(7);
    EXPECT_EQ((a + b).GetInt64(), 12);
    EXPECT_EQ((a - b).GetInt64(), -2);
    EXPECT_EQ((-a).GetInt64(), -5);
    EXPECT_EQ((b & 3).GetInt64(), 3);
    EXPECT_TRUE(a < b && a == 5 && b > 6);
}

} // namespace
