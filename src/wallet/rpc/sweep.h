#ifndef HALMIRET_WALLET_RPC_SWEEP_H
#define HALMIRET_WALLET_RPC_SWEEP_H

// Sweeping private keys into the wallet: every unspent output, confirmed or in the memory pool,
// paid to a standard script of the given keys is spent in one transaction to a fresh receiving
// address of the wallet, signed with the given keys and broadcast.
//
// The command belongs to the node's chain commands (it follows them in the listing) but needs a
// wallet, so its handler lives here and start-up registers it right after the chain commands,
// with or without wallets. It reaches the wallet context through the node's wallet loader; the
// keys given are caller secrets: they stay in the call's signing provider and are never stored
// or logged. A failed broadcast leaves the key pool and the address book as they were.

#include <rpc/util.h>

class CRPCCommandTable;

namespace wallet {

RPCHelpMan sweepprivkeys();

/** Appends sweepprivkeys (category "wallet") to `table`. */
void RegisterSweepRpcCommand(CRPCCommandTable& table);

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SWEEP_H
