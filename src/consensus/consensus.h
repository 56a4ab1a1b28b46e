#ifndef HALMIRET_CONSENSUS_CONSENSUS_H
#define HALMIRET_CONSENSUS_CONSENSUS_H

// Consensus constants shared by the transaction types and the checks above them. Header-only.

#include <cstdint>

/** A legacy byte weighs this much, a witness byte one: weight = 3 x legacy size + full size. */
static constexpr int64_t WITNESS_SCALE_FACTOR = 4;

#endif
