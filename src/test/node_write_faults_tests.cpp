// The node's own writes failing: each open, write and sync of the block files, the undo files
// and the two databases (block index, coins) fails in turn, once or for good, during a short sync,
// a reorganisation and a flush. After the fault is repaired the node either went on, or stopped
// with a fatal error that names the write, and a plain restart goes on; either way the blocks
// offered again bring it to the tip of a healthy node with the same coins, no block is marked
// invalid, and no entry of the index it writes claims block or undo data that cannot be read.
// Also: a syncing node writes its block index often enough that a crash loses few blocks.

#include <validation.h>

#include <node/blockstorage.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using node::BlockFileCall;
using test_chain::ChainBuilder;
using test_chain::DiskNode;

/** A main chain of 20 blocks and a branch from height 15 that overtakes it by three. */
struct Chains {
    std::vector<CBlock> main;
    std::vector<CBlock> branch;
    std::vector<CBlock> All() const
    {
        std::vector<CBlock> all{main};
        all.insert(all.end(), branch.begin(), branch.end());
        return all;
    }
};

const Chains& TestChains()
{
    static const Chains chains = [] {
        Chains c;
        ChainBuilder main;
        c.main = main.Grow(20);
        // The builders are deterministic: the branch shares the main chain's first 15 blocks.
        ChainBuilder other;
        other.Grow(15);
        c.branch = other.Grow(8, test_chain::BlockOptions{.coinbase_extra = {0x52}});
        return c;
    }();
    return chains;
}

struct Healthy {
    uint256 tip;
    uint256 utxo_hash;
};

/** Where a fault is injected and which call of that place fails. */
struct Fault {
    enum Place { DATABASES, BLOCK_FILE, UNDO_FILE } place;
    int call; //!< test::FaultEnv::Call or node::BlockFileCall
    int64_t n;
    bool lasting;

    std::string Describe() const
    {
        static const char* const places[]{"databases", "block file", "undo file"};
        static const char* const calls[]{"open", "write", "sync"};
        return std::string{places[place]} + " " + calls[call] + " #" + std::to_string(n) +
               (lasting ? " and after" : " once");
    }
};

/** The block-file half of a fault: counts the calls of its kind and fails the chosen ones. */
class FileFaults
{
    const Fault m_fault;
    std::atomic<int64_t> m_seen{0};
    std::atomic<bool> m_healed{false};
    std::atomic<bool> m_fired{false};

public:
    explicit FileFaults(const Fault& fault) : m_fault{fault} {}
    bool operator()(BlockFileCall call, bool undo)
    {
        if (m_fault.place == Fault::DATABASES || undo != (m_fault.place == Fault::UNDO_FILE) ||
            static_cast<int>(call) != m_fault.call || m_healed) {
            return false;
        }
        const int64_t n = ++m_seen;
        const bool fails = n == m_fault.n || (m_fault.lasting && n > m_fault.n);
        if (fails) m_fired = true;
        return fails;
    }
    void Heal() { m_healed = true; }
    bool Fired() const { return m_fired; }
};

/** The fatal errors a write fault may cause: only the block index, the coins and the syncs of
 *  the files stop the node. */
bool ExpectedFatal(const std::string& message)
{
    for (const char* expected : {"Failed to write to block index database.", "Failed to write to coin database.",
                                 "Flushing block file to disk failed. This is likely the result of an I/O error.",
                                 "Flushing undo file to disk failed. This is likely the result of an I/O error.",
                                 "System error while flushing: "}) {
        if (message.starts_with(expected)) return true;
    }
    return false;
}

bool Fatal(DiskNode& node) { return !node.Notifications().FatalErrors().empty(); }

/** Offers `blocks` in turn as a peer would; false once the node reported a fatal error. */
bool Offer(DiskNode& node, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        (void)node.Process(block);
        if (Fatal(node)) return false;
    }
    return true;
}

Healthy HealthyNode(const CChainParams& params)
{
    test::TempDir dir;
    DiskNode node{params, dir.path()};
    EXPECT_TRUE(node.Load());
    EXPECT_TRUE(Offer(node, TestChains().All()));
    return {WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), test_chain::UtxoHash(node.State())};
}

/** Runs the sync, the reorganisation and the flush under `fault`, then repairs it and brings
 *  the node to the healthy tip; whether the fault was reached at all. */
bool RunWithFault(const CChainParams& params, const Fault& fault, const Healthy& healthy)
{
    SCOPED_TRACE(fault.Describe());
    test::TempDir dir;
    test::FaultEnv env;
    auto node = std::make_unique<DiskNode>(params, dir.path(), test_chain::DiskNodeOptions{.env = &env});
    if (!node->Load()) {
        ADD_FAILURE() << "fresh node does not start";
        return false;
    }
    auto faults = std::make_shared<FileFaults>(fault);
    node->Chainman().m_blockman.SetFileFaults(
        [faults](BlockFileCall call, bool undo) { return (*faults)(call, undo); });
    if (fault.place == Fault::DATABASES)
        env.FailNth(static_cast<test::FaultEnv::Call>(fault.call), fault.n, fault.lasting);

    const Chains& chains = TestChains();
    if (Offer(*node, chains.main) && Offer(*node, chains.branch)) node->State().ForceFlushStateToDisk();
    const bool fired = env.Failed() || faults->Fired();
    // A node that stops flushes once more on its way out, the disk still failing.
    if (Fatal(*node)) node->State().ForceFlushStateToDisk();
    if (!fault.lasting) {
        // One failure is one cause, told in one way however often the node meets it again.
        const std::vector<std::string>& fatal = node->Notifications().FatalErrors();
        EXPECT_LE(std::set<std::string>(fatal.begin(), fatal.end()).size(), 1u);
    }
    env.Heal();
    faults->Heal();

    // Repaired: blocks not stored are offered again; a node that stopped is started again as it
    // is. A database whose background work failed may stop the node only now: once more.
    for (int start = 0; start < 3; ++start) {
        if (Fatal(*node)) {
            for (const std::string& message : node->Notifications().FatalErrors()) {
                EXPECT_TRUE(ExpectedFatal(message)) << message;
            }
            node.reset();
            try {
                node = std::make_unique<DiskNode>(params, dir.path(), test_chain::DiskNodeOptions{.env = &env});
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a plain restart is refused: " << e.what();
                return fired;
            }
            if (!node->Load()) {
                ADD_FAILURE() << "a plain restart does not start";
                return fired;
            }
        }
        if (Offer(*node, chains.All())) break;
    }
    EXPECT_FALSE(Fatal(*node));
    EXPECT_EQ(WITH_LOCK(::cs_main, return node->Tip()->GetBlockHash()), healthy.tip);
    EXPECT_EQ(test_chain::UtxoHash(node->State()), healthy.utxo_hash);

    // What it wrote holds after a restart.
    node.reset();
    node = std::make_unique<DiskNode>(params, dir.path());
    EXPECT_TRUE(node->Load());
    EXPECT_EQ(WITH_LOCK(::cs_main, return node->Tip()->GetBlockHash()), healthy.tip);
    test_chain::ExpectReadableIndex(*node);
    return fired;
}

/** Where a write fails, and whether it fails once or for good: each a test of its own, so that
 *  they run side by side and each one's time stays far from the suite's limit. */
struct WriteFaultPlace {
    const char* name;
    Fault::Place place;
    int call;
};

constexpr WriteFaultPlace WRITE_FAULT_PLACES[]{
    {"DatabaseOpen", Fault::DATABASES, test::FaultEnv::OPEN},
    {"DatabaseWrite", Fault::DATABASES, test::FaultEnv::WRITE},
    {"DatabaseSync", Fault::DATABASES, test::FaultEnv::SYNC},
    {"BlockFileOpen", Fault::BLOCK_FILE, static_cast<int>(BlockFileCall::OPEN)},
    {"BlockFileWrite", Fault::BLOCK_FILE, static_cast<int>(BlockFileCall::WRITE)},
    {"BlockFileSync", Fault::BLOCK_FILE, static_cast<int>(BlockFileCall::SYNC)},
    {"UndoFileOpen", Fault::UNDO_FILE, static_cast<int>(BlockFileCall::OPEN)},
    {"UndoFileWrite", Fault::UNDO_FILE, static_cast<int>(BlockFileCall::WRITE)},
    {"UndoFileSync", Fault::UNDO_FILE, static_cast<int>(BlockFileCall::SYNC)},
};

void PrintTo(const WriteFaultPlace& place, std::ostream* os) { *os << place.name; }

class NodeWriteFaultsInTurn : public testing::TestWithParam<std::tuple<WriteFaultPlace, bool>>
{};

TEST_P(NodeWriteFaultsInTurn, EachWriteFailsInTurnAndTheNodeReachesTheHealthyTip)
{
    const auto& [place, lasting] = GetParam();
    ChainBuilder builder;
    const CChainParams& params = builder.Params();
    ASSERT_EQ(TestChains().branch.front().hashPrevBlock, GetBlockIdentity(TestChains().main[14]));
    const Healthy healthy = HealthyNode(params);
    ASSERT_EQ(healthy.tip, GetBlockIdentity(TestChains().branch.back()));
    // n runs until the run no longer reaches the n-th call: every call failed once.
    int64_t n = 1;
    while (RunWithFault(params, Fault{place.place, place.call, n, lasting}, healthy) && !HasFailure()) ++n;
    // The databases are open before the run; a run this short may open no new file.
    if (!HasFailure() && !(place.place == Fault::DATABASES && place.call == test::FaultEnv::OPEN)) {
        EXPECT_GT(n, 1) << "no call of this kind was made";
    }
}

INSTANTIATE_TEST_SUITE_P(Places, NodeWriteFaultsInTurn,
                         testing::Combine(testing::ValuesIn(WRITE_FAULT_PLACES), testing::Bool()),
                         [](const testing::TestParamInfo<NodeWriteFaultsInTurn::ParamType>& info) {
                             return std::string{std::get<0>(info.param).name} +
                                    (std::get<1>(info.param) ? "ForGood" : "Once");
                         });

TEST(NodeWriteFaults, ASyncingNodeWritesItsBlockIndexEveryFewHundredBlocksOrMinutes)
{
    ChainBuilder builder;
    const CChainParams& params = builder.Params();
    const std::vector<CBlock> blocks = builder.Grow(Chainstate::INDEX_WRITE_BLOCKS + 5);
    struct Case {
        const char* what;
        int blocks;
        //! Mock time moved on before the last block.
        std::chrono::seconds later;
        int recovered_height;
    };
    const Case cases[]{
        // Counted from the first flush, before the genesis block connected.
        {"a few hundred blocks", Chainstate::INDEX_WRITE_BLOCKS + 5, 0s, Chainstate::INDEX_WRITE_BLOCKS - 1},
        {"a few minutes", 10, Chainstate::INDEX_WRITE_INTERVAL, 10},
        {"neither", 10, Chainstate::INDEX_WRITE_INTERVAL - 1s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::seconds{blocks.back().nTime} + 60s;
        SetMockTime(start);
        test::TempDir dir;
        {
            DiskNode node{params, dir.path()};
            ASSERT_TRUE(node.Load());
            for (int i = 0; i < c.blocks; ++i) {
                if (i == c.blocks - 1) SetMockTime(start + c.later);
                ASSERT_TRUE(node.Process(blocks[i]));
            }
            // The coins keep their own, hourly schedule.
            EXPECT_TRUE(WITH_LOCK(::cs_main, return node.State().CoinsDB().GetBestBlock().IsNull()));
            // Gone without a flush, as in a crash.
        }
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        // The blocks the index names are connected again from disk, none is asked for.
        EXPECT_GE(WITH_LOCK(::cs_main, return node.Tip()->nHeight), c.recovered_height);
        if (c.recovered_height == 0) {
            EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->nHeight), 0);
        }
        test_chain::ExpectReadableIndex(node);
    }
    SetMockTime(0s);
}

// A disk filling beside the blocks (the wallet, the logs): the node stops taking blocks at the
// free space at which a flush is refused, not later, and the flush of its stop may use the reserve
// that refusal keeps, so the restart has every block the node took.
TEST(NodeWriteFaults, LowDiskStopsTheBlocksWhereTheFlushWouldAndTheStopKeepsThem)
{
    ChainBuilder builder;
    const CChainParams& params = builder.Params();
    const std::vector<CBlock> blocks = builder.Grow(30);
    constexpr uint64_t RESERVE{50 << 20};
    std::atomic<uint64_t> free{uint64_t{1} << 40};
    SetFreeSpaceQueryForTesting([&](const fs::path&) -> std::optional<uint64_t> { return free.load(); });
    test::TempDir dir;
    int taken_height{-1};
    {
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        ASSERT_TRUE(Offer(node, std::vector<CBlock>(blocks.begin(), blocks.begin() + 10)));
        // Room for the block files' reserve, not for the coins a flush would write beside it.
        free = RESERVE + 100;
        EXPECT_FALSE(Offer(node, std::vector<CBlock>(blocks.begin() + 10, blocks.end())));
        const std::vector<std::string> fatal = node.Notifications().FatalErrors();
        ASSERT_FALSE(fatal.empty());
        EXPECT_EQ(fatal.front(), "Disk space is too low!");
        taken_height = WITH_LOCK(::cs_main, return node.Tip()->nHeight);
        EXPECT_LE(taken_height, 11);
        node.RequestStop();
        BlockValidationState state;
        EXPECT_TRUE(node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS)) << state.ToString();
    }
    free = uint64_t{1} << 40;
    DiskNode node{params, dir.path()};
    ASSERT_TRUE(node.Load());
    EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->nHeight), taken_height);
    test_chain::ExpectReadableIndex(node);
    SetFreeSpaceQueryForTesting({});
}

} // namespace
