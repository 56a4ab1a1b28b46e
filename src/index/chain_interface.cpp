#include <interfaces/chain.h>

#include <kernel/chain.h>
#include <node/context.h>
#include <util/check.h>
#include <validation.h>

namespace interfaces {
namespace {

/** The chain interface over a node's chain-state manager: the active chain state's chain and the
 *  block index, each read under cs_main. */
class ChainImpl : public Chain
{
public:
    explicit ChainImpl(node::NodeContext& node) : m_node{node} {}

    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool findBlock(const uint256& hash, const FoundBlock& block) override
    {
        LOCK(::cs_main);
        const CBlockIndex* entry = chainman().m_blockman.LookupBlockIndex(hash);
        if (!entry) return false;
        if (block.m_locator) *block.m_locator = LocatorForIndex(entry);
        return true;
    }

    node::NodeContext* nodeContext() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    node::NodeContext& m_node;
};

} // namespace

std::unique_ptr<Chain> MakeChainInterface(node::NodeContext& node)
{
    return std::make_unique<ChainImpl>(node);
}

} // namespace interfaces
