// SipHash-2-4 against the reference 64-entry table (key 00..0f, message 00..i-1 for row i, each
// result as its 8 little-endian bytes), and the uint256 shortcuts against the general hasher.

#include <crypto/siphash.h>
#include <crypto/cpuid.h>
#include <crypto/siphash_bytes.h>
#include <crypto/siphash_kernels.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <span>
#include <vector>

namespace {

// Row i is the hash of an i-byte message, so the index is also the message length. Row 15,
// e545be4961ca29a1, lists the bytes of 0xa129ca6149be45e5 lowest first; results therefore go
// through Le64Hex before they are compared.
const char* const SIPHASH_TABLE[64] = {
    "310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785",
    "b7877127e09427cf", "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab",
    "6224939a79f5f593", "b0e4a90bdf82009e", "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4",
    "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7", "e545be4961ca29a1",
    "db9bc2577fcc2a3f", "9447be2cf5e99a69", "9cd38d96f0b3c14b", "bd6179a71dc96dbb",
    "98eea21af25cd6be", "c7673b2eb0cbf2d0", "883ea3e395675393", "c8ce5ccd8c030ca8",
    "94af49f6c650adb8", "eab8858ade92e1bc", "f315bb5bb835d817", "adcf6b0763612e2f",
    "a5c91da7acaa4dde", "716595876650a2a6", "28ef495c53a387ad", "42c341d8fa92d832",
    "ce7cf2722f512771", "e37859f94623f3a7", "381205bb1ab0e012", "ae97a10fd434e015",
    "b4a31508beff4d31", "81396229f0907902", "4d0cf49ee5d4dcca", "5c73336a76d8bf9a",
    "d0a704536ba93e0e", "925958fcd6420cad", "a915c29bc8067318", "952b79f3bc0aa6d4",
    "f21df2e41d4535f9", "87577519048f53a9", "10a56cf5dfcd9adb", "eb75095ccd986cd0",
    "51a9cb9ecba312e6", "96afadfc2ce666c7", "72fe52975a4364ee", "5a1645b276d592a1",
    "b274cb8ebf87870a", "6f9bb4203de7b381", "eaecb2a30b22a87f", "9924a43cc1315724",
    "bd838d3aafbf8db7", "0b1a2a3265d51aea", "135079a3231ce660", "932b2846e4d70666",
    "e1915f5cb1eca46c", "f325965ca16d629f", "575ff28e60381be5", "724506eb4c328a95",
};

// The key bytes 00..07 and 08..0f read as little-endian words, so 00 is the lowest byte of K0 and
// 0f the highest of K1.
constexpr uint64_t K0 = 0x0706050403020100ULL, K1 = 0x0f0e0d0c0b0a0908ULL;

std::string Le64Hex(uint64_t v)
{
    unsigned char b[8];
    WriteLE64(b, v);
    return HexStr(b);
}

// Byte i holds the value i, so the first n bytes are the message of row n. The longest row needs
// 63 bytes; the 64th lets the word-wise test read its last whole word.
std::array<unsigned char, 64> Counting()
{
    std::array<unsigned char, 64> m;
    for (int i = 0; i < 64; ++i) m[i] = i;
    return m;
}

TEST(SipHashTest, ReferenceTable)
{
    const auto msg = Counting();
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(Le64Hex(CSipHasher{K0, K1}.WriteBytes(std::span{msg}.first(i)).Finalize()), SIPHASH_TABLE[i]) << i;
    }
    // The paper's worked example, as a number: message 00..0e.
    EXPECT_EQ((CSipHasher{K0, K1}.WriteBytes(std::span{msg}.first(15)).Finalize()), 0xa129ca6149be45e5ULL);
}

// Finalize leaves the state alone: one hasher fed byte by byte gives every row in turn, and
// words written with Write(uint64) equal their little-endian bytes.
TEST(SipHashTest, StreamingFinalizeAndWordWrites)
{
    const auto msg = Counting();
    CSipHasher bytewise{K0, K1};
    CSipHasher wordwise{K0, K1};
    for (int i = 0; i < 64; ++i) {
        // Checked before byte i goes in, when the hasher has taken exactly i bytes. Were Finalize
        // to change the state, row 0 would still match and later rows would fail.
        EXPECT_EQ(Le64Hex(bytewise.Finalize()), SIPHASH_TABLE[i]) << i;
        bytewise.WriteBytes(std::span{msg}.subspan(i, 1));
        // At multiples of 8 the word hasher has taken i / 8 whole words, the same i bytes. The
        // last read, at i = 56, covers bytes 56..63, the end of the array.
        if (i % 8 == 0) {
            EXPECT_EQ(Le64Hex(wordwise.Finalize()), SIPHASH_TABLE[i]) << i;
            wordwise.Write(ReadLE64(msg.data() + i));
        }
    }
    // Mixed: 3 bytes, then 5 (reaching a word boundary), then a word, then 7 bytes.
    CSipHasher mixed{K0, K1};
    // The 5 bytes complete the word the 3 began, so Write(uint64) is called with no partial word
    // pending; 3 + 5 + 8 + 7 = 23 bytes give row 23.
    mixed.WriteBytes(std::span{msg}.first(3)).WriteBytes(std::span{msg}.subspan(3, 5)).Write(ReadLE64(msg.data() + 8));
    mixed.WriteBytes(std::span{msg}.subspan(16, 7));
    EXPECT_EQ(Le64Hex(mixed.Finalize()), SIPHASH_TABLE[23]);

    // A copy continues on its own.
    CSipHasher a{K0, K1};
    // Ten bytes are one whole word and two pending bytes, so the copy has to carry the unfinished
    // word as well as the mixed state.
    a.WriteBytes(std::span{msg}.first(10));
    CSipHasher b = a;
    a.WriteBytes(std::span{msg}.subspan(10, 20));
    EXPECT_EQ(Le64Hex(b.Finalize()), SIPHASH_TABLE[10]);
    EXPECT_EQ(Le64Hex(a.Finalize()), SIPHASH_TABLE[30]);
}

TEST(SipHashTest, Uint256Forms)
{
    const auto msg = Counting();
    const uint256 counting{std::span{msg}.first(32)};
    EXPECT_EQ(Le64Hex(SipHashOfUint256(K0, K1, counting)), SIPHASH_TABLE[32]);
    // The extra value counts as 4 little-endian bytes after the 32 of the uint256, hence row 36.
    EXPECT_EQ(Le64Hex(SipHashOfUint256Extra(K0, K1, counting, ReadLE32(msg.data() + 32))), SIPHASH_TABLE[36]);

    std::mt19937_64 rng{7};
    for (int i = 0; i < 100; ++i) {
        const uint64_t k0 = rng(), k1 = rng();
        unsigned char bytes[36];
        for (auto& b : bytes) b = rng();
        const uint256 val{std::span{bytes}.first(32)};
        const uint32_t extra = ReadLE32(bytes + 32);
        EXPECT_EQ(SipHashOfUint256(k0, k1, val), CSipHasher(k0, k1).WriteBytes(std::span{bytes}.first(32)).Finalize());
        EXPECT_EQ(SipHashOfUint256Extra(k0, k1, val, extra), CSipHasher(k0, k1).WriteBytes(bytes).Finalize());
    }
}

// The one-shot form against the reference rows and, over every length 0..80 (each tail length
// and several whole words) under random keys, against the incremental hasher.
TEST(SipHashTest, OneShotBytes)
{
    const auto msg = Counting();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(Le64Hex(SipHashBytes(K0, K1, msg.data(), i)), SIPHASH_TABLE[i]) << i;
    // A null pointer with length 0 is a valid empty message.
    EXPECT_EQ(SipHashBytes(K0, K1, nullptr, 0), CSipHasher(K0, K1).Finalize());

    std::mt19937_64 rng{11};
    std::vector<unsigned char> bytes(80);
    for (size_t len = 0; len <= bytes.size(); ++len) {
        const uint64_t k0 = rng(), k1 = rng();
        for (auto& b : bytes) b = rng();
        EXPECT_EQ(SipHashBytes(k0, k1, bytes.data(), len),
                  CSipHasher(k0, k1).WriteBytes(std::span{bytes}.first(len)).Finalize())
            << len;
    }
}

TEST(SipHashTest, BatchesAnswerLikeOneStringAtATime)
{
    // Lengths from empty to past the grouped word counts, in an order that leaves every group
    // part full at times, so that strings wait, complete a group and are left over at the end.
    const auto msg = Counting();
    std::vector<std::span<const unsigned char>> table;
    for (size_t len = 0; len < msg.size(); ++len) table.emplace_back(msg.data(), len);
    std::vector<uint64_t> out(table.size());
    SipHashBytesBatch(K0, K1, table, out.data());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(Le64Hex(out[i]), SIPHASH_TABLE[i]) << i;

    std::mt19937_64 rng{29};
    std::vector<std::vector<unsigned char>> strings;
    for (size_t n = 0; n < 900; ++n) {
        // Two lengths are made frequent: 22 (two words and 6 bytes) for every third string and 34
        // (four words and 2 bytes) for the other multiples of 7. The rest are drawn from 0..89.
        const size_t len = n % 3 == 0 ? 22 : n % 7 == 0 ? 34 : rng() % 90;
        std::vector<unsigned char> string(len);
        for (auto& b : string) b = static_cast<unsigned char>(rng());
        strings.push_back(std::move(string));
    }
    for (const size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{17}, strings.size()}) {
        const uint64_t k0 = rng(), k1 = rng();
        std::vector<std::span<const unsigned char>> batch(strings.begin(), strings.begin() + count);
        // One slot more than the batch needs, filled with a marker that must survive. With count 0
        // that slot is hashes[0], which shows that an empty batch writes nothing.
        std::vector<uint64_t> hashes(count + 1, 0x5a5a5a5a5a5a5a5aULL);
        SipHashBytesBatch(k0, k1, batch, hashes.data());
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(hashes[i], SipHashBytes(k0, k1, batch[i].data(), batch[i].size())) << count << " " << i;
        }
        EXPECT_EQ(hashes[count], 0x5a5a5a5a5a5a5a5aULL) << "written past the last string";
    }
}

#if defined(__x86_64__) || defined(_M_X64)
TEST(SipHashTest, EightWayKernelMatchesThePortableHash)
{
    if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937_64 rng{31};
    std::array<std::vector<unsigned char>, 8> strings;
    for (size_t words = 0; words < 8; ++words) {
        for (size_t tail = 0; tail < 8; ++tail) {
            const unsigned char* data[8];
            uint64_t last[8];
            for (size_t lane = 0; lane < 8; ++lane) {
                // All eight lanes share one length because Hash8 takes a single word count. The
                // pointer is taken after the resize, which may move the bytes.
                strings[lane].resize(8 * words + tail);
                for (auto& b : strings[lane]) b = static_cast<unsigned char>(rng());
                data[lane] = strings[lane].data();
                // SipHash's last block has the message length in its top byte and the leftover
                // bytes below it, first byte lowest; the kernel is handed it ready made. With
                // words 1 and tail 3 the length is 11, so the top byte is 0x0b and bytes 8, 9 and
                // 10 fill bits 0..23. At most 7 leftover bytes never reach the length.
                last[lane] = uint64_t{strings[lane].size()} << 56;
                for (size_t i = 0; i < tail; ++i) last[lane] |= uint64_t{strings[lane][8 * words + i]} << (8 * i);
            }
            const uint64_t k0 = rng(), k1 = rng();
            uint64_t out[8];
            siphash_avx2::Hash8(k0, k1, data, words, last, out);
            for (size_t lane = 0; lane < 8; ++lane) {
                EXPECT_EQ(out[lane], SipHashBytes(k0, k1, data[lane], strings[lane].size()))
                    << words << " words, " << tail << " bytes, lane " << lane;
            }
        }
    }
}
#endif

} // namespace
