// Sixteen ChaCha20 blocks at once, one block per 32-bit lane of 512-bit registers, optionally with
// Poly1305 run eight blocks at a time in the 64-bit lanes of the same register file. Only this
// file's own functions are compiled for AVX-512, so the rest of the library keeps the baseline
// ISA; they are reached only after the processor and OS have been checked (see ActiveIsa).
//
// Poly1305 here keeps eight accumulators, lane i taking the message blocks i, i + 8, i + 16, ...:
// the first step loads the first eight blocks, each later one is A = A * r^8 + M, and at the end
// lane i is multiplied by r^(8 - i) and the lanes are summed, which gives every block j of N the
// factor r^(N - j) of the serial Horner form. The accumulator handed in is added to block 0, so it
// gets the factor r^N as it would serially. Limbs are the 44/44/42-bit ones of
// poly1305_internal.h; IFMA multiplies them as 52-bit operands.
//
// The extensions are switched on by a pragma after the shared headers, so that no function of
// theirs is compiled here with AVX-512 (an inline one could then be kept in that form for the
// whole program). gcc 12 reports the undefined pass-through operand inside its own AVX-512
// intrinsics as uninitialised; that warning is off for this file only.
#include <crypto/chacha20_internal.h>

#include <crypto/poly1305_internal.h>
#include <util/secure_wipe.h>

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512ifma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl,avx512ifma")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

namespace chacha20_internal {
namespace {

#define HALMIRET_AVX512 __attribute__((always_inline)) inline

using poly1305_internal::M42;
using poly1305_internal::M44;

// --- ChaCha20 ----------------------------------------------------------------------------------

//! Four independent quarter rounds, advanced step by step together so that each step's four
//! operations can issue at once. AVX-512 rotates in one instruction.
HALMIRET_AVX512 void Round4(__m512i& a0, __m512i& b0, __m512i& c0, __m512i& d0, __m512i& a1, __m512i& b1, __m512i& c1,
                            __m512i& d1, __m512i& a2, __m512i& b2, __m512i& c2, __m512i& d2, __m512i& a3, __m512i& b3,
                            __m512i& c3, __m512i& d3)
{
// clang-format off
#define STEP(a, b, d, N) a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), N);
    STEP(a0, b0, d0, 16) STEP(a1, b1, d1, 16) STEP(a2, b2, d2, 16) STEP(a3, b3, d3, 16)
    STEP(c0, d0, b0, 12) STEP(c1, d1, b1, 12) STEP(c2, d2, b2, 12) STEP(c3, d3, b3, 12)
    STEP(a0, b0, d0, 8) STEP(a1, b1, d1, 8) STEP(a2, b2, d2, 8) STEP(a3, b3, d3, 8)
    STEP(c0, d0, b0, 7) STEP(c1, d1, b1, 7) STEP(c2, d2, b2, 7) STEP(c3, d3, b3, 7)
#undef STEP
    // clang-format on
}

HALMIRET_AVX512 void Emit(unsigned char* out, const unsigned char* in, __m512i v)
{
    if (in) v = _mm512_xor_si512(v, _mm512_loadu_si512(in));
    _mm512_storeu_si512(out, v);
}

//! Adds the initial state, turns word vectors (lanes = blocks) into blocks and writes them.
HALMIRET_AVX512 void Output(__m512i x[16], const __m512i init[16], unsigned char* out, const unsigned char* in)
{
    for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], init[i]);
    // Within each 128-bit lane: y[g][k] lane j = words 4g..4g+3 of block 4j + k.
    __m512i y[4][4];
    for (int g = 0; g < 4; ++g) {
        const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t1 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t2 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        y[g][0] = _mm512_unpacklo_epi64(t0, t2);
        y[g][1] = _mm512_unpackhi_epi64(t0, t2);
        y[g][2] = _mm512_unpacklo_epi64(t1, t3);
        y[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    // Then gather lane j of y[0..3][k] into block 4j + k.
    constexpr int EVEN = 0x88, ODD = 0xDD; // 128-bit lanes (0, 2 | 0, 2) and (1, 3 | 1, 3)
    for (int k = 0; k < 4; ++k) {
        const __m512i a = _mm512_shuffle_i32x4(y[0][k], y[1][k], EVEN);
        const __m512i b = _mm512_shuffle_i32x4(y[0][k], y[1][k], ODD);
        const __m512i c = _mm512_shuffle_i32x4(y[2][k], y[3][k], EVEN);
        const __m512i d = _mm512_shuffle_i32x4(y[2][k], y[3][k], ODD);
        const int blocks[4] = {k, 8 + k, 4 + k, 12 + k};
        const __m512i v[4] = {_mm512_shuffle_i32x4(a, c, EVEN), _mm512_shuffle_i32x4(a, c, ODD),
                              _mm512_shuffle_i32x4(b, d, EVEN), _mm512_shuffle_i32x4(b, d, ODD)};
        for (int i = 0; i < 4; ++i) Emit(out + 64 * blocks[i], in ? in + 64 * blocks[i] : nullptr, v[i]);
    }
}

// --- Poly1305, eight lanes ---------------------------------------------------------------------

//! A multiplier in limbs with the upper two also taken times 20 (see poly1305_internal.h).
struct Mul8 {
    __m512i r0, r1, r2, s1, s2;
};

HALMIRET_AVX512 __m512i Times20(__m512i v)
{
    return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2));
}

HALMIRET_AVX512 Mul8 MakeMul(__m512i r0, __m512i r1, __m512i r2) { return {r0, r1, r2, Times20(r1), Times20(r2)}; }

//! a = a * m + (x0, x1, x2), partially reduced. Inputs below 2^45 per limb (2^52 is the hard
//! limit of the multiplier); outputs below 2^44 + 2^13, 2^44 + 2^13 and 2^42.
HALMIRET_AVX512 void MulAdd8(__m512i a[3], const Mul8& m, __m512i x0, __m512i x1, __m512i x2)
{
    // Product bits 0..51 go to the limb itself, bits 52..103 eight bits up into the next limb
    // (2^52 = 2^44 * 2^8); the top limb's high part lands at 2^140 = 2^130 * 2^10.
    const __m512i z = _mm512_setzero_si512();
    __m512i lo0 = _mm512_madd52lo_epu64(x0, a[0], m.r0);
    __m512i lo1 = _mm512_madd52lo_epu64(x1, a[0], m.r1);
    __m512i lo2 = _mm512_madd52lo_epu64(x2, a[0], m.r2);
    __m512i hi0 = _mm512_madd52hi_epu64(z, a[0], m.r0);
    __m512i hi1 = _mm512_madd52hi_epu64(z, a[0], m.r1);
    __m512i hi2 = _mm512_madd52hi_epu64(z, a[0], m.r2);
    lo0 = _mm512_madd52lo_epu64(lo0, a[1], m.s2);
    lo1 = _mm512_madd52lo_epu64(lo1, a[1], m.r0);
    lo2 = _mm512_madd52lo_epu64(lo2, a[1], m.r1);
    hi0 = _mm512_madd52hi_epu64(hi0, a[1], m.s2);
    hi1 = _mm512_madd52hi_epu64(hi1, a[1], m.r0);
    hi2 = _mm512_madd52hi_epu64(hi2, a[1], m.r1);
    lo0 = _mm512_madd52lo_epu64(lo0, a[2], m.s1);
    lo1 = _mm512_madd52lo_epu64(lo1, a[2], m.s2);
    lo2 = _mm512_madd52lo_epu64(lo2, a[2], m.r0);
    hi0 = _mm512_madd52hi_epu64(hi0, a[2], m.s1);
    hi1 = _mm512_madd52hi_epu64(hi1, a[2], m.s2);
    hi2 = _mm512_madd52hi_epu64(hi2, a[2], m.r0);

    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(M44));
    const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(M42));
    __m512i l0 = lo0;
    __m512i l1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
    __m512i l2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
    l1 = _mm512_add_epi64(l1, _mm512_srli_epi64(l0, 44));
    l0 = _mm512_and_si512(l0, m44);
    l2 = _mm512_add_epi64(l2, _mm512_srli_epi64(l1, 44));
    l1 = _mm512_and_si512(l1, m44);
    __m512i c = _mm512_add_epi64(_mm512_srli_epi64(l2, 42), _mm512_slli_epi64(hi2, 10));
    l2 = _mm512_and_si512(l2, m42);
    l0 = _mm512_add_epi64(l0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    l1 = _mm512_add_epi64(l1, _mm512_srli_epi64(l0, 44));
    a[0] = _mm512_and_si512(l0, m44);
    a[1] = l1;
    a[2] = l2;
}

//! The Poly1305 state of one kernel call: the lanes and the multipliers.
struct Poly8 {
    __m512i a[3];
    Mul8 one;         //!< 1, the first step's multiplier: the lanes then hold only the handed-in h
    Mul8 r8;          //!< r^8 in every lane
    Mul8 tail;        //!< lane i: r^(8 - i)
    const Mul8* next; //!< the next step's multiplier
};

//! One step over eight consecutive 16-byte blocks at m: a = a * next + blocks, lane i block i.
HALMIRET_AVX512 void Step8(Poly8& p, const unsigned char* m)
{
    const __m512i lo = _mm512_loadu_si512(m), hi = _mm512_loadu_si512(m + 64);
    const __m512i first = _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), hi);
    const __m512i second = _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), hi);
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(M44));
    const __m512i x0 = _mm512_and_si512(first, m44);
    const __m512i x1 =
        _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(first, 44), _mm512_slli_epi64(second, 20)), m44);
    const __m512i x2 = _mm512_or_si512(_mm512_srli_epi64(second, 24), _mm512_set1_epi64(1LL << 40));
    MulAdd8(p.a, *p.next, x0, x1, x2);
    p.next = &p.r8;
}

//! Scalar powers r^1..r^8 from r^1..r^4, spread into the lane multipliers; h enters lane 0.
HALMIRET_AVX512 void PolyStart(Poly8& p, const uint64_t h[3], const uint64_t r[4][3])
{
    using namespace poly1305_internal;
    uint64_t pw[8][3];
    for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 3; ++l) pw[k][l] = r[k][l];
    }
    for (int k = 4; k < 8; ++k) {
        Acc acc;
        MulAdd(acc, pw[k - 4], pw[3]);
        Carry(acc, pw[k]);
    }
    __m512i limb[3];
    for (int l = 0; l < 3; ++l) {
        limb[l] = _mm512_setr_epi64(static_cast<long long>(pw[7][l]), static_cast<long long>(pw[6][l]),
                                    static_cast<long long>(pw[5][l]), static_cast<long long>(pw[4][l]),
                                    static_cast<long long>(pw[3][l]), static_cast<long long>(pw[2][l]),
                                    static_cast<long long>(pw[1][l]), static_cast<long long>(pw[0][l]));
    }
    p.tail = MakeMul(limb[0], limb[1], limb[2]);
    p.r8 = MakeMul(_mm512_set1_epi64(static_cast<long long>(pw[7][0])),
                   _mm512_set1_epi64(static_cast<long long>(pw[7][1])),
                   _mm512_set1_epi64(static_cast<long long>(pw[7][2])));
    const __m512i z = _mm512_setzero_si512();
    p.one = {_mm512_set1_epi64(1), z, z, z, z};
    p.next = &p.one;
    for (int l = 0; l < 3; ++l) p.a[l] = _mm512_maskz_set1_epi64(1, static_cast<long long>(h[l]));
    SecureWipe(pw, sizeof(pw));
}

//! Applies the lane factors, sums the lanes into h and carries its limbs back to their widths.
HALMIRET_AVX512 void PolyFinish(Poly8& p, uint64_t h[3])
{
    const __m512i z = _mm512_setzero_si512();
    if (p.next != &p.one) MulAdd8(p.a, p.tail, z, z, z); // else h alone, still in lane 0
    for (int l = 0; l < 3; ++l) h[l] = static_cast<uint64_t>(_mm512_reduce_add_epi64(p.a[l]));
    poly1305_internal::CarryLimbs(h); // eight lanes' limbs add up to at most 2^48
}

//! Zeroes every vector register: vzeroall reaches only the first sixteen, and the compiler
//! freely keeps keystream and key words in the other sixteen.
HALMIRET_AVX512 void ZeroVectorRegisters()
{
    _mm256_zeroall();
    __asm__ volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                     "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                     "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                     "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                     "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                     "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                     "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                     "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                         : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                           "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// --- The kernel --------------------------------------------------------------------------------

//! With MAC, also runs Poly1305 over 1024 bytes per group (see Avx512Blocks16Mac): the group's
//! input when mac_input (read before any output is written, so in may equal out), else the
//! previous group's output (and the last group's after the loop). One eight-block step runs in
//! each of the first 8 of the 10 double rounds, so its multiply-adds fill the gaps of the rounds.
template <bool MAC>
HALMIRET_AVX512 void Kernel16(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                              std::size_t groups, bool mac_input, uint64_t* hp, const uint64_t (*rp)[3]) noexcept
{
    __m512i init[16];
    for (int i = 0; i < 4; ++i) init[i] = _mm512_set1_epi32(static_cast<int>(SIGMA[i]));
    for (int i = 0; i < 12; ++i) init[4 + i] = _mm512_set1_epi32(static_cast<int>(input[i]));
    init[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                                _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512i sixteen = _mm512_set1_epi32(16);

    Poly8 poly;
    if constexpr (MAC) PolyStart(poly, hp, rp);
    const unsigned char* mac_src = nullptr;
    for (; groups; --groups) {
        if constexpr (MAC) {
            if (mac_input) mac_src = in;
        }
        __m512i x[16];
        for (int i = 0; i < 16; ++i) x[i] = init[i];
        for (int r = 0; r < 10; ++r) {
            if constexpr (MAC) {
                if (mac_src && r < 8) Step8(poly, mac_src + 128 * r);
            }
            // Columns, then diagonals.
            Round4(x[0], x[4], x[8], x[12], x[1], x[5], x[9], x[13], x[2], x[6], x[10], x[14], x[3], x[7], x[11],
                   x[15]);
            Round4(x[0], x[5], x[10], x[15], x[1], x[6], x[11], x[12], x[2], x[7], x[8], x[13], x[3], x[4], x[9],
                   x[14]);
        }
        Output(x, init, out, in);
        init[12] = _mm512_add_epi32(init[12], sixteen);
        if constexpr (MAC) {
            if (!mac_input) mac_src = out;
        }
        out += 1024;
        if (in) in += 1024;
    }
    if constexpr (MAC) {
        if (!mac_input && mac_src) {
            for (int r = 0; r < 8; ++r) Step8(poly, mac_src + 128 * r);
        }
        PolyFinish(poly, hp);
        SecureWipe(&poly, sizeof(poly));
    }
    // The key was broadcast into init (on the stack) and the registers held keystream.
    SecureWipe(init, sizeof(init));
    ZeroVectorRegisters();
}

} // namespace

void Avx512Blocks16(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                    std::size_t groups) noexcept
{
    Kernel16<false>(input, counter, out, in, groups, false, nullptr, nullptr);
}

void Avx512Blocks16Mac(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                       std::size_t groups, bool mac_input, uint64_t h[3], const uint64_t r[4][3]) noexcept
{
    Kernel16<true>(input, counter, out, in, groups, mac_input, h, r);
}

} // namespace chacha20_internal

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#else

namespace chacha20_internal {
void Avx512Blocks16(const uint32_t*, uint32_t, unsigned char*, const unsigned char*, std::size_t) noexcept {}
void Avx512Blocks16Mac(const uint32_t*, uint32_t, unsigned char*, const unsigned char*, std::size_t, bool, uint64_t*,
                       const uint64_t (*)[3]) noexcept
{}
} // namespace chacha20_internal

#endif
