/*
 * Runs MurmurHash3 over a table of seeds and inputs and compares each 32-bit result with its known
 * value.
 */
#include <util/murmurhash3.h>

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The published MurmurHash3_x86_32 check values; they cover every tail length and the
// little-endian block read.
TEST(MurmurHash3Test, PublishedValues)
{
    struct Case {
        uint32_t seed;
        // Inputs with zero bytes need an explicit length, because a view made from a plain literal
        // ends at the first zero byte.
        std::string_view data;
        uint32_t hash;
    };
    // The input length is mixed into the hash, so runs of one to four zero bytes all differ. Seed
    // 0 with one zero byte equals seed 1 with no input: in both cases the final mixing starts from
    // 1.
    const Case cases[] = {
        {0x00000000, "", 0x00000000},
        {0x00000001, "", 0x514E28B7},
        {0xffffffff, "", 0x81F16F39},
        {0x00000000, "\xff\xff\xff\xff", 0x76293B50},
        {0x00000000, "\x21\x43\x65\x87", 0xF55B516B},
        {0x5082EDEE, "\x21\x43\x65\x87", 0x2362F9DE},
        {0x00000000, "\x21\x43\x65", 0x7E4A8634},
        {0x00000000, "\x21\x43", 0xA0F7B07A},
        {0x00000000, "\x21", 0x72661CF4},
        {0x00000000, std::string_view{"\0\0\0\0", 4}, 0x2362F9DE},
        {0x00000000, std::string_view{"\0\0\0", 3}, 0x85F0B427},
        {0x00000000, std::string_view{"\0\0", 2}, 0x30F4C306},
        {0x00000000, std::string_view{"\0", 1}, 0x514E28B7},
        {0x9747b28c, "aaaa", 0x5A97808A},
        {0x9747b28c, "aaa", 0x283E0130},
        {0x9747b28c, "aa", 0x5D211726},
        {0x9747b28c, "a", 0x7FA09EA6},
        {0x9747b28c, "abcd", 0xF0478627},
        {0x9747b28c, "abc", 0xC84A62DD},
        {0x9747b28c, "ab", 0x74875592},
        {0x9747b28c, "Hello, world!", 0x24884CBA},
        {0x9747b28c, "The quick brown fox jumps over the lazy dog", 0x2FA826CD},
    };
    for (const auto& c : cases) {
        // The hash reads unsigned bytes, so values such as 0xff are not sign-extended on platforms
        // where char is signed.
        EXPECT_EQ(MurmurHash3(c.seed, MakeUCharSpan(c.data)), c.hash) << c.data << " seed " << c.seed;
    }
}

} // namespace
