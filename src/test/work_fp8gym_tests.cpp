#include <consensus/work/fp8gym.h>
#include <consensus/work/fp8gym_kernels.h>

#include <crypto/blake2b.h>
#include <crypto/cpuid.h>
#include <primitives/block.h>
#include <test/util/source_paths.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::vector<std::string>> ReadTable(const std::string& name)
{
    std::ifstream file(std::string(HALMIRET_TEST_DATA_DIR) + "/work/" + name);
    EXPECT_TRUE(file.is_open()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        rows.push_back(row);
    }
    return rows;
}

uint32_t Hex32(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

// The value of E4M3 code i (0..126) in single precision, built as the significand scaled by an
// exact power of two.
float CodeValue(int i)
{
    const int e = i >> 3;
    const int m = i & 7;
    const int sig = e != 0 ? 8 + m : m;
    const int shift = (e != 0 ? e - 7 : -6) - 3;
    return shift >= 0 ? static_cast<float>(sig << shift) : static_cast<float>(sig) / static_cast<float>(1 << -shift);
}

// The requantisation rule exactly as defined: the nearest code by single-precision |(|x|) - v|,
// even mantissa first on equal distance, the smaller code among equal parities.
unsigned char LiteralRequantize(uint32_t bits, const float* values)
{
    const unsigned char sign = (bits >> 31) ? 0x80 : 0;
    const float x = std::bit_cast<float>(bits);
    if (std::isnan(x)) return sign | 0x7F;
    if (std::isinf(x)) return sign | 0x7E;
    if (x == 0.0f) return sign;
    const float ax = std::fabs(x);
    if (ax > 448.0f) return sign | 0x7E;
    int best = 0;
    float best_d = std::fabs(ax - values[0]);
    for (int i = 1; i < 127; ++i) {
        const float d = std::fabs(ax - values[i]);
        if (d < best_d || (d == best_d && i % 2 == 0 && best % 2 == 1)) {
            best = i;
            best_d = d;
        }
    }
    return sign | static_cast<unsigned char>(best);
}

struct CodeValues {
    float v[127];
    CodeValues()
    {
        for (int i = 0; i < 127; ++i) v[i] = CodeValue(i);
    }
};

std::vector<fp8gym::BlockFn> AllKernels()
{
    std::vector<fp8gym::BlockFn> k{fp8gym::MatMulBlockPortable};
#if defined(__x86_64__)
    if (GetCpuFeatures().avx2) k.push_back(fp8gym::MatMulBlockAvx2);
#endif
    return k;
}

std::vector<unsigned char> RandomMatrix(std::mt19937& rng, const std::vector<unsigned char>& alphabet)
{
    std::vector<unsigned char> m(FP8_MATRIX_SIZE);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (auto& x : m) x = alphabet[pick(rng)];
    return m;
}

std::vector<unsigned char> FiniteCodes()
{
    std::vector<unsigned char> codes;
    for (int c = 0; c < 256; ++c) {
        if ((c & 0x7F) != 0x7F) codes.push_back(static_cast<unsigned char>(c));
    }
    return codes;
}

} // namespace

TEST(Fp8GymTest, DecodesEveryCodeLikeTheTextbookFormula)
{
    for (int code = 0; code < 256; ++code) {
        const int s = code >> 7, e = (code >> 3) & 15, m = code & 7;
        const fp8gym::Decoded d = fp8gym::DECODED[code];
        if (e == 15 && m == 7) {
            EXPECT_EQ(d.sig, 0) << code; // excluded before use; decodes as zero
            continue;
        }
        const double expected = (s ? -1.0 : 1.0) * (e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7));
        EXPECT_EQ(std::ldexp(static_cast<double>(d.sig), d.exp - 3), expected) << code;
        if (expected == 0) {
            EXPECT_EQ(d.exp, fp8gym::ZERO_EXPONENT);
        } else {
            EXPECT_GE(d.exp, -6);
            EXPECT_LE(d.exp, 8);
        }
    }
    EXPECT_EQ(std::ldexp(static_cast<double>(fp8gym::DECODED[0x7E].sig), fp8gym::DECODED[0x7E].exp - 3), 448.0);
}

// Golden block sums from an exact rational model: random vectors, a dominating accumulator,
// subnormal products shifted out, negative sums truncating toward zero, special accumulators.
TEST(Fp8GymTest, DotRzMatchesExactRationalModel)
{
    const auto rows = ReadTable("fp8gym_dot.txt");
    ASSERT_GT(rows.size(), 250u);
    int naive_differs = 0;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 6u);
        const auto a = ParseHex(row[0]);
        const auto b = ParseHex(row[1]);
        const uint32_t acc = Hex32(row[2]);
        const auto got = Fp8DotRz(a, b, acc);
        if (row[3] == "fail") {
            EXPECT_FALSE(got.has_value()) << row[5];
            continue;
        }
        ASSERT_TRUE(got.has_value()) << row[5];
        EXPECT_EQ(*got, Hex32(row[3])) << row[5] << " " << row[0] << " " << row[1] << " " << row[2];
        if (Hex32(row[3]) != Hex32(row[4]) && (acc >> 23 & 0xFF) != 0xFF) ++naive_differs;
    }
    // Round-to-nearest single-precision sums give other results on many of these rows.
    EXPECT_GT(naive_differs, 20);
}

TEST(Fp8GymTest, DotRzEdgeCases)
{
    const std::vector<unsigned char> zeros(32, 0), short_input(31, 0x38);
    std::vector<unsigned char> one(32, 0);
    one[0] = 0x38; // 1.0
    EXPECT_FALSE(Fp8DotRz(short_input, zeros, 0).has_value());
    EXPECT_FALSE(Fp8DotRz(zeros, std::vector<unsigned char>(33, 0), 0).has_value());
    EXPECT_EQ(Fp8DotRz(zeros, zeros, 0x80000000u), 0u); // -0.0 accumulator gives +0.0
    EXPECT_EQ(Fp8DotRz(one, one, 0), 0x3F800000u);
    // 1 + (-1) cancels to +0.0, not -0.0.
    std::vector<unsigned char> minus_one = one;
    minus_one[0] = 0xB8;
    EXPECT_EQ(Fp8DotRz(one, minus_one, 0x3F800000u), 0u);
    // A NaN operand fails even beside a NaN accumulator; a NaN accumulator alone gives quiet NaN.
    std::vector<unsigned char> nan = one;
    nan[5] = 0xFF;
    EXPECT_FALSE(Fp8DotRz(nan, one, 0x7FC00001u).has_value());
    EXPECT_EQ(Fp8DotRz(one, one, 0xFF812345u), 0x7FC00000u);
    EXPECT_EQ(Fp8DotRz(one, one, 0x7F800000u), 0x7F800000u);
}

TEST(Fp8GymTest, RequantizeNamedCases)
{
    struct Case {
        float x;
        unsigned char code;
    };
    const Case cases[] = {
        {448.5f, 0x7E}, {1e9f, 0x7E}, {-448.0f, 0xFE}, {448.0f, 0x7E}, {-1e30f, 0xFE},
        {1.0f, 0x38}, {-1.0f, 0xB8}, {0.0f, 0x00}, {-0.0f, 0x80},
        {0x1p-9f, 0x01}, {0x1p-10f, 0x00}, {-0x1p-10f, 0x80}, {0x1.000002p-10f, 0x01}, {1e-30f, 0x00},
        {0x1.8p-9f, 0x02},  // halfway between codes 1 and 2: the even code
        {0x1.1p0f, 0x38},   // 1.0625, halfway between 1.0 (0x38) and 1.125 (0x39)
        {0x1.3p0f, 0x3A},   // 1.1875, halfway between 0x39 and 0x3A
        {0x1.ep-7f, 0x08},  // between the last subnormal 7 x 2^-9 and 2^-6: exactly half, even
        {432.0f, 0x7E},     // halfway between 416 (0x7D) and 448 (0x7E): even
        {std::numeric_limits<float>::infinity(), 0x7E}, {-std::numeric_limits<float>::infinity(), 0xFE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fp8RequantizeValue(std::bit_cast<uint32_t>(c.x)), c.code) << c.x;
    }
    EXPECT_EQ(Fp8RequantizeValue(0x7FC00000u), 0x7F);
    EXPECT_EQ(Fp8RequantizeValue(0xFF800001u), 0xFF);
    EXPECT_FALSE(Fp8Requantize(std::vector<uint32_t>(FP8_MATRIX_SIZE - 1)).has_value());
}

// Every code value and every midpoint between neighbouring codes, each also one unit in the last
// place above and below, in both signs, against the literal definition.
TEST(Fp8GymTest, RequantizeAroundEveryCodeAndMidpoint)
{
    const CodeValues cv;
    std::vector<float> points;
    for (int i = 0; i < 127; ++i) {
        points.push_back(cv.v[i]);
        if (i < 126) points.push_back((cv.v[i] + cv.v[i + 1]) / 2); // exact: few significant bits
    }
    points.push_back(448.0f + 16.0f); // the midpoint towards the missing code 127
    int checked = 0;
    for (float p : points) {
        const uint32_t bits = std::bit_cast<uint32_t>(p);
        for (uint32_t b : {bits - 1, bits, bits + 1}) {
            if (p == 0.0f && b == bits - 1) continue;
            for (uint32_t sign : {0u, 0x80000000u}) {
                EXPECT_EQ(Fp8RequantizeValue(b | sign), LiteralRequantize(b | sign, cv.v)) << std::hex << (b | sign);
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1500);
}

#if defined(__x86_64__)
// LiteralRequantize's search for 32 non-negative finite inputs at once: the same single-precision
// subtractions and comparisons, the codes still visited in ascending order. Four independent
// groups of eight hide the latency of the compare-and-blend chain.
__attribute__((target("avx2"))) void LiteralSearch32(const uint32_t* bits, const float* values, int32_t* out)
{
    constexpr int G = 4;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 x[G], best_d[G], best_odd[G];
    __m256i best[G];
    for (int g = 0; g < G; ++g) {
        x[g] = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 * g)));
        best_d[g] = _mm256_and_ps(_mm256_sub_ps(x[g], _mm256_set1_ps(values[0])), abs_mask);
        best[g] = _mm256_setzero_si256();
        best_odd[g] = _mm256_setzero_ps();
    }
    for (int i = 1; i < 127; ++i) {
        const __m256 v = _mm256_set1_ps(values[i]);
        const __m256 idx = _mm256_castsi256_ps(_mm256_set1_epi32(i));
        const __m256 odd = _mm256_castsi256_ps(_mm256_set1_epi32(i % 2 ? -1 : 0));
        for (int g = 0; g < G; ++g) {
            const __m256 d = _mm256_and_ps(_mm256_sub_ps(x[g], v), abs_mask);
            __m256 take = _mm256_cmp_ps(d, best_d[g], _CMP_LT_OQ);
            if (i % 2 == 0) take = _mm256_or_ps(take, _mm256_and_ps(_mm256_cmp_ps(d, best_d[g], _CMP_EQ_OQ), best_odd[g]));
            best_d[g] = _mm256_blendv_ps(best_d[g], d, take);
            best[g] = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best[g]), idx, take));
            best_odd[g] = _mm256_blendv_ps(best_odd[g], odd, take);
        }
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), best[g]);
}
#endif

// All 2^32 inputs against the literal definition, its search vectorised over inputs: about 90 CPU
// seconds (spread over every hardware thread) instead of about four CPU minutes, so the test runs
// only where AVX2 is present.
TEST(Fp8GymTest, RequantizeExhaustive)
{
#if defined(__x86_64__)
    if (!GetCpuFeatures().avx2) GTEST_SKIP() << "needs AVX2 to run in reasonable time";
    const CodeValues cv;
    // The vector search must agree with the scalar literal form it stands for: at every code
    // value and midpoint (and one unit either side) and on random values of the searched range.
    {
        std::vector<uint32_t> sample;
        for (int i = 0; i < 127; ++i) {
            for (float p : {cv.v[i], i < 126 ? (cv.v[i] + cv.v[i + 1]) / 2 : cv.v[i]}) {
                const uint32_t b = std::bit_cast<uint32_t>(p);
                for (uint32_t q : {b - 1, b, b + 1}) {
                    if (q >= 1 && q <= 0x43E00000) sample.push_back(q);
                }
            }
        }
        std::mt19937 rng(5);
        while (sample.size() % 32 != 0 || sample.size() < 100'000) sample.push_back(1 + rng() % 0x43E00000);
        int32_t out[32];
        for (std::size_t i = 0; i < sample.size(); i += 32) {
            LiteralSearch32(sample.data() + i, cv.v, out);
            for (std::size_t k = 0; k < 32; ++k) {
                ASSERT_EQ(out[k], LiteralRequantize(sample[i + k], cv.v)) << std::hex << sample[i + k];
            }
        }
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint32_t LIMIT = 0x43E00000; // 448: everything above is decided before the search
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            uint64_t bad = 0;
            uint32_t in[32];
            int32_t out[32];
            std::vector<uint32_t> pos(FP8_MATRIX_SIZE), neg(FP8_MATRIX_SIZE);
            std::vector<unsigned char> ref(FP8_MATRIX_SIZE);
            // Chunks of 65,536 non-negative patterns; the negative twin is checked beside each.
            for (uint64_t start; (start = uint64_t{next.fetch_add(1)} << 16) < (uint64_t{1} << 31);) {
                for (std::size_t i = 0; i < FP8_MATRIX_SIZE; i += 32) {
                    for (std::size_t k = 0; k < 32; ++k) in[k] = static_cast<uint32_t>(start + i + k);
                    const bool searched = in[0] >= 1 && in[31] <= LIMIT;
                    if (searched) LiteralSearch32(in, cv.v, out);
                    for (std::size_t k = 0; k < 32; ++k) {
                        pos[i + k] = in[k];
                        neg[i + k] = in[k] | 0x80000000u;
                        ref[i + k] = searched ? static_cast<unsigned char>(out[k]) : LiteralRequantize(in[k], cv.v);
                    }
                }
                const auto qp = Fp8Requantize(pos);
                const auto qn = Fp8Requantize(neg);
                for (std::size_t i = 0; i < FP8_MATRIX_SIZE; ++i) {
                    bad += (*qp)[i] != ref[i];
                    bad += (*qn)[i] != (ref[i] | 0x80);
                }
            }
            mismatches += bad;
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0u);
#else
    GTEST_SKIP() << "needs AVX2 to run in reasonable time";
#endif
}

TEST(Fp8GymTest, ExpandFoldsNaNCodesAndCoversTheHeader)
{
    std::vector<unsigned char> header(166, 0);
    WriteLE32(header.data(), 0x80000200);
    const Fp8Matrices m = Fp8ExpandAB(header);
    ASSERT_EQ(m.a.size(), FP8_MATRIX_SIZE);
    ASSERT_EQ(m.b.size(), FP8_MATRIX_SIZE);

    // The raw expansion, built here from its definition.
    unsigned char seed_input[16 + 166] = {'g', 'h', 'l', 'm', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'v', '2', 0};
    std::copy(header.begin(), header.end(), seed_input + 16);
    unsigned char block_input[40];
    ASSERT_EQ(blake2b_nokey(block_input, 32, seed_input, sizeof(seed_input)), 0);
    std::vector<unsigned char> raw(2 * FP8_MATRIX_SIZE);
    for (uint64_t i = 0; i < 2048; ++i) {
        WriteLE64(block_input + 32, i);
        ASSERT_EQ(blake2b_nokey(raw.data() + 64 * i, 64, block_input, 40), 0);
    }
    int folded = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const unsigned char got = i < FP8_MATRIX_SIZE ? m.a[i] : m.b[i - FP8_MATRIX_SIZE];
        if (raw[i] == 0x7F || raw[i] == 0xFF) {
            EXPECT_EQ(got, raw[i] == 0x7F ? 0x7E : 0xFE);
            ++folded;
        } else {
            EXPECT_EQ(got, raw[i]);
        }
    }
    EXPECT_GT(folded, 100);
    EXPECT_FALSE(fp8gym::HasNaN(m.a) || fp8gym::HasNaN(m.b));

    // Any header byte, extension fields included, changes both matrices throughout.
    for (std::size_t pos : {0u, 79u, 80u, 112u, 165u}) {
        auto changed = header;
        changed[pos] ^= 1;
        const Fp8Matrices n = Fp8ExpandAB(changed);
        std::size_t same_a = 0, same_b = 0;
        for (std::size_t i = 0; i < FP8_MATRIX_SIZE; ++i) {
            same_a += n.a[i] == m.a[i];
            same_b += n.b[i] == m.b[i];
        }
        EXPECT_LT(same_a, FP8_MATRIX_SIZE / 100) << pos;
        EXPECT_LT(same_b, FP8_MATRIX_SIZE / 100) << pos;
    }
}

// The kernels against the literal product (Fp8DotRz per entry) on operands that stress the
// alignment: random codes, only the extremes (448, the smallest subnormal, zero), one sign.
TEST(Fp8GymTest, KernelsMatchTheLiteralProduct)
{
    std::mt19937 rng(42);
    const std::vector<std::vector<unsigned char>> alphabets = {
        FiniteCodes(),
        {0x7E, 0xFE, 0x01, 0x81, 0x00, 0x80},
        {0x7E, 0x7D, 0x01, 0x08, 0x00},
        {0x38, 0x39, 0xB8, 0xB9, 0x30, 0xB0},
    };
    for (const auto& alphabet : alphabets) {
        const auto a = RandomMatrix(rng, alphabet);
        const auto b = RandomMatrix(rng, alphabet);
        const auto expected = fp8gym::MatMulWith(fp8gym::MatMulBlockReference, a, b);
        ASSERT_TRUE(expected.has_value());
        for (auto kernel : AllKernels()) {
            EXPECT_EQ(fp8gym::MatMulWith(kernel, a, b), expected);
        }
    }
}

// Accumulators that earlier blocks never produce (infinity, NaN, subnormals, the largest finite
// value) still get Fp8DotRz's answer from every kernel.
TEST(Fp8GymTest, KernelsHandleEveryAccumulator)
{
    std::mt19937 rng(7);
    const auto a = RandomMatrix(rng, FiniteCodes());
    auto b = RandomMatrix(rng, {0x00, 0x01, 0x81, 0x38, 0x7E});
    // Some columns of the block have only zero products, so the accumulator alone decides the
    // result, subnormal and infinite ones included.
    for (std::size_t j = 96; j < 128; ++j) {
        for (std::size_t col = 0; col < FP8_MATRIX_DIM; col += 5) b[j * FP8_MATRIX_DIM + col] = (j & 1) ? 0x80 : 0x00;
    }
    std::vector<uint32_t> c0(FP8_MATRIX_SIZE);
    const uint32_t specials[] = {0x7F800000, 0xFF800000, 0x7FC00000, 0xFFFFFFFF, 0x00000001, 0x80000003,
                                 0x007FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x00000000, 0x80000000, 0x00800000};
    for (std::size_t i = 0; i < c0.size(); ++i) c0[i] = i % 3 == 0 ? specials[(i / 3) % std::size(specials)] : rng();
    auto expected = c0;
    fp8gym::MatMulBlockReference(a.data(), b.data(), expected.data(), 3);
    for (auto kernel : AllKernels()) {
        auto c = c0;
        kernel(a.data(), b.data(), c.data(), 3);
        EXPECT_EQ(c, expected);
    }
}

TEST(Fp8GymTest, MatMulRefusesBadOperands)
{
    std::vector<unsigned char> a(FP8_MATRIX_SIZE, 0x38), b(FP8_MATRIX_SIZE, 0x38);
    EXPECT_TRUE(Fp8MatMul(a, b).has_value());
    EXPECT_FALSE(Fp8MatMul(std::span{a}.first(FP8_MATRIX_SIZE - 1), b).has_value());
    b[FP8_MATRIX_SIZE - 1] = 0xFF;
    EXPECT_FALSE(Fp8MatMul(a, b).has_value());
    b[FP8_MATRIX_SIZE - 1] = 0x38;
    a[12345] = 0x7F;
    EXPECT_FALSE(Fp8MatMul(a, b).has_value());
}

// Full digests from an independent slow model, through the dispatching path, every kernel and
// the header overload.
TEST(Fp8GymTest, GoldenDigests)
{
    const auto rows = ReadTable("fp8gym_hash.txt");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        const auto header = ParseHex(row[0]);
        const auto digest = ParseHex(row[1]);
        ASSERT_EQ(header.size(), 166u);
        const auto hash = Fp8GymHash(header);
        ASSERT_TRUE(hash.has_value());
        EXPECT_EQ(HexStr(*hash), row[1]); // the digest bytes as they come

        const Fp8Matrices m = Fp8ExpandAB(header);
        for (auto kernel : AllKernels()) {
            const auto c = fp8gym::MatMulWith(kernel, m.a, m.b);
            ASSERT_TRUE(c.has_value());
            EXPECT_EQ(HexStr(Fp8PackedCDigest(*Fp8Requantize(*c))), row[1]);
        }
        if (header[3] & 0x80) {
            CBlockHeader h;
            SpanReader{header} >> h;
            EXPECT_EQ(SerializeHeaderV2(h), header);
            EXPECT_EQ(Fp8GymHash(h), hash);
        }
        EXPECT_EQ(std::vector<unsigned char>(hash->begin(), hash->end()), digest);
    }
}
