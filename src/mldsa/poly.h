// Polynomial arithmetic of ML-DSA over Z_q[X]/(X^256 + 1): modular reduction, the NTT, rounding,
// rejection samplers and the bit packings of keys and signatures.
//
// Representation: 256 signed 32-bit coefficients. Most operations are lazy about reduction; each
// function states the bound it needs on input and the bound it gives on output, and the callers
// in mldsa_impl.h rely on them. The NTT domain uses FIPS 204's bit-reversed order, so a pointwise
// product of two NTT-domain polynomials followed by PolyInvNtt is the ring product.
//
// The heavy kernels (NTT, inverse NTT, the matrix-row dot product and the multi-stream samplers)
// are reached through a table chosen once at run time: portable code, or AVX2 where the CPU has
// it. The tables agree mod q within the same bounds, and callers always reduce fully before
// rounding, comparing or packing, so the choice never changes a key or signature byte. All
// functions are pure over their arguments and safe on any thread.
#ifndef HALMIRET_MLDSA_POLY_H
#define HALMIRET_MLDSA_POLY_H

#include <mldsa/params.h>

#include <cstddef>
#include <cstdint>

namespace mldsa {

struct alignas(32) Poly {
    int32_t coeffs[N];
};

//! A representative of a mod q in [-6283009, 6283008], for a <= 2^31 - 2^22 - 1.
inline int32_t Reduce32(int32_t a)
{
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

//! Adds q if a is negative.
inline int32_t Caddq(int32_t a) { return a + ((a >> 31) & Q); }

//! The representative in [0, q) of any a that Reduce32 accepts.
inline int32_t Freeze(int32_t a) { return Caddq(Reduce32(a)); }

//! (a1, a0) with a = a1 * 2^13 + a0 and a0 in (-2^12, 2^12], for a in [0, q).
inline int32_t Power2Round(int32_t& a0, int32_t a)
{
    const int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
    a0 = a - (a1 << D);
    return a1;
}

//! FIPS 204 Decompose for a in [0, q): a = a1 * 2γ2 + a0 with a0 in (-γ2, γ2], except that the top
//! value a1 = (q − 1)/(2γ2) wraps to 0 with a0 lowered by one.
template <int32_t GAMMA2>
inline int32_t Decompose(int32_t& a0, int32_t a)
{
    // a1 = round(a / 2γ2) without a division: a is first divided by 128 (rounded up), then
    // multiplied by a rounded 2^k / (2γ2 / 128); the top step, 16 or 44, is folded to 0 by the
    // mask or the xor. The tests check every a in [0, q) against the definition.
    int32_t a1 = (a + 127) >> 7;
    if constexpr (GAMMA2 == (Q - 1) / 32) {
        a1 = (a1 * 1025 + (1 << 21)) >> 22;
        a1 &= 15;
    } else {
        static_assert(GAMMA2 == (Q - 1) / 88);
        a1 = (a1 * 11275 + (1 << 23)) >> 24;
        a1 ^= ((43 - a1) >> 31) & a1;
    }
    a0 = a - a1 * 2 * GAMMA2;
    a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
    return a1;
}

template <int32_t GAMMA2>
inline int32_t HighBits(int32_t a)
{
    int32_t a0;
    return Decompose<GAMMA2>(a0, a);
}

//! FIPS 204 UseHint for a in [0, q) and hint 0 or 1: a1 stepped by ±1 (mod (q − 1)/(2γ2)) towards
//! the side a0 lies on when the hint is set. Branch-free, so a loop over a polynomial vectorises.
template <int32_t GAMMA2>
inline int32_t UseHint(int32_t a, int32_t hint)
{
    int32_t a0;
    const int32_t a1 = Decompose<GAMMA2>(a0, a);
    constexpr int32_t M = (Q - 1) / (2 * GAMMA2);
    // step = +hint when a0 > 0, −hint otherwise.
    const int32_t step = hint - ((2 * hint) & -static_cast<int32_t>(a0 <= 0));
    int32_t r = a1 + step;
    r += (r >> 31) & M;
    r -= M & -static_cast<int32_t>(r == M);
    return r;
}

//! out = HighBits(a) coefficient-wise, for a in [0, q). Separate, non-aliasing arrays let the
//! loop vectorise.
template <int32_t GAMMA2>
inline void PolyHighBits(int32_t* __restrict out, const int32_t* __restrict a)
{
    for (int i = 0; i < N; ++i) out[i] = HighBits<GAMMA2>(a[i]);
}

//! w = (w − d) mod q in [0, q), for w in [0, q) and |d| < 2^30; returns true when some low part
//! of the result reaches the bound in magnitude. Branch-free and vectorisable.
template <int32_t GAMMA2>
inline bool PolySubLowBitsExceed(int32_t* __restrict w, const int32_t* __restrict d, int32_t bound)
{
    int32_t over = 0;
    for (int i = 0; i < N; ++i) {
        const int32_t u = Freeze(w[i] - d[i]);
        w[i] = u;
        int32_t r0;
        Decompose<GAMMA2>(r0, u);
        const int32_t ar0 = r0 - ((r0 >> 31) & (2 * r0));
        over |= bound - 1 - ar0;
    }
    return over < 0;
}

//! FIPS 204 MakeHint over a polynomial, for r = w + d and z = −d: flags[i] = 1 where the high bits of
//! (w + d) mod q differ from those of w, else 0, for w in [0, q) and |d| < 2^30. Returns the number
//! of flags set. Branch-free, so the loop vectorises; the caller collects the positions.
template <int32_t GAMMA2>
inline int PolyMakeHint(uint8_t* __restrict flags, const int32_t* __restrict w, const int32_t* __restrict d)
{
    int total = 0;
    for (int i = 0; i < N; ++i) {
        const int f = HighBits<GAMMA2>(Freeze(w[i] + d[i])) != HighBits<GAMMA2>(w[i]);
        flags[i] = static_cast<uint8_t>(f);
        total += f;
    }
    return total;
}

//! True when some |coefficient| >= bound (coefficients centred, |a| < 2^31). Runs in time
//! independent of where the large coefficient is, as the signer's z and r0 are secret until accepted.
inline bool PolyExceedsNorm(const Poly& a, int32_t bound)
{
    int32_t over = 0;
    for (int i = 0; i < N; ++i) {
        const int32_t x = a.coeffs[i];
        const int32_t ax = x - ((x >> 31) & (2 * x));
        over |= (bound - 1 - ax);
    }
    return over < 0;
}

// --- Kernels (dispatched) ---------------------------------------------------------------------

//! Forward NTT in place (exact, no scaling); input |a| < 2^30, output |a| < input bound + 8q.
void PolyNtt(Poly& a);
//! Inverse NTT in place, so that PolyInvNtt(PolyDot(...)) is the ring product; input |a| < q,
//! output |a| < q.
void PolyInvNtt(Poly& a);
//! w = Σ_j a[j] ∘ b[j] mod q coefficient-wise over len <= 7 terms, |a| < q, |b| < 2^27;
//! output |w| < q.
void PolyDot(Poly& w, const Poly* a, const Poly* b, int len);
//! Samples a[i] = RejNTTPoly(ρ ‖ nonce_i) for eight 2-byte nonces (FIPS 204 ExpandA entries).
void PolyUniform8(Poly* const a[8], const uint8_t rho[SEED_BYTES], const uint16_t nonces[8]);
//! The n entries a[i] as PolyUniform8 samples them (n a multiple of eight) and the first
//! hashlen <= 136 bytes of SHAKE256(msg) into `hash`: a public key's Â and tr in one pass.
void PolyUniformAndShake256(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[],
                            const uint8_t* msg, size_t msglen, uint8_t* hash, size_t hashlen);
//! a[i] = RejBoundedPoly at η = 2 over SHAKE256(ρ′ ‖ nonce_i), for n <= 8 polynomials.
void PolyUniformEta2N(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[]);
//! a[i] = ExpandMask entry over SHAKE256(ρ″ ‖ nonce_i), for n <= 8 polynomials.
template <int GAMMA1_BITS>
void PolyUniformGamma1N(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[]);

//! For tests and measurements: runs the kernel table of that name ("portable", "avx2", "avx512")
//! from now on, or restores the run-time choice for nullptr. A table this CPU cannot run is
//! refused (false, nothing changed). Switching while other threads sign is harmless: the tables
//! are interchangeable.
bool ForceKernels(const char* name);
//! Name of the kernel table in use: "portable", "avx2" or "avx512".
const char* ActiveKernels();

// --- Plain polynomial arithmetic ---------------------------------------------------------------

inline void PolyCaddq(Poly& a)
{
    for (int i = 0; i < N; ++i) a.coeffs[i] = Caddq(a.coeffs[i]);
}
inline void PolyAdd(Poly& c, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; ++i) c.coeffs[i] = a.coeffs[i] + b.coeffs[i];
}

// --- Samplers ----------------------------------------------------------------------------------

//! RejBoundedPoly at η = 2 over SHAKE256(ρ′ ‖ nonce).
void PolyUniformEta2(Poly& a, const uint8_t rhoprime[CRH_BYTES], uint16_t nonce);
//! ExpandMask entry: coefficients γ1 − (GAMMA1_BITS + 1)-bit values of SHAKE256(ρ″ ‖ nonce).
template <int GAMMA1_BITS>
void PolyUniformGamma1(Poly& a, const uint8_t rhoprime[CRH_BYTES], uint16_t nonce);
//! SampleInBall over the whole c̃: τ coefficients ±1, the rest 0.
template <int TAU>
void PolyChallenge(Poly& c, const uint8_t* ctilde, size_t ctilde_len);

//! The non-zero coefficients of a challenge c: τ positions with their signs.
struct SparseChallenge {
    uint8_t pos[64];
    int32_t sign[64];
    int count;
};

void SparseFromChallenge(SparseChallenge& sc, const Poly& c);
//! r = c · a in Z[X]/(X^256 + 1), exactly (no modular reduction): |r| <= τ · max |a|. Costs τ
//! passes of 256 additions, well below an NTT round trip, and its result needs no reduction.
void PolyMulSparse(Poly& r, const SparseChallenge& c, const Poly& a);
//! The same for |a| <= 2 (s1 and s2 at η = 2): |r| <= 2τ = 120 fits 8-bit lanes, four times as many
//! per vector.
void PolyMulSparseEta(Poly& r, const SparseChallenge& c, const Poly& a);

// --- Packing -----------------------------------------------------------------------------------

//! Writes 256 values of BITS bits each (all in [0, 2^BITS)), least significant bit first. Eight
//! values make exactly BITS bytes, so each group of eight is an unrolled run of constant shifts.
template <int BITS>
inline void PackBits(uint8_t* out, const int32_t* v)
{
    for (int g = 0; g < N / 8; ++g, v += 8, out += BITS) {
        uint64_t acc = 0;
        int nbits = 0, k = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            acc |= static_cast<uint64_t>(static_cast<uint32_t>(v[i])) << nbits;
            nbits += BITS;
#pragma GCC unroll 3
            while (nbits >= 8) {
                out[k++] = static_cast<uint8_t>(acc);
                acc >>= 8;
                nbits -= 8;
            }
        }
    }
}

//! Reads 256 values of BITS bits each.
template <int BITS>
inline void UnpackBits(int32_t* v, const uint8_t* in)
{
    constexpr uint64_t MASK = (uint64_t{1} << BITS) - 1;
    for (int g = 0; g < N / 8; ++g, v += 8, in += BITS) {
        uint64_t acc = 0;
        int nbits = 0, k = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 3
            while (nbits < BITS) {
                acc |= static_cast<uint64_t>(in[k++]) << nbits;
                nbits += 8;
            }
            v[i] = static_cast<int32_t>(acc & MASK);
            acc >>= BITS;
            nbits -= BITS;
        }
    }
}

//! Stores b − a[i] in BITS bits (BitPack of FIPS 204 with upper bound b).
template <int BITS, int32_t B>
inline void PackOffset(uint8_t* out, const Poly& a)
{
    int32_t v[N];
    for (int i = 0; i < N; ++i) v[i] = B - a.coeffs[i];
    PackBits<BITS>(out, v);
}

template <int BITS, int32_t B>
inline void UnpackOffset(Poly& a, const uint8_t* in)
{
    UnpackBits<BITS>(a.coeffs, in);
    for (int i = 0; i < N; ++i) a.coeffs[i] = B - a.coeffs[i];
}

inline void PolyT1Pack(uint8_t* out, const Poly& a) { PackBits<10>(out, a.coeffs); }
inline void PolyT1Unpack(Poly& a, const uint8_t* in) { UnpackBits<10>(a.coeffs, in); }
inline void PolyT0Pack(uint8_t* out, const Poly& a) { PackOffset<13, 1 << (D - 1)>(out, a); }
inline void PolyT0Unpack(Poly& a, const uint8_t* in) { UnpackOffset<13, 1 << (D - 1)>(a, in); }
inline void PolyEtaPack(uint8_t* out, const Poly& a) { PackOffset<3, 2>(out, a); }
inline void PolyEtaUnpack(Poly& a, const uint8_t* in) { UnpackOffset<3, 2>(a, in); }
template <int GAMMA1_BITS>
inline void PolyZPack(uint8_t* out, const Poly& a)
{
    PackOffset<GAMMA1_BITS + 1, int32_t{1} << GAMMA1_BITS>(out, a);
}
template <int GAMMA1_BITS>
inline void PolyZUnpack(Poly& a, const uint8_t* in)
{
    UnpackOffset<GAMMA1_BITS + 1, int32_t{1} << GAMMA1_BITS>(a, in);
}

} // namespace mldsa

#endif // HALMIRET_MLDSA_POLY_H
