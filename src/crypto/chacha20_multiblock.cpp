// Eight ChaCha20 blocks at once, one block per 32-bit lane of AVX2 registers, optionally with
// four-lane Poly1305 steps woven between the rounds. Compiled for AVX2 through the function
// attribute only, so the rest of the library keeps the baseline ISA; it is reached only after the
// processor and OS have been checked for AVX2 support.
#include <crypto/chacha20_internal.h>

#include <util/secure_wipe.h>

#if defined(__x86_64__) || defined(__i386__)
#include <crypto/poly1305_avx2.h>

#include <immintrin.h>

namespace chacha20_internal {
namespace {

#define HALMIRET_AVX2 __attribute__((target("avx2"), always_inline)) inline

HALMIRET_AVX2 __m256i Rotl16(__m256i x)
{
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
}
HALMIRET_AVX2 __m256i Rotl8(__m256i x)
{
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                       3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
}
template <int N>
HALMIRET_AVX2 __m256i Rotl(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

//! Four independent quarter rounds, advanced step by step together so that each step's four
//! operations can issue at once.
HALMIRET_AVX2 void Round4(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0, __m256i& a1, __m256i& b1,
                          __m256i& c1, __m256i& d1, __m256i& a2, __m256i& b2, __m256i& c2, __m256i& d2,
                          __m256i& a3, __m256i& b3, __m256i& c3, __m256i& d3)
{
#define STEP(a, b, d, ROT) a = _mm256_add_epi32(a, b); d = ROT(_mm256_xor_si256(d, a));
    STEP(a0, b0, d0, Rotl16) STEP(a1, b1, d1, Rotl16) STEP(a2, b2, d2, Rotl16) STEP(a3, b3, d3, Rotl16)
    STEP(c0, d0, b0, Rotl<12>) STEP(c1, d1, b1, Rotl<12>) STEP(c2, d2, b2, Rotl<12>) STEP(c3, d3, b3, Rotl<12>)
    STEP(a0, b0, d0, Rotl8) STEP(a1, b1, d1, Rotl8) STEP(a2, b2, d2, Rotl8) STEP(a3, b3, d3, Rotl8)
    STEP(c0, d0, b0, Rotl<7>) STEP(c1, d1, b1, Rotl<7>) STEP(c2, d2, b2, Rotl<7>) STEP(c3, d3, b3, Rotl<7>)
#undef STEP
}

//! Writes the 64 bytes of one block from two 32-byte halves, XORing input when present.
HALMIRET_AVX2 void Emit(unsigned char* out, const unsigned char* in, __m256i lo, __m256i hi)
{
    if (in) {
        lo = _mm256_xor_si256(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
        hi = _mm256_xor_si256(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), hi);
}

//! Turns 4 word vectors (lanes = blocks) into 4 vectors of 4 consecutive words per block:
//! y[k] holds block k in its low half and block k + 4 in its high half.
HALMIRET_AVX2 void Transpose4(const __m256i* x, __m256i* y)
{
    const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(x[0], x[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(x[2], x[3]);
    y[0] = _mm256_unpacklo_epi64(t0, t2);
    y[1] = _mm256_unpackhi_epi64(t0, t2);
    y[2] = _mm256_unpacklo_epi64(t1, t3);
    y[3] = _mm256_unpackhi_epi64(t1, t3);
}

//! The kernel; with MAC, also runs Poly1305 over 512 bytes per group (see Avx2Blocks8Mac): the
//! group's input when mac_input, else the previous group's output (and the last group after the
//! loop). One four-block step runs in each of the first 8 of the 10 double rounds.
template <bool MAC>
HALMIRET_AVX2 void Kernel(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                          std::size_t groups, bool mac_input, uint64_t* hp, const uint64_t (*rp)[3]) noexcept
{
    __m256i init[16];
    for (int i = 0; i < 4; ++i) init[i] = _mm256_set1_epi32(static_cast<int>(SIGMA[i]));
    for (int i = 0; i < 12; ++i) init[4 + i] = _mm256_set1_epi32(static_cast<int>(input[i]));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    init[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)), lane);

    [[maybe_unused]] poly1305_avx2::Lanes poly;
    if constexpr (MAC) poly1305_avx2::Start(poly, hp, rp);
    const unsigned char* mac_src = nullptr;
    for (; groups; --groups) {
        if constexpr (MAC) {
            if (mac_input) mac_src = in;
        }
        __m256i x[16];
        for (int i = 0; i < 16; ++i) x[i] = init[i];
        for (int r = 0; r < 10; ++r) {
            if constexpr (MAC) {
                if (mac_src && r < 8) {
                    const bool last = mac_input && groups == 1 && r == 7;
                    poly1305_avx2::Step(poly.a, last ? poly.tail : poly.r4, mac_src + 64 * r);
                }
            }
            // Columns, then diagonals.
            Round4(x[0], x[4], x[8], x[12], x[1], x[5], x[9], x[13], x[2], x[6], x[10], x[14], x[3], x[7], x[11], x[15]);
            Round4(x[0], x[5], x[10], x[15], x[1], x[6], x[11], x[12], x[2], x[7], x[8], x[13], x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], init[i]);

        __m256i y[4][4];
        for (int g = 0; g < 4; ++g) Transpose4(x + 4 * g, y[g]);
        for (int k = 0; k < 4; ++k) {
            Emit(out + 64 * k, in ? in + 64 * k : nullptr,
                 _mm256_permute2x128_si256(y[0][k], y[1][k], 0x20),
                 _mm256_permute2x128_si256(y[2][k], y[3][k], 0x20));
            Emit(out + 64 * (k + 4), in ? in + 64 * (k + 4) : nullptr,
                 _mm256_permute2x128_si256(y[0][k], y[1][k], 0x31),
                 _mm256_permute2x128_si256(y[2][k], y[3][k], 0x31));
        }
        init[12] = _mm256_add_epi32(init[12], eight);
        if constexpr (MAC) {
            if (!mac_input) mac_src = out;
        }
        out += 512;
        if (in) in += 512;
    }
    if constexpr (MAC) {
        if (!mac_input && mac_src) {
            for (int r = 0; r < 8; ++r) {
                poly1305_avx2::Step(poly.a, r == 7 ? poly.tail : poly.r4, mac_src + 64 * r);
            }
        }
        poly1305_avx2::Finish(poly, hp);
        poly1305_avx2::Wipe(poly);
    }
    // The key was broadcast into init (on the stack) and the registers held keystream.
    SecureWipe(init, sizeof(init));
    _mm256_zeroall();
}

// The same kernel on 128-bit registers (four blocks), for short runs and processors without AVX2.

#define HALMIRET_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

HALMIRET_SSSE3 __m128i Rotl16x4(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
HALMIRET_SSSE3 __m128i Rotl8x4(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
template <int N>
HALMIRET_SSSE3 __m128i Rotlx4(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

HALMIRET_SSSE3 void Round4x4(__m128i& a0, __m128i& b0, __m128i& c0, __m128i& d0, __m128i& a1, __m128i& b1,
                             __m128i& c1, __m128i& d1, __m128i& a2, __m128i& b2, __m128i& c2, __m128i& d2,
                             __m128i& a3, __m128i& b3, __m128i& c3, __m128i& d3)
{
#define STEP(a, b, d, ROT) a = _mm_add_epi32(a, b); d = ROT(_mm_xor_si128(d, a));
    STEP(a0, b0, d0, Rotl16x4) STEP(a1, b1, d1, Rotl16x4) STEP(a2, b2, d2, Rotl16x4) STEP(a3, b3, d3, Rotl16x4)
    STEP(c0, d0, b0, Rotlx4<12>) STEP(c1, d1, b1, Rotlx4<12>) STEP(c2, d2, b2, Rotlx4<12>) STEP(c3, d3, b3, Rotlx4<12>)
    STEP(a0, b0, d0, Rotl8x4) STEP(a1, b1, d1, Rotl8x4) STEP(a2, b2, d2, Rotl8x4) STEP(a3, b3, d3, Rotl8x4)
    STEP(c0, d0, b0, Rotlx4<7>) STEP(c1, d1, b1, Rotlx4<7>) STEP(c2, d2, b2, Rotlx4<7>) STEP(c3, d3, b3, Rotlx4<7>)
#undef STEP
}

HALMIRET_SSSE3 void Emit16(unsigned char* out, const unsigned char* in, __m128i v)
{
    if (in) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
}

HALMIRET_SSSE3 void Kernel4(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                            std::size_t groups) noexcept
{
    __m128i init[16];
    for (int i = 0; i < 4; ++i) init[i] = _mm_set1_epi32(static_cast<int>(SIGMA[i]));
    for (int i = 0; i < 12; ++i) init[4 + i] = _mm_set1_epi32(static_cast<int>(input[i]));
    init[12] = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(counter)), _mm_setr_epi32(0, 1, 2, 3));
    for (; groups; --groups) {
        __m128i x[16];
        for (int i = 0; i < 16; ++i) x[i] = init[i];
        for (int r = 0; r < 10; ++r) {
            Round4x4(x[0], x[4], x[8], x[12], x[1], x[5], x[9], x[13], x[2], x[6], x[10], x[14], x[3], x[7], x[11], x[15]);
            Round4x4(x[0], x[5], x[10], x[15], x[1], x[6], x[11], x[12], x[2], x[7], x[8], x[13], x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], init[i]);
        // Transpose each group of four words: lane k of x[4g..4g+3] is words 4g..4g+3 of block k.
        for (int g = 0; g < 4; ++g) {
            const __m128i t0 = _mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            const __m128i t1 = _mm_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            const __m128i t2 = _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            const __m128i t3 = _mm_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            const __m128i y[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                                  _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
            for (int k = 0; k < 4; ++k) Emit16(out + 64 * k + 16 * g, in ? in + 64 * k + 16 * g : nullptr, y[k]);
        }
        init[12] = _mm_add_epi32(init[12], _mm_set1_epi32(4));
        out += 256;
        if (in) in += 256;
    }
    SecureWipe(init, sizeof(init));
}

} // namespace

__attribute__((target("ssse3"))) void Sse4Blocks4(const uint32_t input[12], uint32_t counter,
                                                  unsigned char* out, const unsigned char* in,
                                                  std::size_t groups) noexcept
{
    Kernel4(input, counter, out, in, groups);
}

__attribute__((target("avx2"))) void Avx2Blocks8(const uint32_t input[12], uint32_t counter,
                                                 unsigned char* out, const unsigned char* in,
                                                 std::size_t groups) noexcept
{
    Kernel<false>(input, counter, out, in, groups, false, nullptr, nullptr);
}

__attribute__((target("avx2"))) void Avx2Blocks8Mac(const uint32_t input[12], uint32_t counter, unsigned char* out,
                                                    const unsigned char* in, std::size_t groups, bool mac_input,
                                                    uint64_t h[3], const uint64_t r[4][3]) noexcept
{
    Kernel<true>(input, counter, out, in, groups, mac_input, h, r);
}

} // namespace chacha20_internal

#else

namespace chacha20_internal {
void Avx2Blocks8(const uint32_t*, uint32_t, unsigned char*, const unsigned char*, std::size_t) noexcept {}
void Avx2Blocks8Mac(const uint32_t*, uint32_t, unsigned char*, const unsigned char*, std::size_t, bool, uint64_t*,
                    const uint64_t (*)[3]) noexcept {}
void Sse4Blocks4(const uint32_t*, uint32_t, unsigned char*, const unsigned char*, std::size_t) noexcept {}
} // namespace chacha20_internal

#endif
