#ifndef HALMIRET_POLICY_EPHEMERAL_POLICY_H
#define HALMIRET_POLICY_EPHEMERAL_POLICY_H

// Ephemeral dust: a transaction may carry outputs below the dust threshold only when it pays no
// fee at all (so it is never worth mining alone) and arrives with children that spend every one
// of those outputs, so no dust ever reaches the coin set.
//
// CheckEphemeralDustPreconditions is a pure function. CheckEphemeralDustSpent reads pool
// transactions under the pool's lock.

#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txmempool.h>
#include <util/amount.h>

/** A transaction with dust outputs must have a base and a modified fee of 0; on failure the state
 *  is set to "dust" (not standard). */
[[nodiscard]] bool CheckEphemeralDustPreconditions(const CTransaction& tx, const CFeeRate& dust_relay_rate,
                                                   CAmount base_fee, CAmount mod_fee, TxValidationState& state);

/**
 * Every member of the package (a lone transaction is a package of one) spends all dust outputs of
 * each of its parents, found in the package or else in the pool; a parent in neither is confirmed
 * and has none. On failure the state is set to "missing-ephemeral-spends" (pool policy) and
 * `out_child_wtxid` names the first member, in package order, that leaves dust unspent. A package
 * with an empty entry passes unexamined.
 */
[[nodiscard]] bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_rate,
                                           const CTxMemPool& tx_pool, TxValidationState& out_child_state,
                                           Wtxid& out_child_wtxid) EXCLUSIVE_LOCKS_REQUIRED(tx_pool.cs);

#endif
