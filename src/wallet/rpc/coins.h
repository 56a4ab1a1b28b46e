#ifndef HALMIRET_WALLET_RPC_COINS_H
#define HALMIRET_WALLET_RPC_COINS_H

// The wallet's coin commands: listing unspent outputs with their filters, locking outputs
// against automatic selection (in memory or in the wallet file) and listing the locks, and
// working out what a list of unsent transactions would do to the balance.
//
// Each builder returns the command's full description with its handler; the command table calls
// it once to learn the command's name and arguments and again for every call, so builders have
// no side effects. Handlers throw JSON-RPC error objects (wallet/rpc/util.h) and hold the wallet
// lock while they read or change the wallet. lockunspent checks every element of a request
// against the state before the call and changes nothing unless all pass and the file takes
// all of their records.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan listunspent();
RPCHelpMan lockunspent();
RPCHelpMan listlockunspent();
RPCHelpMan simulaterawtransaction();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_COINS_H
