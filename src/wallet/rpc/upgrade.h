#ifndef HALMIRET_WALLET_RPC_UPGRADE_H
#define HALMIRET_WALLET_RPC_UPGRADE_H

// upgradewallet: raises the selected wallet's version to a given one or the latest, and reports
// the versions before and after. The engine's refusal is an answer ("error"), not an RPC error;
// exactly one of "result" and "error" is present. The two versions are read in two separate
// holds of the wallet lock, so another call may change the wallet between them.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan upgradewallet();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_UPGRADE_H
