#ifndef HALMIRET_RPC_MEMPOOL_SUBMIT_H
#define HALMIRET_RPC_MEMPOOL_SUBMIT_H

// The commands that hand raw transactions to the memory pool: sendrawtransaction (one, through
// the node's broadcast), testmempoolaccept (up to 25, judged without changing the pool) and
// submitpackage (a child with its unconfirmed parents). Their builders, for the mempool command
// table.
//
// Arguments are checked before any node component is fetched; refusals by the pool are errors of
// sendrawtransaction, but per-transaction results of the two package commands.

#include <rpc/util.h>

RPCHelpMan sendrawtransaction();
RPCHelpMan testmempoolaccept();
RPCHelpMan submitpackage();

#endif // HALMIRET_RPC_MEMPOOL_SUBMIT_H
