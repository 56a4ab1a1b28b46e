#ifndef HALMIRET_INTERFACES_CHAIN_H
#define HALMIRET_INTERFACES_CHAIN_H

// The chain interface: how the indexes (and later the wallets) reach the node's block index and
// active chain without holding its locks or knowing its types. An implementation takes the main
// chain lock inside each call, so callers must not hold it; every call may run on any thread.

#include <interfaces/types.h>
#include <kernel/block_info.h>
#include <util/uint256.h>

#include <memory>

struct CBlockLocator;
namespace node {
struct NodeContext;
}

namespace interfaces {

/** What findBlock fills for a block that is found; each request is optional. */
class FoundBlock
{
public:
    FoundBlock& locator(CBlockLocator& locator)
    {
        m_locator = &locator;
        return *this;
    }

    CBlockLocator* m_locator{nullptr};
};

class Chain
{
public:
    virtual ~Chain() = default;

    /** The hash of the active chain's block at `height`, which must be on the chain. */
    virtual uint256 getBlockHash(int height) = 0;
    /** Whether the block is in the block index; fills what `block` asks for when it is. */
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    /** The node behind this interface; null for an interface without one. */
    virtual node::NodeContext* nodeContext() { return nullptr; }
};

/** The node's chain interface over `node` (its chainman must be set). */
std::unique_ptr<Chain> MakeChainInterface(node::NodeContext& node);

} // namespace interfaces

#endif
