// Internal to the ChaCha20 implementation and its tests: the multi-block kernels and the choice
// among them at run time.
//
// Every kernel gives exactly the bytes of the portable one-block code (and, for the fused ones,
// exactly its Poly1305 accumulator value mod 2^130 - 5), so which one runs is never visible
// outside. A kernel may only be called on a processor that has the extensions it was built for.
#ifndef HALMIRET_CRYPTO_CHACHA20_INTERNAL_H
#define HALMIRET_CRYPTO_CHACHA20_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace chacha20_internal {

inline constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

//! Kernel sets, each including the narrower ones: "portable" (one block at a time), "ssse3"
//! (four blocks), "avx2" (eight blocks, fused with four-lane Poly1305), "avx512" (sixteen blocks,
//! fused with eight-lane Poly1305 on AVX-512 F, BW, VL and IFMA).
enum class Isa { PORTABLE, SSSE3, AVX2, AVX512 };

//! The widest set this processor and operating system run, unless ForceKernels chose another.
//! Cheap enough to ask per call.
Isa ActiveIsa() noexcept;

//! For tests and measurements: runs the kernel set of that name from now on, or the run-time
//! choice again for nullptr. A set this CPU cannot run, or an unknown name, is refused (false,
//! nothing changed). Switching while other threads encrypt is harmless: the sets are
//! interchangeable.
bool ForceKernels(const char* name) noexcept;
//! Name of the set in use.
const char* ActiveKernels() noexcept;

/** Writes 8 * groups keystream blocks (XORed with `in` unless it is null) to `out`, for state
 *  words 4..15 `input` with its block counter word replaced by counter, counter + 1, ... The
 *  caller guarantees the counter does not wrap inside the run. Requires AVX2. */
void Avx2Blocks8(const uint32_t input[12], uint32_t counter, unsigned char* out,
                 const unsigned char* in, std::size_t groups) noexcept;

/** As Avx2Blocks8 with four blocks per group, in 128-bit registers. Requires SSSE3. */
void Sse4Blocks4(const uint32_t input[12], uint32_t counter, unsigned char* out,
                 const unsigned char* in, std::size_t groups) noexcept;

/** As Avx2Blocks8 (in must not be null), and also runs Poly1305 (accumulator h, powers r^1..r^4
 *  as in poly1305_internal.h) over all 512 * groups bytes of the output (mac_input false) or of
 *  the input (mac_input true), as full 16-byte blocks; in and out may be the same buffer.
 *  Poly1305 runs on four blocks at a time in 64-bit lanes (see poly1305_avx2.h), one step between
 *  each two ChaCha20 double rounds, so that its multiplies fill the gaps of the rounds. */
void Avx2Blocks8Mac(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                    std::size_t groups, bool mac_input, uint64_t h[3], const uint64_t r[4][3]) noexcept;

/** As Avx2Blocks8 with sixteen blocks per group, in 512-bit registers. Requires AVX-512 F. */
void Avx512Blocks16(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                    std::size_t groups) noexcept;

/** As Avx2Blocks8Mac with sixteen blocks (1024 bytes) per group; Poly1305 runs on eight blocks
 *  at a time in the lanes of 512-bit registers, with 52-bit multiply-adds. in and out may be the
 *  same buffer. Requires AVX-512 F and IFMA. */
void Avx512Blocks16Mac(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                       std::size_t groups, bool mac_input, uint64_t h[3], const uint64_t r[4][3]) noexcept;

} // namespace chacha20_internal

#endif // HALMIRET_CRYPTO_CHACHA20_INTERNAL_H
