#ifndef HALMIRET_INTERFACES_MINING_H
#define HALMIRET_INTERFACES_MINING_H

// The mining interface: how the mining commands reach block assembly and the active tip without
// knowing the node's types or taking its locks themselves. The node's implementation builds templates with
// the block assembler on the active chain state and the memory pool, and waits for new tips on
// the kernel notifications' tip condition.
//
// Every call may run on any thread. Callers may hold cs_main (the lock is recursive), except
// around waitForTipChange: a wait releases nothing the caller holds, and a new tip needs cs_main.
// createNewBlock waits only while the active chain is still empty. The node context behind an
// interface must outlive it.
//
// A template is owned by whoever asked for it and never changes; its accessors hand out
// references that stay valid while the template lives.

#include <interfaces/types.h>
#include <util/amount.h>
#include <util/uint256.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class CBlock;
namespace node {
struct BlockAssemblerOptions;
struct NodeContext;
} // namespace node

namespace interfaces {

/** A candidate next block with what its miner needs to know about each transaction. The three
 *  per-transaction lists are indexed by block position, the coinbase at 0. */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual const CBlock& block() const = 0;
    /** The witness commitment script of the coinbase; empty when the block has none. */
    virtual const std::vector<unsigned char>& coinbaseCommitment() const = 0;
    /** Base fee per transaction; the coinbase's entry is minus the sum of the others. */
    virtual const std::vector<CAmount>& transactionFees() const = 0;
    /** Coin-age priority per transaction; empty unless the template was built to show them. */
    virtual const std::vector<double>& transactionPriorities() const = 0;
    /** Signature-operation cost per transaction. */
    virtual const std::vector<int64_t>& transactionSigops() const = 0;
};

class Mining
{
public:
    virtual ~Mining() = default;

    /** Whether the chain is one of the test networks. */
    virtual bool onTestChain() = 0;
    /** Whether the node is still in its initial block download. */
    virtual bool inInitialBlockDownload() = 0;
    /** The active tip (taking cs_main); none while the active chain is empty. */
    virtual std::optional<BlockRef> getTip() = 0;
    /**
     * Waits until a tip other than `current_tip` is reported, the node is interrupted or
     * `timeout_ms` milliseconds of the steady clock pass (capped at 100 years; the default means
     * no limit; zero, negative or not a number returns at once). Before that it waits, without
     * limit, for the first tip of the node. Holds no lock of the caller's while waiting, so the
     * caller must not hold cs_main. Answers none when interrupted, else the active tip then, which
     * after a timeout may still be `current_tip`.
     */
    virtual std::optional<BlockRef> waitForTipChange(const uint256& current_tip,
                                                     double timeout_ms = std::numeric_limits<double>::max()) = 0;
    /**
     * A template on the active tip from `options` with the node's block-creation settings laid
     * over them. Waits, without limit, until the node has a tip; none when the node shuts down
     * meanwhile. Build failures throw as the block assembler does.
     */
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockAssemblerOptions& options) = 0;
    /** A template on the active tip from `options` exactly as given: no tip wait and no settings
     *  read. None when the active chain is empty. */
    virtual std::unique_ptr<BlockTemplate> createNewBlockFromTemplate(const node::BlockAssemblerOptions& options) = 0;
};

/** The node's mining interface over `node`, owned by the caller. Each call needs the context's
 *  chain-state manager (and the waits its kernel notifications); a missing one fails the call
 *  with an internal-check error. */
std::unique_ptr<Mining> MakeMiningInterface(node::NodeContext& node);

} // namespace interfaces

#endif
