// Unkeyed BLAKE2b (RFC 7693) with any digest length from 1 to 64 bytes.
//
// The digest length is part of the parameter block, so BLAKE2b-256 is not a prefix of
// BLAKE2b-512. The function is pure and reentrant; its internal copies of the input and of the
// state are wiped, since callers derive seeds from secret keys with it.
#ifndef HALMIRET_CRYPTO_BLAKE2B_H
#define HALMIRET_CRYPTO_BLAKE2B_H

#include <cstddef>

/** Writes the `outlen`-byte unkeyed BLAKE2b digest of the `inlen` bytes at `in` to `out` and
 *  returns 0. Returns -1 and writes nothing when `out` is null, `outlen` is outside 1..64, or
 *  `in` is null while `inlen` is not 0. */
int blake2b_nokey(void* out, std::size_t outlen, const void* in, std::size_t inlen) noexcept;

#endif // HALMIRET_CRYPTO_BLAKE2B_H
