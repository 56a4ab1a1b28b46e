#ifndef HALMIRET_WALLET_RPC_WALLETS_H
#define HALMIRET_WALLET_RPC_WALLETS_H

// The wallet-management commands: listing the loaded and the stored wallets, loading, unloading
// and creating wallets, describing one (getwalletinfo), switching its changeable flags, and
// migrating a legacy wallet (migrate.cpp).
//
// Each builder returns the command's full description with its handler; the command table calls
// it once to learn the command's name and arguments and again for every call, so builders have
// no side effects. Handlers throw JSON-RPC error objects (wallet/rpc/util.h).

#include <rpc/util.h>

#include <cstdint>
#include <map>
#include <string>

namespace wallet {

/** The flags setwalletflag may switch: avoid_reuse and external_signer. */
extern const uint64_t CHANGEABLE_WALLET_FLAGS;
/** The warning setwalletflag adds when it sets one of these flags. */
extern const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS;

RPCHelpMan listwallets();
RPCHelpMan listwalletdir();
RPCHelpMan loadwallet();
RPCHelpMan unloadwallet();
RPCHelpMan createwallet();
RPCHelpMan getwalletinfo();
RPCHelpMan setwalletflag();
RPCHelpMan migratewallet();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_WALLETS_H
