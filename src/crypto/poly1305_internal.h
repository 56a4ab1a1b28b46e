// Internal to Poly1305 and the AEAD: the limb arithmetic, shared so that the AEAD's fused
// encrypt-and-authenticate kernel can run Poly1305 steps between ChaCha20 rounds.
//
// Numbers mod p = 2^130 - 5 are held in three limbs of 44, 44 and 42 bits. A limb product at bit
// 130 or above folds back times 5 (2^130 = 5 mod p), so the multipliers for the upper limbs are
// taken times 20 (the extra 4 accounts for the limb offsets: 132 = 130 + 2). Limbs may run a few
// units above their width between steps; every product sum stays far below 2^128.
#ifndef HALMIRET_CRYPTO_POLY1305_INTERNAL_H
#define HALMIRET_CRYPTO_POLY1305_INTERNAL_H

#include <util/endian.h>

#include <cstddef>
#include <cstdint>

namespace poly1305_internal {

// Forced inline: a call between ChaCha20 rounds would spill every vector register.
#define HALMIRET_POLY_INLINE __attribute__((always_inline)) inline

using u128 = unsigned __int128;
inline constexpr uint64_t M44 = (uint64_t{1} << 44) - 1;
inline constexpr uint64_t M42 = (uint64_t{1} << 42) - 1;

struct Acc {
    u128 d0{0}, d1{0}, d2{0};
};

//! acc += x * r.
HALMIRET_POLY_INLINE void MulAdd(Acc& acc, const uint64_t x[3], const uint64_t r[3]) noexcept
{
    const uint64_t s1 = r[1] * 20, s2 = r[2] * 20;
    acc.d0 += u128{x[0]} * r[0] + u128{x[1]} * s2 + u128{x[2]} * s1;
    acc.d1 += u128{x[0]} * r[1] + u128{x[1]} * r[0] + u128{x[2]} * s2;
    acc.d2 += u128{x[0]} * r[2] + u128{x[1]} * r[1] + u128{x[2]} * r[0];
}

//! Partially reduces a product sum into limbs.
HALMIRET_POLY_INLINE void Carry(const Acc& acc, uint64_t h[3]) noexcept
{
    u128 d1 = acc.d1, d2 = acc.d2;
    uint64_t h0 = static_cast<uint64_t>(acc.d0) & M44;
    d1 += static_cast<uint64_t>(acc.d0 >> 44);
    uint64_t h1 = static_cast<uint64_t>(d1) & M44;
    d2 += static_cast<uint64_t>(d1 >> 44);
    const uint64_t h2 = static_cast<uint64_t>(d2) & M42;
    h0 += static_cast<uint64_t>(d2 >> 42) * 5;
    h1 += h0 >> 44;
    h0 &= M44;
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
}

//! One carry pass through all three limbs (each below 2^60 on entry): h0 then fits 44 bits, h2 42
//! bits and h1 44 bits plus at most 2^17, as the other steps here expect.
HALMIRET_POLY_INLINE void CarryLimbs(uint64_t h[3]) noexcept
{
    h[2] += h[1] >> 44;
    h[1] &= M44;
    h[0] += (h[2] >> 42) * 5;
    h[2] &= M42;
    h[1] += h[0] >> 44;
    h[0] &= M44;
}

//! A 16-byte block, plus the pad bit at 2^128 when hibit is 1, as limbs.
HALMIRET_POLY_INLINE void Load(const unsigned char* m, uint64_t hibit, uint64_t x[3]) noexcept
{
    const uint64_t t0 = ReadLE64(m), t1 = ReadLE64(m + 8);
    x[0] = t0 & M44;
    x[1] = ((t0 >> 44) | (t1 << 20)) & M44;
    x[2] = (t1 >> 24) | (hibit << 40);
}

//! Four full blocks: h = (h + m0) r^4 + m1 r^3 + m2 r^2 + m3 r, with r[k] = r^(k+1). The four
//! products are independent, so the multiplier does not wait on the previous block's carries.
HALMIRET_POLY_INLINE void Step4(uint64_t h[3], const uint64_t r[4][3], const unsigned char* m) noexcept
{
    uint64_t x[3];
    Acc acc;
    Load(m, 1, x);
    x[0] += h[0];
    x[1] += h[1];
    x[2] += h[2];
    MulAdd(acc, x, r[3]);
    Load(m + 16, 1, x);
    MulAdd(acc, x, r[2]);
    Load(m + 32, 1, x);
    MulAdd(acc, x, r[1]);
    Load(m + 48, 1, x);
    MulAdd(acc, x, r[0]);
    Carry(acc, h);
}

#undef HALMIRET_POLY_INLINE

/** h = (h + m_0) r^n + m_1 r^(n-1) + ... + m_(n-1) r over n = blocks full blocks at m, four at a
 *  time in AVX2 registers; blocks is a positive multiple of 4. Gives the value of Step4 run n / 4
 *  times. Requires AVX2. */
void Avx2Blocks(uint64_t h[3], const uint64_t r[4][3], const unsigned char* m, std::size_t blocks) noexcept;

} // namespace poly1305_internal

#endif // HALMIRET_CRYPTO_POLY1305_INTERNAL_H
