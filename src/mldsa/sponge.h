// The Keccak sponge over a bare 25-lane state: the one implementation of absorbing, padding and
// squeezing that the heap-context SHAKE/SHA3 interface and ML-DSA's stack-held streams share.
//
// The state is caller-owned (typically on the stack, so the hot paths of ML-DSA never touch the
// heap); `pos` has the meaning of the position word of an incremental context: bytes absorbed into
// the current block while absorbing (always below the rate between calls), bytes of the current
// output block not yet handed out while squeezing. Nothing here can fail. Callers that put secrets
// through a state wipe it themselves.
#ifndef HALMIRET_MLDSA_SPONGE_H
#define HALMIRET_MLDSA_SPONGE_H

#include <crypto/keccak.h>

#include <cstddef>
#include <cstdint>

namespace mldsa {

constexpr size_t SHAKE128_RATE = 168;
constexpr size_t SHAKE256_RATE = 136;
constexpr size_t SHA3_256_RATE = 136;
constexpr size_t SHA3_384_RATE = 104;
constexpr size_t SHA3_512_RATE = 72;
constexpr uint8_t SHAKE_DOMAIN = 0x1F;
constexpr uint8_t SHA3_DOMAIN = 0x06;

//! XORs `len` bytes into state bytes pos .. pos+len-1 (pos + len <= 200).
void SpongeXorBytes(uint64_t state[25], size_t pos, const uint8_t* in, size_t len);
//! Copies state bytes pos .. pos+len-1 out (pos + len <= 200).
void SpongeExtractBytes(const uint64_t state[25], size_t pos, uint8_t* out, size_t len);

//! Absorbs `len` bytes; a block that is filled exactly is permuted at once, so `pos` < rate after.
void SpongeAbsorb(uint64_t state[25], uint64_t& pos, size_t rate, const uint8_t* in, size_t len);
//! Pads with `domain` and the final 0x80 bit and switches to squeezing (pos = 0, no permutation).
void SpongeFinalize(uint64_t state[25], uint64_t& pos, size_t rate, uint8_t domain);
//! Hands out the next `len` output bytes; split calls yield the same stream as one call.
void SpongeSqueeze(uint8_t* out, size_t len, uint64_t state[25], uint64_t& pos, size_t rate);
//! Zeroes the state, absorbs the whole input and pads it (no permutation after the padding).
void SpongeAbsorbOnce(uint64_t state[25], size_t rate, const uint8_t* in, size_t len, uint8_t domain);
//! Permutes and writes `rate` bytes, `nblocks` times.
void SpongeSqueezeBlocks(uint8_t* out, size_t nblocks, uint64_t state[25], size_t rate);

} // namespace mldsa

#endif // HALMIRET_MLDSA_SPONGE_H
