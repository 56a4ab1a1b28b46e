/*
 * Instantiates the shared ML-DSA templates for Params87 and gives them ordinary function names.
 * Data passes through untouched in both directions, and the template's return value is the
 * caller's result. Calls without a context take one more hop, through the matching Ctx function
 * here, so each operation has a single route into the templates.
 */
#include <mldsa/mldsa.h>

#include <mldsa/expanded.h>
#include <mldsa/mldsa_impl.h>

using mldsa::Params87;

// These tie the header's literal sizes to the ones computed from Params87, so changing either side
// alone fails to compile. For the signature, 64 + 7 * 640 + 83 = 4627. The array bounds in the
// header's parameters are not enforced, since such parameters are really pointers.
static_assert(mldsa::Sizes<Params87>::PUBLIC_KEY_BYTES == MLDSA87_PUBLICKEY_BYTES);
static_assert(mldsa::Sizes<Params87>::SECRET_KEY_BYTES == MLDSA87_SECRETKEY_BYTES);
static_assert(mldsa::Sizes<Params87>::SIGNATURE_BYTES == MLDSA87_SIGNATURE_BYTES);

int MlDsa87KeyPair(uint8_t* pk, uint8_t* sk) { return mldsa::KeyPair<Params87>(pk, sk); }

void MlDsa87PublicKeyFromSeed(uint8_t* pk, const uint8_t* seed) { mldsa::PublicKeyFromSeed<Params87>(pk, seed); }

int MlDsa87SignatureCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                        const uint8_t* sk)
{
    return mldsa::Signature<Params87>(sig, siglen, m, mlen, ctx, ctxlen, sk);
}

int MlDsa87VerifyCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                     size_t ctxlen, const uint8_t* pk)
{
    return mldsa::Verify<Params87>(sig, siglen, m, mlen, ctx, ctxlen, pk);
}

// Passing &key selects the form that also receives the expanded key; it can never be null, as key
// is a reference.
int MlDsa87KeyPairExpanded(uint8_t* pk, uint8_t* sk, MlDsa87ExpandedPublicKey& key)
{
    return mldsa::KeyPair<Params87>(pk, sk, &key);
}

void MlDsa87ExpandPublicKey(MlDsa87ExpandedPublicKey& out, const uint8_t* pk) { mldsa::ExpandPublicKey<Params87>(out, pk); }

int MlDsa87VerifyExpandedCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                             size_t ctxlen, const MlDsa87ExpandedPublicKey& key)
{
    return mldsa::VerifyExpanded<Params87>(sig, siglen, m, mlen, ctx, ctxlen, key);
}

// Both sk and key are forwarded as given, with no comparison at this level, so the caller has to
// supply two that belong to the same pair.
int MlDsa87SignatureExpandedCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                                size_t ctxlen, const uint8_t* sk, const MlDsa87ExpandedPublicKey& key)
{
    return mldsa::SignatureExpanded<Params87>(sig, siglen, m, mlen, ctx, ctxlen, sk, key);
}

int MlDsa87SignAttachedCtx(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                           const uint8_t* sk)
{
    return mldsa::SignAttached<Params87>(sm, smlen, m, mlen, ctx, ctxlen, sk);
}

// Here m_capacity bounds the output and smlen the input. With smlen = 4727 the message is 4727 -
// 4627 = 100 bytes, so a capacity of 99 makes the call fail.
int MlDsa87OpenAttachedCtx(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen,
                           const uint8_t* ctx, size_t ctxlen, const uint8_t* pk)
{
    return mldsa::OpenAttached<Params87>(m, mlen, m_capacity, sm, smlen, ctx, ctxlen, pk);
}

// Length 0 is what marks the context as empty; the null pointer only fills the argument. Signing
// and verifying must agree on this, because a signature made under a non-empty context does not
// verify through MlDsa87VerifyNoCtx.
int MlDsa87SignatureNoCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return MlDsa87SignatureCtx(sig, siglen, m, mlen, nullptr, 0, sk);
}

int MlDsa87VerifyNoCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk)
{
    return MlDsa87VerifyCtx(sig, siglen, m, mlen, nullptr, 0, pk);
}

int MlDsa87SignAttached(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return MlDsa87SignAttachedCtx(sm, smlen, m, mlen, nullptr, 0, sk);
}

int MlDsa87OpenAttached(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen, const uint8_t* pk)
{
    return MlDsa87OpenAttachedCtx(m, mlen, m_capacity, sm, smlen, nullptr, 0, pk);
}
