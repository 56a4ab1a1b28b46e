#ifndef HALMIRET_WALLET_RPC_SIGNING_H
#define HALMIRET_WALLET_RPC_SIGNING_H

// signmessage: a message signed with the keys behind one of the wallet's addresses, as base64.
// Key-hash addresses get the legacy recoverable signature; every other kind (ML-DSA included)
// a BIP 322 signature, in the simple encoding where the spend is witness-only and the full one
// otherwise. The wallet is not changed. The handler throws JSON-RPC error objects.

#include <rpc/util.h>

namespace wallet {

RPCHelpMan signmessage();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SIGNING_H
