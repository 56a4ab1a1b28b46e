#ifndef HALMIRET_WALLET_RPC_FEERATE_H
#define HALMIRET_WALLET_RPC_FEERATE_H

// The two commands that set the wallet's own fee rate, the one its transaction builder uses
// when a payment names neither a rate nor a confirmation target: settxfee (COIN per 1,000 vB;
// an out-of-bounds rate is an error) and setfeerate (tokens per vB; an out-of-bounds rate is
// reported in the answer and the setting stays). Zero clears the setting. The setting lives in
// memory only: a restart begins again from -paytxfee.
//
// Handlers hold the wallet lock while they read the bounds and write the setting, so a
// transaction built at the same time sees either the old or the new rate.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan setfeerate();
RPCHelpMan settxfee();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_FEERATE_H
