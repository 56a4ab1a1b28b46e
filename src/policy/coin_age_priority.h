#ifndef HALMIRET_POLICY_COIN_AGE_PRIORITY_H
#define HALMIRET_POLICY_COIN_AGE_PRIORITY_H

// Coin-age priority: the value a transaction moves times the blocks that value has rested in the
// chain, per byte. Block assembly fills a priority area of each template by it, whatever the fee.
//
// The pure computations live here; the memory pool keeps each entry's cached priority current
// with them as blocks come and go. Pure functions; safe on any thread. The coins view passed to
// GetTransactionPriority is guarded by its caller.

#include <primitives/transaction.h>
#include <util/amount.h>

#include <cstdint>

class CCoinsViewCache;

/** Coin age measured for a transaction at one height, and the input value it was measured on. */
struct CoinAgeCache {
    /** Sum over confirmed inputs of value × blocks of age. */
    double coin_age{0};
    /** Sum of the values of those inputs. */
    CAmount in_chain_value{0};
};

/**
 * `nTxSize` less an allowance per input of 41 + min(110, signature-script length), each taken only
 * while it is below what is left. `nTxSize` must be positive (a fatal error otherwise).
 */
uint32_t CalculateModifiedSize(const CTransaction& tx, uint32_t nTxSize);

/**
 * Coin age at height `nHeight` over the inputs whose coins are unspent in `view` at a height not
 * above it; nothing for a coinbase.
 */
CoinAgeCache GetTransactionPriority(const CTransaction& tx, const CCoinsViewCache& view, int32_t nHeight);

/** Coin age per byte of modified size; 0 for a size of 0. */
double PriorityFromInputValue(uint64_t mod_size, double coin_age);
/** The coin age that gives `priority` at `mod_size`. */
double CoinAgeFromPriority(uint64_t mod_size, double priority);

/**
 * A cached priority (valid at `cached_height`) advanced to `height`: every block adds
 * in_chain_input_value / mod_size. Not clamped: the pool's stored value follows this exactly.
 */
double AdvancePriority(double cached_priority, int32_t cached_height, CAmount in_chain_input_value, uint64_t mod_size,
                       int32_t height);
/** AdvancePriority with a negative result read as 0 (heights below the cached one). */
double PriorityAtHeight(double cached_priority, int32_t cached_height, CAmount in_chain_input_value, uint64_t mod_size,
                        int32_t height);

#endif
