// The fast generator's exact sequence (its deterministic users replay it), the ranges it draws,
// and the global generator's levels.

#include <crypto/chacha20.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/random.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

static_assert(std::uniform_random_bit_generator<FastRandomContext>);

namespace {

// RFC 8439 A.1, test vector #1: key, nonce and counter all zero.
constexpr const char* RFC8439_A1_1{
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"};

/** Keystream words of the zero key, read independently of FastRandomContext. */
std::vector<uint64_t> ZeroKeyWords(size_t count)
{
    ChaCha20 stream{MakeByteSpan(uint256{})};
    std::vector<unsigned char> bytes(count * 8);
    stream.Keystream(MakeWritableByteSpan(bytes));
    std::vector<uint64_t> words(count);
    for (size_t i = 0; i < count; ++i) words[i] = ReadLE64(bytes.data() + 8 * i);
    return words;
}

} // namespace

TEST(FastRandomContext, DeterministicStreamIsTheRfc8439ZeroKeyKeystream)
{
    FastRandomContext bytes_ctx{/*deterministic=*/true};
    std::array<unsigned char, 64> block;
    bytes_ctx.FillBytes(block);
    EXPECT_EQ(HexStr(block), RFC8439_A1_1);

    FastRandomContext words_ctx{/*deterministic=*/true};
    EXPECT_EQ(words_ctx.rand64(), 0x903df1a0ade0b876ULL); // 76 b8 e0 ad a0 f1 3d 90, little-endian
    const auto words = ZeroKeyWords(8);
    for (size_t i = 1; i < words.size(); ++i) EXPECT_EQ(words_ctx(), words[i]) << i;

    // Reseeding with the zero key restarts the same stream, also for a non-deterministic one.
    FastRandomContext reseeded;
    reseeded.Reseed(uint256{});
    EXPECT_EQ(reseeded.rand64(), words[0]);
}

TEST(FastRandomContext, WordsAndBytesShareOneStreamAcrossBufferBoundaries)
{
    // Odd-sized fills make later words straddle the internal buffer's end; nothing may be skipped
    // or repeated.
    ChaCha20 reference{MakeByteSpan(uint256{})};
    std::vector<unsigned char> expected(8192);
    reference.Keystream(MakeWritableByteSpan(expected));
    FastRandomContext ctx{/*deterministic=*/true};
    std::vector<unsigned char> got;
    for (const size_t fill : {size_t{1}, size_t{7}, size_t{64}, size_t{500}, size_t{3}, size_t{1000}, size_t{509}, size_t{2048}}) {
        for (int w = 0; w < 5; ++w) {
            unsigned char word[8];
            WriteLE64(word, ctx.rand64());
            got.insert(got.end(), word, word + 8);
        }
        std::vector<unsigned char> bytes(fill);
        ctx.FillBytes(bytes);
        got.insert(got.end(), bytes.begin(), bytes.end());
    }
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

TEST(FastRandomContext, BitsComeFromTheLowEndAndShortBuffersAreReplaced)
{
    const auto w = ZeroKeyWords(4);
    FastRandomContext ctx{/*deterministic=*/true};
    EXPECT_EQ(ctx.randbits(4), w[0] & 0xf);
    EXPECT_EQ(ctx.randbits(60), w[0] >> 4); // exactly what is left: no refill
    EXPECT_EQ(ctx.randbits(1), w[1] & 1);
    EXPECT_EQ(ctx.randbits(32), (w[1] >> 1) & 0xffffffff);
    // 31 bits left, 32 wanted: the leftover is dropped, not combined with the next word.
    EXPECT_EQ(ctx.rand32(), w[2] & 0xffffffff);
    EXPECT_EQ(ctx.randbits(64), w[3]);

    FastRandomContext bools{/*deterministic=*/true};
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bools.randbool(), ((w[0] >> i) & 1) != 0) << i;
}

TEST(FastRandomContext, BatchedBoolsReplayTheSingleDraws)
{
    // Every buffer fill level against every batch width that fits, straddles or exhausts it; the
    // generators must also be left at the same place, buffer and keystream alike.
    for (const int predrawn : {0, 1, 31, 63, 64, 65}) {
        for (const int count : {1, 2, 32, 33, 63, 64}) {
            SCOPED_TRACE(testing::Message() << "predrawn " << predrawn << " count " << count);
            FastRandomContext batched{/*deterministic=*/true};
            FastRandomContext single{/*deterministic=*/true};
            for (int i = 0; i < predrawn; ++i) {
                batched.randbool();
                single.randbool();
            }
            for (int round = 0; round < 3; ++round) {
                uint64_t expected = 0;
                for (int i = 0; i < count; ++i) expected |= uint64_t{single.randbool()} << i;
                ASSERT_EQ(batched.randbools(count), expected) << "round " << round;
            }
            for (int i = 0; i < 70; ++i) ASSERT_EQ(batched.randbool(), single.randbool()) << i;
            EXPECT_EQ(batched.randbits(7), single.randbits(7));
            EXPECT_EQ(batched.rand64(), single.rand64());
        }
    }
}

TEST(FastRandomContext, RangeUsesBitWidthRejection)
{
    // The reference sequence: bit_width(n - 1) bits at a time from the buffer, values >= n
    // dropped. n = 1 takes nothing, so the draw after it continues where the last one stopped.
    const auto w = ZeroKeyWords(512);
    for (const uint64_t n : {uint64_t{2}, uint64_t{6}, uint64_t{7}, uint64_t{8}, uint64_t{9}, uint64_t{1000}, (uint64_t{1} << 32) + 1}) {
        FastRandomContext ctx{/*deterministic=*/true};
        const int bits = std::bit_width(n - 1);
        size_t word = 0;
        int used = 64; // forces a first fill
        uint64_t buf = 0;
        for (int draw = 0; draw < 40; ++draw) {
            uint64_t expected;
            do {
                if (64 - used < bits) {
                    buf = w.at(word++);
                    used = 0;
                }
                expected = (buf >> used) & ((uint64_t{1} << bits) - 1);
                used += bits;
            } while (expected >= n);
            ASSERT_EQ(ctx.randrange(n), expected) << "n=" << n << " draw=" << draw;
            EXPECT_EQ(ctx.randrange(uint64_t{1}), 0u);
        }
    }
}

TEST(FastRandomContext, RangeStaysBelowTheBoundAndCoversIt)
{
    FastRandomContext ctx{/*deterministic=*/true};
    for (const uint64_t n : {uint64_t{1}, uint64_t{3}, uint64_t{16}, uint64_t{17}, (uint64_t{1} << 63) + 1, std::numeric_limits<uint64_t>::max()}) {
        for (int i = 0; i < 200; ++i) ASSERT_LT(ctx.randrange(n), n);
    }
    std::set<int> seen;
    for (int i = 0; i < 500; ++i) seen.insert(ctx.randrange(10));
    EXPECT_EQ(seen.size(), 10u);
    // Signed and narrow types keep their type and range.
    for (int i = 0; i < 100; ++i) {
        const int16_t v = ctx.randrange<int16_t>(300);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 300);
    }
}

TEST(FastRandomContext, SeededContextsDifferAndShuffleIsReproducibleWhenDeterministic)
{
    FastRandomContext a, b;
    EXPECT_NE(a.rand64(), b.rand64());
    EXPECT_NE(a.rand64(), ZeroKeyWords(2)[1]); // really reseeded, not the zero key

    std::vector<int> v1(50), v2(50);
    std::iota(v1.begin(), v1.end(), 0);
    std::iota(v2.begin(), v2.end(), 0);
    FastRandomContext d1{true}, d2{true};
    std::shuffle(v1.begin(), v1.end(), d1);
    std::shuffle(v2.begin(), v2.end(), d2);
    EXPECT_EQ(v1, v2);
    EXPECT_FALSE(std::is_sorted(v1.begin(), v1.end()));
}

TEST(Random, ExponentialFromUniform)
{
    EXPECT_EQ(ExponentialFromUniform(0), 0.0);
    EXPECT_DOUBLE_EQ(ExponentialFromUniform(uint64_t{1} << 63), std::log(2.0)); // v = 2^52: −log(1/2)
    EXPECT_NEAR(ExponentialFromUniform(std::numeric_limits<uint64_t>::max()), 53 * std::log(2.0), 1e-9);
    // The low 11 bits do not matter.
    EXPECT_EQ(ExponentialFromUniform(0x7ff), 0.0);

    FastRandomContext ctx{true};
    double sum = 0;
    constexpr int N{20000};
    for (int i = 0; i < N; ++i) sum += ExponentialFromUniform(ctx.rand64());
    EXPECT_NEAR(sum / N, 1.0, 0.05);
}

TEST(Random, GlobalLevelsFillAnyLength)
{
    // Around the 32-byte boundary where output switches to a keystream.
    for (const size_t len : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{200}}) {
        std::vector<unsigned char> fast1(len), fast2(len), strong(len);
        FillRandomBytes(fast1);
        FillRandomBytes(fast2);
        FillStrongRandomBytes(strong);
        if (len >= 16) {
            EXPECT_NE(fast1, fast2) << len;
            EXPECT_NE(fast1, strong) << len;
            EXPECT_NE(std::count(strong.begin(), strong.end(), 0), static_cast<long>(len)) << len;
        }
    }
}

TEST(Random, SanityCheckPassesAndSourcesMayBeFedConcurrently)
{
    EXPECT_TRUE(CheckRandomSourceSanity());
    ReportHardwareRand();
    std::atomic<int> distinct_failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &distinct_failures] {
            unsigned char prev[32] = {}, cur[32];
            for (int i = 0; i < 200; ++i) {
                AddEventEntropy(static_cast<uint32_t>(t * 1000 + i));
                if (i % 50 == 0) AddPeriodicEntropy();
                FillRandomBytes(cur);
                if (std::equal(cur, cur + 32, prev)) ++distinct_failures;
                std::copy(cur, cur + 32, prev);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(distinct_failures.load(), 0);
}
