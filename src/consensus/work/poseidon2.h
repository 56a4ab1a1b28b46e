// The poseidon2 work hash: the Poseidon2 permutation of width 12 over the Goldilocks field
// p = 2^64 - 2^32 + 1, a sponge over it, and the split of a version-2 header into a BLAKE2b
// preimage (everything but the nonce fields) and the nonce fields that the sponge absorbs after it.
//
// Field elements are uint64_t. Inputs may be any 64-bit value (taken modulo p); every value that
// leaves the permutation or the sponge is canonical (below p). Everything here is a pure function
// and may run on any thread. Hashing cannot fail; a header that is not a version-2 header breaks
// the 166-byte invariant, a fatal assertion.
#ifndef HALMIRET_CONSENSUS_WORK_POSEIDON2_H
#define HALMIRET_CONSENSUS_WORK_POSEIDON2_H

#include <util/span.h>
#include <util/uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>

class CBlockHeader;

inline constexpr uint64_t GOLDILOCKS_P = 0xFFFFFFFF00000001ull;
inline constexpr std::size_t POSEIDON2_WIDTH = 12;
//! Elements absorbed per permutation; the other four are the capacity.
inline constexpr std::size_t POSEIDON2_RATE = 8;
inline constexpr std::size_t POSEIDON2_FULL_ROUNDS_HALF = 4;
inline constexpr std::size_t POSEIDON2_PARTIAL_ROUNDS = 22;
inline constexpr std::size_t POSEIDON2_OUTPUT_SIZE = 64;
//! Bytes the header hash absorbs: preimage, nNonce, nonce2, nonce3, extranonce, time_offset, mm_rhs.
inline constexpr std::size_t POSEIDON2_HEADER_INPUT_SIZE = 32 + 4 + 4 + 4 + 16 + 4 + 32;

using Poseidon2State = std::array<uint64_t, POSEIDON2_WIDTH>;
using Poseidon2Output = std::array<unsigned char, POSEIDON2_OUTPUT_SIZE>;

namespace poseidon2 {
extern const uint64_t RC_INITIAL[POSEIDON2_FULL_ROUNDS_HALF][POSEIDON2_WIDTH];
extern const uint64_t RC_PARTIAL[POSEIDON2_PARTIAL_ROUNDS];
extern const uint64_t RC_FINAL[POSEIDON2_FULL_ROUNDS_HALF][POSEIDON2_WIDTH];
extern const uint64_t INTERNAL_DIAGONAL[POSEIDON2_WIDTH];

//! a x b mod p, canonical, for any 64-bit a and b.
uint64_t GoldilocksMul(uint64_t a, uint64_t b) noexcept;
} // namespace poseidon2

/** Permutes the state in place; the result is canonical. */
void Poseidon2Permute(Poseidon2State& state) noexcept;

/** The 64-byte sponge hash: input as 32-bit little-endian words, padded with 0x01 and the
 *  element 1, absorbed eight elements per permutation; then x[0..3] twice, with one more
 *  permutation between, as 8-byte little-endian integers. */
Poseidon2Output Poseidon2SpongeHash(Span<const unsigned char> data) noexcept;

namespace Consensus {
/** BLAKE2b-256 of "ghlm-poseidon2-pre-v" and the 166-byte form of the header with nNonce,
 *  nonce2, nonce3, extranonce, time_offset and mm_rhs set to zero. */
uint256 Poseidon2Preimage(const CBlockHeader& header);
} // namespace Consensus

/** The sponge hash of the preimage followed by the nonce fields (96 bytes). */
Poseidon2Output Poseidon2HeaderHash(const CBlockHeader& header);

#endif // HALMIRET_CONSENSUS_WORK_POSEIDON2_H
