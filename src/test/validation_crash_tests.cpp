// Crash consistency: a child process runs the node on a data directory and is killed at a random
// moment (while connecting blocks or in the middle of a flush), or ends itself partway through a
// coins write (-dbcrashratio). After each crash this process opens the directory again: the
// replay, the tip load and a level-4 verification must succeed, the coin set must be the one a
// clean node has at the recovered tip, and no block the index keeps may have lost its file. The
// next child goes on from there; at the end of the chain the directory starts over.
//
// The short run suits every test run; HALMIRET_CRASH_CYCLES=50 runs the long one.

#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/disk_node.h>
#include <test/util/fresh_process.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/random.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chain::ChainDriver;
using test_chain::DiskNode;
using test_chain::DiskNodeOptions;
using test_chain::RecordedChain;

/** Long enough for a manual prune to reach past the 288 blocks it always keeps. */
constexpr int CRASH_CHAIN_HEIGHT{600};
/** Where runs with pruning on start: files have been pruned by then. */
constexpr int PRUNED_START_HEIGHT{500};
/** Cycles of the short run. */
constexpr int DEFAULT_CYCLES{3};
/** Blocks a prune always keeps below the tip. */
constexpr int KEEP_BLOCKS{288};
/** A manual prune runs at every multiple of this height. */
constexpr int PRUNE_INTERVAL{8};

struct Mode {
    bool prune;
    //! The child ends itself inside coins writes instead of being killed.
    bool crash_in_write;
};

// Exit statuses of the child.
constexpr int CHILD_FINISHED{10};
constexpr int CHILD_LOAD_FAILED{11};
constexpr int CHILD_BLOCK_FAILED{12};

DiskNodeOptions ChildOptions(Mode mode)
{
    DiskNodeOptions options{.prune = mode.prune};
    if (mode.crash_in_write) {
        // Small batches, so that every coins write has several points to end at.
        options.coins_write = CoinsDBOptions{.batch_write_limit = 1000, .crash_ratio = 6};
    }
    return options;
}

/** The same directory as this process opens it: without the simulated crash. */
DiskNodeOptions ParentOptions(Mode mode)
{
    return {.prune = mode.prune};
}

/** Connects `block` as a node does; full flushes now and then (one draw of `rng` a block) and, in
 *  prune mode, a manual prune every PRUNE_INTERVAL blocks. False, with the reason, on failure. */
bool Advance(DiskNode& node, Mode mode, const CBlock& block, std::mt19937& rng, std::string& error)
{
    const int before = WITH_LOCK(::cs_main, return node.Tip()->nHeight);
    // Blocks an earlier child stored but did not connect join the chain at once, so the tip
    // may move by more than one.
    if (!node.Process(block) || WITH_LOCK(::cs_main, return node.Tip()->nHeight) <= before) {
        error = "block " + std::to_string(before + 1) + " was not connected";
        return false;
    }
    const int height = WITH_LOCK(::cs_main, return node.Tip()->nHeight);
    if (rng() % 4 == 0) node.State().ForceFlushStateToDisk();
    if (mode.prune && height % PRUNE_INTERVAL == 0 && height > KEEP_BLOCKS + PRUNE_INTERVAL &&
        !node.PruneTo(height - KEEP_BLOCKS)) {
        error = "pruning at " + std::to_string(height) + " failed";
        return false;
    }
    return true;
}

// Runs only when started by CrashConsistency: connects the rest of the chain until it is killed,
// ends itself in a coins write, or reaches the end.
TEST(CrashCycleChild, Run)
{
    const char* dir = std::getenv("HALMIRET_CRASH_DIR");
    const char* mode_text = std::getenv("HALMIRET_CRASH_MODE");
    const char* seed_text = std::getenv("HALMIRET_CRASH_SEED");
    if (!dir || !mode_text || !seed_text) GTEST_SKIP() << "started by CrashConsistency.KillRestartCycles";
    const int mode_bits = std::atoi(mode_text);
    const Mode mode{.prune = (mode_bits & 1) != 0, .crash_in_write = (mode_bits & 2) != 0};
    const std::vector<CBlock> blocks = test_chain::ReadBlocks(fs::path{dir} / "chain.blocks");
    const auto params = MakeRegTestParams({});
    DiskNode node{*params, fs::path{dir} / "data", ChildOptions(mode)};
    if (!node.Load()) std::_Exit(CHILD_LOAD_FAILED);
    std::fclose(std::fopen((fs::path{dir} / "ready").c_str(), "w"));

    std::mt19937 rng{static_cast<uint32_t>(std::atoi(seed_text))};
    std::string error;
    while (WITH_LOCK(::cs_main, return node.Tip()->nHeight) < static_cast<int>(blocks.size())) {
        const int next = WITH_LOCK(::cs_main, return node.Tip()->nHeight) + 1;
        if (!Advance(node, mode, blocks[next - 1], rng, error)) {
            std::fprintf(stderr, "crash child: %s\n", error.c_str());
            for (const std::string& message : node.Notifications().FatalErrors()) {
                std::fprintf(stderr, "crash child: fatal error: %s\n", message.c_str());
            }
            std::_Exit(CHILD_BLOCK_FAILED);
        }
    }
    node.State().ForceFlushStateToDisk();
    std::_Exit(CHILD_FINISHED);
}

pid_t StartChild(const fs::path& dir, Mode mode, int seed)
{
    return test::StartFreshProcess(
        "CrashCycleChild.Run",
        {{"HALMIRET_CRASH_DIR", fs::PathToString(dir)},
         {"HALMIRET_CRASH_MODE", std::to_string((mode.prune ? 1 : 0) | (mode.crash_in_write ? 2 : 0))},
         {"HALMIRET_CRASH_SEED", std::to_string(seed)}});
}

/** Waits until the child has made `marker`; false if it ended first. */
bool WaitUntilReady(const fs::path& marker, pid_t pid)
{
    while (!fs::exists(marker)) {
        // Looks without reaping: the caller collects the status.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/** Index entries that claim block data in a file that is gone: a prune that deleted files before
 *  the index stopped pointing at them. */
int BlocksWithoutTheirFile(node::BlockManager& blockman)
{
    LOCK(::cs_main);
    int missing = 0;
    for (const CBlockIndex* entry : blockman.AllBlockIndexEntries()) {
        if ((entry->nStatus & BLOCK_HAVE_DATA) && !fs::exists(blockman.BlockFilePath(FlatFilePos{entry->nFile, 0}))) {
            ++missing;
        }
    }
    return missing;
}

/** The height of the highest block the index has the data of. */
int HighestStoredHeight(node::BlockManager& blockman)
{
    LOCK(::cs_main);
    int top = -1;
    for (const CBlockIndex* entry : blockman.AllBlockIndexEntries()) {
        if (entry->nStatus & BLOCK_HAVE_DATA) top = std::max(top, entry->nHeight);
    }
    return top;
}

/** The height of the highest block whose data the index has given up (-1 for none); the chains
 *  here have no side branches. */
int HighestPrunedHeight(node::BlockManager& blockman)
{
    LOCK(::cs_main);
    int top = -1;
    for (const CBlockIndex* entry : blockman.AllBlockIndexEntries()) {
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) top = std::max(top, entry->nHeight);
    }
    return top;
}

struct ModeCase {
    const char* name;
    Mode mode;
    //! Upper bound of the random wait before the kill, once the child is ready; 0: no kill.
    int max_kill_delay_ms;
};

const ModeCase MODE_CASES[] = {
    {"SIGKILL while connecting", {.prune = false, .crash_in_write = false}, 300},
    {"SIGKILL with pruning on", {.prune = true, .crash_in_write = false}, 100},
    {"crash inside a coins write", {.prune = false, .crash_in_write = true}, 0},
    {"crash inside a coins write with pruning on", {.prune = true, .crash_in_write = true}, 0},
};

// A block index marking files pruned while the coins were last written far below the prune's
// height, as a prune flush that wrote the index before the coins left it when stopped between
// the two writes. The node comes back at the tip of the coins' last write, below the height the
// prune kept its 288 blocks for,
// so the 288 blocks below that lower tip may reach a pruned file. Every block from that tip up to
// the prune's height is still there: the node catches up to the same coin set.
TEST(CrashConsistency, StopBetweenThePrunesIndexAndCoinsWrites)
{
    constexpr int PRUNE_HEIGHT{CRASH_CHAIN_HEIGHT};
    // Eight prune intervals below: far enough for the lower tip's window to reach the newest
    // pruned file of this chain.
    constexpr int COINS_HEIGHT{PRUNE_HEIGHT - 8 * PRUNE_INTERVAL};
    const RecordedChain chain{PRUNE_HEIGHT};
    const CChainParams& params = chain.chain.Params();
    const Mode mode{.prune = true, .crash_in_write = false};
    test::TempDir dir;
    {
        DiskNode node{params, dir.path(), ParentOptions(mode)};
        ASSERT_TRUE(node.Load());
        for (int height = 1; height <= PRUNE_HEIGHT; ++height) {
            ASSERT_TRUE(node.Process(chain.blocks[height - 1]));
            if (height == COINS_HEIGHT) node.State().ForceFlushStateToDisk();
        }
        LOCK(::cs_main);
        node::BlockManager& blockman = node.Chainman().m_blockman;
        // The prune flush's steps up to its index write; the stop comes before its coins write.
        std::set<int> files;
        blockman.FindFilesToPruneManual(files, PRUNE_HEIGHT - KEEP_BLOCKS, node.State(), node.Chainman());
        ASSERT_FALSE(files.empty());
        for (const int file : files) blockman.ForgetBlockFile(file);
        blockman.BlockTreeDatabase().StoreFlag("prunedblockfiles", true);
        ASSERT_TRUE(blockman.WriteDirtyIndexEntries());
    }
    uint256 reference;
    {
        ChainDriver clean{params};
        BlockValidationState state;
        for (const CBlock& block : chain.blocks) ASSERT_TRUE(clean.Connect(block, state)) << state.ToString();
        reference = clean.UtxoHash();
    }

    DiskNode node{params, dir.path(), ParentOptions(mode)};
    ASSERT_TRUE(node.Load());
    ASSERT_EQ(WITH_LOCK(::cs_main, return node.Tip()->nHeight), COINS_HEIGHT);
    EXPECT_EQ(BlocksWithoutTheirFile(node.Chainman().m_blockman), 0);
    EXPECT_EQ(HighestStoredHeight(node.Chainman().m_blockman), PRUNE_HEIGHT);
    const int pruned_top = HighestPrunedHeight(node.Chainman().m_blockman);
    ASSERT_GT(pruned_top, COINS_HEIGHT - KEEP_BLOCKS) << "no pruned block below the lower tip to show";
    EXPECT_LE(pruned_top, PRUNE_HEIGHT - KEEP_BLOCKS);
    EXPECT_EQ(test_chain::Verify(node.State(), 4, KEEP_BLOCKS), VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS);
    EXPECT_EQ(test_chain::Verify(node.State(), 4, COINS_HEIGHT - pruned_top), VerifyDBResult::VERIFY_OK);

    BlockValidationState state;
    ASSERT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
    EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->nHeight), PRUNE_HEIGHT);
    EXPECT_EQ(test_chain::Verify(node.State(), 4, KEEP_BLOCKS), VerifyDBResult::VERIFY_OK);
    EXPECT_EQ(test_chain::UtxoHash(node.State()), reference);
}

TEST(CrashConsistency, KillRestartCycles)
{
    const char* cycles_text = std::getenv("HALMIRET_CRASH_CYCLES");
    const int cycles = cycles_text ? std::max(1, std::atoi(cycles_text)) : DEFAULT_CYCLES;

    const RecordedChain chain{CRASH_CHAIN_HEIGHT};
    const CChainParams& params = chain.chain.Params();
    // The coin set a clean node has at every height.
    std::vector<uint256> reference;
    {
        ChainDriver clean{params};
        reference.push_back(clean.UtxoHash());
        BlockValidationState state;
        for (const CBlock& block : chain.blocks) {
            ASSERT_TRUE(clean.Connect(block, state)) << state.ToString();
            reference.push_back(clean.UtxoHash());
        }
    }

    // The directories every run starts from: a fresh one, and one that has pruned already.
    test::TempDir starts;
    const auto prepare = [&](bool prune) {
        const Mode mode{.prune = prune, .crash_in_write = false};
        const fs::path path = starts / (prune ? "pruned" : "fresh");
        DiskNode node{params, path, ParentOptions(mode)};
        EXPECT_TRUE(node.Load());
        std::mt19937 rng{0};
        std::string error;
        for (int height = 1; height <= (prune ? PRUNED_START_HEIGHT : 0); ++height) {
            if (!Advance(node, mode, chain.blocks[height - 1], rng, error)) {
                ADD_FAILURE() << error;
                break;
            }
        }
        node.State().ForceFlushStateToDisk();
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Chainman().m_blockman.m_have_pruned), prune);
        return path;
    };
    const fs::path fresh_start = prepare(false);
    const fs::path pruned_start = prepare(true);
    ASSERT_FALSE(testing::Test::HasFailure());

    for (const ModeCase& c : MODE_CASES) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test_chain::WriteBlocks(dir / "chain.blocks", chain.blocks);
        const fs::path data = dir / "data";
        const fs::path& start = c.mode.prune ? pruned_start : fresh_start;
        const int start_height = c.mode.prune ? PRUNED_START_HEIGHT : 0;
        fs::copy(start, data, fs::copy_options::recursive);

        FastRandomContext rng{/*fDeterministic=*/true};
        int killed{0}, ended_in_write{0}, finished{0}, replays{0}, runs{1};
        int last_height{start_height};
        for (int cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            fs::remove(dir / "ready");
            const pid_t pid = StartChild(dir.path(), c.mode, cycle);
            ASSERT_GT(pid, 0);
            if (c.max_kill_delay_ms > 0 && WaitUntilReady(dir / "ready", pid)) {
                std::this_thread::sleep_for(std::chrono::milliseconds{rng.randrange(c.max_kill_delay_ms)});
                kill(pid, SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (WIFSIGNALED(status)) {
                ASSERT_EQ(WTERMSIG(status), SIGKILL);
                ++killed;
            } else {
                ASSERT_TRUE(WIFEXITED(status));
                const int code = WEXITSTATUS(status);
                ASSERT_TRUE(code == 0 || code == CHILD_FINISHED) << "child failed with status " << code;
                ++(code == 0 ? ended_in_write : finished);
            }

            {
                CCoinsViewDB db{DBParams{.path = data / "chainstate", .cache_size = 1 << 20}, {}};
                if (!db.GetHeadBlockHashes().empty()) ++replays;
            }
            int height{0};
            {
                DiskNode node{params, data, ParentOptions(c.mode)};
                ASSERT_TRUE(node.Load());
                height = WITH_LOCK(::cs_main, return node.Tip()->nHeight);
                ASSERT_GE(height, 0);
                ASSERT_LE(height, CRASH_CHAIN_HEIGHT);
                const uint256 expected_tip =
                    height == 0 ? GetBlockIdentity(params.GenesisBlock()) : GetBlockIdentity(chain.blocks[height - 1]);
                ASSERT_EQ(WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), expected_tip);
                EXPECT_TRUE(node.State().CoinsDB().GetHeadBlockHashes().empty());
                // A prune keeps the 288 blocks below the tip it ran at, and a stop between its
                // index write and its coins write brings the node back below that tip with the
                // blocks up to it stored: the window that must verify ends 288 blocks below the
                // highest stored block.
                const int stored = HighestStoredHeight(node.Chainman().m_blockman);
                EXPECT_GE(stored, height);
                const int depth = c.mode.prune ? KEEP_BLOCKS - (stored - height) : KEEP_BLOCKS;
                ASSERT_GT(depth, 0);
                EXPECT_EQ(test_chain::Verify(node.State(), 4, depth), VerifyDBResult::VERIFY_OK);
                EXPECT_EQ(test_chain::UtxoHash(node.State()), reference[height]);
                // What was written for good stays: a crash never takes the chain back.
                EXPECT_GE(height, last_height);
                EXPECT_EQ(BlocksWithoutTheirFile(node.Chainman().m_blockman), 0);
                if (c.mode.prune) {
                    EXPECT_FALSE(fs::exists(node.Chainman().m_blockman.BlockFilePath(FlatFilePos{0, 0})));
                }
                EXPECT_TRUE(node.Notifications().FatalErrors().empty());
            }
            last_height = height;
            if (height == CRASH_CHAIN_HEIGHT) {
                // Start over, so that every cycle has blocks to connect.
                fs::remove_all(data);
                fs::copy(start, data, fs::copy_options::recursive);
                last_height = start_height;
                ++runs;
            }
        }
        std::cout << "[crash] " << c.name << ": cycles=" << cycles << " killed=" << killed
                  << " ended-in-write=" << ended_in_write << " finished=" << finished << " replayed=" << replays
                  << " runs=" << runs << " last-height=" << last_height << "\n";
    }
}

} // namespace
