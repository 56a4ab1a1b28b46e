// Internal to Poly1305 and the AEAD: Poly1305 on four 16-byte blocks at a time in the 64-bit
// lanes of AVX2 registers, as inline steps that the AEAD's fused kernel can weave between
// ChaCha20 rounds. Only for code compiled or attributed for AVX2, reached after the processor
// has been checked.
//
// Lane i takes the message blocks i, i + 4, i + 8, ...: every step but the last is
// A = (A + M) * r^4, the last multiplies lane i by r^(4 - i) instead, and the lanes are summed,
// which gives block j of N the factor r^(N - j) of the serial Horner form. The accumulator handed
// in enters lane 0 before the first block, so it gets r^N as it would serially.
//
// Numbers are held in five limbs of 26 bits, so that the 32 x 32-bit multiplier (vpmuludq) takes
// them; a product at bit 130 or above folds back times 5 (2^130 = 5 mod 2^130 - 5). After each
// step every limb is below 2^26 + 2^9; with a message block added it stays below 2^27.2, the
// multipliers below 2^26.1 and their fives below 2^28.5, so each sum of five products stays below
// 2^59 and every limb fed to the multiplier fits its 32 bits.
#ifndef HALMIRET_CRYPTO_POLY1305_AVX2_H
#define HALMIRET_CRYPTO_POLY1305_AVX2_H

#include <crypto/poly1305_internal.h>

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace poly1305_avx2 {

#define HALMIRET_POLY_AVX2 __attribute__((target("avx2"), always_inline)) inline

inline constexpr uint64_t M26 = (uint64_t{1} << 26) - 1;

//! A multiplier per lane in 26-bit limbs, and its upper four limbs times 5.
struct Mul {
    __m256i r[5];
    __m256i s[4]; //!< s[k] = 5 r[k + 1]
};

//! The four lanes and the two multipliers of one run over a message.
struct Lanes {
    __m256i a[5];
    Mul r4;   //!< r^4 in every lane
    Mul tail; //!< the last step's: r^4, r^2, r^3, r for the lanes, which hold blocks 0, 2, 1, 3
};

//! Per lane, 44/44/42-bit limbs (h0 and h2 at their widths, h1 below 2^45) as 26-bit limbs, the
//! second and fourth possibly up to 2^11 above 2^26.
HALMIRET_POLY_AVX2 void To26(__m256i l0, __m256i l1, __m256i l2, __m256i t[5]) noexcept
{
    const __m256i m26 = _mm256_set1_epi64x(static_cast<long long>(M26));
    t[0] = _mm256_and_si256(l0, m26);
    t[1] = _mm256_add_epi64(_mm256_srli_epi64(l0, 26),
                            _mm256_slli_epi64(_mm256_and_si256(l1, _mm256_set1_epi64x(0xff)), 18));
    t[2] = _mm256_and_si256(_mm256_srli_epi64(l1, 8), m26);
    t[3] = _mm256_add_epi64(_mm256_srli_epi64(l1, 34),
                            _mm256_slli_epi64(_mm256_and_si256(l2, _mm256_set1_epi64x(0xffff)), 10));
    t[4] = _mm256_srli_epi64(l2, 16);
}

HALMIRET_POLY_AVX2 __m256i Lanes64(uint64_t a, uint64_t b, uint64_t c, uint64_t d) noexcept
{
    return _mm256_setr_epi64x(static_cast<long long>(a), static_cast<long long>(b), static_cast<long long>(c),
                              static_cast<long long>(d));
}

//! Sets up a run with accumulator h and powers r[k] = r^(k+1), as in poly1305_internal.h.
HALMIRET_POLY_AVX2 void Start(Lanes& p, const uint64_t h[3], const uint64_t r[4][3]) noexcept
{
    To26(Lanes64(r[3][0], r[1][0], r[2][0], r[0][0]), Lanes64(r[3][1], r[1][1], r[2][1], r[0][1]),
         Lanes64(r[3][2], r[1][2], r[2][2], r[0][2]), p.tail.r);
    for (int l = 0; l < 4; ++l) p.tail.s[l] = _mm256_add_epi64(p.tail.r[l + 1], _mm256_slli_epi64(p.tail.r[l + 1], 2));
    // r^4 is the tail's lane 0.
    for (int l = 0; l < 5; ++l) p.r4.r[l] = _mm256_permute4x64_epi64(p.tail.r[l], 0);
    for (int l = 0; l < 4; ++l) p.r4.s[l] = _mm256_permute4x64_epi64(p.tail.s[l], 0);
    To26(Lanes64(h[0], 0, 0, 0), Lanes64(h[1], 0, 0, 0), Lanes64(h[2], 0, 0, 0), p.a);
}

//! Overwrites the lanes and multipliers, which hold key material, wherever they were kept. The
//! stores are volatile so that they are neither dropped nor turned into a memset call, which
//! costs as much as a short run's steps.
HALMIRET_POLY_AVX2 void Wipe(Lanes& p) noexcept
{
    static_assert(sizeof(Lanes) % sizeof(__m256i) == 0);
    volatile __m256i* v = reinterpret_cast<volatile __m256i*>(&p);
    for (std::size_t i = 0; i < sizeof(Lanes) / sizeof(__m256i); ++i) v[i] = _mm256_setzero_si256();
}

//! Moves the bits of `from` above its 26 into `to`.
HALMIRET_POLY_AVX2 void Carry26(__m256i& from, __m256i& to, __m256i m26) noexcept
{
    const __m256i c = _mm256_srli_epi64(from, 26);
    from = _mm256_and_si256(from, m26);
    to = _mm256_add_epi64(to, c);
}

//! a = (a + the four blocks at m, with their pad bits) * mul, partially reduced.
HALMIRET_POLY_AVX2 void Step(__m256i a[5], const Mul& mul, const unsigned char* m) noexcept
{
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // Low and high 8 bytes of blocks 0, 2, 1 and 3.
    const __m256i lo = _mm256_unpacklo_epi64(v0, v1);
    const __m256i hi = _mm256_unpackhi_epi64(v0, v1);
    const __m256i m26 = _mm256_set1_epi64x(static_cast<long long>(M26));
    const __m256i h0 = _mm256_add_epi64(a[0], _mm256_and_si256(lo, m26));
    const __m256i h1 = _mm256_add_epi64(a[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), m26));
    const __m256i h2 = _mm256_add_epi64(
        a[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), m26));
    const __m256i h3 = _mm256_add_epi64(a[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), m26));
    const __m256i h4 =
        _mm256_add_epi64(a[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1LL << 24)));

    const __m256i* r = mul.r;
    const __m256i* s = mul.s; // s[k - 1] = 5 r[k]
    __m256i d0 = _mm256_mul_epu32(h0, r[0]);
    __m256i d1 = _mm256_mul_epu32(h0, r[1]);
    __m256i d2 = _mm256_mul_epu32(h0, r[2]);
    __m256i d3 = _mm256_mul_epu32(h0, r[3]);
    __m256i d4 = _mm256_mul_epu32(h0, r[4]);
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h1, s[3]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h1, r[0]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h1, r[1]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h1, r[2]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h1, r[3]));
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h2, s[2]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h2, s[3]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h2, r[0]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h2, r[1]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h2, r[2]));
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h3, s[1]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h3, s[2]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h3, s[3]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h3, r[0]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h3, r[1]));
    d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(h4, s[0]));
    d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(h4, s[1]));
    d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(h4, s[2]));
    d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(h4, s[3]));
    d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(h4, r[0]));

    // Two carry chains side by side (0 -> 1 -> 2 -> 3 and 3 -> 4 -> 0 -> 1), so that each waits
    // on half as many steps; every limb ends below 2^26 + 2^9.
    Carry26(d0, d1, m26);
    Carry26(d3, d4, m26);
    Carry26(d1, d2, m26);
    // The carry out of the top limb wraps round to the bottom times 5 (2^130 = 5 mod p).
    const __m256i c = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, m26);
    d0 = _mm256_add_epi64(d0, _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
    Carry26(d2, d3, m26);
    Carry26(d0, d1, m26);
    Carry26(d3, d4, m26);
    a[0] = d0;
    a[1] = d1;
    a[2] = d2;
    a[3] = d3;
    a[4] = d4;
}

//! Sums the lanes (after the last step, which took the tail multiplier) into h, in the limbs of
//! poly1305_internal.h.
HALMIRET_POLY_AVX2 void Finish(const Lanes& p, uint64_t h[3]) noexcept
{
    uint64_t t[5];
    for (int l = 0; l < 5; ++l) {
        alignas(16) uint64_t v[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(v),
                        _mm_add_epi64(_mm256_castsi256_si128(p.a[l]), _mm256_extracti128_si256(p.a[l], 1)));
        t[l] = v[0] + v[1];
    }
    // Four lanes' limbs add up to below 2^28.1; carry them to 26 bits (t1 may keep a unit more).
    for (int l = 0; l < 4; ++l) {
        t[l + 1] += t[l] >> 26;
        t[l] &= M26;
    }
    t[0] += (t[4] >> 26) * 5;
    t[4] &= M26;
    t[1] += t[0] >> 26;
    t[0] &= M26;
    h[0] = t[0] + ((t[1] & 0x3ffff) << 26);
    h[1] = (t[1] >> 18) + (t[2] << 8) + ((t[3] & 0x3ff) << 34);
    h[2] = (t[3] >> 10) + (t[4] << 16);
    poly1305_internal::CarryLimbs(h);
}

#undef HALMIRET_POLY_AVX2

} // namespace poly1305_avx2

#endif // HALMIRET_CRYPTO_POLY1305_AVX2_H
