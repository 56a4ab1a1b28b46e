#ifndef HALMIRET_WALLET_RPC_HDKEYS_H
#define HALMIRET_WALLET_RPC_HDKEYS_H

// The wallet's HD-key commands: listing the extended keys a descriptor wallet's descriptors are
// built on (with their private halves on request), and adding an address type's receive and
// change descriptors derived from one of those keys.
//
// Builders have no side effects; handlers throw JSON-RPC error objects (wallet/rpc/util.h) and
// hold the wallet lock while they work. Private keys read for a reply live in locked memory and
// are wiped when the call ends.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan gethdkeys();
RPCHelpMan createwalletdescriptor();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_HDKEYS_H
