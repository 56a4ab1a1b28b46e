/*
 * Binds the parameter-generic ML-DSA templates to Params44 and exposes them as plain, non-template
 * functions. Each Ctx, key and expanded-key function hands its arguments straight to one template
 * and returns its result unchanged, so checks, wiping and failure codes come from there. The forms
 * without a context go through their Ctx counterparts in this file. No state is kept here.
 */
#include <mldsa/mldsa.h>

#include <mldsa/expanded.h>
#include <mldsa/mldsa_impl.h>

using mldsa::Params44;

// The public header spells its sizes as literals, while the templates work from the sizes derived
// from Params44. A mismatch would let them overrun buffers that callers sized from the header, so
// it stops the build instead. For the public key, 32 + 4 * 320 = 1312.
static_assert(mldsa::Sizes<Params44>::PUBLIC_KEY_BYTES == MLDSA44_PUBLICKEY_BYTES);
static_assert(mldsa::Sizes<Params44>::SECRET_KEY_BYTES == MLDSA44_SECRETKEY_BYTES);
static_assert(mldsa::Sizes<Params44>::SIGNATURE_BYTES == MLDSA44_SIGNATURE_BYTES);

int MlDsa44KeyPair(uint8_t* pk, uint8_t* sk) { return mldsa::KeyPair<Params44>(pk, sk); }

void MlDsa44PublicKeyFromSeed(uint8_t* pk, const uint8_t* seed) { mldsa::PublicKeyFromSeed<Params44>(pk, seed); }

int MlDsa44SignatureCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                        const uint8_t* sk)
{
    return mldsa::Signature<Params44>(sig, siglen, m, mlen, ctx, ctxlen, sk);
}

int MlDsa44VerifyCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                     size_t ctxlen, const uint8_t* pk)
{
    return mldsa::Verify<Params44>(sig, siglen, m, mlen, ctx, ctxlen, pk);
}

// The address of a reference goes in as the extra argument that MlDsa44KeyPair leaves out, so one
// template serves both forms.
int MlDsa44KeyPairExpanded(uint8_t* pk, uint8_t* sk, MlDsa44ExpandedPublicKey& key)
{
    return mldsa::KeyPair<Params44>(pk, sk, &key);
}

void MlDsa44ExpandPublicKey(MlDsa44ExpandedPublicKey& out, const uint8_t* pk) { mldsa::ExpandPublicKey<Params44>(out, pk); }

// Takes no packed public key: everything about the signer has to come from key, so it must be
// filled before this call.
int MlDsa44VerifyExpandedCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                             size_t ctxlen, const MlDsa44ExpandedPublicKey& key)
{
    return mldsa::VerifyExpanded<Params44>(sig, siglen, m, mlen, ctx, ctxlen, key);
}

int MlDsa44SignatureExpandedCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                                size_t ctxlen, const uint8_t* sk, const MlDsa44ExpandedPublicKey& key)
{
    return mldsa::SignatureExpanded<Params44>(sig, siglen, m, mlen, ctx, ctxlen, sk, key);
}

// The size of sm is not passed down, so the caller must provide the room: a 100-byte message needs
// 2420 + 100 = 2520 bytes.
int MlDsa44SignAttachedCtx(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                           const uint8_t* sk)
{
    return mldsa::SignAttached<Params44>(sm, smlen, m, mlen, ctx, ctxlen, sk);
}

int MlDsa44OpenAttachedCtx(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen,
                           const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    return mldsa::OpenAttached<Params44>(m, mlen, m_capacity, sm, smlen, ctx, ctxlen, pk);
}

// A null context goes with length 0, so code reached from here must not read through ctx. The
// result equals that of the Ctx form with an empty context, and either form's verifier accepts it.
int MlDsa44SignatureNoCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return MlDsa44SignatureCtx(sig, siglen, m, mlen, nullptr, 0, sk);
}

int MlDsa44VerifyNoCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk)
{
    return MlDsa44VerifyCtx(sig, siglen, m, mlen, nullptr, 0, pk);
}

int MlDsa44SignAttached(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return MlDsa44SignAttachedCtx(sm, smlen, m, mlen, nullptr, 0, sk);
}

int MlDsa44OpenAttached(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen, const uint8_t* pk)
{
    return MlDsa44OpenAttachedCtx(m, mlen, m_capacity, sm, smlen, nullptr, 0, pk);
}
