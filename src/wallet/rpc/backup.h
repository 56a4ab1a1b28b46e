#ifndef HALMIRET_WALLET_RPC_BACKUP_H
#define HALMIRET_WALLET_RPC_BACKUP_H

// Whole-wallet copies and single transactions from pruned blocks.
//
// backupwallet copies the wallet's database to a path on the node's machine and restorewallet
// makes a new, loaded wallet of such a copy. Both name server-side paths, so a caller bound to
// one wallet by its login is refused before anything else. importprunedfunds stores one
// transaction that pays the wallet, confirmed in the block its merkle proof names, without a
// rescan; removeprunedfunds deletes one wallet transaction. Handlers throw JSON-RPC error objects
// (wallet/rpc/util.h) and change nothing when they fail.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan backupwallet();
RPCHelpMan restorewallet();
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_BACKUP_H
