// The NTT, its inverse and the matrix-row dot product in 32-bit integers on eight AVX2 lanes, with
// Montgomery reduction mod q (R = 2^32). Results are the exact transforms and products mod q within
// the bounds poly.h states, so they are interchangeable with the portable double-precision kernels.
//
// A Montgomery product of a by a constant z is computed from z and z·q⁻¹ mod 2^32: vpmuldq gives
// the 64-bit products of the even lanes, m = a·z·q⁻¹ mod 2^32, and (a·z − m·q) / 2^32 is exact
// because both terms agree in their low 32 bits; the odd lanes are shifted down and done alike.
// For |a·z| < 2^31·q the result is below q in magnitude. Constants are taken in Montgomery form
// (z·2^32 mod q) so that every product comes back as the plain product mod q.
//
// The three narrowest levels work inside registers: two vectors holding sixteen consecutive
// coefficients are rearranged so that each butterfly's two inputs sit in the same lane of two
// vectors (halves swapped for distance 4, 64-bit pairs for 2, even and odd lanes for 1).
//
// AVX2 is switched on by the pragma below, after the shared headers, as in kernels_avx2.cpp.

#include <mldsa/kernels.h>
#include <mldsa/params.h>

#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include <immintrin.h>

namespace mldsa {
namespace avx2 {

namespace {

constexpr int32_t QINV = 58728449; // q⁻¹ mod 2^32
static_assert(static_cast<uint32_t>(Q) * static_cast<uint32_t>(QINV) == 1u);

constexpr int64_t ModQ(int64_t x)
{
    x %= Q;
    return x < 0 ? x + Q : x;
}
constexpr int64_t PowModQ(int64_t b, int64_t e)
{
    int64_t r = 1;
    for (b = ModQ(b); e > 0; e >>= 1, b = ModQ(b * b)) {
        if (e & 1) r = ModQ(r * b);
    }
    return r;
}
constexpr int64_t InverseModQ(int64_t v) { return PowModQ(v, Q - 2); }
constexpr int32_t Centre(int64_t x)
{
    x = ModQ(x);
    return static_cast<int32_t>(x > Q / 2 ? x - Q : x);
}
constexpr int Brv8(int k)
{
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
    return r;
}

constexpr int64_t MONT = (int64_t{1} << 32) % Q;

//! ζ^brv8(k) mod q for the primitive 512th root of unity ζ = 1753.
constexpr int64_t Root(int k) { return PowModQ(1753, Brv8(k)); }
static_assert(Centre(Root(1)) == -3572223 && Centre(Root(255)) == -731434);

//! A constant in Montgomery form with its companion m-factor.
struct MontConst {
    int32_t z;
    int32_t zq;
};
constexpr MontConst Mont(int64_t v)
{
    const int32_t z = Centre(ModQ(v) * MONT);
    return {z, static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(QINV))};
}

//! Per-lane constants for one in-register level of one group of sixteen coefficients.
struct LaneConsts {
    alignas(32) int32_t z[8];
    alignas(32) int32_t zq[8];
};

struct Tables {
    MontConst fwd[32];  //!< forward, levels of distance 128 .. 8: ζ_k, k = 1 .. 31
    MontConst inv[32];  //!< inverse, the same levels: −ζ_k
    LaneConsts fwd4[16], fwd2[16], fwd1[16];
    LaneConsts inv4[16], inv2[16], inv1[16];
    MontConst scale;     //!< the final 1/256 of the inverse, for the sums of the last level
    MontConst scale_top; //!< −ζ_1 / 256, for the differences of the last level
    MontConst r2;        //!< 2^64 mod q: turns a Montgomery-reduced sum back into the plain one

    constexpr Tables() : fwd{}, inv{}, fwd4{}, fwd2{}, fwd1{}, inv4{}, inv2{}, inv1{}, scale{}, scale_top{}, r2{}
    {
        for (int k = 1; k < 32; ++k) {
            fwd[k] = Mont(Root(k));
            inv[k] = Mont(-Root(k));
        }
        for (int g = 0; g < 16; ++g) {
            for (int l = 0; l < 8; ++l) {
                // Distance 4: one block of eight per 128-bit half. Distance 2: lanes [a a b b | c c d d]
                // for the four blocks of four. Distance 1: lane l holds pair l.
                Set(fwd4[g], l, Root(32 + 2 * g + l / 4));
                Set(fwd2[g], l, Root(64 + 4 * g + (l / 4) * 2 + (l % 4) / 2));
                Set(fwd1[g], l, Root(128 + 8 * g + l));
                Set(inv4[g], l, -Root(63 - 2 * g - l / 4));
                Set(inv2[g], l, -Root(127 - 4 * g - (l / 4) * 2 - (l % 4) / 2));
                Set(inv1[g], l, -Root(255 - 8 * g - l));
            }
        }
        scale = Mont(InverseModQ(256));
        scale_top = Mont(-Root(1) * InverseModQ(256));
        r2 = Mont(MONT);
    }

    static constexpr void Set(LaneConsts& t, int lane, int64_t v)
    {
        const MontConst m = Mont(v);
        t.z[lane] = m.z;
        t.zq[lane] = m.zq;
    }
};

constexpr Tables TABLES;
static_assert(TABLES.scale.z == 16382, "2^32 / 256 mod q");

inline __m256i Broadcast(int32_t v) { return _mm256_set1_epi32(v); }
inline __m256i Load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

//! Montgomery product a·z·2^-32 mod q per lane; z and zq as in MontConst, the odd lanes' copies
//! (zo, zqo) already moved to the even positions.
inline __m256i MontMul(__m256i a, __m256i z, __m256i zq, __m256i zo, __m256i zqo)
{
    const __m256i q = Broadcast(Q);
    const __m256i ao = _mm256_srli_epi64(a, 32);
    __m256i pe = _mm256_mul_epi32(a, z);
    __m256i po = _mm256_mul_epi32(ao, zo);
    const __m256i me = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
    const __m256i mo = _mm256_mul_epi32(_mm256_mul_epi32(ao, zqo), q);
    pe = _mm256_srli_epi64(_mm256_sub_epi32(pe, me), 32);
    po = _mm256_sub_epi32(po, mo);
    return _mm256_blend_epi32(pe, po, 0xAA);
}

//! By one constant in every lane.
inline __m256i MontMul(__m256i a, MontConst c)
{
    const __m256i z = Broadcast(c.z), zq = Broadcast(c.zq);
    return MontMul(a, z, zq, z, zq);
}

//! By per-lane constants.
inline __m256i MontMul(__m256i a, const LaneConsts& c)
{
    const __m256i z = Load(c.z), zq = Load(c.zq);
    return MontMul(a, z, zq, _mm256_srli_epi64(z, 32), _mm256_srli_epi64(zq, 32));
}

//! Cooley-Tukey: (a, b) -> (a + z·b, a − z·b).
template <typename C>
inline void Forward(__m256i& a, __m256i& b, const C& z)
{
    const __m256i t = MontMul(b, z);
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
}

//! Gentleman-Sande: (a, b) -> (a + b, z·(a − b)), z being −ζ.
template <typename C>
inline void Inverse(__m256i& a, __m256i& b, const C& z)
{
    const __m256i d = _mm256_sub_epi32(a, b);
    a = _mm256_add_epi32(a, b);
    b = MontMul(d, z);
}

// Rearrangements of two vectors of sixteen consecutive coefficients c0 .. c15 (a = c0..c7,
// b = c8..c15) for the in-register levels; each maps the layout of one level to the next and is
// its own inverse between the same two layouts.

//! (c0..c7, c8..c15) <-> (c0..c3 c8..c11, c4..c7 c12..c15): partners at distance 4 share a lane.
inline void SwapHalves(__m256i& a, __m256i& b)
{
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
    const __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
    a = x;
    b = y;
}

//! (c0..c3 c8..c11, c4..c7 c12..c15) <-> (c0 c1 c4 c5 c8 c9 c12 c13, c2 c3 c6 c7 c10 c11 c14 c15).
inline void SwapPairs(__m256i& a, __m256i& b)
{
    const __m256i x = _mm256_unpacklo_epi64(a, b);
    const __m256i y = _mm256_unpackhi_epi64(a, b);
    a = x;
    b = y;
}

//! (c0 c1 c4 c5 .., c2 c3 c6 c7 ..) <-> (c0 c2 c4 c6 .. c14, c1 c3 c5 c7 .. c15).
inline void SwapOddEven(__m256i& a, __m256i& b)
{
    const __m256i x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    const __m256i y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    a = x;
    b = y;
}

} // namespace

void NttInt(int32_t p[N])
{
    const MontConst* z = TABLES.fwd;
    // Distances 128, 64 and 32: eight vectors 32 coefficients apart per pass.
    for (int off = 0; off < 4; ++off) {
        __m256i x[8];
        for (int i = 0; i < 8; ++i) x[i] = Load(p + 8 * off + 32 * i);
        for (int i = 0; i < 4; ++i) Forward(x[i], x[i + 4], z[1]);
        for (int h = 0; h < 2; ++h) {
            Forward(x[4 * h], x[4 * h + 2], z[2 + h]);
            Forward(x[4 * h + 1], x[4 * h + 3], z[2 + h]);
        }
        for (int i = 0; i < 4; ++i) Forward(x[2 * i], x[2 * i + 1], z[4 + i]);
        for (int i = 0; i < 8; ++i) Store(p + 8 * off + 32 * i, x[i]);
    }
    // Distances 16 .. 1: thirty-two consecutive coefficients per pass.
    for (int blk = 0; blk < 8; ++blk) {
        int32_t* b = p + 32 * blk;
        __m256i y[4];
        for (int i = 0; i < 4; ++i) y[i] = Load(b + 8 * i);
        Forward(y[0], y[2], z[8 + blk]);
        Forward(y[1], y[3], z[8 + blk]);
        Forward(y[0], y[1], z[16 + 2 * blk]);
        Forward(y[2], y[3], z[17 + 2 * blk]);
        for (int h = 0; h < 2; ++h) {
            const int g = 2 * blk + h;
            __m256i& u = y[2 * h];
            __m256i& v = y[2 * h + 1];
            SwapHalves(u, v);
            Forward(u, v, TABLES.fwd4[g]);
            SwapPairs(u, v);
            Forward(u, v, TABLES.fwd2[g]);
            SwapOddEven(u, v);
            Forward(u, v, TABLES.fwd1[g]);
            // Back to consecutive order: interleave even and odd, then join the halves.
            const __m256i lo = _mm256_unpacklo_epi32(u, v);
            const __m256i hi = _mm256_unpackhi_epi32(u, v);
            u = _mm256_permute2x128_si256(lo, hi, 0x20);
            v = _mm256_permute2x128_si256(lo, hi, 0x31);
        }
        for (int i = 0; i < 4; ++i) Store(b + 8 * i, y[i]);
    }
}

void InvNttInt(int32_t p[N])
{
    const MontConst* z = TABLES.inv;
    // Distances 1 .. 16. Sums are not reduced: from |a| < q they stay below 2^level·q, and 256·q
    // still fits 31 bits.
    for (int blk = 0; blk < 8; ++blk) {
        int32_t* b = p + 32 * blk;
        __m256i y[4];
        for (int i = 0; i < 4; ++i) y[i] = Load(b + 8 * i);
        for (int h = 0; h < 2; ++h) {
            const int g = 2 * blk + h;
            __m256i& u = y[2 * h];
            __m256i& v = y[2 * h + 1];
            SwapHalves(u, v);
            SwapPairs(u, v);
            SwapOddEven(u, v);
            Inverse(u, v, TABLES.inv1[g]);
            SwapOddEven(u, v);
            Inverse(u, v, TABLES.inv2[g]);
            SwapPairs(u, v);
            Inverse(u, v, TABLES.inv4[g]);
            SwapHalves(u, v);
        }
        Inverse(y[0], y[1], z[31 - 2 * blk]);
        Inverse(y[2], y[3], z[30 - 2 * blk]);
        Inverse(y[0], y[2], z[15 - blk]);
        Inverse(y[1], y[3], z[15 - blk]);
        for (int i = 0; i < 4; ++i) Store(b + 8 * i, y[i]);
    }
    // Distances 32, 64 and 128, the last one folded together with the scaling by 1/256.
    for (int off = 0; off < 4; ++off) {
        __m256i x[8];
        for (int i = 0; i < 8; ++i) x[i] = Load(p + 8 * off + 32 * i);
        for (int i = 0; i < 4; ++i) Inverse(x[2 * i], x[2 * i + 1], z[7 - i]);
        for (int h = 0; h < 2; ++h) {
            Inverse(x[4 * h], x[4 * h + 2], z[3 - h]);
            Inverse(x[4 * h + 1], x[4 * h + 3], z[3 - h]);
        }
        for (int i = 0; i < 4; ++i) {
            const __m256i d = _mm256_sub_epi32(x[i], x[i + 4]);
            x[i] = MontMul(_mm256_add_epi32(x[i], x[i + 4]), TABLES.scale);
            x[i + 4] = MontMul(d, TABLES.scale_top);
        }
        for (int i = 0; i < 8; ++i) Store(p + 8 * off + 32 * i, x[i]);
    }
}

void DotInt(int32_t w[N], const Poly* a, const Poly* b, int len)
{
    // Each product is below q·2^27 < 2^50 and at most seven are summed, so the 64-bit sums are
    // exact; one Montgomery reduction of each sum and a product with 2^64 mod q give it mod q.
    const __m256i q = Broadcast(Q), qinv = Broadcast(QINV);
    for (int i = 0; i < N; i += 8) {
        __m256i se = _mm256_setzero_si256(), so = _mm256_setzero_si256();
        for (int j = 0; j < len; ++j) {
            const __m256i x = Load(a[j].coeffs + i), y = Load(b[j].coeffs + i);
            se = _mm256_add_epi64(se, _mm256_mul_epi32(x, y));
            so = _mm256_add_epi64(so, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
        }
        const __m256i re = _mm256_sub_epi64(se, _mm256_mul_epi32(_mm256_mul_epi32(se, qinv), q));
        const __m256i ro = _mm256_sub_epi64(so, _mm256_mul_epi32(_mm256_mul_epi32(so, qinv), q));
        const __m256i r = _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
        Store(w + i, MontMul(r, TABLES.r2));
    }
}

} // namespace avx2
} // namespace mldsa

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
