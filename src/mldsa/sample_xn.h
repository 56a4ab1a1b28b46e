// The ML-DSA samplers over W SHAKE streams at once (one per vector lane), for the kernel tables:
// ExpandA entries (RejNTTPoly), ExpandS entries at η = 2 (RejBoundedPoly) and ExpandMask entries.
//
// Every seed here is 32 or 64 bytes followed by a 2-byte nonce, so the whole input fits in the
// first block and is laid into the lanes directly. Each lane's output is the SHAKE stream of its own
// seed and nonce, so results equal the one-stream samplers exactly. Internal to the module.
#ifndef HALMIRET_MLDSA_SAMPLE_XN_H
#define HALMIRET_MLDSA_SAMPLE_XN_H

#include <mldsa/kernels.h>
#include <mldsa/keccak_xn.h>
#include <mldsa/poly.h>
#include <mldsa/sponge.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <cstddef>
#include <cstdint>

// The code below lives in a namespace named after the instruction set it is compiled for
// (HALMIRET_MLDSA_ISA, "generic" unless the including file says otherwise), so that the AVX2 build
// of these inline templates can never be merged by the linker with the generic build and then run
// on a CPU without AVX2.
#ifndef HALMIRET_MLDSA_ISA
#define HALMIRET_MLDSA_ISA generic
#endif

namespace mldsa {
namespace HALMIRET_MLDSA_ISA {

template <typename V, int W, size_t RATE>
class ShakeXN
{
public:
    static_assert(RATE % 8 == 0);

    ShakeXN(const uint8_t* seed, size_t seedlen, const uint16_t nonces[W])
    {
        for (auto& lane : m_state) lane = V{} ^ uint64_t { 0 };
        for (size_t i = 0; i < seedlen / 8; ++i) m_state[i] = V{} ^ ReadLE64(seed + 8 * i);
        V tail;
        for (int t = 0; t < W; ++t) tail[t] = uint64_t{nonces[t]} | uint64_t{SHAKE_DOMAIN} << 16;
        m_state[seedlen / 8] = tail;
        m_state[(RATE - 1) / 8] ^= uint64_t{0x80} << 56;
    }
    ~ShakeXN() { SecureWipe(m_state, sizeof(m_state)); }
    ShakeXN(const ShakeXN&) = delete;
    ShakeXN& operator=(const ShakeXN&) = delete;

    //! One more block of every stream, lane t into out[t] (RATE bytes each).
    void SqueezeBlock(uint8_t* const out[W])
    {
        KeccakF1600xN(m_state);
        for (size_t i = 0; i < RATE / 8; ++i) {
            for (int t = 0; t < W; ++t) WriteLE64(out[t] + 8 * i, m_state[i][t]);
        }
    }

private:
    V m_state[25];
};

//! The rejection steps for this instruction set; each file that includes this header defines them,
//! with the contracts of RejUniform and RejEta2.
unsigned RejUniformIsa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);
unsigned RejEta2Isa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);

//! Runs a W-lane sampler `sample(polys, nonces)` over n polynomials, W at a time. A last group of
//! fewer than W fills its spare lanes with throw-away outputs (a W-lane permutation costs the same
//! whatever the lanes hold); they repeat the group's first stream, which may be secret, so the
//! scratch polynomial they go to is wiped.
template <int W, typename F>
void InLaneGroups(Poly* const a[], int n, const uint16_t nonces[], F&& sample)
{
    for (int i = 0; i < n; i += W) {
        if (n - i >= W) {
            sample(a + i, nonces + i);
            continue;
        }
        Poly spare;
        Poly* lanes[W];
        uint16_t lane_nonces[W];
        for (int t = 0; t < W; ++t) {
            lanes[t] = i + t < n ? a[i + t] : &spare;
            lane_nonces[t] = i + t < n ? nonces[i + t] : nonces[i];
        }
        sample(lanes, lane_nonces);
        SecureWipe(&spare, sizeof(spare));
    }
}

//! RejNTTPoly for W matrix entries.
template <typename V, int W>
void UniformXN(Poly* const a[W], const uint8_t rho[SEED_BYTES], const uint16_t nonces[W])
{
    constexpr size_t NBLOCKS = 5;
    ShakeXN<V, W, SHAKE128_RATE> xof(rho, SEED_BYTES, nonces);
    uint8_t buf[W][NBLOCKS * SHAKE128_RATE];
    for (size_t b = 0; b < NBLOCKS; ++b) {
        uint8_t* out[W];
        for (int t = 0; t < W; ++t) out[t] = buf[t] + b * SHAKE128_RATE;
        xof.SqueezeBlock(out);
    }
    unsigned ctr[W];
    bool more = false;
    for (int t = 0; t < W; ++t) {
        ctr[t] = RejUniformIsa(a[t]->coeffs, N, buf[t], sizeof(buf[t]));
        more |= ctr[t] < N;
    }
    while (more) {
        uint8_t* out[W];
        for (int t = 0; t < W; ++t) out[t] = buf[t];
        xof.SqueezeBlock(out);
        more = false;
        for (int t = 0; t < W; ++t) {
            if (ctr[t] < N) ctr[t] += RejUniformIsa(a[t]->coeffs + ctr[t], N - ctr[t], buf[t], SHAKE128_RATE);
            more |= ctr[t] < N;
        }
    }
}

//! RejBoundedPoly at η = 2 for W entries of s1 or s2.
template <typename V, int W>
void Eta2XN(Poly* const a[W], const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[W])
{
    ShakeXN<V, W, SHAKE256_RATE> xof(rhoprime, CRH_BYTES, nonces);
    uint8_t buf[W][SHAKE256_RATE];
    uint8_t* out[W];
    for (int t = 0; t < W; ++t) out[t] = buf[t];
    unsigned ctr[W] = {};
    bool more = true;
    while (more) {
        xof.SqueezeBlock(out);
        more = false;
        for (int t = 0; t < W; ++t) {
            if (ctr[t] < N) ctr[t] += RejEta2Isa(a[t]->coeffs + ctr[t], N - ctr[t], buf[t], SHAKE256_RATE);
            more |= ctr[t] < N;
        }
    }
    SecureWipe(buf, sizeof(buf));
}

//! ExpandMask for W entries of y.
template <typename V, int W, int GAMMA1_BITS>
void Gamma1XN(Poly* const a[W], const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[W])
{
    constexpr size_t BYTES = N * (GAMMA1_BITS + 1) / 8;
    constexpr size_t NBLOCKS = (BYTES + SHAKE256_RATE - 1) / SHAKE256_RATE;
    ShakeXN<V, W, SHAKE256_RATE> xof(rhoprime, CRH_BYTES, nonces);
    uint8_t buf[W][NBLOCKS * SHAKE256_RATE];
    for (size_t b = 0; b < NBLOCKS; ++b) {
        uint8_t* out[W];
        for (int t = 0; t < W; ++t) out[t] = buf[t] + b * SHAKE256_RATE;
        xof.SqueezeBlock(out);
    }
    for (int t = 0; t < W; ++t) PolyZUnpack<GAMMA1_BITS>(*a[t], buf[t]);
    SecureWipe(buf, sizeof(buf));
}

} // namespace HALMIRET_MLDSA_ISA
} // namespace mldsa

#endif // HALMIRET_MLDSA_SAMPLE_XN_H
