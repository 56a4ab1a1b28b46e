/*
 * Ties one node context to the process: the constructor fills it and starts the exit watch, and
 * the make methods hand out interfaces built over it.
 */
#include <init/node_init_object.h>

#include <common/interfaces.h>
#include <init/basic_setup.h>
#include <init/node_init_exit.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/wallet.h>
#include <util/check.h>

namespace init {

NodeProcessInit::NodeProcessInit()
{
    InitContext(m_node);
    m_node.init = this;
    // Comes last, so the watch is given a context that is already filled in.
    WatchProcessExit(m_node);
}

// This body runs before m_node is destroyed, so the watch ends first.
NodeProcessInit::~NodeProcessInit() { UnwatchProcessExit(); }

std::unique_ptr<interfaces::Chain> NodeProcessInit::makeChain() { return interfaces::MakeChainInterface(m_node); }

std::unique_ptr<interfaces::Mining> NodeProcessInit::makeMining() { return interfaces::MakeMiningInterface(m_node); }

std::unique_ptr<interfaces::Echo> NodeProcessInit::makeEcho() { return common::MakeEchoInterface(); }

std::unique_ptr<interfaces::WalletLoader> NodeProcessInit::makeWalletLoader(interfaces::Chain& chain)
{
    return wallet::MakeWalletLoader(chain, *Assert(m_node.args));
}

} // namespace init
