// The portable kernel table: the double-precision NTT on two-lane vectors and the samplers on the
// two-lane Keccak, both of which compile to SSE2 or NEON code without any target flag.

#include <mldsa/kernels.h>

#include <mldsa/ntt_double.h>
#include <mldsa/sample_xn.h>
#include <mldsa/sparse_mul.h>
#include <mldsa/stream.h>

#include <util/endian.h>

#include <cstring>

namespace mldsa {

namespace {

using namespace generic;

void NttPortable(int32_t a[N]) { ntt_double::Ntt<ntt_double::D2>(a); }
void InvNttPortable(int32_t a[N]) { ntt_double::InvNtt<ntt_double::D2>(a); }
void DotPortable(int32_t w[N], const Poly* a, const Poly* b, int len) { ntt_double::Dot<ntt_double::D2>(w, a, b, len); }

typedef int32_t I32x4 __attribute__((vector_size(16)));
typedef int8_t I8x16 __attribute__((vector_size(16)));
// Eight independent accumulators per pass: 32 outputs in 32-bit lanes, 128 in 8-bit lanes.
void MulSparsePortable(Poly& r, const SparseChallenge& c, const Poly& a)
{
    sparse_mul::Mul<int32_t, I32x4, 8>(r, c, a);
}
void MulSparseEtaPortable(Poly& r, const SparseChallenge& c, const Poly& a)
{
    sparse_mul::Mul<int8_t, I8x16, 8>(r, c, a);
}

void Uniform8Portable(Poly* const a[8], const uint8_t rho[SEED_BYTES], const uint16_t nonces[8])
{
    for (int i = 0; i < 8; i += 2) UniformXN<U64x2, 2>(a + i, rho, nonces + i);
}

void UniformShake256Portable(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[], const uint8_t* msg,
        size_t msglen, uint8_t* hash, size_t hashlen)
{
    UniformThenShake256(Uniform8Portable, a, n, rho, nonces, msg, msglen, hash, hashlen);
}

// Pairs go through the two-lane Keccak; an odd one out takes the single-stream sampler.
void Eta2NPortable(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    int i = 0;
    for (; i + 2 <= n; i += 2) Eta2XN<U64x2, 2>(a + i, rhoprime, nonces + i);
    if (i < n) PolyUniformEta2(*a[i], rhoprime, nonces[i]);
}

template <int GAMMA1_BITS>
void Gamma1NPortable(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    int i = 0;
    for (; i + 2 <= n; i += 2) Gamma1XN<U64x2, 2, GAMMA1_BITS>(a + i, rhoprime, nonces + i);
    if (i < n) PolyUniformGamma1<GAMMA1_BITS>(*a[i], rhoprime, nonces[i]);
}

} // namespace

unsigned RejUniform(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    // Branch-free: the candidate is always stored and the count advances only when it is kept, so
    // the unpredictable acceptance pattern costs no mispredictions. a[ctr] is in range because
    // ctr < len inside the loop.
    unsigned ctr = 0;
    size_t pos = 0;
    // One 4-byte load per candidate while a whole word is in the buffer, then bytewise.
    while (ctr < len && pos + 4 <= buflen) {
        const uint32_t t = ReadLE32(buf + pos) & 0x7FFFFF;
        pos += 3;
        a[ctr] = static_cast<int32_t>(t);
        ctr += t < static_cast<uint32_t>(Q);
    }
    while (ctr < len && pos + 3 <= buflen) {
        const uint32_t t = (uint32_t{buf[pos]} | uint32_t{buf[pos + 1]} << 8 | uint32_t{buf[pos + 2]} << 16) & 0x7FFFFF;
        pos += 3;
        a[ctr] = static_cast<int32_t>(t);
        ctr += t < static_cast<uint32_t>(Q);
    }
    return ctr;
}

unsigned RejEta2(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    unsigned ctr = 0;
    size_t pos = 0;
    // Two candidates per byte; branch-free while both fit, then one at a time.
    while (ctr + 2 <= len && pos < buflen) {
        const uint32_t t0 = buf[pos] & 0x0F;
        const uint32_t t1 = buf[pos] >> 4;
        ++pos;
        // 2 − (t mod 5) for t < 15; (205 * t) >> 10 is t / 5 for t < 20.
        a[ctr] = 2 - static_cast<int32_t>(t0 - ((205 * t0) >> 10) * 5);
        ctr += t0 < 15;
        a[ctr] = 2 - static_cast<int32_t>(t1 - ((205 * t1) >> 10) * 5);
        ctr += t1 < 15;
    }
    while (ctr < len && pos < buflen) {
        const uint32_t t0 = buf[pos] & 0x0F;
        const uint32_t t1 = buf[pos] >> 4;
        ++pos;
        if (t0 < 15) a[ctr++] = 2 - static_cast<int32_t>(t0 - ((205 * t0) >> 10) * 5);
        if (t1 < 15 && ctr < len) a[ctr++] = 2 - static_cast<int32_t>(t1 - ((205 * t1) >> 10) * 5);
    }
    return ctr;
}

namespace generic {
unsigned RejUniformIsa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen)
{
    return RejUniform(a, len, buf, buflen);
}
unsigned RejEta2Isa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen) { return RejEta2(a, len, buf, buflen); }
} // namespace generic

const Kernels PORTABLE_KERNELS = {
    "portable",       NttPortable,          InvNttPortable, DotPortable,         MulSparsePortable,
    MulSparseEtaPortable, Uniform8Portable, UniformShake256Portable, Eta2NPortable, Gamma1NPortable<17>, Gamma1NPortable<19>,
};

} // namespace mldsa
