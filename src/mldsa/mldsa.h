// ML-DSA-44 and ML-DSA-87 (FIPS 204) signatures in pure mode with a context string.
//
// Plain functions over caller-owned byte buffers of the fixed sizes below; results are 0 for
// success and -1 for failure. Signing is the deterministic variant (rnd = 32 zero bytes): the same
// key, context and message always give the same signature. Secret working data is wiped before
// every function returns, on success and on failure alike.
//
// Key generation draws its 32-byte seed ξ from the calling thread's seed source (below) and clears
// that source on every way out, so a seed can never leak into a later call. With no source, or
// fewer than 32 bytes left in it, key generation fails: it returns -1 and zeroes both key buffers
// rather than produce the well-known key pair of ξ = 0.
//
// Verification refuses (−1) a context over 255 bytes, a signature whose length is not exactly the
// signature size, a hint encoding that is not canonical, ‖z‖∞ ≥ γ1 − β and a challenge mismatch,
// without telling the causes apart. It uses no heap. Every function may run on many threads at once.
#ifndef HALMIRET_MLDSA_MLDSA_H
#define HALMIRET_MLDSA_MLDSA_H

#include <cstddef>
#include <cstdint>

constexpr size_t MLDSA44_PUBLICKEY_BYTES = 1312;
constexpr size_t MLDSA44_SECRETKEY_BYTES = 2560;
constexpr size_t MLDSA44_SIGNATURE_BYTES = 2420;
constexpr size_t MLDSA87_PUBLICKEY_BYTES = 2592;
constexpr size_t MLDSA87_SECRETKEY_BYTES = 4896;
constexpr size_t MLDSA87_SIGNATURE_BYTES = 4627;
constexpr size_t MLDSA_MAX_CONTEXT_BYTES = 255;

// --- Per-thread seed source ---------------------------------------------------------------------

//! Makes `len` bytes at `buf` the calling thread's seed source (not copied: they must outlive it).
//! A null buffer or a zero length clears the source.
void SetMlDsaSeedSource(const uint8_t* buf, size_t len);
//! Bytes left in the calling thread's source.
size_t MlDsaSeedSourceRemaining();
//! Takes the next n bytes of the source (0), or writes n zero bytes and leaves the source as it
//! was when fewer than n remain (-1).
int MlDsaRandombytes(uint8_t* out, size_t n);

//! Sets the thread's seed source for its lifetime and clears it however the scope is left.
class MlDsaSeedScope
{
public:
    MlDsaSeedScope(const uint8_t* buf, size_t len) { SetMlDsaSeedSource(buf, len); }
    ~MlDsaSeedScope() { SetMlDsaSeedSource(nullptr, 0); }
    MlDsaSeedScope(const MlDsaSeedScope&) = delete;
    MlDsaSeedScope& operator=(const MlDsaSeedScope&) = delete;
};

// --- ML-DSA-44 ----------------------------------------------------------------------------------

//! Key pair from ξ = the next 32 bytes of the seed source; -1 (both buffers zeroed) without them.
int MlDsa44KeyPair(uint8_t pk[MLDSA44_PUBLICKEY_BYTES], uint8_t sk[MLDSA44_SECRETKEY_BYTES]);
//! The public key of the pair MlDsa44KeyPair gives for ξ = `seed`, taken directly rather than
//! from the seed source; the secret key is never formed, which makes it cheaper. It cannot fail.
void MlDsa44PublicKeyFromSeed(uint8_t pk[MLDSA44_PUBLICKEY_BYTES], const uint8_t seed[32]);
//! Writes a MLDSA44_SIGNATURE_BYTES signature and sets *siglen; -1 (nothing written) for a
//! context over 255 bytes.
int MlDsa44SignatureCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                        const uint8_t sk[MLDSA44_SECRETKEY_BYTES]);
int MlDsa44VerifyCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                     size_t ctxlen, const uint8_t pk[MLDSA44_PUBLICKEY_BYTES]);
//! sm = signature ‖ message, *smlen = signature size + mlen; m may lie inside sm (it is moved
//! first), sm needs room for MLDSA44_SIGNATURE_BYTES + mlen bytes.
int MlDsa44SignAttachedCtx(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                           const uint8_t sk[MLDSA44_SECRETKEY_BYTES]);
//! Verifies the leading signature of sm and copies the message out (0). On failure (-1) *mlen is
//! 0 and the first min(smlen, m_capacity) bytes of m are zeroed. A message longer than m_capacity
//! fails; nothing is ever written at or past m + m_capacity.
int MlDsa44OpenAttachedCtx(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen,
                           const uint8_t* ctx, size_t ctxlen, const uint8_t pk[MLDSA44_PUBLICKEY_BYTES]);
//! The forms above with an empty context.
int MlDsa44SignatureNoCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                          const uint8_t sk[MLDSA44_SECRETKEY_BYTES]);
int MlDsa44VerifyNoCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                       const uint8_t pk[MLDSA44_PUBLICKEY_BYTES]);
int MlDsa44SignAttached(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen,
                        const uint8_t sk[MLDSA44_SECRETKEY_BYTES]);
int MlDsa44OpenAttached(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen,
                        const uint8_t pk[MLDSA44_PUBLICKEY_BYTES]);

// --- ML-DSA-87 ----------------------------------------------------------------------------------

int MlDsa87KeyPair(uint8_t pk[MLDSA87_PUBLICKEY_BYTES], uint8_t sk[MLDSA87_SECRETKEY_BYTES]);
void MlDsa87PublicKeyFromSeed(uint8_t pk[MLDSA87_PUBLICKEY_BYTES], const uint8_t seed[32]);
int MlDsa87SignatureCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                        const uint8_t sk[MLDSA87_SECRETKEY_BYTES]);
int MlDsa87VerifyCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                     size_t ctxlen, const uint8_t pk[MLDSA87_PUBLICKEY_BYTES]);
int MlDsa87SignAttachedCtx(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                           const uint8_t sk[MLDSA87_SECRETKEY_BYTES]);
int MlDsa87OpenAttachedCtx(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen,
                           const uint8_t* ctx, size_t ctxlen, const uint8_t pk[MLDSA87_PUBLICKEY_BYTES]);
int MlDsa87SignatureNoCtx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                          const uint8_t sk[MLDSA87_SECRETKEY_BYTES]);
int MlDsa87VerifyNoCtx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                       const uint8_t pk[MLDSA87_PUBLICKEY_BYTES]);
int MlDsa87SignAttached(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen,
                        const uint8_t sk[MLDSA87_SECRETKEY_BYTES]);
int MlDsa87OpenAttached(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen,
                        const uint8_t pk[MLDSA87_PUBLICKEY_BYTES]);

#endif // HALMIRET_MLDSA_MLDSA_H
