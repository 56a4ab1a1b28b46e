// Products with the sparse challenge c (τ coefficients ±1) for any width of the compiler's
// generic integer vectors (internal to the module).
//
// ±X^p · a is a contiguous 256-wide window of [−a, a, −a]: at offset 256 − p for +1 and 512 − p
// for −1. Summing the windows chunk by chunk keeps every output chunk in a register. The sums are
// exact integers, so every vector width gives the same result; the portable table instantiates
// 16-byte vectors (SSE2 or NEON without target flags), the AVX2 one 32-byte vectors.
#ifndef HALMIRET_MLDSA_SPARSE_MUL_H
#define HALMIRET_MLDSA_SPARSE_MUL_H

#include <mldsa/poly.h>
#include <util/secure_wipe.h>

#include <cstdint>
#include <cstring>

// The code below lives in a namespace named after the instruction set it is compiled for
// (HALMIRET_MLDSA_ISA, "generic" unless the including file says otherwise), so that the AVX2 build
// of these inline templates can never be merged by the linker with the generic build and then run
// on a CPU without AVX2.
#ifndef HALMIRET_MLDSA_ISA
#define HALMIRET_MLDSA_ISA generic
#endif

namespace mldsa {
namespace HALMIRET_MLDSA_ISA {
namespace sparse_mul {

//! Offsets of the windows of [−a, a, −a] that the challenge's terms select.
inline void WindowOffsets(int offsets[64], const SparseChallenge& c)
{
    for (int k = 0; k < c.count; ++k) offsets[k] = (c.sign[k] > 0 ? N : 2 * N) - c.pos[k];
}

//! r = c · a exactly, in lanes of T (int32_t for any a with |a| < 2^31 / τ, int8_t for |a| <= 2),
//! CHUNKS vectors of V per pass. The extended copy of a is wiped: a may be a secret.
template <typename T, typename V, int CHUNKS>
inline void Mul(Poly& r, const SparseChallenge& c, const Poly& a)
{
    constexpr int LANES = sizeof(V) / sizeof(T);
    static_assert(N % (LANES * CHUNKS) == 0);
    alignas(64) T ext[3 * N];
    for (int i = 0; i < N; ++i) {
        const auto v = static_cast<T>(a.coeffs[i]);
        ext[i] = static_cast<T>(-v);
        ext[N + i] = v;
        ext[2 * N + i] = static_cast<T>(-v);
    }
    int offsets[64];
    WindowOffsets(offsets, c);
    for (int i = 0; i < N; i += LANES * CHUNKS) {
        V acc[CHUNKS] = {};
        for (int k = 0; k < c.count; ++k) {
            const T* src = ext + offsets[k] + i;
            for (int t = 0; t < CHUNKS; ++t) {
                V x;
                std::memcpy(&x, src + LANES * t, sizeof(x));
                acc[t] += x;
            }
        }
        // Chunk by chunk: copying the whole accumulator array out at once would make the compiler
        // keep part of it in memory through the summing loop.
        for (int t = 0; t < CHUNKS; ++t) {
            T out[LANES];
            std::memcpy(out, &acc[t], sizeof(out));
            for (int l = 0; l < LANES; ++l) r.coeffs[i + LANES * t + l] = out[l];
        }
    }
    SecureWipe(ext, sizeof(ext));
}

} // namespace sparse_mul
} // namespace HALMIRET_MLDSA_ISA
} // namespace mldsa

#endif // HALMIRET_MLDSA_SPARSE_MUL_H
