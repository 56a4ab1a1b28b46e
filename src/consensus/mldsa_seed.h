#ifndef HALMIRET_CONSENSUS_MLDSA_SEED_H
#define HALMIRET_CONSENSUS_MLDSA_SEED_H

// ML-DSA seed derivation: wallet ML-DSA keys are never stored, only regenerated from a 32-byte
// seed derived from a BIP 32 child private key. The seed is BLAKE2b-256 (unkeyed) of
//   "Halmiret/ml-dsa-seed/v1" ‖ secret ‖ kind (1 byte) ‖ index (4 bytes, little-endian)
// with kind 1 / 2 for ML-DSA-44 / ML-DSA-87 single-key scripts and 3 / 4 for keys of policy
// scripts, so one child key yields unrelated seeds for the four uses.
//
// The index is pos, with bit 31 set for keys on the change chain. pos comes from descriptor
// ranges (user input): for the j-th key of a policy it is 12·position + j, which is computed in
// 64 bits here and refused, not wrapped, once it reaches 2^31; callers turn the refusal into a
// user error. Only MlDsaKdfIndex asserts, for callers that have already checked. The hash input
// holds the secret and is wiped before it is freed. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>

enum MlDsaSeedKind : uint8_t {
    MLDSA_SEED_KIND_MLDSA44 = 1,
    MLDSA_SEED_KIND_MLDSA87 = 2,
    MLDSA_SEED_KIND_MLDSA44_POLICY = 3,
    MLDSA_SEED_KIND_MLDSA87_POLICY = 4,
};

/** Writes the seed of (`secret`, `kind`, `index`) to `seed_out` (32 bytes). False, nothing
 *  written, for an empty secret or an output that is not 32 bytes. */
bool DeriveMlDsaSeed(std::span<const unsigned char> secret, uint8_t kind, uint32_t index,
                     std::span<unsigned char> seed_out);

namespace Consensus {
/** pos with bit 31 set when `internal`. pos must be below 2^31 (a fatal assertion otherwise). */
uint32_t MlDsaKdfIndex(uint32_t pos, bool internal);
/** As MlDsaKdfIndex, but refuses (empty) a pos of 2^31 or more instead of asserting. */
std::optional<uint32_t> TryMlDsaKdfIndex(uint64_t pos, bool internal);
/** 12·position + j for key j (0..11) of a policy descriptor at expansion `position`, computed
 *  without wrapping; empty when j is not below 12 or 12·position + 11 reaches 2^31 (the whole
 *  position is refused, not just its last keys). */
std::optional<uint32_t> MlDsaPolicyKdfPos(uint64_t position, uint32_t j);
} // namespace Consensus

#endif // HALMIRET_CONSENSUS_MLDSA_SEED_H
