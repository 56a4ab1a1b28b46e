#ifndef HALMIRET_INIT_NODE_INIT_OBJECT_H
#define HALMIRET_INIT_NODE_INIT_OBJECT_H

// The initialisation object of an executable that runs the node in its own process. It owns the
// node context: its constructor builds the context, installs the process's shutdown signal into
// it (InitContext, so one such object per process) and records itself as the context's `init`.
// It makes the node's chain, mining and echo interfaces and the wallet loader over that context;
// an executable derives from it to add what it has on top (the node interface). Used from the
// start-up thread; it outlives everything it made, and its destructor releases the context.

#include <interfaces/init.h>
#include <node/context.h>

#include <memory>

namespace init {

class NodeProcessInit : public interfaces::Init
{
public:
    NodeProcessInit();
    ~NodeProcessInit() override;
    NodeProcessInit(const NodeProcessInit&) = delete;
    NodeProcessInit& operator=(const NodeProcessInit&) = delete;

    std::unique_ptr<interfaces::Chain> makeChain() override;
    std::unique_ptr<interfaces::Mining> makeMining() override;
    std::unique_ptr<interfaces::Echo> makeEcho() override;
    /** A wallet loader over `chain` and the context's option store, which must be set. */
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override;

    node::NodeContext& context() { return m_node; }

protected:
    node::NodeContext m_node;
};

} // namespace init

#endif
