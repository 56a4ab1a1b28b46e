// ML-DSA public keys expanded once, for callers that sign or verify many times under one key.
//
// Every signature and every verification first derives from the public key what the lattice
// arithmetic works on: the matrix Â = ExpandA(ρ), sampled from SHAKE128 in the NTT domain (two
// thirds of a verification and nearly a third of a signature for ML-DSA-87), and for verification
// also tr = H(pk, 64) and t1·2^d. All of it is a function of the public key alone and holds nothing
// secret. An `MlDsa44ExpandedPublicKey` / `MlDsa87ExpandedPublicKey` keeps it, built once by the
// expand function, and the functions below take it in place of the encoded key.
//
// The plain functions of mldsa.h expand into a key of this very type on their stack and run the
// same code, so the expanded forms give byte for byte the same signatures and the same answers.
// A key is about 21 KiB (ML-DSA-44) or 66 KiB (ML-DSA-87): callers keep it on the heap. It is a
// plain value, immutable once built, and may be shared by any number of threads.
#ifndef HALMIRET_MLDSA_EXPANDED_H
#define HALMIRET_MLDSA_EXPANDED_H

#include <mldsa/mldsa.h>
#include <mldsa/params.h>
#include <mldsa/poly.h>

#include <cstddef>
#include <cstdint>

namespace mldsa {

template <typename P>
struct ExpandedPublicKey {
    Poly a[P::K][P::L];          //!< Â, in the NTT domain, coefficients in [0, q)
    Poly t1_shifted[P::K];       //!< t1·2^d, coefficients in [0, 2^23)
    uint8_t rho[SEED_BYTES];     //!< ρ, the public key's first bytes, which Â comes from
    uint8_t tr[TR_BYTES];        //!< H(pk, 64)
};

} // namespace mldsa

using MlDsa44ExpandedPublicKey = mldsa::ExpandedPublicKey<mldsa::Params44>;
using MlDsa87ExpandedPublicKey = mldsa::ExpandedPublicKey<mldsa::Params87>;

//! Fills `out` from an encoded public key. Every byte string of the public key size is a public
//! key, so this cannot fail.
void MlDsa44ExpandPublicKey(MlDsa44ExpandedPublicKey& out, const uint8_t pk[MLDSA44_PUBLICKEY_BYTES]);
void MlDsa87ExpandPublicKey(MlDsa87ExpandedPublicKey& out, const uint8_t pk[MLDSA87_PUBLICKEY_BYTES]);

//! MlDsa44KeyPair / MlDsa87KeyPair (same seed rules, same keys) that also fills `key` with the
//! expansion of the public key it makes; key generation computes the matrix, t1 and tr anyway.
//! On failure `key` is left as it was.
int MlDsa44KeyPairExpanded(uint8_t pk[MLDSA44_PUBLICKEY_BYTES], uint8_t sk[MLDSA44_SECRETKEY_BYTES],
                           MlDsa44ExpandedPublicKey& key);
int MlDsa87KeyPairExpanded(uint8_t pk[MLDSA87_PUBLICKEY_BYTES], uint8_t sk[MLDSA87_SECRETKEY_BYTES],
                           MlDsa87ExpandedPublicKey& key);

//! MlDsa44VerifyCtx / MlDsa87VerifyCtx under the key `key` was expanded from, with the same answers.
int MlDsa44VerifyExpandedCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                             size_t ctxlen, const MlDsa44ExpandedPublicKey& key);
int MlDsa87VerifyExpandedCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                             size_t ctxlen, const MlDsa87ExpandedPublicKey& key);

//! MlDsa44SignatureCtx / MlDsa87SignatureCtx with Â taken from `key`: the same signature. -1, with
//! nothing written, for a context over 255 bytes or for a `key` that is not the public key of `sk`
//! (its ρ or tr differ from those `sk` holds).
int MlDsa44SignatureExpandedCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                                size_t ctxlen, const uint8_t sk[MLDSA44_SECRETKEY_BYTES],
                                const MlDsa44ExpandedPublicKey& key);
int MlDsa87SignatureExpandedCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                                size_t ctxlen, const uint8_t sk[MLDSA87_SECRETKEY_BYTES],
                                const MlDsa87ExpandedPublicKey& key);

#endif // HALMIRET_MLDSA_EXPANDED_H
