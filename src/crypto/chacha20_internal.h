// Internal to the ChaCha20 implementation: the multi-block kernel chosen at run time.
#ifndef HALMIRET_CRYPTO_CHACHA20_INTERNAL_H
#define HALMIRET_CRYPTO_CHACHA20_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace chacha20_internal {

inline constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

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
 *  the input (mac_input true), as full 16-byte blocks. The Poly1305 steps are interleaved with
 *  the ChaCha20 rounds so that the scalar multiplier and the vector units work at the same time. */
void Avx2Blocks8Mac(const uint32_t input[12], uint32_t counter, unsigned char* out, const unsigned char* in,
                    std::size_t groups, bool mac_input, uint64_t h[3], const uint64_t r[4][3]) noexcept;

} // namespace chacha20_internal

#endif // HALMIRET_CRYPTO_CHACHA20_INTERNAL_H
