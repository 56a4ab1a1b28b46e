#ifndef HALMIRET_RPC_MLDSA_MERGE_H
#define HALMIRET_RPC_MLDSA_MERGE_H

// Merging the witnesses that several signed copies of one transaction carry for an input that
// spends an ML-DSA output, checked against the output script so that the result can spend it.
//
// The copies come from outside (whoever passed them to combinerawtransaction), so nothing in
// them is trusted: every present slot must carry the key the policy names at that position and
// a signature that verifies over the input's signature hash. A policy spend needs exactly k
// signatures, so the merge takes at most k, in copy order and then in slot order; a single-key
// spend takes the first copy whose witness verifies.
//
// Pure functions of their arguments, safe on any thread; they answer with an empty optional and
// no reason on any refusal.

#include <script/mldsa_spend.h>
#include <script/modernsig.h>

#include <optional>
#include <span>
#include <vector>

/**
 * The policy witness merged from `stacks` (copy order is priority order) for `policy` over the
 * 32-byte `msg`. Refused when `msg` is not 32 bytes, there are no stacks, the policy names no
 * known parameter set, a stack is not a slot list of exactly n items for that set, a present
 * slot's key hash differs from the policy's hash at its position, or a present signature does not
 * verify. The result has n items of which at most k are present.
 */
std::optional<MlDsaWitnessStack> MergeMlDsaPolicyWitnesses(const MlDsaPolicyMatch& policy,
                                                           const std::vector<MlDsaWitnessStack>& stacks,
                                                           std::span<const unsigned char> msg);

/** The index of the first stack that is a valid single-key spend of `key` over `msg`. */
std::optional<size_t> FirstValidMlDsaKeyWitness(const MlDsaKeyMatch& key, const std::vector<MlDsaWitnessStack>& stacks,
                                                std::span<const unsigned char> msg);

#endif // HALMIRET_RPC_MLDSA_MERGE_H
