// Unkeyed BLAKE2b against RFC 7693 (BLAKE2b-512 of "abc"), the BLAKE2 designers' BLAKE2b-512
// list, every digest length 1..64 of inputs around the 128-byte block boundary, and every input
// length up to 1,025 bytes at every digest length (the last two generated once with Python's
// hashlib.blake2b(digest_size=n), committed in src/test/data). The digest length lives in the
// parameter block, so a short digest must not be a prefix of a long one.

#include <crypto/blake2b.h>
#include <test/util/source_paths.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string Blake2bHex(const Bytes& in, std::size_t outlen)
{
    Bytes out(outlen);
    EXPECT_EQ(blake2b_nokey(out.data(), outlen, in.data(), in.size()), 0);
    return HexStr(out);
}

TEST(Blake2b, PublishedBlake2b512Vectors)
{
    const struct {
        std::string_view message_hex;
        std::string_view digest;
    } cases[] = {
        {"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {"61", "333fcb4ee1aa7c115355ec66ceac917c8bfd815bf7587d325aec1864edd24e34d5abe2c6b1b5ee3face62fed78dbef802f2a85cb91d455a8f5249d330853cb3c"},
        // RFC 7693 Appendix A.
        {"616263", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"6d65737361676520646967657374", "3c26ce487b1c0f062363afa3c675ebdbf5f4ef9bdc022cfbef91e3111cdc283840d8331fc30a8a0906cff4bcdbcd230c61aaec60fdfad457ed96b709a382359a"},
        {"6162636465666768696a6b6c6d6e6f707172737475767778797a", "c68ede143e416eb7b4aaae0d8e48e55dd529eafed10b1df1a61416953a2b0a5666c761e7d412e6709e31ffe221b7a7a73908cb95a4d120b8b090a87d1fbedb4c"},
        {"4142434445464748494a4b4c4d4e4f505152535455565758595a6162636465666768696a6b6c6d6e6f707172737475767778797a30313233343536373839", "99964802e5c25e703722905d3fb80046b6bca698ca9e2cc7e49b4fe1fa087c2edf0312dfbb275cf250a1e542fd5dc2edd313f9c491127c2e8c0c9b24168e2d50"},
        {"3132333435363738393031323334353637383930313233343536373839303132333435363738393031323334353637383930313233343536373839303132333435363738393031323334353637383930", "686f41ec5afff6e87e1f076f542aa466466ff5fbde162c48481ba48a748d842799f5b30f5b67fc684771b33b994206d05cc310f31914edd7b97e41860d77d282"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Blake2bHex(ParseHex<unsigned char>(c.message_hex), 64), c.digest) << c.message_hex;
    }
}

TEST(Blake2b, EveryDigestLengthMatchesReference)
{
    std::map<std::string, Bytes> inputs;
    inputs["empty"] = {};
    inputs["abc"] = {'a', 'b', 'c'};
    for (int n : {127, 128, 129}) {
        Bytes b(n);
        for (int i = 0; i < n; ++i) b[i] = i;
        inputs["seq" + std::to_string(n)] = b;
    }
    Bytes b300(300);
    for (int i = 0; i < 300; ++i) b300[i] = i & 0xff;
    inputs["seq300"] = b300;

    std::ifstream file(std::string(HALMIRET_TEST_DATA_DIR) + "/blake2b_digest_lengths.txt");
    ASSERT_TRUE(file.is_open());
    std::string line;
    int rows = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, digest;
        std::size_t outlen = 0;
        fields >> name >> outlen >> digest;
        ASSERT_TRUE(inputs.count(name)) << line;
        EXPECT_EQ(Blake2bHex(inputs[name], outlen), digest) << name << ", length " << outlen;
        ++rows;
    }
    EXPECT_EQ(rows, 6 * 64);
}

TEST(Blake2b, InvalidArgumentsWriteNothing)
{
    const unsigned char in[3] = {'a', 'b', 'c'};
    unsigned char out[65];
    std::memset(out, 0xaa, sizeof(out));
    EXPECT_EQ(blake2b_nokey(nullptr, 32, in, 3), -1);
    EXPECT_EQ(blake2b_nokey(out, 0, in, 3), -1);
    EXPECT_EQ(blake2b_nokey(out, 65, in, 3), -1);
    EXPECT_EQ(blake2b_nokey(out, 32, nullptr, 1), -1);
    for (unsigned char c : out) ASSERT_EQ(c, 0xaa);
    // A null input of length 0 is the empty message.
    EXPECT_EQ(blake2b_nokey(out, 64, nullptr, 0), 0);
    EXPECT_EQ(HexStr(std::span{out, 64}), "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
    EXPECT_EQ(out[64], 0xaa);
}

// Every input length from 0 to 1,025 bytes (empty, partial, exact and one-past blocks, up to eight
// blocks) and a few long ones, at every digest size, read from every alignment: the last-block
// padding and flag, the byte counter and the in-place reads of full blocks all show here.
TEST(Blake2b, EveryLengthAndDigestSizeMatchesReference)
{
    std::ifstream file(std::string(HALMIRET_TEST_DATA_DIR) + "/blake2b_lengths.txt");
    ASSERT_TRUE(file.is_open());
    std::vector<std::pair<std::size_t, std::string>> expected;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::size_t length = 0;
        std::string check;
        fields >> length >> check;
        expected.emplace_back(length, check);
    }
    ASSERT_EQ(expected.size(), 1026u + 8u);

    std::size_t longest = 0;
    for (const auto& [length, check] : expected) longest = std::max(longest, length);
    Bytes stream(longest);
    uint32_t x = 0x12345678;
    for (auto& c : stream) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 24);
    }

    Bytes buffer(longest + 8);
    for (const auto& [length, check] : expected) {
        unsigned char* in = buffer.data() + length % 8;
        std::copy_n(stream.begin(), length, in);
        Bytes digests;
        for (std::size_t outlen = 1; outlen <= 64; ++outlen) {
            unsigned char out[64];
            ASSERT_EQ(blake2b_nokey(out, outlen, in, length), 0);
            digests.insert(digests.end(), out, out + outlen);
        }
        ASSERT_TRUE(std::equal(stream.begin(), stream.begin() + length, in)) << "input changed, length " << length;
        EXPECT_EQ(Blake2bHex(digests, 8), check) << "length " << length;
    }
}

} // namespace
