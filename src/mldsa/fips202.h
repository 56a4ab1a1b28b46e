// SHAKE128, SHAKE256 and SHA3-256/384/512 (FIPS 202) over heap-held contexts.
//
// Three forms: incremental (init, any number of absorbs, one finalise, any number of squeezes,
// release), absorb-once with whole-block squeezing, and one-shot. A context owns one heap block
// (26 words for KeccakIncCtx: 25 lanes and the position word; 25 words for KeccakCtx). Release wipes
// and frees the block and nulls the pointer, so releasing twice, or releasing after a SHA3
// finaliser (which releases by itself), is harmless; the destructor releases too. A copy gets a
// block of its own and then evolves independently of its source.
//
// Failure: none is reported. If a block cannot be allocated the process ends at once with exit
// status 111 (std::_Exit: no static destructors run while other threads carry on).
//
// Thread safety: no shared state; one context must not be used by two threads at once.
#ifndef HALMIRET_MLDSA_FIPS202_H
#define HALMIRET_MLDSA_FIPS202_H

#include <cstddef>
#include <cstdint>

//! Incremental context: 25 lanes then the position word, on the heap.
struct KeccakIncCtx {
    uint64_t* m_block{nullptr};

    KeccakIncCtx() = default;
    ~KeccakIncCtx();
    KeccakIncCtx(const KeccakIncCtx&) = delete;
    KeccakIncCtx& operator=(const KeccakIncCtx&) = delete;
};

//! Absorb-once context: the 25 lanes, on the heap.
struct KeccakCtx {
    uint64_t* m_block{nullptr};

    KeccakCtx() = default;
    ~KeccakCtx();
    KeccakCtx(const KeccakCtx&) = delete;
    KeccakCtx& operator=(const KeccakCtx&) = delete;
};

void Shake128IncInit(KeccakIncCtx& ctx);
void Shake128IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen);
void Shake128IncFinalize(KeccakIncCtx& ctx);
void Shake128IncSqueeze(uint8_t* out, size_t outlen, KeccakIncCtx& ctx);
void Shake128IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src);
void Shake128IncRelease(KeccakIncCtx& ctx);

void Shake256IncInit(KeccakIncCtx& ctx);
void Shake256IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen);
void Shake256IncFinalize(KeccakIncCtx& ctx);
void Shake256IncSqueeze(uint8_t* out, size_t outlen, KeccakIncCtx& ctx);
void Shake256IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src);
void Shake256IncRelease(KeccakIncCtx& ctx);

//! Absorbs and pads the whole input; squeeze whole blocks (168 or 136 bytes) afterwards.
void Shake128AbsorbOnce(KeccakCtx& ctx, const uint8_t* in, size_t inlen);
void Shake128SqueezeBlocks(uint8_t* out, size_t nblocks, KeccakCtx& ctx);
void Shake128Clone(KeccakCtx& dest, const KeccakCtx& src);
void Shake128Release(KeccakCtx& ctx);

void Shake256AbsorbOnce(KeccakCtx& ctx, const uint8_t* in, size_t inlen);
void Shake256SqueezeBlocks(uint8_t* out, size_t nblocks, KeccakCtx& ctx);
void Shake256Clone(KeccakCtx& dest, const KeccakCtx& src);
void Shake256Release(KeccakCtx& ctx);

void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);

//! The SHA3 finalisers write the digest (32, 48 or 64 bytes) and release the context.
void Sha3_256IncInit(KeccakIncCtx& ctx);
void Sha3_256IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen);
void Sha3_256IncFinalize(uint8_t* out, KeccakIncCtx& ctx);
void Sha3_256IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src);
void Sha3_256IncRelease(KeccakIncCtx& ctx);

void Sha3_384IncInit(KeccakIncCtx& ctx);
void Sha3_384IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen);
void Sha3_384IncFinalize(uint8_t* out, KeccakIncCtx& ctx);
void Sha3_384IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src);
void Sha3_384IncRelease(KeccakIncCtx& ctx);

void Sha3_512IncInit(KeccakIncCtx& ctx);
void Sha3_512IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen);
void Sha3_512IncFinalize(uint8_t* out, KeccakIncCtx& ctx);
void Sha3_512IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src);
void Sha3_512IncRelease(KeccakIncCtx& ctx);

//! One-shot digests; the state lives on the stack.
void Sha3_256(uint8_t out[32], const uint8_t* in, size_t inlen);
void Sha3_384(uint8_t out[48], const uint8_t* in, size_t inlen);
void Sha3_512(uint8_t out[64], const uint8_t* in, size_t inlen);

#endif // HALMIRET_MLDSA_FIPS202_H
