#ifndef HALMIRET_WALLET_RPC_RESCAN_H
#define HALMIRET_WALLET_RPC_RESCAN_H

// The rescan commands: rescanblockchain scans a height range of the active chain for the
// wallet's transactions; abortrescan asks a running scan of the wallet to stop.
//
// rescanblockchain reserves the wallet for one scan (a second one is refused at once, not
// queued) with the passphrase flag set, so locking, passphrase change and encryption are refused
// while it runs; it holds the lock-state mutex for the whole call, so a due relock waits until the
// scan ends. The wallet lock is let go before the scan. abortrescan only touches the wallet's
// atomic flags and takes no lock, so it is answered at once during a scan. Handlers throw
// JSON-RPC error objects.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_RESCAN_H
