// Internal to the SHA-256 implementation and its tests: the compression kernels and the
// installation step behind SHA256AutoDetect().
//
// Every kernel reads all of its input before writing any output, so the batch forms work in
// place. Kernels other than the portable ones may only be called on processors that have the
// extension they were compiled for.
#ifndef HALMIRET_CRYPTO_SHA256_KERNELS_H
#define HALMIRET_CRYPTO_SHA256_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sha256 {

//! Compresses `blocks` consecutive 64-byte blocks into the eight-word state `s`.
using TransformFn = void (*)(uint32_t* s, const unsigned char* chunk, std::size_t blocks);
//! Double SHA-256 of k consecutive 64-byte blocks (k fixed per kernel) into k × 32 bytes.
using TransformD64Fn = void (*)(unsigned char* out, const unsigned char* in);
//! Compresses `blocks` blocks at `c0` into `s0` and as many at `c1` into `s1`, side by side.
using TransformPairFn = void (*)(uint32_t* s0, const unsigned char* c0, uint32_t* s1, const unsigned char* c1,
                                 std::size_t blocks);

inline constexpr uint32_t INITIAL_STATE[8] = {0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul,
                                              0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul};

alignas(64) inline constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

//! One kernel offered to Install(): a TransformFn (ways 1), a batch kernel of `ways` blocks, or a
//! pair kernel (ways 2, transform and d64 null).
struct Kernel {
    const char* name;
    int ways;
    TransformFn transform;
    TransformD64Fn d64; //!< set when transform is null
    TransformPairFn pair{nullptr};
};

/** Self-tests each kernel and installs those that pass: the first passing 1-way kernel (the
 *  portable one when none passes), per batch width the first passing batch kernel, and the first
 *  passing pair kernel (none: two 1-way calls). Returns the description that SHA256AutoDetect()
 *  reports; a pair kernel shows there only when it fails. Aborts if the portable kernel fails. */
std::string Install(std::span<const Kernel> kernels);

//! Whether `k` reproduces the built-in reference digests.
bool SelfTest(const Kernel& k);

} // namespace sha256

namespace sha256_generic {
void Transform(uint32_t* s, const unsigned char* chunk, std::size_t blocks);
void TransformD64(unsigned char* out, const unsigned char* in);
} // namespace sha256_generic

namespace sha256_sse41 {
void TransformD64_4way(unsigned char* out, const unsigned char* in);
} // namespace sha256_sse41

namespace sha256_avx2 {
void TransformD64_8way(unsigned char* out, const unsigned char* in);
} // namespace sha256_avx2

namespace sha256_shani {
void Transform(uint32_t* s, const unsigned char* chunk, std::size_t blocks);
void TransformD64_2way(unsigned char* out, const unsigned char* in);
void TransformPair(uint32_t* s0, const unsigned char* c0, uint32_t* s1, const unsigned char* c1, std::size_t blocks);
} // namespace sha256_shani

#endif // HALMIRET_CRYPTO_SHA256_KERNELS_H
