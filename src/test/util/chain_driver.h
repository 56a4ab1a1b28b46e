#ifndef HALMIRET_TEST_UTIL_CHAIN_DRIVER_H
#define HALMIRET_TEST_UTIL_CHAIN_DRIVER_H

// A node that stores and connects blocks for tests, the way chain activation will: connect on a
// scratch view, flush it into the tip cache, move the tip, drop the block's transactions from the
// reorganisation queue, then the tip bookkeeping. Disconnecting goes through DisconnectTip. Its
// own chain-state manager, an in-memory coins database and, optionally, a memory pool.

#include <coins/disconnected.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <primitives/block.h>
#include <test/util/chain_builder.h>
#include <txmempool.h>
#include <validation.h>

#include <memory>
#include <optional>
#include <vector>

namespace test_chain {

class ChainDriver
{
public:
    explicit ChainDriver(const CChainParams& params, bool with_mempool = false);
    /** With the minimum chain work given, and the genesis block taken in by chain activation
     *  itself (so that the block-index check holds once other code adds headers and blocks). */
    ChainDriver(const CChainParams& params, bool with_mempool, std::optional<arith_uint256> minimum_chain_work,
                bool activate_genesis);
    /** A node with a memory pool built from `pool_options`. */
    ChainDriver(const CChainParams& params, const kernel::MemPoolOptions& pool_options);
    /** All of the above: a pool when `pool_options` is given. The pool's validation signals,
     *  when it has them, are the chain-state manager's too. `check_block_index` as for
     *  TestChainman. */
    ChainDriver(const CChainParams& params, const std::optional<kernel::MemPoolOptions>& pool_options,
                std::optional<arith_uint256> minimum_chain_work = std::nullopt, bool activate_genesis = false,
                std::optional<int32_t> check_block_index = std::nullopt);
    ~ChainDriver();

    ChainstateManager& Chainman() { return *m_chainman; }
    Chainstate& State() { return *m_chainstate; }
    CTxMemPool* Mempool() { return m_mempool.get(); }
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return m_chainstate->m_chain.Tip()); }
    DisconnectedBlockTransactions& DisconnectPool() { return m_disconnectpool; }

    /** Stores `block` with its header, then connects it on the tip. */
    bool Connect(const CBlock& block, BlockValidationState& state);
    /** DisconnectTip, queueing the transactions into DisconnectPool(). */
    bool Disconnect(BlockValidationState& state);
    /** The serialised hash of the coin set, after a full flush into the database. */
    uint256 UtxoHash();

private:
    TestChainman m_chainman;
    std::unique_ptr<CTxMemPool> m_mempool;
    DisconnectedBlockTransactions m_disconnectpool{size_t{100} << 20};
    Chainstate* m_chainstate{nullptr};
};

/** A ChainBuilder chain of `height` blocks, each spending a wallet coin, with every block kept
 *  (blocks[i] is at height i + 1). From `fork_height` on, blocks differ from those of a builder
 *  without a fork, so two builders share the chain below it. */
struct RecordedChain {
    explicit RecordedChain(int height, int fork_height = -1);
    ChainBuilder chain;
    std::vector<CBlock> blocks;
};

} // namespace test_chain

#endif
