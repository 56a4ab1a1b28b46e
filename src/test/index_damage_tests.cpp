// A stopped index whose database was damaged rebuilds itself from the genesis block: a flipped
// byte in its log fails LevelDB's open, damage in its tables is met by the lookups, a rewind or a
// compaction; the rebuild is logged and named in the summary while it lasts, and no damage stops
// the node. A log a power cut tore (a page that never reached the disk after LevelDB had switched
// to that log) is recovered up to the tear, and the index goes on from there. In every case the
// start succeeds, the index then answers for every block from the first to the tip, and nothing
// advises -reindex. An index that cannot be rebuilt, or whose damage comes back after every
// rebuild, stays off and says why, without a prune lock.

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/startup.h>
#include <index/txindex.h>
#include <kernel/chain.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using test_chain::IndexTestNode;
using test_chain::RecordedChain;

namespace {

/** The non-empty logs of the closed database in `dir`. */
std::vector<fs::path> Logs(const fs::path& dir)
{
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator{dir}) {
        if (entry.path().extension() == ".log" && fs::file_size(entry.path()) > 0) logs.push_back(entry.path());
    }
    return logs;
}

/** Applies `change` to the bytes of every non-empty log in `dir`. */
void ChangeLogs(const fs::path& dir, const std::function<void(std::vector<char>&)>& change)
{
    const std::vector<fs::path> logs = Logs(dir);
    ASSERT_FALSE(logs.empty()) << fs::PathToString(dir);
    for (const fs::path& log : logs) {
        std::vector<char> bytes;
        {
            std::ifstream in{log, std::ios::binary};
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        change(bytes);
        std::ofstream out{log, std::ios::binary | std::ios::trunc};
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

void FlipLogByte(const fs::path& dir)
{
    ChangeLogs(dir, [](std::vector<char>& bytes) { bytes[bytes.size() / 2] ^= 0x5a; });
}

/** A log LevelDB switched to and never synced, cut by a power with part of the page cache
 *  written back: its second page never reached the disk (it reads as zeros), the pages around it
 *  did, so that a record is torn in the middle of the log. */
void LoseLogPage(const fs::path& dir)
{
    ChangeLogs(dir, [](std::vector<char>& bytes) {
        ASSERT_GT(bytes.size(), 3 * 4096u) << "too small a log to lose a page in its middle";
        std::fill(bytes.begin() + 4096, bytes.begin() + 2 * 4096, '\0');
    });
}

struct DamageCase {
    const char* what;
    void (*damage)(const fs::path& db);
    //! Whether the index must be rebuilt from the genesis block; else LevelDB may recover what
    //! the log holds up to the tear by itself, and the index goes on from there.
    bool must_rebuild;
};

const DamageCase DAMAGE_CASES[] = {
    {"a byte flipped in the middle of the log", FlipLogByte, true},
    {"a power cut after the log switch", LoseLogPage, false},
    {"tables a failing disk damaged", test_chain::DamageIndexDatabase, true},
};

/** The blocks of the active chain from height 1 to the tip. */
std::vector<const CBlockIndex*> ChainBlocks(IndexTestNode& node)
{
    std::vector<const CBlockIndex*> blocks;
    LOCK(::cs_main);
    const CChain& chain = node.Driver().State().m_chain;
    for (int h = 1; h <= chain.Height(); ++h) blocks.push_back(chain[h]);
    return blocks;
}

/** A node with a recorded chain, and every block it was given by the hash it is known by. */
struct ChainNode {
    explicit ChainNode(const RecordedChain& chain) : node{chain.chain.Params()}
    {
        for (const CBlock& block : chain.blocks) Connect(block);
    }
    void Connect(const CBlock& block)
    {
        node.Connect(block);
        blocks.emplace(node.Driver().Tip()->GetBlockHash(), block);
    }
    fs::path Indexes() const { return node.DataDir() / "regtest" / "indexes"; }

    IndexTestNode node;
    std::map<uint256, CBlock> blocks;
};

/** One kind of index: where its database lives, how it is opened (wiped with `wipe`), whether it
 *  answers rightly for a block, and whether a rewind reads its database. */
struct IndexKind {
    const char* name;
    fs::path db;
    std::unique_ptr<BaseIndex> (*make)(IndexTestNode& node, bool wipe);
    bool (*answers)(const BaseIndex& index, const CBlockIndex& block, const std::map<uint256, CBlock>& blocks);
    bool rewind_reads;
};

const IndexKind INDEX_KINDS[] = {
    {"txindex", fs::u8path("txindex"),
     [](IndexTestNode& node, bool wipe) -> std::unique_ptr<BaseIndex> {
         return std::make_unique<TxIndex>(node.MakeChain(), 1 << 20, false, wipe);
     },
     [](const BaseIndex& index, const CBlockIndex& block, const std::map<uint256, CBlock>& blocks) {
         for (const CTransactionRef& tx : blocks.at(block.GetBlockHash()).vtx) {
             uint256 block_hash;
             CTransactionRef found;
             if (!static_cast<const TxIndex&>(index).FindTx(tx->GetHash().ToUint256(), block_hash, found)) return false;
             if (block_hash != block.GetBlockHash() || *found != *tx) return false;
         }
         return true;
     },
     /*rewind_reads=*/false},
    {"block filter index", fs::u8path("blockfilter") / "basic" / "db",
     [](IndexTestNode& node, bool wipe) -> std::unique_ptr<BaseIndex> {
         return std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC, 1 << 20, false, wipe);
     },
     [](const BaseIndex& index, const CBlockIndex& block, const std::map<uint256, CBlock>&) {
         const auto& filters = static_cast<const BlockFilterIndex&>(index);
         BlockFilter filter;
         uint256 header;
         return filters.LookupFilter(&block, filter) && filter.GetBlockHash() == block.GetBlockHash() &&
                filters.LookupFilterHeader(&block, header);
     },
     /*rewind_reads=*/true},
    {"coinstatsindex", fs::u8path("coinstats") / "db",
     [](IndexTestNode& node, bool wipe) -> std::unique_ptr<BaseIndex> {
         return std::make_unique<CoinStatsIndex>(node.MakeChain(), 1 << 20, false, wipe);
     },
     [](const BaseIndex& index, const CBlockIndex& block, const std::map<uint256, CBlock>&) {
         const std::optional<kernel::CCoinsStats> stats = static_cast<const CoinStatsIndex&>(index).LookUpStats(block);
         return stats && stats->nHeight == block.nHeight && stats->hashBlock == block.GetBlockHash();
     },
     /*rewind_reads=*/true},
};

/** Builds the index of `kind` on `node` from nothing, then stops it. */
void BuildAndStop(ChainNode& node, const IndexKind& kind)
{
    const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/true);
    ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
    for (const CBlockIndex* block : ChainBlocks(node.node))
        ASSERT_TRUE(kind.answers(*index, *block, node.blocks)) << block->nHeight;
    index->Interrupt();
    index->Stop();
}

/** Waits until `index` is synced without a warning and answers for every block of the active
 *  chain, with its damage (when `must_rebuild`, or when logged at all) and its rebuild logged
 *  once; nothing advised -reindex and nothing stopped the node. */
void ExpectRebuilt(ChainNode& node, const IndexKind& kind, const BaseIndex& index,
                   const test_chain::IndexLogCapture& log, bool must_rebuild)
{
    const std::vector<const CBlockIndex*> blocks = ChainBlocks(node.node);
    const std::string damaged = index.GetName() + ": its database is damaged (";
    const std::string rebuilt_line = index.GetName() + ": rebuilt from the genesis block\n";
    const auto ready = [&] {
        const IndexSummary summary = index.GetSummary();
        const std::string text = log.Text();
        return summary.synced && summary.warning.empty() &&
               (text.find(damaged) == std::string::npos || text.find(rebuilt_line) != std::string::npos) &&
               std::all_of(blocks.begin(), blocks.end(),
                           [&](const CBlockIndex* b) { return kind.answers(index, *b, node.blocks); });
    };
    for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    ASSERT_TRUE(ready()) << log.Text();

    const std::string text = log.Text();
    const size_t at = text.find(damaged);
    if (must_rebuild) {
        EXPECT_NE(at, std::string::npos) << text;
    }
    if (at != std::string::npos) {
        EXPECT_EQ(text.find(damaged, at + 1), std::string::npos) << "logged more than once:\n" << text;
    }
    EXPECT_EQ(text.find("-reindex"), std::string::npos) << text;
    EXPECT_EQ(node.node.FatalErrors(), 0);
}

/** Builds, stops, damages and starts again one kind of index for every damage case. */
void RebuildsAfterEveryDamage(const RecordedChain& chain, const IndexKind& kind)
{
    ChainNode node{chain};
    for (const DamageCase& c : DAMAGE_CASES) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(BuildAndStop(node, kind));
        ASSERT_NO_FATAL_FAILURE(c.damage(node.Indexes() / kind.db));

        // Before the index thread starts, which logs while it runs.
        test_chain::IndexLogCapture log;
        const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false);
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        // Lookups meet damage that the start did not; the index answers none of them wrongly.
        for (const CBlockIndex* block : ChainBlocks(node.node)) (void)kind.answers(*index, *block, node.blocks);
        ASSERT_NO_FATAL_FAILURE(ExpectRebuilt(node, kind, *index, log, c.must_rebuild));
        index->Interrupt();
        index->Stop();
    }
}

struct IndexDamageTest : ::testing::Test {
    RecordedChain chain{200};
};

TEST_F(IndexDamageTest, TransactionIndexRebuilds) { RebuildsAfterEveryDamage(chain, INDEX_KINDS[0]); }
TEST_F(IndexDamageTest, BlockFilterIndexRebuilds) { RebuildsAfterEveryDamage(chain, INDEX_KINDS[1]); }
TEST_F(IndexDamageTest, CoinStatsIndexRebuilds) { RebuildsAfterEveryDamage(chain, INDEX_KINDS[2]); }

// Damage that a rewind meets before any lookup does (a reorganisation far enough back to read the
// damaged entries) and damage that a compaction meets (LevelDB then fails every later write with
// its corruption status, a commit's first): each is the index's damage, rebuilt without stopping
// the node. The txindex's rewind reads nothing; its damage is met by the lookups after it.
TEST_F(IndexDamageTest, DamageARewindOrACompactionMeetsFirstIsRebuilt)
{
    constexpr int FORK_HEIGHT{20};
    const CBlock fork_block =
        chain.chain.MakeBlock(chain.chain.Tip()->GetAncestor(FORK_HEIGHT), {}, {.time_step = 700});
    const CBlock next_block = chain.chain.MakeBlock(chain.chain.Tip(), {});
    struct Case {
        const char* what;
        bool compact_on_open;
    };
    for (const Case& c : {Case{"a rewind", false}, Case{"a compaction", true}}) {
        for (const IndexKind& kind : INDEX_KINDS) {
            SCOPED_TRACE(std::string{c.what} + ", " + kind.name);
            ChainNode node{chain};
            ASSERT_NO_FATAL_FAILURE(BuildAndStop(node, kind));
            ASSERT_NO_FATAL_FAILURE(test_chain::DamageIndexDatabase(node.Indexes() / kind.db));
            node.node.Context().args->ForceSetValue("-forcecompactdb", c.compact_on_open ? "1" : "0");

            test_chain::IndexLogCapture log;
            const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false);
            ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
            if (c.compact_on_open) {
                node.node.Flush();
                node.Connect(next_block);
            } else {
                while (node.node.Driver().Tip()->nHeight > FORK_HEIGHT) ASSERT_NO_FATAL_FAILURE(node.node.Disconnect());
                node.Connect(fork_block);
            }
            node.node.SyncQueue();
            EXPECT_EQ(node.node.FatalErrors(), 0) << log.Text();
            ASSERT_NO_FATAL_FAILURE(
                ExpectRebuilt(node, kind, *index, log, /*must_rebuild=*/c.compact_on_open || kind.rewind_reads));
            index->Interrupt();
            index->Stop();
        }
    }
}

/** Waits until the summary's warning of `index` contains `text`; the warning then. */
std::string AwaitWarning(const BaseIndex& index, const std::string& text)
{
    std::string warning;
    for (int i = 0; i < 3000; ++i) {
        warning = index.GetSummary().warning;
        if (warning.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return warning;
}

/** Whether the block manager holds a prune lock of `index`. */
bool HoldsPruneLock(IndexTestNode& node, const BaseIndex& index)
{
    LOCK(::cs_main);
    return node.Driver().Chainman().m_blockman.HasPruneLock(index.GetName());
}

// An index that cannot be rebuilt (the blocks from the genesis block are gone; its new database
// cannot be opened) says so and the way out, answers nothing, and holds no prune lock; damage met
// when its database is opened stays untouched for the start to refuse.
TEST_F(IndexDamageTest, AnIndexThatCannotBeRebuiltSaysSo)
{
    struct Case {
        const char* what;
        bool pruned;
        //! Damage met when the database is opened (a flipped log byte) instead of by a lookup.
        bool at_open;
        const char* warning;
    };
    for (const Case& c :
         {Case{"the early blocks pruned", true, false,
               "cannot be rebuilt: it needs block data that has been pruned; restart with -reindex, or disable it"},
          Case{"a folder that cannot be opened", false, false, "; mend it and restart"},
          Case{"the early blocks pruned, damage met at the open", true, true,
               "cannot be rebuilt: it needs block data that has been pruned; restart with -reindex, or disable it"}}) {
        for (const IndexKind& kind : INDEX_KINDS) {
            SCOPED_TRACE(std::string{c.what} + ", " + kind.name);
            ChainNode node{chain};
            const fs::path db = node.Indexes() / kind.db;
            ASSERT_NO_FATAL_FAILURE(BuildAndStop(node, kind));
            ASSERT_NO_FATAL_FAILURE(c.at_open ? FlipLogByte(db) : test_chain::DamageIndexDatabase(db));
            std::map<std::string, uintmax_t> files_before;
            for (const auto& entry : fs::directory_iterator{db})
                files_before[fs::PathToString(entry.path())] = entry.file_size();
            if (c.pruned) test_chain::SetBlockData(node.node, 1, 10, /*have=*/false);

            const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false);
            ASSERT_TRUE(index->Init());
            if (c.at_open) {
                node.node.Context().indexes = {index.get()};
                EXPECT_FALSE(StartIndexBackgroundSync(node.node.Context()));
                node.node.Context().indexes.clear();
                std::map<std::string, uintmax_t> files_after;
                for (const auto& entry : fs::directory_iterator{db})
                    files_after[fs::PathToString(entry.path())] = entry.file_size();
                EXPECT_EQ(files_after, files_before) << "the damaged database was changed before the start refused";
            } else {
                ASSERT_TRUE(index->StartBackgroundSync());
                if (!c.pruned) {
                    fs::rename(db, db.parent_path() / fs::u8path(fs::PathToString(db.filename()) + ".moved"));
                    std::ofstream{db} << "not a folder";
                }
                for (const CBlockIndex* block : ChainBlocks(node.node)) (void)kind.answers(*index, *block, node.blocks);
            }
            const std::string warning = AwaitWarning(*index, c.warning);
            EXPECT_EQ(warning.rfind("Index \"" + index->GetName() + "\" cannot be rebuilt: ", 0), 0u) << warning;
            EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
            EXPECT_EQ(index->OffUntilRestart(), warning);
            const IndexSummary summary = index->GetSummary();
            EXPECT_FALSE(summary.synced);
            EXPECT_FALSE(kind.answers(*index, *ChainBlocks(node.node).back(), node.blocks));
            EXPECT_FALSE(HoldsPruneLock(node.node, *index));
            EXPECT_EQ(node.node.FatalErrors(), 0);
            index->Interrupt();
            index->Stop();
            if (c.pruned) test_chain::SetBlockData(node.node, 1, 10, /*have=*/true);
        }
    }
}

// Damage that comes back after every rebuild is a failing disk: after MAX_REBUILDS rebuilds the
// next damage keeps the index off until a restart, with a warning naming its folder, and without
// its prune lock; blocks go on being connected.
TEST_F(IndexDamageTest, DamageThatComesBackAfterEveryRebuildKeepsTheIndexOff)
{
    ChainNode node{chain};
    // Before the index's thread starts, and ended after it: the capture sets up the logger, which
    // that thread reads.
    test_chain::IndexLogCapture log;
    const std::unique_ptr<BaseIndex> made = INDEX_KINDS[1].make(node.node, /*wipe=*/true);
    const auto& index = static_cast<const BlockFilterIndex&>(*made);
    ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*made));
    const fs::path folder = node.Indexes() / "blockfilter" / "basic";
    const CBlockIndex* tip = node.node.Driver().Tip();
    const std::string off = "Index \"basic block filter index\" was damaged again after rebuilding; the disk of " +
                            fs::PathToString(folder / "db") +
                            " may be failing. It stays off until the node is restarted.";
    for (int damage = 0; damage <= BaseIndex::MAX_REBUILDS; ++damage) {
        SCOPED_TRACE("damage " + std::to_string(damage + 1));
        const auto rebuilt = [&] {
            const IndexSummary summary = index.GetSummary();
            return summary.synced && summary.warning.empty() && summary.best_block_height == tip->nHeight;
        };
        for (int i = 0; i < 3000 && !rebuilt(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        ASSERT_TRUE(rebuilt()) << log.Text();
        ASSERT_NO_FATAL_FAILURE(test_chain::FlipFilterRecordByte(index, folder / "fltr00000.dat", *tip, 5, false));
        BlockFilter filter;
        EXPECT_FALSE(index.LookupFilter(tip->GetAncestor(5), filter));
    }
    EXPECT_EQ(AwaitWarning(index, "It stays off"), off);
    EXPECT_EQ(index.OffUntilRestart(), off);
    EXPECT_FALSE(index.GetSummary().synced);
    EXPECT_FALSE(HoldsPruneLock(node.node, index));
    const std::string text = log.Text();
    size_t rebuilds = 0;
    for (size_t at = text.find("the damaged database was replaced"); at != std::string::npos;
         at = text.find("the damaged database was replaced", at + 1)) {
        ++rebuilds;
    }
    EXPECT_EQ(rebuilds, static_cast<size_t>(BaseIndex::MAX_REBUILDS)) << text;

    node.Connect(chain.chain.MakeBlock(chain.chain.Tip(), {}));
    node.node.SyncQueue();
    EXPECT_FALSE(index.GetSummary().synced);
    EXPECT_EQ(node.node.FatalErrors(), 0);
    made->Interrupt();
    made->Stop();
}

} // namespace
