#ifndef HALMIRET_WALLET_RPC_BUMPFEE_H
#define HALMIRET_WALLET_RPC_BUMPFEE_H

// Replacing an unconfirmed wallet transaction by one paying a higher fee: bumpfee signs, stores
// and relays the replacement; psbtbumpfee builds the same replacement and returns it unsigned as
// a PSBT, which serves wallets without private keys. One handler serves both.
//
// The options are read without the wallet lock; from the replaceability test to the answer the
// wallet lock is held, so the transaction cannot change between the test and the commit.
// Refusals are thrown JSON-RPC error objects; a refusal leaves the wallet and the replaced
// transaction as they were. Notes that accompany a success ("errors") are always returned.

#include <rpc/util.h>

#include <string>

namespace wallet {

/** The definition of "bumpfee" or, for that name, "psbtbumpfee". */
RPCHelpMan bumpfee_helper(const std::string& method_name);
RPCHelpMan bumpfee();
RPCHelpMan psbtbumpfee();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_BUMPFEE_H
