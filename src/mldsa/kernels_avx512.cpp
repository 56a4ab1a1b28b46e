// The AVX-512 kernel table: the samplers on eight Keccak states in 512-bit registers (four in
// 256-bit ones where only four streams are wanted), sixteen-lane rejection steps that pack the
// accepted candidates with a masked compress, and a public key's expansion that hashes the key in
// the eighth lane while seven expand the matrix. The NTT, the dot product and the challenge products
// are the AVX2 table's: the transforms are bound by multiplier latency and shuffles, not width, and
// gain little from 512-bit registers. Nothing here runs unless the CPU and the operating system
// report AVX-512 F, BW and VL (see DetectKernels); every result equals the portable table's, so keys
// and signatures are byte-identical on every path.
//
// AVX-512 is switched on by the pragma below, after the shared headers, for the reason given in
// kernels_avx2.cpp; what follows it lives in namespace avx512 (HALMIRET_MLDSA_ISA).

#include <mldsa/kernels.h>
#include <mldsa/poly.h>
#include <mldsa/sponge.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl")
#endif
#define HALMIRET_MLDSA_ISA avx512

#include <mldsa/sample_xn.h>
#include <mldsa/sparse_mul.h>

#include <immintrin.h>

namespace mldsa {

namespace avx512 {

unsigned RejUniformIsa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    // Sixteen candidates per step: 48 bytes read by a masked load (nothing past them is touched),
    // each 128-bit lane given its own twelve bytes, spread to four 32-bit lanes, masked to 23 bits
    // and compared with q; the accepted lanes are compressed to the front in order. Results go
    // through a scratch array with room for a whole step, so `a` is never written past len.
    alignas(64) int32_t out[N + 16];
    const __m512i gather = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
    const __m512i spread = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    const __m512i mask23 = _mm512_set1_epi32(0x7FFFFF);
    const __m512i q = _mm512_set1_epi32(Q);
    constexpr __mmask64 STEP_BYTES = (__mmask64{1} << 48) - 1;
    unsigned ctr = 0;
    size_t pos = 0;
    while (ctr < len && pos + 48 <= buflen) {
        __m512i v = _mm512_maskz_loadu_epi8(STEP_BYTES, buf + pos);
        v = _mm512_permutexvar_epi32(gather, v);
        v = _mm512_and_si512(_mm512_shuffle_epi8(v, spread), mask23);
        const __mmask16 m = _mm512_cmplt_epi32_mask(v, q);
        _mm512_storeu_si512(out + ctr, _mm512_maskz_compress_epi32(m, v));
        ctr += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(m)));
        pos += 48;
    }
    if (ctr > len) ctr = len;
    for (unsigned i = 0; i < ctr; ++i) a[i] = out[i];
    return ctr + RejUniform(a + ctr, len - ctr, buf + pos, buflen - pos);
}

unsigned RejEta2Isa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    // Sixteen candidates per step from eight bytes, low half-byte first; the values below 15 kept
    // as 2 − (t mod 5) and compressed to the front in order. These are secret (s1, s2); the mask
    // only tells where half-bytes of 15 were dropped, which says nothing about the values kept.
    // The scratch array is wiped.
    alignas(64) int32_t out[N + 16];
    const __m128i pairs = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i shifts = _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4);
    const __m512i fifteen = _mm512_set1_epi32(15);
    const __m512i two = _mm512_set1_epi32(2);
    const __m512i div5 = _mm512_set1_epi32(205);
    unsigned ctr = 0;
    size_t pos = 0;
    while (ctr < len && pos + 8 <= buflen) {
        const __m128i bytes = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos)), pairs);
        const __m512i t = _mm512_and_si512(_mm512_srlv_epi32(_mm512_cvtepu8_epi32(bytes), shifts), fifteen);
        const __mmask16 m = _mm512_cmplt_epi32_mask(t, fifteen);
        // (205 t) >> 10 is t / 5 for t < 20.
        const __m512i q5 = _mm512_srli_epi32(_mm512_mullo_epi32(t, div5), 10);
        const __m512i r = _mm512_sub_epi32(t, _mm512_add_epi32(_mm512_slli_epi32(q5, 2), q5));
        _mm512_storeu_si512(out + ctr, _mm512_maskz_compress_epi32(m, _mm512_sub_epi32(two, r)));
        ctr += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(m)));
        pos += 8;
    }
    if (ctr > len) ctr = len;
    for (unsigned i = 0; i < ctr; ++i) a[i] = out[i];
    SecureWipe(out, sizeof(out));
    return ctr + RejEta2(a + ctr, len - ctr, buf + pos, buflen - pos);
}

} // namespace avx512

namespace {

using namespace avx512;
using avx2::DotInt;
using avx2::InvNttInt;
using avx2::MulSparse;
using avx2::MulSparseEta;
using avx2::NttInt;

// 128 outputs per pass in eight 16-lane accumulators; the 8-bit form holds the whole polynomial in
// four registers.
typedef int32_t I32x16 __attribute__((vector_size(64)));
typedef int8_t I8x64 __attribute__((vector_size(64)));
void MulSparse512(Poly& r, const SparseChallenge& c, const Poly& a) { sparse_mul::Mul<int32_t, I32x16, 8>(r, c, a); }
void MulSparseEta512(Poly& r, const SparseChallenge& c, const Poly& a) { sparse_mul::Mul<int8_t, I8x64, 4>(r, c, a); }

void Uniform8Avx512(Poly* const a[8], const uint8_t rho[SEED_BYTES], const uint16_t nonces[8])
{
    UniformXN<U64x8, 8>(a, rho, nonces);
}

void UniformShake256Avx512(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[],
                           const uint8_t* msg, size_t msglen, uint8_t* hash, size_t hashlen)
{
    UniformXNWithShake256<U64x8, 8>(a, n, rho, nonces, msg, msglen, hash, hashlen);
}

//! Up to four streams take the four-lane permutation in 256-bit registers, which costs about as
//! much as the eight-lane one; more take the eight-lane one with the spare lanes wiped.
template <typename F4, typename F8>
void FourOrEight(Poly* const a[], int n, const uint16_t nonces[], F4&& four, F8&& eight)
{
    if (n <= 4) {
        InLaneGroups<4>(a, n, nonces, four);
    } else {
        InLaneGroups<8>(a, n, nonces, eight);
    }
}

void Eta2NAvx512(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    FourOrEight(
        a, n, nonces, [&](Poly* const* p, const uint16_t* nn) { Eta2XN<U64x4, 4>(p, rhoprime, nn); },
        [&](Poly* const* p, const uint16_t* nn) { Eta2XN<U64x8, 8>(p, rhoprime, nn); });
}

template <int GAMMA1_BITS>
void Gamma1NAvx512(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    FourOrEight(
        a, n, nonces, [&](Poly* const* p, const uint16_t* nn) { Gamma1XN<U64x4, 4, GAMMA1_BITS>(p, rhoprime, nn); },
        [&](Poly* const* p, const uint16_t* nn) { Gamma1XN<U64x8, 8, GAMMA1_BITS>(p, rhoprime, nn); });
}

// The transforms and challenge products are the AVX2 table's (a subset of this CPU's features).
// constexpr: the table is constant data, so no code built for AVX-512 runs before the CPU check.
constexpr Kernels AVX512_KERNELS = {
    "avx512",        NttInt,         InvNttInt,   DotInt,            MulSparse512,
    MulSparseEta512, Uniform8Avx512, UniformShake256Avx512, Eta2NAvx512, Gamma1NAvx512<17>, Gamma1NAvx512<19>,
};

} // namespace

const Kernels* Avx512Kernels() { return &AVX512_KERNELS; }

} // namespace mldsa

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
