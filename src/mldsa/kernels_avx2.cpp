// The AVX2 kernel table: the integer NTT of ntt_avx2.cpp, the samplers on the four-lane Keccak, a
// vector rejection step for the matrix entries and the challenge products on 32-byte vectors. Nothing here runs unless
// the CPU reports AVX2 (see DetectKernels), and every result equals the portable table's mod q
// within the same bounds, so keys and signatures are byte-identical on either path.
//
// AVX2 is switched on by the pragma below, after the shared headers, rather than by a flag for
// the whole file: a flag would also build the inline functions of poly.h and util/ for AVX2 here,
// and the linker could then pick those copies for callers on CPUs without it. What follows the
// pragma is kept apart by its namespace (HALMIRET_MLDSA_ISA).

#include <mldsa/kernels.h>
#include <mldsa/poly.h>
#include <mldsa/sponge.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define HALMIRET_MLDSA_ISA avx2

#include <mldsa/sample_xn.h>
#include <mldsa/sparse_mul.h>

#include <immintrin.h>

namespace mldsa {

namespace avx2 {

namespace {

//! For each 8-bit mask of accepted lanes, the indices of those lanes in order (rest zero), for the
//! compressing permutation.
struct CompressTable {
    uint8_t idx[256][8];
    constexpr CompressTable() : idx{}
    {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int lane = 0; lane < 8; ++lane) {
                if (m & (1 << lane)) idx[m][k++] = static_cast<uint8_t>(lane);
            }
        }
    }
};
constexpr CompressTable COMPRESS;

} // namespace

unsigned RejUniformIsa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    // Eight candidates per step: 24 bytes spread to eight 32-bit lanes, masked to 23 bits, compared
    // with q, and the accepted lanes packed to the front in order. Results go through a scratch
    // array with room for a whole step, so `a` is never written past len.
    alignas(32) int32_t out[N + 8];
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9,
                                            -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
    const __m256i q = _mm256_set1_epi32(Q);
    unsigned ctr = 0;
    size_t pos = 0;
    while (ctr < len && ctr <= N && pos + 32 <= buflen) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
        v = _mm256_permute4x64_epi64(v, 0x94); // bytes 0..15 low, 8..23 high
        v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), mask23);
        const int m = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v)));
        const __m256i perm = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[m])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v, perm));
        ctr += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(m)));
        pos += 24;
    }
    if (ctr > len) ctr = len;
    for (unsigned i = 0; i < ctr; ++i) a[i] = out[i];
    return ctr + RejUniform(a + ctr, len - ctr, buf + pos, buflen - pos);
}

unsigned RejEta2Isa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    // Eight candidates per step: four bytes spread to eight lanes, low half-byte first, the values
    // below 15 kept as 2 − (t mod 5) and packed to the front in order. These are secret (s1, s2);
    // the mask that picks the packing only tells where half-bytes of 15 were dropped, which says
    // nothing about the values kept. The scratch array is wiped.
    alignas(32) int32_t out[N + 8];
    const __m128i spread = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i two = _mm256_set1_epi32(2);
    const __m256i div5 = _mm256_set1_epi32(205);
    unsigned ctr = 0;
    size_t pos = 0;
    while (ctr < len && pos + 4 <= buflen) {
        uint32_t word;
        std::memcpy(&word, buf + pos, sizeof(word));
        const __m128i bytes = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), spread);
        const __m256i t = _mm256_and_si256(_mm256_srlv_epi32(_mm256_cvtepu8_epi32(bytes), shifts), fifteen);
        const int m = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(fifteen, t)));
        // (205 t) >> 10 is t / 5 for t < 20.
        const __m256i q5 = _mm256_srli_epi32(_mm256_mullo_epi32(t, div5), 10);
        const __m256i r = _mm256_sub_epi32(t, _mm256_add_epi32(_mm256_slli_epi32(q5, 2), q5));
        const __m256i v = _mm256_sub_epi32(two, r);
        const __m256i perm = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[m])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v, perm));
        ctr += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(m)));
        pos += 4;
    }
    if (ctr > len) ctr = len;
    for (unsigned i = 0; i < ctr; ++i) a[i] = out[i];
    SecureWipe(out, sizeof(out));
    return ctr + RejEta2(a + ctr, len - ctr, buf + pos, buflen - pos);
}

// 64 outputs per pass in eight 32-bit accumulators; the 8-bit form covers half the polynomial in
// four registers.
typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef int8_t I8x32 __attribute__((vector_size(32)));
void MulSparse(Poly& r, const SparseChallenge& c, const Poly& a) { sparse_mul::Mul<int32_t, I32x8, 8>(r, c, a); }
void MulSparseEta(Poly& r, const SparseChallenge& c, const Poly& a) { sparse_mul::Mul<int8_t, I8x32, 4>(r, c, a); }

} // namespace avx2

namespace {

using namespace avx2;

void Uniform8Avx2(Poly* const a[8], const uint8_t rho[SEED_BYTES], const uint16_t nonces[8])
{
    UniformXN<U64x4, 4>(a, rho, nonces);
    UniformXN<U64x4, 4>(a + 4, rho, nonces + 4);
}

void UniformShake256Avx2(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[], const uint8_t* msg,
        size_t msglen, uint8_t* hash, size_t hashlen)
{
    UniformThenShake256(Uniform8Avx2, a, n, rho, nonces, msg, msglen, hash, hashlen);
}

void Eta2NAvx2(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    InLaneGroups<4>(a, n, nonces, [&](Poly* const* p, const uint16_t* nn) { Eta2XN<U64x4, 4>(p, rhoprime, nn); });
}

template <int GAMMA1_BITS>
void Gamma1NAvx2(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    InLaneGroups<4>(a, n, nonces,
                    [&](Poly* const* p, const uint16_t* nn) { Gamma1XN<U64x4, 4, GAMMA1_BITS>(p, rhoprime, nn); });
}

const Kernels AVX2_KERNELS = {
    "avx2",       NttInt,       InvNttInt, DotInt,          MulSparse,
    MulSparseEta, Uniform8Avx2, UniformShake256Avx2, Eta2NAvx2, Gamma1NAvx2<17>, Gamma1NAvx2<19>,
};

} // namespace

const Kernels* Avx2Kernels() { return &AVX2_KERNELS; }

} // namespace mldsa

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
