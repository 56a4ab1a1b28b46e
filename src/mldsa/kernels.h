// The table of dispatched polynomial kernels, one per instruction set (internal to the module).
//
// Contract for every table: each entry's results are congruent mod q to the portable one's and
// within the bounds poly.h states, and every caller reduces to the canonical representative before
// any value-dependent step; so keys and signatures never depend on which table the CPU selects.
#ifndef HALMIRET_MLDSA_KERNELS_H
#define HALMIRET_MLDSA_KERNELS_H

#include <mldsa/poly.h>

namespace mldsa {

struct Kernels {
    const char* name;
    void (*ntt)(int32_t a[N]);
    void (*invntt)(int32_t a[N]);
    void (*dot)(int32_t w[N], const Poly* a, const Poly* b, int len);
    void (*mul_sparse)(Poly& r, const SparseChallenge& c, const Poly& a);
    void (*mul_sparse_eta)(Poly& r, const SparseChallenge& c, const Poly& a);
    //! Eight matrix entries at once: both parameter sets have a multiple of eight.
    void (*uniform8)(Poly* const a[8], const uint8_t rho[SEED_BYTES], const uint16_t nonces[8]);
    //! The matrix entries a[0..n) as uniform8 gives them (n a multiple of eight) and the first
    //! hashlen <= 136 bytes of SHAKE256(msg): a public key's Â and tr together.
    void (*uniform_shake256)(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[],
                             const uint8_t* msg, size_t msglen, uint8_t* hash, size_t hashlen);
    //! The next three take n <= 8 polynomials.
    void (*eta2_n)(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[]);
    void (*gamma1_17_n)(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[]);
    void (*gamma1_19_n)(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[]);
};

//! The portable table (always present).
extern const Kernels PORTABLE_KERNELS;

//! Keeps the uniform candidates below q from 3-byte groups (top bit cleared); returns the count.
unsigned RejUniform(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);

//! Keeps the η = 2 candidates (half-bytes below 15, low half first); returns the count.
unsigned RejEta2(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);

//! The AVX2 table, or nullptr when it is not compiled in. The caller checks the CPU.
const Kernels* Avx2Kernels();

//! The AVX-512 table (F, BW and VL), or nullptr when it is not compiled in. The caller checks the
//! CPU and the operating system's saving of the 512-bit state.
const Kernels* Avx512Kernels();

//! The table for a name ("portable", "avx2", "avx512") if it is compiled in and this CPU runs it,
//! else nullptr.
const Kernels* KernelsByName(const char* name);

namespace avx2 {
//! The integer NTT, inverse NTT and dot product of the AVX2 table (only on CPUs with AVX2).
void NttInt(int32_t a[N]);
void InvNttInt(int32_t a[N]);
void DotInt(int32_t w[N], const Poly* a, const Poly* b, int len);
//! The challenge products of the AVX2 table on 32-byte vectors.
void MulSparse(Poly& r, const SparseChallenge& c, const Poly& a);
void MulSparseEta(Poly& r, const SparseChallenge& c, const Poly& a);
//! The vector rejection steps, with the contracts of RejUniform and RejEta2.
unsigned RejUniformIsa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);
unsigned RejEta2Isa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);
} // namespace avx2

namespace avx512 {
//! The sixteen-lane rejection steps of the AVX-512 table, with the contracts of RejUniform and
//! RejEta2 (only on CPUs the AVX-512 table is chosen for).
unsigned RejUniformIsa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);
unsigned RejEta2Isa(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);
} // namespace avx512

} // namespace mldsa

#endif // HALMIRET_MLDSA_KERNELS_H
