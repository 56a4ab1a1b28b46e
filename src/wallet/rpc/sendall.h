#ifndef HALMIRET_WALLET_RPC_SENDALL_H
#define HALMIRET_WALLET_RPC_SENDALL_H

// sendall: every spendable coin of the wallet (or exactly the coins the caller names) in one
// transaction without change. Fixed amounts are paid first; what is left after them and the fee
// is shared equally among the recipients given without an amount, the odd tokens to the first.
// The fee is the one fee rate applied to the worst-case signed size, plus what raises the spent
// coins' unconfirmed ancestors to that rate.
//
// The transaction is built here rather than by coin selection, then finished as send finishes
// (FinishSpendTransaction). The wallet lock is held from the choice of coins to the answer.
// Refusals are thrown JSON-RPC error objects in a fixed order; a refusal leaves the wallet as it
// was, also the coins this call locked with "lock_unspents". Recipients of a kind the network
// refuses are refused before anything is built.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan sendall();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SENDALL_H
