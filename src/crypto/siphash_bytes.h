// One-shot SipHash-2-4 of a byte string, for callers that hash many short strings under one key
// (compact block filters hash every script of a block or a wallet). Kept apart from
// crypto/siphash.h so that adding it does not touch the many files including that header.
#ifndef HALMIRET_CRYPTO_SIPHASH_BYTES_H
#define HALMIRET_CRYPTO_SIPHASH_BYTES_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The same value as CSipHasher(k0, k1).WriteBytes({data, len}).Finalize(), computed in one pass
 *  with the state held in locals. `data` may be null when `len` is 0. */
uint64_t SipHashBytes(uint64_t k0, uint64_t k1, const unsigned char* data, std::size_t len) noexcept;

/** out[i] = SipHashBytes(k0, k1, strings[i]) for every string; `out` holds strings.size() values.
 *  Strings of the same number of whole 8-byte words are hashed eight at a time where the
 *  processor has AVX2. */
void SipHashBytesBatch(uint64_t k0, uint64_t k1, std::span<const std::span<const unsigned char>> strings,
                       uint64_t* out) noexcept;

#endif // HALMIRET_CRYPTO_SIPHASH_BYTES_H
