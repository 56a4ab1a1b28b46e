// Power cuts right after the node answered: the block-tree and coins databases lose everything
// they received since their last sync (test::FaultEnv::DropUnsynced), and the process ends with
// no flush. The block and undo files keep what they hold: each answer below follows their sync.
// A plain start must then succeed without a reindex, every block the index names must read, and
// every decision answered (the marks of invalidateblock, reconsiderblock and a rollback's
// restore) must hold.

#include <validation.h>

#include <node/blockstorage.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace {

using test_chain::ChainBuilder;
using test_chain::DiskNode;

constexpr int POWER_CUT_HEIGHT{30};

struct PowerCutChain {
    ChainBuilder builder;
    std::vector<CBlock> blocks{builder.Grow(POWER_CUT_HEIGHT + 10)};

    uint256 HashAt(int height) const { return GetBlockIdentity(blocks.at(height - 1)); }
};

CBlockIndex* PowerCutEntry(DiskNode& node, const PowerCutChain& chain, int height)
{
    LOCK(::cs_main);
    return node.Chainman().m_blockman.LookupBlockIndex(chain.HashAt(height));
}

std::set<int> PowerCutMarks(DiskNode& node)
{
    LOCK(::cs_main);
    std::set<int> heights;
    for (const CBlockIndex* entry : node.Chainman().m_blockman.AllBlockIndexEntries()) {
        if (entry->nStatus & BLOCK_FAILED_VALID) heights.insert(entry->nHeight);
    }
    return heights;
}

TEST(PowerCut, AfterEachAnswerAPlainStartSucceedsAndTheDecisionsHold)
{
    const PowerCutChain chain;
    const CChainParams& params = chain.builder.Params();
    struct Case {
        const char* what;
        //! Run on a node at POWER_CUT_HEIGHT whose state was written whole; the cut follows.
        std::function<void(DiskNode&)> act;
        int tip_height;
        std::set<int> marked; //!< heights carrying their own failure mark
    };
    const auto invalidate = [&](DiskNode& node, int height) {
        BlockValidationState state;
        ASSERT_TRUE(node.State().InvalidateBlock(state, PowerCutEntry(node, chain, height)));
        ASSERT_TRUE(node.State().ActivateBestChain(state));
    };
    const auto write_all = [](DiskNode& node) { WITH_LOCK(::cs_main, node.State().ForceFlushStateToDisk()); };
    const Case cases[] = {
        {"blocks accepted",
         [&](DiskNode& node) {
             for (int h = POWER_CUT_HEIGHT + 1; h <= POWER_CUT_HEIGHT + 10; ++h)
                 ASSERT_TRUE(node.Process(chain.blocks[h - 1]));
         },
         POWER_CUT_HEIGHT,
         {}},
        {"invalidateblock answered", [&](DiskNode& node) { invalidate(node, 20); }, 19, {20}},
        {"reconsiderblock answered",
         [&](DiskNode& node) {
             invalidate(node, 20);
             write_all(node);
             BlockValidationState state;
             ASSERT_TRUE(node.State().ReconsiderBlock(state, PowerCutEntry(node, chain, 20)));
         },
         POWER_CUT_HEIGHT,
         {}},
        {"a rollback below the user's mark, restored",
         [&](DiskNode& node) {
             invalidate(node, 25);
             write_all(node);
             node::BlockManager& blockman = node.Chainman().m_blockman;
             CBlockIndex* root = PowerCutEntry(node, chain, 10);
             const uint64_t hold = WITH_LOCK(::cs_main, return blockman.HoldTemporaryRollback(*root));
             const auto before = WITH_LOCK(::cs_main, return blockman.FailuresBeforeRollback(hold));
             invalidate(node, 10);
             write_all(node);
             BlockValidationState state;
             ASSERT_TRUE(node.State().RestoreFailureMarks(state, root, before));
             WITH_LOCK(::cs_main, blockman.EndTemporaryRollback(hold));
             ASSERT_EQ(node.Tip()->nHeight, 24);
         },
         24,
         {25}},
        {"a rollback below the user's mark, cut at the rolled-back tip",
         [&](DiskNode& node) {
             invalidate(node, 25);
             write_all(node);
             node::BlockManager& blockman = node.Chainman().m_blockman;
             (void)WITH_LOCK(::cs_main, return blockman.HoldTemporaryRollback(*PowerCutEntry(node, chain, 10)));
             invalidate(node, 10);
             write_all(node);
         },
         24,
         {25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::FaultEnv env;
        {
            DiskNode node{params, dir.path(), {.env = &env}};
            ASSERT_TRUE(node.Load());
            for (int h = 1; h <= POWER_CUT_HEIGHT; ++h) ASSERT_TRUE(node.Process(chain.blocks[h - 1]));
            write_all(node);
            c.act(node);
            if (HasFatalFailure()) return;
            // Gone without a flush.
        }
        env.DropUnsynced();
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        BlockValidationState state;
        ASSERT_TRUE(node.State().ActivateBestChain(state));
        EXPECT_EQ(node.Tip()->nHeight, c.tip_height);
        EXPECT_EQ(PowerCutMarks(node), c.marked);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        EXPECT_EQ(test_chain::Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);
    }
}

} // namespace
