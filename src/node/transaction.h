#ifndef HALMIRET_NODE_TRANSACTION_H
#define HALMIRET_NODE_TRANSACTION_H

// Handing a transaction of our own (from RPC, the wallet or the interface) to the node: into the
// memory pool of the active chain state, then out to the peers. The one road every local
// submission takes, so that each applies the same fee cap and reports a refusal the same way.
//
// Failure is a value: a node::TransactionError with, for a refusal by the pool, the validation
// state's text in the caller's error string. A node without a chain-state manager or a pool is a
// programming error (a non-fatal check); a node without a peer manager simply does not announce.
//
// Locking: takes cs_main (and through acceptance the pool's lock) for the checks and the
// acceptance, and releases both before it waits for the validation notification queue or
// announces. Must not be called from the thread that runs that queue.

#include <common/messages.h>
#include <kernel/cs_main.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <util/amount.h>

#include <string>
#include <variant>

namespace node {

struct NodeContext;

/** The fee rate above which sendrawtransaction and testmempoolaccept refuse by default: 0.1 COIN
 *  per 1,000 virtual bytes. */
static const CFeeRate DEFAULT_MAX_RAW_TX_FEE_RATE{COIN / 10};

/** The largest fee a submission may pay: an absolute amount, or a rate applied to the
 *  transaction's virtual size. Zero (of either kind) means no cap. */
using MaxFee = std::variant<CAmount, CFeeRate>;

/**
 * Submits `tx` to the pool and, with `relay`, announces it to every peer.
 *
 * An output of the transaction already unspent in the chain tip's coin view gives
 * OUTPUTS_IN_UTXO_SET. A transaction whose txid the pool already holds is not offered again: it
 * is only announced again (under the pool's wtxid), without waiting. Otherwise a positive
 * `max_fee` first test-accepts it and refuses with FEE_ABOVE_MAXIMUM when the base fee is above
 * the cap, unless `ignore_rejects` holds "absurdly-high-fee" or "max-fee-exceeded"; then it is
 * accepted for real. A refusal fills `err_string` with the validation state's text and gives
 * INPUTS_MISSING, REJECTED_BY_MEMPOOL or MEMPOOL_INTERNAL_ERROR. After an acceptance, `relay`
 * adds the txid to the pool's unbroadcast set, and `wait_callback` waits until the validation
 * notifications queued so far (the acceptance's among them) have been delivered, so that the
 * wallets know the transaction when this returns.
 */
TransactionError BroadcastTransaction(NodeContext& node, const CTransactionRef& tx, std::string& err_string,
                                      const MaxFee& max_fee, bool relay, bool wait_callback,
                                      const ignore_rejects_type& ignore_rejects = {}) LOCKS_EXCLUDED(::cs_main);

} // namespace node

#endif // HALMIRET_NODE_TRANSACTION_H
