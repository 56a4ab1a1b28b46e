/*
 * Builds the public SHAKE and SHA3 functions from the sponge primitives: the exported functions
 * are thin wrappers that pick a rate, and a few shared helpers do the work. A context gets its
 * block on the first init, absorb-once or clone, and keeps it for reuse until it is released. The
 * incremental path runs init, absorb, finalise, squeeze, with the position word carried in the
 * block between calls. A context does not record its rate, so one family's functions must be used
 * on it from start to finish.
 */
#include <mldsa/fips202.h>

#include <mldsa/sponge.h>
#include <util/secure_wipe.h>

#include <cstdlib>
#include <cstring>

using namespace mldsa;

namespace {

// FreeBlock wipes by the count it is given, so each context type must allocate and free with the
// same constant: 26 words are 208 bytes, 25 words are 200.
constexpr size_t INC_WORDS = 26;
constexpr size_t ONCE_WORDS = 25;

// Never returns null, so callers use the result unchecked. The words are uninitialised.
uint64_t* AllocBlock(size_t words)
{
    auto* block = static_cast<uint64_t*>(std::malloc(words * sizeof(uint64_t)));
    // No message and no unwinding: this can happen on any thread, and exit() would run static
    // destructors under the feet of the others.
    if (block == nullptr) std::_Exit(111);
    return block;
}

// Takes the pointer by reference so that the context's own member becomes null. A later release or
// the destructor then returns at the first test.
void FreeBlock(uint64_t*& block, size_t words)
{
    if (block == nullptr) return;
    // The lanes may hold absorbed seeds or keys.
    SecureWipe(block, words * sizeof(uint64_t));
    std::free(block);
    block = nullptr;
}

// Also restarts a context that is still in use: the block is kept, and clearing all 26 words
// resets the position along with the lanes.
void IncInit(KeccakIncCtx& ctx)
{
    if (ctx.m_block == nullptr) ctx.m_block = AllocBlock(INC_WORDS);
    std::memset(ctx.m_block, 0, INC_WORDS * sizeof(uint64_t));
}

// Needs a block from init or clone, as the position word is read from it straight away.
void IncAbsorb(KeccakIncCtx& ctx, size_t rate, const uint8_t* in, size_t inlen)
{
    SpongeAbsorb(ctx.m_block, ctx.m_block[25], rate, in, inlen);
}

// The domain byte keeps the two function families apart: SHAKE256 and SHA3-256 have the same
// 136-byte rate and would otherwise pad alike.
void IncFinalize(KeccakIncCtx& ctx, size_t rate, uint8_t domain)
{
    SpongeFinalize(ctx.m_block, ctx.m_block[25], rate, domain);
}

void IncSqueeze(uint8_t* out, size_t outlen, KeccakIncCtx& ctx, size_t rate)
{
    SpongeSqueeze(out, outlen, ctx.m_block, ctx.m_block[25], rate);
}

// The source must hold a block. Copying the position word too lets the copy go on from the same
// byte, in the middle of a block if need be.
void IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src)
{
    // memcpy must not be given overlapping memory, and a self-copy has nothing to do.
    if (&dest == &src) return;
    if (dest.m_block == nullptr) dest.m_block = AllocBlock(INC_WORDS);
    std::memcpy(dest.m_block, src.m_block, INC_WORDS * sizeof(uint64_t));
}

// Unlike IncInit this clears nothing, so SpongeAbsorbOnce has to set every lane itself, whether
// the block is fresh from malloc or left over from an earlier message.
void OnceAbsorb(KeccakCtx& ctx, size_t rate, const uint8_t* in, size_t inlen)
{
    if (ctx.m_block == nullptr) ctx.m_block = AllocBlock(ONCE_WORDS);
    SpongeAbsorbOnce(ctx.m_block, rate, in, inlen, SHAKE_DOMAIN);
}

void OnceClone(KeccakCtx& dest, const KeccakCtx& src)
{
    if (&dest == &src) return;
    if (dest.m_block == nullptr) dest.m_block = AllocBlock(ONCE_WORDS);
    std::memcpy(dest.m_block, src.m_block, ONCE_WORDS * sizeof(uint64_t));
}

// Writes whole blocks first, then the remainder. With SHAKE128 (rate 168) and outlen 400, nblocks
// is 2, which covers 336 bytes, and rest is 64.
void OneShotShake(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen, size_t rate)
{
    KeccakCtx ctx;
    OnceAbsorb(ctx, rate, in, inlen);
    const size_t nblocks = outlen / rate;
    SpongeSqueezeBlocks(out, nblocks, ctx.m_block, rate);
    const size_t rest = outlen - nblocks * rate;
    // The remainder needs a permutation of its own before extraction. For outputs shorter than the
    // rate, such as 32 bytes, nblocks is 0 and this is the only output step; for exact multiples
    // it is skipped.
    if (rest > 0) {
        KeccakF1600(ctx.m_block);
        SpongeExtractBytes(ctx.m_block, 0, out + nblocks * rate, rest);
    }
    FreeBlock(ctx.m_block, ONCE_WORDS);
}

// One permutation is enough because each digest is shorter than its rate: 32 of 136 bytes, 48 of
// 104, 64 of 72. The block is gone afterwards, so the context needs a new init before it can
// absorb again.
void Sha3IncFinalize(uint8_t* out, size_t outlen, KeccakIncCtx& ctx, size_t rate)
{
    SpongeFinalize(ctx.m_block, ctx.m_block[25], rate, SHA3_DOMAIN);
    KeccakF1600(ctx.m_block);
    SpongeExtractBytes(ctx.m_block, 0, out, outlen);
    FreeBlock(ctx.m_block, INC_WORDS);
}

void Sha3OneShot(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen, size_t rate)
{
    uint64_t state[25];
    SpongeAbsorbOnce(state, rate, in, inlen, SHA3_DOMAIN);
    KeccakF1600(state);
    SpongeExtractBytes(state, 0, out, outlen);
    // The state depends on the input, which may be secret, and would otherwise stay behind on the
    // stack.
    SecureWipe(state, sizeof(state));
}

} // namespace

KeccakIncCtx::~KeccakIncCtx() { FreeBlock(m_block, INC_WORDS); }
KeccakCtx::~KeccakCtx() { FreeBlock(m_block, ONCE_WORDS); }

void Shake128IncInit(KeccakIncCtx& ctx) { IncInit(ctx); }
void Shake128IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen) { IncAbsorb(ctx, SHAKE128_RATE, in, inlen); }
void Shake128IncFinalize(KeccakIncCtx& ctx) { IncFinalize(ctx, SHAKE128_RATE, SHAKE_DOMAIN); }
void Shake128IncSqueeze(uint8_t* out, size_t outlen, KeccakIncCtx& ctx) { IncSqueeze(out, outlen, ctx, SHAKE128_RATE); }
void Shake128IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src) { IncClone(dest, src); }
void Shake128IncRelease(KeccakIncCtx& ctx) { FreeBlock(ctx.m_block, INC_WORDS); }

void Shake256IncInit(KeccakIncCtx& ctx) { IncInit(ctx); }
void Shake256IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen) { IncAbsorb(ctx, SHAKE256_RATE, in, inlen); }
void Shake256IncFinalize(KeccakIncCtx& ctx) { IncFinalize(ctx, SHAKE256_RATE, SHAKE_DOMAIN); }
void Shake256IncSqueeze(uint8_t* out, size_t outlen, KeccakIncCtx& ctx) { IncSqueeze(out, outlen, ctx, SHAKE256_RATE); }
void Shake256IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src) { IncClone(dest, src); }
void Shake256IncRelease(KeccakIncCtx& ctx) { FreeBlock(ctx.m_block, INC_WORDS); }

void Shake128AbsorbOnce(KeccakCtx& ctx, const uint8_t* in, size_t inlen) { OnceAbsorb(ctx, SHAKE128_RATE, in, inlen); }
// Writes nblocks * 168 bytes, so out needs room for 504 when nblocks is 3. The input must have
// been absorbed first.
void Shake128SqueezeBlocks(uint8_t* out, size_t nblocks, KeccakCtx& ctx)
{
    SpongeSqueezeBlocks(out, nblocks, ctx.m_block, SHAKE128_RATE);
}
void Shake128Clone(KeccakCtx& dest, const KeccakCtx& src) { OnceClone(dest, src); }
void Shake128Release(KeccakCtx& ctx) { FreeBlock(ctx.m_block, ONCE_WORDS); }

void Shake256AbsorbOnce(KeccakCtx& ctx, const uint8_t* in, size_t inlen) { OnceAbsorb(ctx, SHAKE256_RATE, in, inlen); }
// Blocks are 136 bytes here, so two of them fill 272.
void Shake256SqueezeBlocks(uint8_t* out, size_t nblocks, KeccakCtx& ctx)
{
    SpongeSqueezeBlocks(out, nblocks, ctx.m_block, SHAKE256_RATE);
}
void Shake256Clone(KeccakCtx& dest, const KeccakCtx& src) { OnceClone(dest, src); }
void Shake256Release(KeccakCtx& ctx) { FreeBlock(ctx.m_block, ONCE_WORDS); }

void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
{
    OneShotShake(out, outlen, in, inlen, SHAKE128_RATE);
}
void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
{
    OneShotShake(out, outlen, in, inlen, SHAKE256_RATE);
}

// There is no squeeze for SHA3, whose output length is fixed. To get the digest of a prefix and
// still go on absorbing, clone the context and finalise the clone.
void Sha3_256IncInit(KeccakIncCtx& ctx) { IncInit(ctx); }
void Sha3_256IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen) { IncAbsorb(ctx, SHA3_256_RATE, in, inlen); }
void Sha3_256IncFinalize(uint8_t* out, KeccakIncCtx& ctx) { Sha3IncFinalize(out, 32, ctx, SHA3_256_RATE); }
void Sha3_256IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src) { IncClone(dest, src); }
void Sha3_256IncRelease(KeccakIncCtx& ctx) { FreeBlock(ctx.m_block, INC_WORDS); }

void Sha3_384IncInit(KeccakIncCtx& ctx) { IncInit(ctx); }
void Sha3_384IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen) { IncAbsorb(ctx, SHA3_384_RATE, in, inlen); }
void Sha3_384IncFinalize(uint8_t* out, KeccakIncCtx& ctx) { Sha3IncFinalize(out, 48, ctx, SHA3_384_RATE); }
void Sha3_384IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src) { IncClone(dest, src); }
void Sha3_384IncRelease(KeccakIncCtx& ctx) { FreeBlock(ctx.m_block, INC_WORDS); }

void Sha3_512IncInit(KeccakIncCtx& ctx) { IncInit(ctx); }
void Sha3_512IncAbsorb(KeccakIncCtx& ctx, const uint8_t* in, size_t inlen) { IncAbsorb(ctx, SHA3_512_RATE, in, inlen); }
void Sha3_512IncFinalize(uint8_t* out, KeccakIncCtx& ctx) { Sha3IncFinalize(out, 64, ctx, SHA3_512_RATE); }
void Sha3_512IncClone(KeccakIncCtx& dest, const KeccakIncCtx& src) { IncClone(dest, src); }
void Sha3_512IncRelease(KeccakIncCtx& ctx) { FreeBlock(ctx.m_block, INC_WORDS); }

void Sha3_256(uint8_t out[32], const uint8_t* in, size_t inlen) { Sha3OneShot(out, 32, in, inlen, SHA3_256_RATE); }
void Sha3_384(uint8_t out[48], const uint8_t* in, size_t inlen) { Sha3OneShot(out, 48, in, inlen, SHA3_384_RATE); }
void Sha3_512(uint8_t out[64], const uint8_t* in, size_t inlen) { Sha3OneShot(out, 64, in, inlen, SHA3_512_RATE); }
