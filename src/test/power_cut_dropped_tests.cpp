// Power cuts during a sync from a peer, after which the tip's record is found torn: the start-up
// check drops its data, and the only peer offers a fork that leaves the torn tip. At every sync
// point the plain start comes up without a fatal error and keeps its chain while the fork waits
// for the torn block; with a second peer that still has that block, the node ends on the fork's
// tip with the fork's coin set and the deepest check passes. And power cuts on a disk that loses
// part of two records it had acknowledged: the start drops both, and once the peer has sent them
// again the node is at the peer's tip with an uncut node's coin set.

#include <validation.h>

#include <node/chainstate.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A namespace of its own: its helpers' names are those of its neighbours' in a batched build.
namespace {
namespace dropped_cuts {

using test_chain::DiskNode;

/** Writes out a node in `dir` holding the first `height` of `blocks`. */
void WriteBase(const CChainParams& params, const fs::path& dir, const std::vector<CBlock>& blocks, int height)
{
    DiskNode node{params, dir, {.small_files = true}};
    ASSERT_TRUE(node.Load());
    for (int h = 1; h <= height; ++h) ASSERT_TRUE(node.Process(blocks[h - 1]));
    BlockValidationState state;
    ASSERT_TRUE(node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS));
}

/** The coin set's hash at the tip of a node that took `blocks` without a cut. */
uint256 UncutCoins(const CChainParams& params, const std::vector<CBlock>& blocks)
{
    test::TempDir dir;
    DiskNode node{params, dir.path()};
    EXPECT_TRUE(node.Load());
    for (const CBlock& block : blocks) EXPECT_TRUE(node.Process(block));
    return test_chain::UtxoHash(node.State());
}

/** Copies `base` to `dir`, runs `act` on a node there with the power cut after its `cut`-th
 *  sync (none: after `act`), and leaves the disk as the cut does. Answers how many syncs `act`
 *  made. */
int64_t CutDuring(const CChainParams& params, const fs::path& base, const fs::path& dir, std::optional<int64_t> cut,
                  const std::function<void(DiskNode&)>& act)
{
    fs::copy(base, dir, fs::copy_options::recursive);
    test::FaultEnv env;
    env.WatchOutside(fs::PathToString(dir / "blocks"), {"blk", "rev"});
    int64_t syncs{0};
    {
        DiskNode node{params, dir, {.small_files = true, .env = &env}};
        node.Chainman().m_blockman.SetCommitHook(
            [&env](const fs::path& file) { return env.CommitOutside(fs::PathToString(file)); });
        EXPECT_TRUE(node.Load());
        const int64_t before = env.Calls(test::FaultEnv::SYNC);
        if (cut) env.FailNth(test::FaultEnv::SYNC, *cut + 1, /*lasting=*/true);
        act(node);
        syncs = env.Calls(test::FaultEnv::SYNC) - before;
        // Gone without a flush.
    }
    env.DropUnsynced();
    return syncs;
}

/** The start after the cut, with its check of the recent blocks; false, a failure, if it fails. */
bool PlainStart(DiskNode& node)
{
    if (!node.Load()) {
        ADD_FAILURE() << "a plain start fails";
        return false;
    }
    const auto [status, error] = node::VerifyLoadedChainstate(node.Chainman(), {});
    EXPECT_EQ(status, node::ChainstateLoadStatus::Success) << error.original;
    return status == node::ChainstateLoadStatus::Success;
}

/** Runs `run` without a cut, then with the cut after each sync point it made, until a failure. */
void AtEverySyncPoint(const std::function<int64_t(std::optional<int64_t>)>& run)
{
    const int64_t syncs = run(std::nullopt);
    for (int64_t cut = 0; cut < syncs && !::testing::Test::HasFailure(); ++cut) {
        SCOPED_TRACE("cut after sync " + std::to_string(cut));
        (void)run(cut);
    }
}

} // namespace dropped_cuts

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
    dropped_cuts::WriteBase(params, base.path(), chains.main, BASE_HEIGHT);
    const uint256 fork_coins = dropped_cuts::UncutCoins(params, chains.fork);

    const auto run = [&](std::optional<int64_t> cut, const Row& row) -> int64_t {
        test::TempDir dir;
        const int64_t syncs = dropped_cuts::CutDuring(params, base.path(), dir.path(), cut, [&](DiskNode& node) {
            for (int h = BASE_HEIGHT + 1; h <= LENGTH; ++h) (void)node.Process(chains.main[h - 1]);
            BlockValidationState state;
            (void)node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS);
        });
        TearTip(dir.path(), params);

        DiskNode node{params, dir.path(), {.small_files = true}};
        if (!dropped_cuts::PlainStart(node)) return syncs;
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
        dropped_cuts::AtEverySyncPoint([&](std::optional<int64_t> cut) { return run(cut, row); });
    }
    SetMockTime(std::chrono::seconds{0});
}

} // namespace torn_tip

namespace two_torn {

using test_chain::ChainBuilder;
using test_chain::DiskNode;

constexpr int LENGTH{40};
constexpr int BASE_HEIGHT{34};
//! The lower torn record lies this far below the upper one: both within the start-up check's depth.
constexpr int GAP{3};

struct Record {
    int height;
    fs::path file;
    uint32_t pos;
};

/** Where the blocks of the node's active chain lie in their files. */
std::vector<Record> ChainRecords(DiskNode& node)
{
    LOCK(::cs_main);
    std::vector<Record> records;
    const CChain& chain = node.Chainman().ActiveChain();
    for (int h = 1; h <= chain.Height(); ++h) {
        const CBlockIndex& entry = *chain[h];
        if (!(entry.nStatus & BLOCK_HAVE_DATA)) continue;
        records.push_back(
            {h, node.Chainman().m_blockman.BlockFilePath(FlatFilePos{entry.nFile, entry.nDataPos}), entry.nDataPos});
    }
    return records;
}

/** The bytes at `pos`, as many as the file holds of `size`. */
std::string ReadAt(const fs::path& file, uint32_t pos, size_t size)
{
    std::ifstream stream{file, std::ios::binary};
    std::string bytes(size, '\0');
    stream.seekg(pos);
    stream.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
    return bytes;
}

/** What a disk that acknowledged writes it had not made leaves at the cut: of the highest record
 *  that survived it and the one GAP heights below, the bytes after the first ten come back as
 *  zeros. Answers the heights torn. */
std::set<int> TearTwo(const std::vector<Record>& records)
{
    const auto survived = [](const Record& r) {
        const std::string header = ReadAt(r.file, r.pos, 80);
        return header.size() == 80 && header.find_first_not_of('\0') != std::string::npos;
    };
    const auto upper = std::find_if(records.rbegin(), records.rend(), survived);
    if (upper == records.rend()) return {};
    std::set<int> torn;
    for (const Record& r : records) {
        if (r.height != upper->height && r.height != upper->height - GAP) continue;
        std::fstream stream{r.file, std::ios::binary | std::ios::in | std::ios::out};
        stream.seekp(r.pos + 10);
        const std::string zeros(40, '\0');
        stream.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        torn.insert(r.height);
    }
    return torn;
}

TEST(PowerCutTwoTornRecords, TheStartDropsBothAndThePeerSendsThemAgain)
{
    ChainBuilder builder;
    const std::vector<CBlock> blocks = builder.Grow(LENGTH);
    const CChainParams& params = builder.Params();
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    test::TempDir base;
    dropped_cuts::WriteBase(params, base.path(), blocks, BASE_HEIGHT);
    const uint256 tip_coins = dropped_cuts::UncutCoins(params, blocks);

    //! Cuts after which the start found both torn records in its chain.
    int both_found{0};
    const auto run = [&](std::optional<int64_t> cut) -> int64_t {
        test::TempDir dir;
        std::vector<Record> records;
        const int64_t syncs = dropped_cuts::CutDuring(params, base.path(), dir.path(), cut, [&](DiskNode& node) {
            // Each block written out as it comes, so that most cuts find the index holding the
            // records the disk then loses.
            for (int h = BASE_HEIGHT + 1; h <= LENGTH; ++h) {
                (void)node.Process(blocks[h - 1]);
                BlockValidationState state;
                (void)node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS);
            }
            records = ChainRecords(node);
        });
        const std::set<int> torn = TearTwo(records);
        EXPECT_EQ(torn.size(), 2u);

        DiskNode node{params, dir.path(), {.small_files = true}};
        if (!dropped_cuts::PlainStart(node)) return syncs;
        std::vector<int> dropped;
        {
            LOCK(::cs_main);
            int in_chain{0};
            for (const int h : torn) {
                const CBlockIndex* entry = node.Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(blocks[h - 1]));
                if (!entry || !node.Chainman().ActiveChain().Contains(entry)) continue;
                ++in_chain;
                EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA) << "the torn record at height " << h << " kept";
            }
            EXPECT_TRUE(cut || in_chain == 2) << "the uncut run's chain holds " << in_chain << " torn records";
            if (in_chain == 2) ++both_found;
            for (const CBlockIndex* entry : node.Chainman().m_blockman.m_dropped_data)
                dropped.push_back(entry->nHeight);
        }
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());

        // The peer sends the dropped blocks again, then those above the tip.
        for (const int h : dropped) EXPECT_TRUE(node.Process(blocks[h - 1])) << "height " << h;
        for (int h = node.Tip()->nHeight + 1; h <= LENGTH; ++h) (void)node.Process(blocks[h - 1]);
        BlockValidationState state;
        EXPECT_TRUE(node.State().ActivateBestChain(state));
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(blocks.back()));
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        EXPECT_EQ(test_chain::UtxoHash(node.State()), tip_coins);
        EXPECT_EQ(test_chain::Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);
        return syncs;
    };

    dropped_cuts::AtEverySyncPoint(run);
    // Not only the uncut run: cuts within the sync leave both torn records in the started chain.
    EXPECT_GT(both_found, 1);
    SetMockTime(std::chrono::seconds{0});
}

} // namespace two_torn
} // namespace
