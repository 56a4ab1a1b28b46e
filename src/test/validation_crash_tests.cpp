// Crash consistency: a child process runs the node on a data directory and is killed at a random
// moment (while connecting blocks or in the middle of a coins write), or ends itself partway
// through a coins write (-dbcrashratio). After each crash this process opens the directory again:
// the replay, the tip load and a level-4 verification must succeed, and the coin set must be the
// one a clean node has at the recovered tip. The next child goes on from there.
//
// The short run suits every test run; HALMIRET_CRASH_CYCLES=50 runs the long one.

#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/disk_node.h>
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
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chain::ChainDriver;
using test_chain::DiskNode;
using test_chain::DiskNodeOptions;
using test_chain::RecordedChain;

/** Long enough for a manual prune to reach past the 288 blocks it always keeps. */
constexpr int CHAIN_HEIGHT{600};
/** Cycles of the short run. */
constexpr int DEFAULT_CYCLES{3};
/** Blocks a prune always keeps below the tip. */
constexpr int KEEP_BLOCKS{288};
/** How the child stops. */
enum class Mode { KILL, PRUNE_KILL, CRASH_RATIO };

// Exit statuses of the child.
constexpr int CHILD_FINISHED{10};
constexpr int CHILD_LOAD_FAILED{11};
constexpr int CHILD_BLOCK_FAILED{12};

DiskNodeOptions ChildOptions(Mode mode)
{
    DiskNodeOptions options;
    options.prune = mode == Mode::PRUNE_KILL;
    if (mode == Mode::CRASH_RATIO) {
        // Small batches, so that every coins write has several points to end at.
        options.coins_write = CoinsDBOptions{.batch_write_limit = 1000, .crash_ratio = 6};
    }
    return options;
}

/** The same directory as this process opens it: without the simulated crash. */
DiskNodeOptions ParentOptions(Mode mode)
{
    DiskNodeOptions options = ChildOptions(mode);
    options.coins_write = {};
    return options;
}

/** Ends the child with the reason on standard error, for the parent's output. */
[[noreturn]] void FailChild(DiskNode& node, const std::string& what)
{
    std::string fatal;
    for (const std::string& message : node.Notifications().FatalErrors()) fatal += " [" + message + "]";
    std::fprintf(stderr, "crash child: %s;%s\n", what.c_str(), fatal.c_str());
    std::_Exit(CHILD_BLOCK_FAILED);
}

// Runs only when started by CrashConsistency: connects the rest of the chain, with full flushes
// now and then and, in prune mode, manual prunes, until it is killed or reaches the end.
TEST(CrashCycleChild, Run)
{
    const char* dir = std::getenv("HALMIRET_CRASH_DIR");
    const char* mode_text = std::getenv("HALMIRET_CRASH_MODE");
    const char* seed_text = std::getenv("HALMIRET_CRASH_SEED");
    if (!dir || !mode_text || !seed_text) GTEST_SKIP() << "started by CrashConsistency.KillRestartCycles";
    const Mode mode = static_cast<Mode>(std::atoi(mode_text));
    const std::vector<CBlock> blocks = test_chain::ReadBlocks(fs::path{dir} / "chain.blocks");
    const auto params = MakeRegTestParams({});
    DiskNode node{*params, fs::path{dir} / "data", ChildOptions(mode)};
    if (!node.Load()) std::_Exit(CHILD_LOAD_FAILED);
    const auto mark = [&](const char* name) { std::fclose(std::fopen((fs::path{dir} / name).c_str(), "w")); };
    mark("ready");
    const auto mark_if_pruned = [&] {
        if (WITH_LOCK(::cs_main, return node.Chainman().m_blockman.m_have_pruned)) mark("pruned");
    };
    mark_if_pruned();

    std::mt19937 rng{static_cast<uint32_t>(std::atoi(seed_text))};
    const int start_height = WITH_LOCK(::cs_main, return node.Tip()->nHeight);
    for (int height = start_height + 1; height <= static_cast<int>(blocks.size()); ++height) {
        // Blocks stored by an earlier child, but not yet connected, join the chain at once.
        if (!node.Process(blocks[height - 1]) || WITH_LOCK(::cs_main, return node.Tip()->nHeight) < height) {
            LOCK(::cs_main);
            const CBlockIndex* entry = node.Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(blocks[height - 1]));
            FailChild(node, "block " + std::to_string(height) + " was not connected (tip " +
                                std::to_string(node.Tip()->nHeight) + ", status " +
                                (entry ? std::to_string(entry->nStatus) : std::string{"none"}) + ", started at " +
                                std::to_string(start_height) + ")");
        }
        height = WITH_LOCK(::cs_main, return node.Tip()->nHeight);
        if (rng() % 4 == 0) node.State().ForceFlushStateToDisk();
        if (mode == Mode::PRUNE_KILL && height % 8 == 0 && height > KEEP_BLOCKS + 8) {
            if (!node.PruneTo(height - KEEP_BLOCKS)) FailChild(node, "pruning at " + std::to_string(height) + " failed");
            mark_if_pruned();
        }
    }
    node.State().ForceFlushStateToDisk();
    std::_Exit(CHILD_FINISHED);
}

/** A fresh process: a forked child would inherit LevelDB's background thread as a dead copy. */
pid_t StartChild(const fs::path& dir, Mode mode, int seed)
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("HALMIRET_CRASH_DIR", dir.c_str(), 1);
    setenv("HALMIRET_CRASH_MODE", std::to_string(static_cast<int>(mode)).c_str(), 1);
    setenv("HALMIRET_CRASH_SEED", std::to_string(seed).c_str(), 1);
    char arg0[] = "test_halmiret";
    char arg1[] = "--gtest_filter=CrashCycleChild.Run";
    char* argv[] = {arg0, arg1, nullptr};
    execv("/proc/self/exe", argv);
    _exit(2);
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

int BlockFilesOnDisk(const fs::path& blocks_dir)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator{blocks_dir}) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.starts_with("blk")) ++count;
    }
    return count;
}

struct ModeCase {
    const char* name;
    Mode mode;
    //! Upper bound of the random wait before the kill, after the child is ready.
    int max_kill_delay_ms;
};

const ModeCase MODE_CASES[] = {
    {"SIGKILL while connecting", Mode::KILL, 400},
    {"SIGKILL with pruning on", Mode::PRUNE_KILL, 150},
    {"crash inside a coins write", Mode::CRASH_RATIO, 0},
};

TEST(CrashConsistency, KillRestartCycles)
{
    const char* cycles_text = std::getenv("HALMIRET_CRASH_CYCLES");
    const int cycles = cycles_text ? std::max(1, std::atoi(cycles_text)) : DEFAULT_CYCLES;

    const RecordedChain chain{CHAIN_HEIGHT};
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

    for (const ModeCase& c : MODE_CASES) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test_chain::WriteBlocks(dir / "chain.blocks", chain.blocks);
        const fs::path data = dir / "data";
        FastRandomContext rng{/*fDeterministic=*/true};
        int killed{0}, ended_in_write{0}, finished{0}, replays{0};
        bool pruned{false};
        int last_height{0}, highest{0};

        for (int cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            fs::remove(dir / "ready");
            fs::remove(dir / "pruned");
            const pid_t pid = StartChild(dir.path(), c.mode, cycle);
            ASSERT_GT(pid, 0);
            // With pruning on, the kill comes once files have been pruned.
            const fs::path marker = dir / (c.mode == Mode::PRUNE_KILL ? "pruned" : "ready");
            if (c.max_kill_delay_ms > 0 && WaitUntilReady(marker, pid)) {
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
                const uint256 expected_tip =
                    height == 0 ? GetBlockIdentity(params.GenesisBlock()) : GetBlockIdentity(chain.blocks[height - 1]);
                ASSERT_EQ(WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), expected_tip);
                EXPECT_TRUE(node.State().CoinsDB().GetHeadBlockHashes().empty());
                EXPECT_EQ(test_chain::Verify(node.State(), 4, KEEP_BLOCKS), VerifyDBResult::VERIFY_OK);
                EXPECT_EQ(test_chain::UtxoHash(node.State()), reference[height]);
                // What was written for good stays: a crash never takes the chain back.
                EXPECT_GE(height, last_height);
                EXPECT_TRUE(node.Notifications().FatalErrors().empty());
                if (WITH_LOCK(::cs_main, return node.Chainman().m_blockman.m_have_pruned)) {
                    // The oldest files went, the recent ones stayed.
                    EXPECT_FALSE(fs::exists(node.Chainman().m_blockman.BlockFilePath(FlatFilePos{0, 0})));
                    EXPECT_GT(BlockFilesOnDisk(data / "blocks"), 0);
                    pruned = true;
                }
            }
            highest = std::max(highest, height);
            last_height = height;
            if (height == CHAIN_HEIGHT) {
                // Start again on an empty directory, so that every cycle has blocks to connect.
                fs::remove_all(data);
                last_height = 0;
            }
        }
        if (c.mode == Mode::PRUNE_KILL) {
            EXPECT_TRUE(pruned);
        }
        std::cout << "[crash] " << c.name << ": cycles=" << cycles << " killed=" << killed
                  << " ended-in-write=" << ended_in_write << " finished=" << finished << " replayed=" << replays
                  << " highest=" << highest << " pruned=" << pruned << "\n";
    }
}

} // namespace
