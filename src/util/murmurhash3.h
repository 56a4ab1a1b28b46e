#ifndef HALMIRET_UTIL_MURMURHASH3_H
#define HALMIRET_UTIL_MURMURHASH3_H

// MurmurHash3, x86 32-bit variant: a fast non-cryptographic hash, used where a peer-visible
// structure (bloom filters) fixes the function. Not collision-resistant against an adversary
// who knows the seed. Pure and thread-safe.

#include <util/span.h>

#include <cstdint>

/** MurmurHash3_x86_32 of `data` under `seed`; blocks are read little-endian on every host. */
uint32_t MurmurHash3(uint32_t seed, Span<const unsigned char> data);

#endif
