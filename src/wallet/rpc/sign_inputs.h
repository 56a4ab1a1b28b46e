#ifndef HALMIRET_WALLET_RPC_SIGN_INPUTS_H
#define HALMIRET_WALLET_RPC_SIGN_INPUTS_H

// The two commands that sign other people's transactions with the wallet's keys:
// signrawtransactionwithwallet (a raw transaction in hex, with previous outputs the caller may
// describe) and walletprocesspsbt (a PSBT in base64, filled with what the wallet knows, then
// optionally signed and finalized). ML-DSA inputs are signed in the same pass as the others.
//
// Neither command stores or broadcasts anything. An input the wallet cannot sign is not a
// failure: the answer says the transaction is incomplete (and why, for raw transactions).
// Refusals are thrown JSON-RPC error objects: -22 for text that does not decode, -8 for an
// unknown signature-hash name, -13 when signing needs a locked wallet's keys, -3 for an input
// whose amount the caller did not give.
//
// signrawtransactionwithwallet holds the wallet lock from its unlock check to its answer, and
// looks the spent coins up through the chain under it (wallet lock, then the node's).
// walletprocesspsbt holds no lock across its steps; the wallet's PSBT filling takes it.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan signrawtransactionwithwallet();
RPCHelpMan walletprocesspsbt();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SIGN_INPUTS_H
