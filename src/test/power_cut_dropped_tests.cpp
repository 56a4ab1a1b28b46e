// Power cuts during a sync from a peer, after which the tip's record is found torn: the start-up
// check drops its data, and the only peer offers a fork that leaves the torn tip. At every sync
// point the plain start comes up without a fatal error and keeps its chain while the fork waits
// for the torn block; with a second peer that still has that block, the node ends on the fork's
// tip with the fork's coin set and the deepest check passes.

#include <validation.h>

#include <node/chainstate.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A namespace of its own: its helpers' names are those of its neighbours' in a batched build.
namespace {
namespace torn_tip {

using test_chain::ChainBuilder;
using test_chain::DiskNode;
using test_chain::DiskNodeOptions;

constexpr int LENGTH{40};
constexpr int BASE_HEIGHT{30};
//! The fork leaves the node's chain above this height and ends higher than it.
constexpr int FORK_BASE{25};
constexpr int FORK_LENGTH{LENGTH + 5};

struct Chains {
    ChainBuilder main_builder;
    ChainBuilder fork_builder;
    std::vector<CBlock> main;
    std::vector<CBlock> fork;
    Chains() : main{main_builder.Grow(LENGTH)}
    {
        fork = fork_builder.Grow(FORK_BASE);
        const std::vector<CBlock> rest = fork_builder.Grow(FORK_LENGTH - FORK_BASE, {.time_step = 700});
        fork.insert(fork.end(), rest.begin(), rest.end());
    }
};

/** Cuts the tip's record in half, as a cut leaves a record the disk did not write whole. */
void TearTip(const fs::path& datadir, const CChainParams& params)
{
    fs::path file;
    uint32_t data_pos{0};
    {
        DiskNode node{params, datadir, {.small_files = true}};
        ASSERT_TRUE(node.Load());
        LOCK(::cs_main);
        const CBlockIndex* tip = node.Tip();
        data_pos = tip->nDataPos;
        file = node.Chainman().m_blockman.BlockFilePath(FlatFilePos{tip->nFile, data_pos});
    }
    // Half of the header survives, nothing after it.
    std::filesystem::resize_file(file, data_pos + 40);
}

struct Row {
    const char* what;
    bool second_peer;
};

TEST(PowerCutTornTip, AForkThatLeavesATornTipWaitsForItAndASecondPeerEndsTheWait)
{
    const Chains chains;
    const CChainParams& params = chains.main_builder.Params();
    SetMockTime(std::chrono::seconds{chains.fork.back().nTime + 60});
    test::TempDir base;
    {
        DiskNode node{params, base.path(), {.small_files = true}};
        ASSERT_TRUE(node.Load());
        for (int h = 1; h <= BASE_HEIGHT; ++h) ASSERT_TRUE(node.Process(chains.main[h - 1]));
        BlockValidationState state;
        ASSERT_TRUE(node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS));
    }
    uint256 fork_coins;
    {
        test::TempDir dir;
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        for (const CBlock& block : chains.fork) ASSERT_TRUE(node.Process(block));
        fork_coins = test_chain::UtxoHash(node.State());
    }

    const auto run = [&](std::optional<int64_t> cut, const Row& row) -> int64_t {
        test::TempDir dir;
        fs::copy(base.path(), dir.path(), fs::copy_options::recursive);
        test::FaultEnv env;
        env.WatchOutside(fs::PathToString(dir.path() / "blocks"), {"blk", "rev"});
        int64_t syncs{0};
        {
            DiskNode node{params, dir.path(), {.small_files = true, .env = &env}};
            node.Chainman().m_blockman.SetCommitHook(
                [&env](const fs::path& file) { return env.CommitOutside(fs::PathToString(file)); });
            EXPECT_TRUE(node.Load());
            const int64_t before = env.Calls(test::FaultEnv::SYNC);
            if (cut) env.FailNth(test::FaultEnv::SYNC, *cut + 1, /*lasting=*/true);
            for (int h = BASE_HEIGHT + 1; h <= LENGTH; ++h) (void)node.Process(chains.main[h - 1]);
            BlockValidationState state;
            (void)node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS);
            syncs = env.Calls(test::FaultEnv::SYNC) - before;
        }
        env.DropUnsynced();
        TearTip(dir.path(), params);

        DiskNode node{params, dir.path(), {.small_files = true}};
        if (!node.Load()) {
            ADD_FAILURE() << "a plain start fails";
            return syncs;
        }
        const auto [status, error] = node::VerifyLoadedChainstate(node.Chainman(), {});
        EXPECT_EQ(status, node::ChainstateLoadStatus::Success) << error.original;
        const CBlockIndex* tip = node.Tip();
        EXPECT_FALSE(WITH_LOCK(::cs_main, return tip->nStatus & BLOCK_HAVE_DATA)) << "the torn tip's data dropped";

        // The only peer offers the fork: the node stays on its chain, and the fork waits.
        for (int h = FORK_BASE + 1; h <= FORK_LENGTH; ++h) (void)node.Process(chains.fork[h - 1]);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        EXPECT_EQ(node.Tip(), tip);
        {
            LOCK(::cs_main);
            const std::vector<Chainstate::DroppedChainBlock> dropped = node.State().DroppedChainBlocks();
            EXPECT_TRUE(dropped.size() == 1 && dropped[0].entry == tip && dropped[0].awaited);
        }
        if (!row.second_peer) return syncs;

        // A second peer sends the torn block: the node moves to the fork.
        (void)node.Process(chains.main[tip->nHeight - 1]);
        BlockValidationState state;
        EXPECT_TRUE(node.State().ActivateBestChain(state));
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(chains.fork.back()));
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        EXPECT_EQ(test_chain::UtxoHash(node.State()), fork_coins);
        EXPECT_EQ(test_chain::Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);
        return syncs;
    };

    for (const Row& row : {Row{"only the fork's peer", false}, Row{"a second peer has the torn block", true}}) {
        SCOPED_TRACE(row.what);
        const int64_t syncs = run(std::nullopt, row);
        for (int64_t cut = 0; cut < syncs && !HasFailure(); ++cut) {
            SCOPED_TRACE("cut after sync " + std::to_string(cut));
            (void)run(cut, row);
        }
    }
    SetMockTime(std::chrono::seconds{0});
}

} // namespace torn_tip
} // namespace
