/*
 * Connects recorded blocks to a chain state and takes them off again, checking that an undo
 * restores exactly what was there before. Chain states are compared through the hash of their coin
 * set, either with an earlier hash of the same node or with that of a node that never saw the
 * other branch. Transactions of removed blocks gather in the driver's disconnect pool, whose exact
 * size is checked, so it has to be cleared between phases. Further tests cover an undo that fails,
 * which must leave tip and coins alone, and the lowering of prune locks when a block is removed.
 */
#include <validation.h>

#include <test/util/chain_driver.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using test_chain::ChainDriver;
using test_chain::RecordedChain;

namespace {

// `from` is an index, and the block at index i has height i + 1, so passing fork - 1 starts at
// height fork. A failed ASSERT leaves only this helper; the calling test carries on.
void ConnectAll(ChainDriver& node, const std::vector<CBlock>& blocks, size_t from = 0)
{
    for (size_t i = from; i < blocks.size(); ++i) {
        BlockValidationState state;
        ASSERT_TRUE(node.Connect(blocks[i], state)) << i + 1 << " " << state.ToString();
    }
}

TEST(ReorgTest, DisconnectTipRoundTripsMatchAFreshReplay)
{
    constexpr int HEIGHT = 200;
    const RecordedChain main{HEIGHT};
    ChainDriver node{main.chain.Params(), /*with_mempool=*/true};
    ConnectAll(node, main.blocks);
    ASSERT_EQ(node.Tip()->GetBlockHash(), main.chain.Tip()->GetBlockHash());
    const uint256 main_hash = node.UtxoHash();

    for (const int depth : {1, 10, 50}) {
        // The first height to be replaced: for depth 10 it is 191, so heights 191 to 200 come off
        // and 190 stays as the tip.
        const int fork = HEIGHT - depth + 1;
        const RecordedChain side{HEIGHT + 1, fork};
        // Index fork - 2 is the last shared block and fork - 1 the first that differs. Without a
        // real difference at that point the round trip would prove nothing.
        ASSERT_EQ(side.blocks[fork - 2].GetHash(), main.blocks[fork - 2].GetHash());
        ASSERT_NE(side.blocks[fork - 1].GetHash(), main.blocks[fork - 1].GetHash());

        for (int i = 0; i < depth; ++i) {
            BlockValidationState state;
            ASSERT_TRUE(node.Disconnect(state)) << depth << " " << state.ToString();
        }
        EXPECT_EQ(node.Tip()->nHeight, fork - 1);
        // Every non-coinbase transaction of the removed blocks waits for the pool.
        EXPECT_EQ(node.DisconnectPool().size(), size_t(depth)) << depth;
        ConnectAll(node, side.blocks, fork - 1);
        // The side chain carries none of them; reconnecting the main chain takes them back.
        EXPECT_EQ(node.DisconnectPool().size(), size_t(depth));
        // Emptied here so that the count after the way back covers the side chain's transactions
        // alone.
        node.DisconnectPool().Clear();

        // This node has only ever seen the side chain, so its hash shows what the reorganised node
        // must arrive at.
        ChainDriver fresh{side.chain.Params()};
        ConnectAll(fresh, side.blocks);
        const uint256 side_hash = fresh.UtxoHash();
        EXPECT_EQ(node.UtxoHash(), side_hash) << depth;
        EXPECT_NE(side_hash, main_hash);

        // The side chain is one block longer than the main chain, so this removes depth + 1
        // blocks: 11 for depth 10, heights 201 down to 191.
        for (size_t i = fork - 1; i < side.blocks.size(); ++i) {
            BlockValidationState state;
            ASSERT_TRUE(node.Disconnect(state)) << state.ToString();
        }
        ConnectAll(node, main.blocks, fork - 1);
        EXPECT_EQ(node.DisconnectPool().size(), size_t(depth) + 1) << "only the side chain's are left";
        node.DisconnectPool().Clear();
        EXPECT_EQ(node.UtxoHash(), main_hash) << depth;
    }
}

TEST(ReorgTest, DisconnectFailureLeavesTheTipUnchanged)
{
    const RecordedChain chain{105};
    ChainDriver node{chain.chain.Params()};
    ConnectAll(node, chain.blocks);
    CBlockIndex* tip = node.Tip();
    const CBlock& block = chain.blocks.back();
    // The coin spent below belongs to the second transaction, so the tip must hold more than its
    // coinbase.
    ASSERT_GT(block.vtx.size(), 1u);
    {
        LOCK(::cs_main);
        // One of the block's outputs is gone from the coin set: undoing it is unclean.
        ASSERT_TRUE(node.State().CoinsTip().SpendOutput(COutPoint{block.vtx[1]->GetHash(), 0}));
    }
    // Taken after the coin was removed: the failed undo has to leave the coin set as it found it,
    // damage included.
    const uint256 before = node.UtxoHash();
    BlockValidationState state;
    EXPECT_FALSE(node.Disconnect(state));
    EXPECT_EQ(node.Tip(), tip);
    EXPECT_EQ(node.State().CoinsTip().GetBestBlock(), tip->GetBlockHash());
    EXPECT_EQ(node.UtxoHash(), before);
    EXPECT_EQ(node.DisconnectPool().size(), 0u);

    // A block that cannot be read is not undone either.
    const uint32_t status = WITH_LOCK(::cs_main, return tip->nStatus);
    WITH_LOCK(::cs_main, tip->nStatus &= ~BLOCK_HAVE_DATA);
    EXPECT_FALSE(node.Disconnect(state));
    EXPECT_EQ(node.Tip(), tip);
    WITH_LOCK(::cs_main, tip->nStatus = status);
    // Neither failure marks the state invalid: being unable to undo a block is no verdict on the
    // block.
    EXPECT_TRUE(state.IsValid());
}

TEST(ReorgTest, DisconnectTipRequeuesTransactionsWithAPool)
{
    const RecordedChain chain{103};
    ChainDriver node{chain.chain.Params(), /*with_mempool=*/true};
    ConnectAll(node, chain.blocks);
    const uint32_t updates = node.Mempool()->TransactionsUpdatedCount();
    BlockValidationState state;
    ASSERT_TRUE(node.Disconnect(state)) << state.ToString();
    ASSERT_EQ(node.DisconnectPool().size(), 1u);
    // The coinbase at index 0 is not queued, so the single entry is the transaction at index 1.
    EXPECT_EQ(node.DisconnectPool().TakeQueuedTransactions()[0]->GetHash(), chain.blocks.back().vtx[1]->GetHash());
    EXPECT_EQ(node.Mempool()->TransactionsUpdatedCount(), updates + 1);
    EXPECT_EQ(node.Tip()->GetBlockHash(), chain.blocks[chain.blocks.size() - 2].GetHash());
}

TEST(ReorgTest, PruneLocksMoveBackWithoutWrapping)
{
    constexpr uint64_t INACTIVE = std::numeric_limits<uint64_t>::max();
    struct Case {
        int removed_height;
        uint64_t lock, expected;
    };
    // A lock at removed_height - 1 or above moves down by one, and a lower one stays. With height
    // 1 removed that threshold is 0, where subtracting would wrap round to INACTIVE, so 0 has to
    // stay 0.
    const Case cases[] = {
        {100, 100, 99}, // at the removed block
        {100, 99, 98},  // at its parent
        {100, 98, 98},  // below: untouched
        {100, 150, 149},
        {100, INACTIVE, INACTIVE},
        {1, 0, 0}, // never below 0, which would read as inactive
        {1, 1, 0},
    };
    const RecordedChain chain{0};
    for (const Case& c : cases) {
        node::BlockManager& blockman = const_cast<RecordedChain&>(chain).chain.Blockman();
        LOCK(::cs_main);
        // The same block manager serves every case, so the entry is overwritten each time and no
        // earlier result is carried along.
        blockman.m_prune_locks["test"] = node::PruneLockInfo{.desc = "test", .height_first = c.lock};
        MovePruneLocksBack(blockman, c.removed_height);
        EXPECT_EQ(blockman.m_prune_locks["test"].height_first, c.expected) << c.removed_height << " " << c.lock;
    }
}

} // namespace
