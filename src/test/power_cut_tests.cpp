// Power cuts at every sync point of an operation: the block-tree and coins databases lose
// everything they received since their last sync, and the block and undo files go back to what
// they held at their last commit (test::FaultEnv::DropUnsynced). The cut after the n-th sync is
// played by failing every sync after it, so that nothing the operation does later reaches the
// disk, and ending the process with no flush. The operations: blocks accepted and written, a
// sync from a peer through the block-activation queue (its writer and activation threads),
// a sync of a pruning node whose coin flushes each span several LevelDB logs, invalidateblock,
// reconsiderblock, a rollback below the user's mark with its restore, both of those below a block
// whose data was dropped as unreadable, and a manual prune, also with its logs torn where a cut
// leaves them so. A plain start must then succeed without
// a reindex, report no tip on a marked
// branch, keep every decision answered (the marks, the pruned files), read every block its
// index says it has, verify, and once the peer has sent its blocks again be at the tip the marks
// leave it, with the coin set of a node that took the same blocks without a cut.

#include <validation.h>

#include <block_write_queue.h>
#include <node/blockstorage.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test_chain::ChainBuilder;
using test_chain::DiskNode;
using test_chain::DiskNodeOptions;

//! Outputs of each wide block's payment: its coins fill LevelDB's smallest write buffer (64 KiB)
//! about three times over, so that one coin flush spans several logs.
constexpr size_t WIDE_OUTPUTS{2500};

struct PowerCutChain {
    ChainBuilder builder;
    std::vector<CBlock> blocks;

    //! The last `wide` of the `length` blocks each pay a mature coinbase out to WIDE_OUTPUTS outputs.
    PowerCutChain(int length, int wide) : blocks{builder.Grow(length - wide)}
    {
        for (int i = 0; i < wide; ++i) {
            const CTransactionRef payment = builder.Split(builder.TakeCoin(), WIDE_OUTPUTS, /*fee=*/100'000);
            blocks.push_back(builder.MakeBlock(builder.Tip(), {payment}));
            builder.Add(blocks.back());
        }
    }
    uint256 HashAt(int height) const { return GetBlockIdentity(blocks.at(height - 1)); }
    int Length() const { return static_cast<int>(blocks.size()); }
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

bool WriteAll(DiskNode& node)
{
    BlockValidationState state;
    return node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS);
}

bool Invalidate(DiskNode& node, const PowerCutChain& chain, int height)
{
    BlockValidationState state;
    return node.State().InvalidateBlock(state, PowerCutEntry(node, chain, height)) &&
           node.State().ActivateBestChain(state);
}

/** Drops the data of the block at `height` as a start that could not read its record does. */
void DropData(DiskNode& node, const PowerCutChain& chain, int height)
{
    LOCK(::cs_main);
    node.Chainman().m_blockman.DropUnreadableBlockData(*PowerCutEntry(node, chain, height));
}

/** Mock time for a whole run, from the chain's last block on; back to the real clock after. */
struct PowerCutClock {
    explicit PowerCutClock(const PowerCutChain& chain)
    {
        SetMockTime(std::chrono::seconds{chain.blocks.back().nTime + 60});
    }
    ~PowerCutClock() { SetMockTime(std::chrono::seconds{0}); }
    PowerCutClock(const PowerCutClock&) = delete;
    PowerCutClock& operator=(const PowerCutClock&) = delete;
};

struct PowerCutCase {
    const char* what;
    int length;      //!< of the peer's chain
    int base_height; //!< the node's before the operation
    bool prune{false};
    //! The smallest write buffer of the coins database, so that a flush spans several logs.
    bool small_coins_buffer{false};
    //! Blocks at the end of the chain that pay out to many outputs (PowerCutChain).
    int wide_blocks{0};
    //! The cut leaves the logs torn instead of cut short (test::FaultEnv::tear_logs).
    bool torn_logs{false};
    //! Run on the base node before it is stopped cleanly: what was answered long before the cut.
    std::function<void(DiskNode&, const PowerCutChain&)> prepare{};
    //! The operation the power cuts fall into; whether it answered success.
    std::function<bool(DiskNode&, const PowerCutChain&)> act{};
    std::set<int> marks_before{}; //!< heights carrying their own failure mark before the operation
    std::set<int> marks_after{};  //!< the same once the operation answered
};

class PowerCut
{
public:
    PowerCut(const PowerCutCase& c, const PowerCutChain& chain) : m_case{c}, m_chain{chain}
    {
        const PowerCutClock clock{m_chain};
        DiskNode node{m_chain.builder.Params(), m_base.path(), Options(nullptr)};
        EXPECT_TRUE(node.Load());
        for (int h = 1; h <= m_case.base_height; ++h) EXPECT_TRUE(node.Process(m_chain.blocks[h - 1]));
        if (m_case.prepare) m_case.prepare(node, m_chain);
        EXPECT_TRUE(WriteAll(node));

        test::TempDir peer_dir;
        DiskNode peer{m_chain.builder.Params(), peer_dir.path()};
        EXPECT_TRUE(peer.Load());
        for (const CBlock& block : m_chain.blocks) EXPECT_TRUE(peer.Process(block));
        m_tip_coins = test_chain::UtxoHash(peer.State());
    }

    /** Runs the operation with the power cut after its `cut`-th sync (none: after the operation)
     *  and checks the plain start that follows. Answers how many syncs the operation made. */
    int64_t Run(std::optional<int64_t> cut)
    {
        const PowerCutClock clock{m_chain};
        test::TempDir dir;
        fs::copy(m_base.path(), dir.path(), fs::copy_options::recursive);
        test::FaultEnv env;
        env.WatchOutside(fs::PathToString(dir.path() / "blocks"), {"blk", "rev"});
        bool answered{false};
        int64_t syncs{0};
        {
            DiskNode node{m_chain.builder.Params(), dir.path(), Options(&env)};
            node.Chainman().m_blockman.SetCommitHook(
                [&env](const fs::path& file) { return env.CommitOutside(fs::PathToString(file)); });
            EXPECT_TRUE(node.Load());
            const int64_t before = env.Calls(test::FaultEnv::SYNC);
            if (cut) env.FailNth(test::FaultEnv::SYNC, *cut + 1, /*lasting=*/true);
            answered = m_case.act(node, m_chain);
            syncs = env.Calls(test::FaultEnv::SYNC) - before;
            // Gone without a flush.
        }
        env.tear_logs = m_case.torn_logs;
        env.DropUnsynced();

        SCOPED_TRACE(answered ? "answered" : "not answered");
        DiskNode node{m_chain.builder.Params(), dir.path(), Options(nullptr)};
        if (!node.Load()) {
            ADD_FAILURE() << "a plain start fails";
            return syncs;
        }
        const std::set<int> marks = PowerCutMarks(node);
        // A loaded tip on a marked branch is no tip to report: the start waits for the rewind.
        for (const int height : node.Notifications().TipHeights()) {
            EXPECT_TRUE(marks.empty() || height < *marks.begin()) << "the start reported height " << height;
        }
        BlockValidationState state;
        EXPECT_TRUE(node.State().ActivateBestChain(state));
        if (answered) {
            EXPECT_EQ(marks, m_case.marks_after);
        } else {
            EXPECT_TRUE(marks == m_case.marks_before || marks == m_case.marks_after) << marks.size() << " marks";
        }
        if (answered && m_case.prune) {
            LOCK(::cs_main);
            EXPECT_FALSE(node.Chainman().ActiveChain()[1]->nStatus & BLOCK_HAVE_DATA) << "the prune undone";
        }
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        // The peer sends again the blocks whose data the node dropped as unreadable.
        const std::vector<int> dropped = WITH_LOCK(::cs_main, {
            std::vector<int> heights;
            for (const CBlockIndex* entry : node.Chainman().m_blockman.m_dropped_data)
                heights.push_back(entry->nHeight);
            return heights;
        });
        for (const int h : dropped) EXPECT_TRUE(node.Process(m_chain.blocks[h - 1])) << "height " << h;
        EXPECT_EQ(test_chain::Verify(node.State(), 4, m_case.prune ? 100 : 0), VerifyDBResult::VERIFY_OK);
        {
            // Every block the index says is stored reads.
            LOCK(::cs_main);
            for (const CBlockIndex* entry : node.Chainman().m_blockman.AllBlockIndexEntries()) {
                CBlock block;
                if (entry->nStatus & BLOCK_HAVE_DATA) {
                    EXPECT_TRUE(node.Chainman().m_blockman.ReadBlock(block, *entry)) << "height " << entry->nHeight;
                }
            }
        }
        // The peer sends the blocks above the tip again.
        for (int h = node.Tip()->nHeight + 1; h <= m_chain.Length(); ++h) (void)node.Process(m_chain.blocks[h - 1]);
        EXPECT_TRUE(node.State().ActivateBestChain(state));
        EXPECT_EQ(node.Tip()->nHeight, marks.empty() ? m_chain.Length() : *marks.begin() - 1);
        // At the peer's tip, the coin set is the peer's: no coin a written flush held is missing.
        if (node.Tip()->nHeight == m_chain.Length()) {
            EXPECT_EQ(test_chain::UtxoHash(node.State()), m_tip_coins);
        }
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        return syncs;
    }

private:
    const PowerCutCase& m_case;
    const PowerCutChain& m_chain;
    test::TempDir m_base;
    //! The coin set's hash at the chain's tip, from a node that took every block without a cut.
    uint256 m_tip_coins;

    //! Small block files: the operations roll over to new ones and commit the old.
    DiskNodeOptions Options(leveldb::Env* env) const
    {
        return {.prune = m_case.prune,
                .small_files = !m_case.prune,
                .coins_db_cache = m_case.small_coins_buffer ? size_t{256} << 10 : DiskNodeOptions{}.coins_db_cache,
                .env = env};
    }
};

/** A sync from a peer: headers first, then each block accepted and queued, written by the
 *  queue's writer and connected by its activation thread. Each block moves the clock past the
 *  periodic write, so that the activation thread writes the index and the coins as it goes. */
bool SyncThroughQueue(DiskNode& node, const PowerCutChain& chain, int from_height)
{
    ChainstateManager& chainman = node.Chainman();
    std::vector<CBlockHeader> headers(chain.blocks.begin() + from_height, chain.blocks.end());
    BlockValidationState state;
    if (!chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) return false;
    auto now = std::chrono::seconds{chain.blocks.back().nTime + 60};
    {
        BlockWriteQueue queue{chainman, [&now](NodeId, const std::shared_ptr<const CBlock>&, bool) {
                                  now += std::chrono::hours{2};
                                  SetMockTime(now);
                              }};
        for (int h = from_height + 1; h <= chain.Length(); ++h) {
            auto block = std::make_shared<const CBlock>(chain.blocks[h - 1]);
            bool new_block{false};
            ChainstateManager::PendingBlockWrite write;
            if (!chainman.AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block,
                                         /*keep_for_connection=*/true, &write)) {
                break;
            }
            queue.Push(/*peer=*/0, block, write.index ? std::optional{write} : std::nullopt);
        }
        queue.WaitFor(/*peer=*/0);
    }
    return node.Tip()->nHeight == chain.Length() && node.Notifications().FatalErrors().empty();
}

constexpr int POWER_CUT_LENGTH{40};
constexpr int POWER_CUT_HEIGHT{30};
//! Blocks a manual prune keeps below the tip.
constexpr int PRUNE_KEEPS{288};
//! A chain whose first small block files lie wholly below what a prune keeps.
constexpr int PRUNE_LENGTH{640};

/** Every operation whose sync points the cuts fall on; each is a test of its own, so that they
 *  run side by side and each one's time stays far from the suite's limit. */
const std::vector<PowerCutCase>& PowerCutCases()
{
    static const std::vector<PowerCutCase> cases{
        {.what = "blocks accepted and written",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_HEIGHT,
         .act =
             [](DiskNode& node, const PowerCutChain& chain) {
                 bool ok{true};
                 for (int h = POWER_CUT_HEIGHT + 1; h <= chain.Length(); ++h)
                     ok = node.Process(chain.blocks[h - 1]) && ok;
                 return ok && WriteAll(node);
             }},
        {.what = "a sync from a peer through the writer and activation threads",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_HEIGHT,
         .act = [](DiskNode& node,
                   const PowerCutChain& chain) { return SyncThroughQueue(node, chain, POWER_CUT_HEIGHT); }},
        {.what = "invalidateblock",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_LENGTH,
         .act = [](DiskNode& node, const PowerCutChain& chain) { return Invalidate(node, chain, 20); },
         .marks_after = {20}},
        {.what = "reconsiderblock",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_LENGTH,
         .prepare = [](DiskNode& node, const PowerCutChain& chain) { EXPECT_TRUE(Invalidate(node, chain, 20)); },
         .act =
             [](DiskNode& node, const PowerCutChain& chain) {
                 BlockValidationState state;
                 return node.State().ReconsiderBlock(state, PowerCutEntry(node, chain, 20));
             },
         .marks_before = {20}},
        {.what = "a rollback below the user's mark and its restore",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_LENGTH,
         .prepare = [](DiskNode& node, const PowerCutChain& chain) { EXPECT_TRUE(Invalidate(node, chain, 25)); },
         .act =
             [](DiskNode& node, const PowerCutChain& chain) {
                 node::BlockManager& blockman = node.Chainman().m_blockman;
                 CBlockIndex* root = PowerCutEntry(node, chain, 10);
                 const uint64_t hold = WITH_LOCK(::cs_main, return blockman.HoldTemporaryRollback(*root));
                 const auto before = WITH_LOCK(::cs_main, return blockman.FailuresBeforeRollback(hold));
                 bool ok = Invalidate(node, chain, 10) && WriteAll(node);
                 BlockValidationState state;
                 ok = ok && node.State().RestoreFailureMarks(state, root, before);
                 WITH_LOCK(::cs_main, blockman.EndTemporaryRollback(hold));
                 return ok && node.Tip()->nHeight == 24;
             },
         .marks_before = {25},
         .marks_after = {25}},
        // A command that would have to disconnect a block whose data was dropped refuses before
        // it disconnects anything: no cut finds a mark it set.
        {.what = "invalidateblock below a block whose data was dropped",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_LENGTH,
         .prepare = [](DiskNode& node, const PowerCutChain& chain) { DropData(node, chain, POWER_CUT_LENGTH - 2); },
         .act =
             [](DiskNode& node, const PowerCutChain& chain) {
                 const bool ok = Invalidate(node, chain, POWER_CUT_LENGTH - 5);
                 // What an orderly stop after the answer writes.
                 return WriteAll(node) && ok;
             }},
        {.what = "a rollback below a block whose data was dropped and its restore",
         .length = POWER_CUT_LENGTH,
         .base_height = POWER_CUT_LENGTH,
         .prepare = [](DiskNode& node, const PowerCutChain& chain) { DropData(node, chain, POWER_CUT_LENGTH - 2); },
         .act =
             [](DiskNode& node, const PowerCutChain& chain) {
                 node::BlockManager& blockman = node.Chainman().m_blockman;
                 CBlockIndex* root = PowerCutEntry(node, chain, POWER_CUT_LENGTH - 5);
                 const uint64_t hold = WITH_LOCK(::cs_main, return blockman.HoldTemporaryRollback(*root));
                 const auto before = WITH_LOCK(::cs_main, return blockman.FailuresBeforeRollback(hold));
                 bool ok = Invalidate(node, chain, POWER_CUT_LENGTH - 5) && WriteAll(node);
                 BlockValidationState state;
                 ok = node.State().RestoreFailureMarks(state, root, before) && ok;
                 WITH_LOCK(::cs_main, blockman.EndTemporaryRollback(hold));
                 return WriteAll(node) && ok;
             }},
        {.what = "a sync of a pruning node whose coin flushes span several logs",
         .length = PRUNE_LENGTH + 2,
         .base_height = PRUNE_LENGTH,
         .prune = true,
         .small_coins_buffer = true,
         .wide_blocks = 2,
         .prepare = [](DiskNode& node, const PowerCutChain&) { EXPECT_TRUE(node.PruneTo(PRUNE_LENGTH - PRUNE_KEEPS)); },
         .act = [](DiskNode& node, const PowerCutChain& chain) { return SyncThroughQueue(node, chain, PRUNE_LENGTH); }},
        {.what = "pruneblockchain",
         .length = PRUNE_LENGTH,
         .base_height = PRUNE_LENGTH,
         .prune = true,
         .act = [](DiskNode& node, const PowerCutChain& chain) { return node.PruneTo(chain.Length() - PRUNE_KEEPS); }},
        // The prune flush writes the index, the coins, then the index again, each write synced:
        // a cut inside one leaves its log record with zeros from a page of the file on.
        {.what = "a cut inside the prune flush's second index write, or any other, tearing its log",
         .length = PRUNE_LENGTH,
         .base_height = PRUNE_LENGTH,
         .prune = true,
         .torn_logs = true,
         .act = [](DiskNode& node, const PowerCutChain& chain) { return node.PruneTo(chain.Length() - PRUNE_KEEPS); }},
        // The coins written last far below what the prune removes, as on a node whose small cache
        // was never full before its first prune: a cut while the prune's flush writes the coins
        // leaves a replay from that old state, which needs every block above it.
        {.what = "pruneblockchain with the coins written long before",
         .length = PRUNE_LENGTH,
         .base_height = POWER_CUT_HEIGHT,
         .prune = true,
         .small_coins_buffer = true,
         .wide_blocks = 2,
         .act =
             [](DiskNode& node, const PowerCutChain& chain) {
                 bool ok{true};
                 for (int h = POWER_CUT_HEIGHT + 1; h <= chain.Length(); ++h)
                     ok = node.Process(chain.blocks[h - 1]) && ok;
                 return node.PruneTo(chain.Length() - PRUNE_KEEPS) && ok;
             }},
    };
    return cases;
}

/** The test's name of an operation: its words run together, each capitalised. */
std::string CaseName(const testing::TestParamInfo<size_t>& info)
{
    std::string name;
    bool word_start{true};
    for (const char c : std::string{PowerCutCases()[info.param].what}) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        } else if (c == ' ') {
            word_start = true;
        }
    }
    return name;
}

class PowerCutAtEachSyncPoint : public testing::TestWithParam<size_t>
{};

TEST_P(PowerCutAtEachSyncPoint, APlainStartSucceedsAndTheAnsweredDecisionsHold)
{
    const PowerCutCase& c = PowerCutCases()[GetParam()];
    SCOPED_TRACE(c.what);
    const PowerCutChain chain{c.length, c.wide_blocks};
    PowerCut run{c, chain};
    if (HasFailure()) return;
    const int64_t syncs = run.Run(std::nullopt);
    for (int64_t cut = 0; cut < syncs && !HasFailure(); ++cut) {
        SCOPED_TRACE("cut after sync " + std::to_string(cut));
        (void)run.Run(cut);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCutAtEachSyncPoint, testing::Range(size_t{0}, PowerCutCases().size()),
                         CaseName);

} // namespace
