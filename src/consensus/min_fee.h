#ifndef HALMIRET_CONSENSUS_MIN_FEE_H
#define HALMIRET_CONSENSUS_MIN_FEE_H

// The consensus minimum fee: one unit of the smallest denomination per 12 virtual bytes, rounded
// down. Block connection and memory-pool acceptance refuse a transaction that pays less; the
// wallet pays at least this much. Callers pass floor(weight / 4) as the virtual size. Pure
// functions, total over every 64-bit input.

#include <util/amount.h>

#include <cstdint>

/** Virtual bytes per unit of the consensus minimum fee. */
inline constexpr int64_t CONSENSUS_MIN_FEE_VBYTES_PER_UNIT = 12;

/** 0 for a size of 0 or below, else vsize / 12, truncated. */
CAmount ConsensusMinFee(int64_t vsize);

/** True for any fee when the size is 0 or below, else fee >= ConsensusMinFee(vsize). */
bool MeetsConsensusMinFee(CAmount fee, int64_t vsize);

#endif
