// Internal to the SipHash implementation and its tests: the SIMD kernel behind SipHashBytesBatch.
// It may only be called on processors with the extension it was compiled for.
#ifndef HALMIRET_CRYPTO_SIPHASH_KERNELS_H
#define HALMIRET_CRYPTO_SIPHASH_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace siphash_avx2 {

/** SipHash-2-4 under (k0, k1) of eight strings at once. String i is `words` whole little-endian
 *  words at data[i], then the final word last[i]: its remaining 0..7 bytes under its length byte.
 *  out[i] receives its hash. */
void Hash8(uint64_t k0, uint64_t k1, const unsigned char* const data[8], std::size_t words, const uint64_t last[8],
           uint64_t out[8]) noexcept;

} // namespace siphash_avx2

#endif // HALMIRET_CRYPTO_SIPHASH_KERNELS_H
