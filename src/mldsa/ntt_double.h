// The NTT, its inverse and the matrix-row dot product in IEEE double precision, for any width of
// the compiler's generic double vectors (internal to the module).
//
// Every intermediate is an integer below 2^53, so the arithmetic is exact, and a modular product
// costs three multiplications and two additions on whole vectors. Integer Montgomery arithmetic
// would need 32x32->64-bit lane products, which baseline x86-64 vectors do not have (the AVX2 table
// has them and uses the integer kernels of ntt_avx2.cpp). Instantiated with two lanes for the
// portable table (SSE2 or NEON without target flags). Results are exact transforms and products
// mod q within the bounds poly.h states.
#ifndef HALMIRET_MLDSA_NTT_DOUBLE_H
#define HALMIRET_MLDSA_NTT_DOUBLE_H

#include <mldsa/poly.h>

#include <cfloat>
#include <cstdint>
#include <cstring>

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must not carry excess precision");

// The code below lives in a namespace named after the instruction set it is compiled for
// (HALMIRET_MLDSA_ISA, "generic" unless the including file says otherwise), so that the AVX2 build
// of these inline templates can never be merged by the linker with the generic build and then run
// on a CPU without AVX2.
#ifndef HALMIRET_MLDSA_ISA
#define HALMIRET_MLDSA_ISA generic
#endif

namespace mldsa {
namespace HALMIRET_MLDSA_ISA {
namespace ntt_double {

typedef double D2 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));

constexpr double QD = Q;
constexpr double QINV_D = 1.0 / Q;
//! Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 in magnitude to an integer.
constexpr double ROUNDER = 6755399441055744.0;
//! 1/256 mod q (centred): the scaling of the inverse transform.
constexpr double INVNTT_F_D = -32736.0;

// ζ^brv8(i) mod q, centred, as doubles (|ζ| < q/2, so a product with |a| < 2^31 stays below 2^53).
alignas(32) inline constexpr double ZETAS_D[N] = {
    0.0, -3572223.0, 3765607.0, 3761513.0, -3201494.0, -2883726.0, -3145678.0, -3201430.0,
    -601683.0, 3542485.0, 2682288.0, 2129892.0, 3764867.0, -1005239.0, 557458.0, -1221177.0,
    -3370349.0, -4063053.0, 2663378.0, -1674615.0, -3524442.0, -434125.0, 676590.0, -1335936.0,
    -3227876.0, 1714295.0, 2453983.0, 1460718.0, -642628.0, -3585098.0, 2815639.0, 2283733.0,
    3602218.0, 3182878.0, 2740543.0, -3586446.0, -3110818.0, 2101410.0, 3704823.0, 1159875.0,
    394148.0, 928749.0, 1095468.0, -3506380.0, 2071829.0, -4018989.0, 3241972.0, 2156050.0,
    3415069.0, 1759347.0, -817536.0, -3574466.0, 3756790.0, -1935799.0, -1716988.0, -3950053.0,
    -2897314.0, 3192354.0, 556856.0, 3870317.0, 2917338.0, 1853806.0, 3345963.0, 1858416.0,
    3073009.0, 1277625.0, -2635473.0, 3852015.0, 4183372.0, -3222807.0, -3121440.0, -274060.0,
    2508980.0, 2028118.0, 1937570.0, -3815725.0, 2811291.0, -2983781.0, -1109516.0, 4158088.0,
    1528066.0, 482649.0, 1148858.0, -2962264.0, -565603.0, 169688.0, 2462444.0, -3334383.0,
    -4166425.0, -3488383.0, 1987814.0, -3197248.0, 1736313.0, 235407.0, -3250154.0, 3258457.0,
    -2579253.0, 1787943.0, -2391089.0, -2254727.0, 3482206.0, -4182915.0, -1300016.0, -2362063.0,
    -1317678.0, 2461387.0, 3035980.0, 621164.0, 3901472.0, -1226661.0, 2925816.0, 3374250.0,
    1356448.0, -2775755.0, 2683270.0, -2778788.0, -3467665.0, 2312838.0, -653275.0, -459163.0,
    348812.0, -327848.0, 1011223.0, -2354215.0, -3818627.0, -1922253.0, -2236726.0, 1744507.0,
    1753.0, -1935420.0, -2659525.0, -1455890.0, 2660408.0, -1780227.0, -59148.0, 2772600.0,
    1182243.0, 87208.0, 636927.0, -3965306.0, -3956745.0, -2296397.0, -3284915.0, -3716946.0,
    -27812.0, 822541.0, 1009365.0, -2454145.0, -1979497.0, 1596822.0, -3956944.0, -3759465.0,
    -1685153.0, -3410568.0, 2678278.0, -3768948.0, -3551006.0, 635956.0, -250446.0, -2455377.0,
    -4146264.0, -1772588.0, 2192938.0, -1727088.0, 2387513.0, -3611750.0, -268456.0, -3180456.0,
    3747250.0, 2296099.0, 1239911.0, -3838479.0, 3195676.0, 2642980.0, 1254190.0, -12417.0,
    2998219.0, 141835.0, -89301.0, 2513018.0, -1354892.0, 613238.0, -1310261.0, -2218467.0,
    -458740.0, -1921994.0, 4040196.0, -3472069.0, 2039144.0, -1879878.0, -818761.0, -2178965.0,
    -1623354.0, 2105286.0, -2374402.0, -2033807.0, 586241.0, -1179613.0, 527981.0, -2743411.0,
    -1476985.0, 1994046.0, 2491325.0, -1393159.0, 507927.0, -1187885.0, -724804.0, -1834526.0,
    -3033742.0, -338420.0, 2647994.0, 3009748.0, -2612853.0, 4148469.0, 749577.0, -4022750.0,
    3980599.0, 2569011.0, -1615530.0, 1723229.0, 1665318.0, 2028038.0, 1163598.0, -3369273.0,
    3994671.0, -11879.0, -1370517.0, 3020393.0, 3363542.0, 214880.0, 545376.0, -770441.0,
    3105558.0, -1103344.0, 508145.0, -553718.0, 860144.0, 3430436.0, 140244.0, -1514152.0,
    -2185084.0, 3123762.0, 2358373.0, -2193087.0, -3014420.0, -1716814.0, 2926054.0, -392707.0,
    -303005.0, 3531229.0, -3974485.0, -3773731.0, 1900052.0, -781875.0, 1054478.0, -731434.0,
};

//! A representative of t mod q with |result| < q, for integer-valued |t| < 2^53 (any lane type).
template <typename V>
inline V Reduce(V t)
{
    const V k = (t * QINV_D + ROUNDER) - ROUNDER;
    return t - k * QD;
}

template <typename V>
inline V Load(const double* p)
{
    V v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
template <typename V>
inline void Store(double* p, V v)
{
    std::memcpy(p, &v, sizeof(v));
}

//! One Cooley-Tukey level over vectors of V (len a multiple of the lane count).
template <typename V>
inline void ForwardLevel(double f[N], int len, int& k)
{
    constexpr int W = sizeof(V) / sizeof(double);
    for (int start = 0; start < N; start += 2 * len) {
        const double zeta = ZETAS_D[++k];
        for (int j = start; j < start + len; j += W) {
            const V t = Reduce(Load<V>(f + j + len) * zeta);
            const V x = Load<V>(f + j);
            Store(f + j + len, x - t);
            Store(f + j, x + t);
        }
    }
}

//! One Gentleman-Sande level; sums are left unreduced (after level s they are below 2^s times the
//! input bound q, and 256 q * (q / 2) still fits the 53-bit mantissa).
template <typename V>
inline void InverseLevel(double f[N], int len, int& k)
{
    constexpr int W = sizeof(V) / sizeof(double);
    for (int start = 0; start < N; start += 2 * len) {
        const double zeta = -ZETAS_D[--k];
        for (int j = start; j < start + len; j += W) {
            const V t = Load<V>(f + j);
            const V u = Load<V>(f + j + len);
            Store(f + j, t + u);
            Store(f + j + len, Reduce((t - u) * zeta));
        }
    }
}

//! Forward NTT with vectors of V for the wide levels, two lanes, then scalars, for the narrow ones.
template <typename V>
inline void Ntt(int32_t a[N])
{
    constexpr int W = sizeof(V) / sizeof(double);
    alignas(32) double f[N];
    for (int i = 0; i < N; ++i) f[i] = a[i];
    int k = 0, len = 128;
    for (; len >= W; len >>= 1) ForwardLevel<V>(f, len, k);
    for (; len >= 2; len >>= 1) ForwardLevel<D2>(f, len, k);
    ForwardLevel<double>(f, 1, k);
    for (int i = 0; i < N; ++i) a[i] = static_cast<int32_t>(f[i]);
}

template <typename V>
inline void InvNtt(int32_t a[N])
{
    constexpr int W = sizeof(V) / sizeof(double);
    alignas(32) double f[N];
    for (int i = 0; i < N; ++i) f[i] = a[i];
    int k = N, len = 1;
    InverseLevel<double>(f, len, k);
    for (len = 2; len < W; len <<= 1) InverseLevel<D2>(f, len, k);
    for (; len < N; len <<= 1) InverseLevel<V>(f, len, k);
    for (int j = 0; j < N; j += W) Store(f + j, Reduce(Load<V>(f + j) * INVNTT_F_D));
    for (int i = 0; i < N; ++i) a[i] = static_cast<int32_t>(f[i]);
}

//! Each product is below q * 2^27 < 2^50 and at most seven are summed, so the whole dot product
//! is exact before its one reduction.
template <typename V>
inline void Dot(int32_t w[N], const Poly* a, const Poly* b, int len)
{
    constexpr int W = sizeof(V) / sizeof(double);
    alignas(32) double acc[N];
    for (int i = 0; i < N; ++i) acc[i] = 0.0;
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < N; ++i) acc[i] += static_cast<double>(a[j].coeffs[i]) * static_cast<double>(b[j].coeffs[i]);
    }
    for (int i = 0; i < N; i += W) Store(acc + i, Reduce(Load<V>(acc + i)));
    for (int i = 0; i < N; ++i) w[i] = static_cast<int32_t>(acc[i]);
}

} // namespace ntt_double
} // namespace HALMIRET_MLDSA_ISA
} // namespace mldsa

#endif // HALMIRET_MLDSA_NTT_DOUBLE_H
