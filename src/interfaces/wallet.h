#ifndef HALMIRET_INTERFACES_WALLET_H
#define HALMIRET_INTERFACES_WALLET_H

// The wallet loader: the chain client that loads, starts, flushes and stops the wallets with the
// node, and serves them to the graphical interface. So far only the chain client's operations;
// the loader's own join it with the wallets.

#include <interfaces/chain.h>

namespace interfaces {

class WalletLoader : public ChainClient
{
};

} // namespace interfaces

#endif
