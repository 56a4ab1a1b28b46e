#ifndef HALMIRET_WALLET_RPC_ADDRESSES_H
#define HALMIRET_WALLET_RPC_ADDRESSES_H

// The wallet's address commands: issuing receive and change addresses, the key pools, labels,
// showing an address on an external signer, address information, legacy multisig addresses and
// address groupings.
//
// Each builder returns the command's full description with its handler; the command table calls
// it once to learn the command's name and arguments and again for every call, so builders have
// no side effects. Handlers throw JSON-RPC error objects (wallet/rpc/util.h) and hold the wallet
// lock while they read or change the wallet.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan keypoolrefill();
RPCHelpMan newkeypool();
RPCHelpMan setlabel();
RPCHelpMan getaddressesbylabel();
RPCHelpMan listlabels();
RPCHelpMan walletdisplayaddress();
RPCHelpMan getaddressinfo();
RPCHelpMan addmultisigaddress();
RPCHelpMan listaddressgroupings();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_ADDRESSES_H
