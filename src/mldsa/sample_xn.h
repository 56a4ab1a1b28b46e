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

//! A lane hook that does nothing (see UniformLanes for the four calls).
struct NoLaneHook {
    template <typename V>
    void Start(V*) const {}
    template <typename V>
    void Before(V*) const {}
    template <typename V>
    void After(V*) const {}
    template <typename V>
    void Finish(V*) const {}
};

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
    void SqueezeBlock(uint8_t* const out[W]) { SqueezeBlock<W>(out, NoLaneHook{}); }

    //! The same for the first M lanes only; the others are the hook's, which sees the state just
    //! before and just after the permutation.
    template <int M, typename Hook>
    void SqueezeBlock(uint8_t* const out[], Hook&& hook)
    {
        static_assert(M <= W);
        hook.Before(m_state);
        KeccakF1600xN(m_state);
        hook.After(m_state);
        for (size_t i = 0; i < RATE / 8; ++i) {
            for (int t = 0; t < M; ++t) WriteLE64(out[t] + 8 * i, m_state[i][t]);
        }
    }

    //! The state, for a hook that sets up its own lanes before the first block.
    V* Lanes() { return m_state; }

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

//! RejNTTPoly for the M <= W matrix entries a[0..M) in the first M lanes; the others belong to
//! `hook`, which sees the whole state at Start (before the first permutation), Before and After
//! each permutation, and at Finish.
template <typename V, int W, int M, typename Hook>
void UniformLanes(Poly* const a[], const uint8_t rho[SEED_BYTES], const uint16_t nonces[W], Hook&& hook)
{
    constexpr size_t NBLOCKS = 5;
    ShakeXN<V, W, SHAKE128_RATE> xof(rho, SEED_BYTES, nonces);
    hook.Start(xof.Lanes());
    uint8_t buf[M][NBLOCKS * SHAKE128_RATE];
    for (size_t b = 0; b < NBLOCKS; ++b) {
        uint8_t* out[M];
        for (int t = 0; t < M; ++t) out[t] = buf[t] + b * SHAKE128_RATE;
        xof.template SqueezeBlock<M>(out, hook);
    }
    unsigned ctr[M];
    bool more = false;
    for (int t = 0; t < M; ++t) {
        ctr[t] = RejUniformIsa(a[t]->coeffs, N, buf[t], sizeof(buf[t]));
        more |= ctr[t] < N;
    }
    while (more) {
        uint8_t* out[M];
        for (int t = 0; t < M; ++t) out[t] = buf[t];
        xof.template SqueezeBlock<M>(out, hook);
        more = false;
        for (int t = 0; t < M; ++t) {
            if (ctr[t] < N) ctr[t] += RejUniformIsa(a[t]->coeffs + ctr[t], N - ctr[t], buf[t], SHAKE128_RATE);
            more |= ctr[t] < N;
        }
    }
    hook.Finish(xof.Lanes());
}

//! RejNTTPoly for W matrix entries.
template <typename V, int W>
void UniformXN(Poly* const a[W], const uint8_t rho[SEED_BYTES], const uint16_t nonces[W])
{
    UniformLanes<V, W, W>(a, rho, nonces, NoLaneHook{});
}

//! The matrix entries by `uniform8`, eight at a time (n a multiple of eight), then the first
//! `hashlen` bytes of SHAKE256(msg) on one state: for tables without lanes to spare.
template <typename F>
void UniformThenShake256(F&& uniform8, Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[],
                         const uint8_t* msg, size_t msglen, uint8_t* hash, size_t hashlen)
{
    for (int e = 0; e < n; e += 8) uniform8(a + e, rho, nonces + e);
    uint64_t state[25];
    uint64_t pos = 0;
    SpongeAbsorbOnce(state, SHAKE256_RATE, msg, msglen, SHAKE_DOMAIN);
    SpongeSqueeze(hash, hashlen, state, pos, SHAKE256_RATE);
}

//! The SHAKE256 input blocks of a message, padding included, one at a time.
class Shake256Blocks
{
public:
    Shake256Blocks(const uint8_t* msg, size_t len) : m_msg{msg}, m_len{len}, m_total{len / SHAKE256_RATE + 1} {}
    bool Remaining() const { return m_next < m_total; }
    //! The next block (valid until the next call); only while Remaining().
    const uint8_t* Next()
    {
        const size_t off = m_next * SHAKE256_RATE;
        if (++m_next < m_total) return m_msg + off;
        // The last block holds what is left (possibly nothing) and the padding.
        const size_t rest = m_len - off;
        std::memcpy(m_block, m_msg + off, rest);
        std::memset(m_block + rest, 0, SHAKE256_RATE - rest);
        m_block[rest] ^= SHAKE_DOMAIN;
        m_block[SHAKE256_RATE - 1] ^= 0x80;
        return m_block;
    }

private:
    const uint8_t* m_msg;
    size_t m_len;
    size_t m_total;
    size_t m_next{0};
    uint8_t m_block[SHAKE256_RATE];
};

//! RejNTTPoly for n matrix entries W − 1 at a time (nonces as for them), while the last lane
//! computes SHAKE256(msg) and hands out its first `hashlen` <= SHAKE256_RATE bytes: one
//! permutation serves both. A public key's expansion hashes the key (tr) this way, so its 20
//! blocks cost no permutations of their own. Both inputs are public.
template <typename V, int W>
void UniformXNWithShake256(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[],
                           const uint8_t* msg, size_t msglen, uint8_t* hash, size_t hashlen)
{
    constexpr int M = W - 1;
    Shake256Blocks blocks(msg, msglen);
    uint64_t sponge[25] = {};
    bool hashed = false;
    struct Hook {
        Shake256Blocks& blocks;
        uint64_t* sponge;
        uint8_t* hash;
        size_t hashlen;
        bool& hashed;
        bool absorbed_now = false;
        void Start(V* state)
        {
            for (int i = 0; i < 25; ++i) state[i][M] = sponge[i];
        }
        void Before(V* state)
        {
            absorbed_now = blocks.Remaining();
            if (!absorbed_now) return;
            const uint8_t* block = blocks.Next();
            for (size_t i = 0; i < SHAKE256_RATE / 8; ++i) state[i][M] ^= ReadLE64(block + 8 * i);
        }
        void After(V* state)
        {
            if (!absorbed_now || blocks.Remaining()) return;
            // The permutation after the last block: its state is the first output block.
            uint64_t lane[25];
            for (int i = 0; i < 25; ++i) lane[i] = state[i][M];
            SpongeExtractBytes(lane, 0, hash, hashlen);
            hashed = true;
        }
        void Finish(V* state)
        {
            for (int i = 0; i < 25; ++i) sponge[i] = state[i][M];
        }
    } hook{blocks, sponge, hash, hashlen, hashed};
    for (int g = 0; g < n; g += M) {
        // A last group with fewer entries fills its spare lanes with a repeat of its first one.
        Poly spare;
        Poly* lanes[M];
        uint16_t lane_nonces[W] = {};
        for (int t = 0; t < M; ++t) {
            lanes[t] = g + t < n ? a[g + t] : &spare;
            lane_nonces[t] = g + t < n ? nonces[g + t] : nonces[g];
        }
        UniformLanes<V, W, M>(lanes, rho, lane_nonces, hook);
    }
    // Blocks the matrix's permutations did not cover take single-state ones.
    if (!hashed) {
        while (blocks.Remaining()) {
            SpongeXorBytes(sponge, 0, blocks.Next(), SHAKE256_RATE);
            KeccakF1600(sponge);
        }
        SpongeExtractBytes(sponge, 0, hash, hashlen);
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
