#ifndef HALMIRET_INTERFACES_INIT_H
#define HALMIRET_INTERFACES_INIT_H

// The initialisation object of one executable: the maker of the interfaces through which the
// executable's parts (the user interface, the wallets, the RPC commands) reach each other. An
// executable derives from Init, owns its node context through it and overrides what it supports;
// the base definitions make nothing and answer false, so a part that an executable lacks is
// simply absent. Each make call returns a new object that the caller owns. The object outlives
// everything it made; it is used from the start-up thread, and the objects it makes say
// themselves how they may be used.

#include <memory>

namespace interfaces {

class Chain;
class Echo;
class Ipc;
class Mining;
class Node;
class WalletLoader;

class Init
{
public:
    virtual ~Init();

    /** The node interface for the user interface; none in the base. */
    virtual std::unique_ptr<Node> makeNode();
    /** The chain interface for the indexes and wallets; none in the base. */
    virtual std::unique_ptr<Chain> makeChain();
    /** The mining interface for the mining commands; none in the base. */
    virtual std::unique_ptr<Mining> makeMining();
    /** A wallet loader over `chain`, a chain client the node drives; none in the base (an
     *  executable without wallets). */
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& chain);
    /** The echo probe; none in the base. */
    virtual std::unique_ptr<Echo> makeEcho();
    /** The inter-process layer; null: this system runs its parts in one process. */
    virtual Ipc* ipc();
    /** Whether the executable can listen for inter-process connections; false. */
    virtual bool canListenIpc();
};

} // namespace interfaces

#endif
