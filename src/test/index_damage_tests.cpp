// A stopped index whose database was damaged rebuilds itself from the genesis block: a flipped
// byte in its log fails LevelDB's open, damage in its tables is met by the lookups, a rewind or a
// compaction; the rebuild is logged and named in the summary while it lasts, and no damage stops
// the node. A log a power cut tore (a page that never reached the disk after LevelDB had switched
// to that log) is recovered up to the tear, and the index goes on from there. In every case the
// start succeeds, the index then answers for every block from the first to the tip, and nothing
// advises -reindex. An index that cannot be rebuilt, or whose damage comes back after every
// rebuild, stays off and says why, without a prune lock. An index whose files lost records, a
// table the open would drop or cannot read, or that cannot be written, is found and taken out of
// use by whichever path meets it first, and never stops the node.

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/startup.h>
#include <index/txindex.h>
#include <kernel/chain.h>
#include <util/fs_helpers.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/leveldb_env.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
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

//! The cache of the indexes here: a quarter of it is the write buffer.
constexpr size_t INDEX_CACHE{1 << 20};

/** One kind of index: where its database lives, how it is opened (wiped with `wipe`, with `cache`
 *  bytes of cache), whether it answers rightly for a block, and whether a rewind reads its
 *  database. */
struct IndexKind {
    const char* name;
    fs::path db;
    std::unique_ptr<BaseIndex> (*make)(IndexTestNode& node, bool wipe, size_t cache);
    bool (*answers)(const BaseIndex& index, const CBlockIndex& block, const std::map<uint256, CBlock>& blocks);
    bool rewind_reads;
};

const IndexKind INDEX_KINDS[] = {
    {"txindex", fs::u8path("txindex"),
     [](IndexTestNode& node, bool wipe, size_t cache) -> std::unique_ptr<BaseIndex> {
         return std::make_unique<TxIndex>(node.MakeChain(), cache, false, wipe);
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
     [](IndexTestNode& node, bool wipe, size_t cache) -> std::unique_ptr<BaseIndex> {
         return std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC, cache, false, wipe);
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
     [](IndexTestNode& node, bool wipe, size_t cache) -> std::unique_ptr<BaseIndex> {
         return std::make_unique<CoinStatsIndex>(node.MakeChain(), cache, false, wipe);
     },
     [](const BaseIndex& index, const CBlockIndex& block, const std::map<uint256, CBlock>&) {
         const std::optional<kernel::CCoinsStats> stats = static_cast<const CoinStatsIndex&>(index).LookUpStats(block);
         return stats && stats->nHeight == block.nHeight && stats->hashBlock == block.GetBlockHash();
     },
     /*rewind_reads=*/true},
};

/** Builds the index of `kind` on `node` from nothing with `cache` bytes of cache, then stops it. */
void BuildAndStop(ChainNode& node, const IndexKind& kind, size_t cache = INDEX_CACHE)
{
    const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/true, cache);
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
        const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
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
// An entry lost with a table that the open's samples miss (a MANIFEST that lost the table's
// record with its file leaves no other trace) is damage where it is found: for the indexes keyed
// by height, at the lookup of a block of the index's chain, which never answers "not found" while
// the index says it is synced; for the txindex, whose oldest entries are those of block 1 (the
// genesis block's are never written), at the open's deepest sample.
TEST_F(IndexDamageTest, AnEntryLostWithATableIsFoundAtTheLookupOrTheOpen)
{
    //! How the lost entry is looked up: alone, or in a range of filters or of filter hashes that
    //! holds it, from the block before it to the tip.
    enum class Lookup { ONE, FILTER_RANGE, HASH_RANGE };
    struct Case {
        const IndexKind& kind;
        int height;
        Lookup lookup;
    };
    // Height 100 of 200 lies between the open's samples (200 to 185, 184, 168, 136, 72, the first).
    const Case cases[] = {
        {INDEX_KINDS[1], 100, Lookup::ONE},        {INDEX_KINDS[1], 100, Lookup::FILTER_RANGE},
        {INDEX_KINDS[1], 100, Lookup::HASH_RANGE}, {INDEX_KINDS[2], 100, Lookup::ONE},
        {INDEX_KINDS[0], 1, Lookup::ONE},
    };
    for (const Case& c : cases) {
        const char* const lookups[] = {"alone", "in a filter range", "in a filter hash range"};
        SCOPED_TRACE(std::string{c.kind.name} + ", looked up " + lookups[static_cast<int>(c.lookup)]);
        ChainNode node{chain};
        ASSERT_NO_FATAL_FAILURE(BuildAndStop(node, c.kind));
        const CBlockIndex* lost = ChainBlocks(node.node).at(static_cast<size_t>(c.height - 1));
        {
            CDBWrapper db{DBParams{.path = node.Indexes() / c.kind.db, .cache_size = 1 << 20}};
            CDBBatch batch{db};
            if (&c.kind == &INDEX_KINDS[0]) {
                for (const CTransactionRef& tx : node.blocks.at(lost->GetBlockHash()).vtx)
                    batch.Erase(std::pair{uint8_t{'t'}, tx->GetHash().ToUint256()});
            } else {
                const auto h = static_cast<uint32_t>(c.height);
                const std::array<std::byte, 5> key{std::byte{'t'}, std::byte(h >> 24), std::byte(h >> 16),
                                                   std::byte(h >> 8), std::byte(h)};
                batch.EraseKey(key);
            }
            db.WriteBatch(batch, /*fSync=*/true);
        }
        test_chain::IndexLogCapture log;
        const std::unique_ptr<BaseIndex> index = c.kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        if (index->GetSummary().synced) {
            const CBlockIndex* tip = ChainBlocks(node.node).back();
            std::vector<BlockFilter> range;
            std::vector<uint256> hashes;
            switch (c.lookup) {
            case Lookup::ONE: EXPECT_FALSE(c.kind.answers(*index, *lost, node.blocks)); break;
            case Lookup::FILTER_RANGE:
                EXPECT_FALSE(static_cast<const BlockFilterIndex&>(*index).LookupFilterRange(c.height - 1, tip, range));
                break;
            case Lookup::HASH_RANGE:
                EXPECT_FALSE(
                    static_cast<const BlockFilterIndex&>(*index).LookupFilterHashRange(c.height - 1, tip, hashes));
                break;
            }
            // Found by that lookup itself, before the single lookups that follow would find it.
            EXPECT_NE(log.Text().find(index->GetName() + ": its database is damaged ("), std::string::npos)
                << log.Text();
        }
        ASSERT_NO_FATAL_FAILURE(ExpectRebuilt(node, c.kind, *index, log, /*must_rebuild=*/true));
        index->Interrupt();
        index->Stop();
    }
}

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
            const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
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

            const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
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
    const std::unique_ptr<BaseIndex> made = INDEX_KINDS[1].make(node.node, /*wipe=*/true, INDEX_CACHE);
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

/** How often `needle` occurs in `text`. */
size_t Occurrences(const std::string& text, const std::string& needle)
{
    size_t count{0};
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

/** The table files of the closed database in `db`. */
std::vector<fs::path> Tables(const fs::path& db)
{
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator{db}) {
        if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
    }
    return tables;
}

void RemoveCurrent(const fs::path& db) { ASSERT_TRUE(fs::remove(db / "CURRENT")); }

/** Cuts the MANIFEST that CURRENT names inside its last record, as a writer that died while
 *  appending it leaves it: at the record's start, its 7-byte header and half its payload. The
 *  records follow LevelDB's log format (32 KiB blocks; a block's tail shorter than a header is
 *  padding; a record of type 1 or 2 starts a logical record). */
void CutManifestInItsLastRecord(const fs::path& db)
{
    std::string name;
    std::ifstream{db / "CURRENT"} >> name;
    const fs::path manifest = db / fs::u8path(name);
    std::vector<unsigned char> bytes;
    {
        std::ifstream in{manifest, std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    constexpr size_t BLOCK_SIZE{32768};
    constexpr size_t HEADER_SIZE{7};
    std::optional<std::pair<size_t, size_t>> last;
    for (size_t at = 0; at + HEADER_SIZE <= bytes.size();) {
        if (BLOCK_SIZE - at % BLOCK_SIZE < HEADER_SIZE) {
            at += BLOCK_SIZE - at % BLOCK_SIZE;
            continue;
        }
        const size_t length = bytes[at + 4] | size_t{bytes[at + 5]} << 8;
        const unsigned char type = bytes[at + 6];
        if (type == 1 || type == 2) last = {at, length};
        at += HEADER_SIZE + length;
    }
    ASSERT_TRUE(last) << fs::PathToString(manifest);
    fs::resize_file(manifest, last->first + HEADER_SIZE + last->second / 2);
}

/** Cuts every table to half its size: its MANIFEST still says it is longer. */
void TruncateTables(const fs::path& db)
{
    const std::vector<fs::path> tables = Tables(db);
    ASSERT_FALSE(tables.empty()) << fs::PathToString(db);
    for (const fs::path& table : tables) fs::resize_file(table, fs::file_size(table) / 2);
}

/** What a crash leaves for the next open to delete: here a copy of a live table under a number
 *  no file has, which holds nothing the database lacks. */
void LeaveCrashTable(const fs::path& db)
{
    const std::vector<fs::path> tables = Tables(db);
    ASSERT_FALSE(tables.empty()) << fs::PathToString(db);
    uint64_t highest{0};
    for (const auto& entry : fs::directory_iterator{db}) {
        const std::string stem = fs::PathToString(entry.path().stem());
        if (!stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            highest = std::max<uint64_t>(highest, std::stoull(stem));
        }
    }
    fs::copy_file(tables.front(), db / fs::u8path(tinyformat::format("%06u.ldb", highest + 50)));
}

/** What follows a damage of the stopped database. */
enum class Outcome {
    //! The damage is reported and the index rebuilt from the genesis block.
    REBUILT,
    //! Nothing is reported and nothing rebuilt.
    UNTOUCHED,
    //! A pruned node: the lookups find the damage and the index stays off; after the chain moved
    //! to another branch, a restart rewinds the index, meets the damage again and stays off.
    OFF_ACROSS_A_RESTART,
};

struct FileFaultRow {
    const char* what;
    void (*damage)(const fs::path& db);
    //! -forcecompactdb: the open compacts the database, whose error the next write returns.
    bool compact_on_open;
    //! The chain moves back to FORK_HEIGHT and on to another branch once the index follows it.
    bool reorganise;
    Outcome outcome;
};

constexpr int FORK_HEIGHT{20};

const FileFaultRow FILE_FAULT_ROWS[] = {
    {"CURRENT removed", RemoveCurrent, false, false, Outcome::REBUILT},
    {"table truncated, met by a compaction", TruncateTables, true, false, Outcome::REBUILT},
    {"table truncated, met by a rewind", TruncateTables, false, true, Outcome::REBUILT},
    {"pruned, cannot be rebuilt, then a restart on another branch", TruncateTables, false, false,
     Outcome::OFF_ACROSS_A_RESTART},
    {"a table left by a crash", LeaveCrashTable, false, false, Outcome::UNTOUCHED},
};

/** A chain of 200 blocks and three more after it: the first is connected by a run of the index
 *  before its database is damaged (so that the open of that run turned the log of the build into
 *  a table, with the MANIFEST's last record adding it, and the log after it holds a commit); the
 *  others follow the damage. */
struct IndexFileFaultTest : ::testing::Test {
    RecordedChain chain{200};
    std::vector<CBlock> after;

    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            after.push_back(chain.chain.MakeBlock(chain.chain.Tip(), {}));
            chain.chain.Add(after.back());
        }
    }

    /** Builds the index of `kind` from nothing, restarts it, connects and commits the first block
     *  after the chain and stops it. */
    void BuildRestartAndStop(ChainNode& node, const IndexKind& kind)
    {
        ASSERT_NO_FATAL_FAILURE(BuildAndStop(node, kind));
        const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
        ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
        node.Connect(after[0]);
        node.node.SyncQueue();
        node.node.Flush();
        node.node.SyncQueue();
        ASSERT_EQ(index->GetSummary().best_block_height, 201);
        index->Interrupt();
        index->Stop();
    }
};

/** Lookups of every block of the active chain; their answers do not matter (damage they meet
 *  takes the index out of use, and none may be wrong). */
void LookUpAll(ChainNode& node, const IndexKind& kind, const BaseIndex& index)
{
    for (const CBlockIndex* block : ChainBlocks(node.node)) (void)kind.answers(index, *block, node.blocks);
}

// One damage of one file of the stopped database at a time, for each index, met first by the
// open, a compaction, a rewind or the lookups: damage is reported and rebuilt (on a pruned node it
// keeps the index off, also at a later start on another branch), what a crash leaves is not
// damage, and nothing stops the node; then the index takes a lookup, a commit and a block.
TEST_F(IndexFileFaultTest, DamageOfOneFileIsFoundAndNeverStopsTheNode)
{
    const std::string pruned_warning =
        "cannot be rebuilt: it needs block data that has been pruned; restart with -reindex, or disable it";
    for (const FileFaultRow& row : FILE_FAULT_ROWS) {
        for (const IndexKind& kind : INDEX_KINDS) {
            SCOPED_TRACE(std::string{row.what} + ", " + kind.name);
            ChainNode node{chain};
            const fs::path db = node.Indexes() / kind.db;
            ASSERT_NO_FATAL_FAILURE(BuildRestartAndStop(node, kind));
            ASSERT_NO_FATAL_FAILURE(row.damage(db));
            const std::vector<fs::path> tables_before = Tables(db);
            node.node.Context().args->ForceSetValue("-forcecompactdb", row.compact_on_open ? "1" : "0");

            test_chain::IndexLogCapture log;
            if (row.outcome == Outcome::OFF_ACROSS_A_RESTART) {
                test_chain::SetBlockData(node.node, 1, 10, /*have=*/false);
                {
                    const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
                    ASSERT_TRUE(index->Init());
                    ASSERT_TRUE(index->StartBackgroundSync());
                    LookUpAll(node, kind, *index);
                    EXPECT_NE(AwaitWarning(*index, pruned_warning).find(pruned_warning), std::string::npos);
                    index->Interrupt();
                    index->Stop();
                }
                // Three blocks back and one on another branch, while the index is off.
                for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(node.node.Disconnect());
                node.Connect(chain.chain.MakeBlock(chain.chain.Tip()->GetAncestor(198), {}, {.time_step = 700}));
                const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
                ASSERT_TRUE(index->Init());
                ASSERT_TRUE(index->StartBackgroundSync());
                // The rewind meets the damage before any lookup; the transaction index's rewind
                // reads nothing, and its lookups meet it.
                for (int i = 0; i < 3000 && index->OffUntilRestart().empty() && !index->GetSummary().synced; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds{10});
                }
                LookUpAll(node, kind, *index);
                EXPECT_NE(AwaitWarning(*index, pruned_warning).find(pruned_warning), std::string::npos) << log.Text();
                EXPECT_FALSE(index->GetSummary().synced);
                EXPECT_FALSE(HoldsPruneLock(node.node, *index));
                EXPECT_EQ(node.node.FatalErrors(), 0) << log.Text();
                index->Interrupt();
                index->Stop();
                test_chain::SetBlockData(node.node, 1, 10, /*have=*/true);
                continue;
            }

            const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
            ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
            // A block first, as on a node that goes on mining: its append, or the rewind to
            // another branch, meets the damage before any lookup.
            if (row.reorganise) {
                while (node.node.Driver().Tip()->nHeight > FORK_HEIGHT) ASSERT_NO_FATAL_FAILURE(node.node.Disconnect());
                node.Connect(
                    chain.chain.MakeBlock(chain.chain.Tip()->GetAncestor(FORK_HEIGHT), {}, {.time_step = 700}));
            } else {
                node.Connect(after[1]);
            }
            node.node.SyncQueue();
            node.node.Flush();
            node.node.SyncQueue();
            LookUpAll(node, kind, *index);
            if (row.outcome == Outcome::REBUILT) {
                EXPECT_NO_FATAL_FAILURE(ExpectRebuilt(node, kind, *index, log, /*must_rebuild=*/true));
            } else {
                EXPECT_NO_FATAL_FAILURE(ExpectRebuilt(node, kind, *index, log, /*must_rebuild=*/false));
                const std::string text = log.Text();
                EXPECT_EQ(text.find("its database is damaged"), std::string::npos) << text;
                EXPECT_EQ(text.find("rebuilt from the genesis block"), std::string::npos) << text;
                // The open deleted the crash's table, the one of the highest number: the row met
                // what it stands for.
                EXPECT_FALSE(fs::exists(*std::max_element(tables_before.begin(), tables_before.end())));
            }
            if (!row.reorganise) {
                node.Connect(after[2]);
                node.node.SyncQueue();
                node.node.Flush();
                node.node.SyncQueue();
                EXPECT_TRUE(kind.answers(*index, *node.node.Driver().Tip(), node.blocks));
            }
            EXPECT_TRUE(index->GetSummary().warning.empty()) << index->GetSummary().warning;
            EXPECT_EQ(node.node.FatalErrors(), 0) << log.Text();
            index->Interrupt();
            index->Stop();
        }
    }
}

// A database that cannot be written (its syncs fail, as on a folder turned read-only or a disk
// that fails writes): the index says so and why, tries one commit and not one per flush, follows
// no more blocks, gives up its prune lock and never stops the node; once the cause is mended a
// restart resumes from its last commit without a rebuild.
TEST_F(IndexFileFaultTest, ADatabaseThatCannotBeWrittenTakesItsIndexOutOfUseOnce)
{
    for (const IndexKind& kind : INDEX_KINDS) {
        SCOPED_TRACE(kind.name);
        ChainNode node{chain};
        ASSERT_NO_FATAL_FAILURE(BuildRestartAndStop(node, kind));
        test::FaultEnv env;
        node.node.Context().index_db_env = &env;
        {
            test_chain::IndexLogCapture log;
            const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
            ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
            env.FailNth(test::FaultEnv::SYNC, 1, /*lasting=*/true);
            node.Connect(after[1]);
            for (int i = 0; i < 5; ++i) node.node.Flush();
            node.node.SyncQueue();
            const std::string warning = AwaitWarning(*index, "cannot be written");
            EXPECT_EQ(warning.rfind("Index \"" + index->GetName() + "\" cannot be written: ", 0), 0u) << warning;
            EXPECT_TRUE(warning.ends_with("; mend it and restart")) << warning;
            EXPECT_EQ(index->OffUntilRestart(), warning);
            node.Connect(after[2]);
            for (int i = 0; i < 5; ++i) node.node.Flush();
            node.node.SyncQueue();
            EXPECT_FALSE(index->GetSummary().synced);
            for (int i = 0; i < 3000 && HoldsPruneLock(node.node, *index); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            EXPECT_FALSE(HoldsPruneLock(node.node, *index)) << log.Text();
            EXPECT_EQ(node.node.FatalErrors(), 0) << log.Text();
            index->Interrupt();
            index->Stop();
            const std::string text = log.Text();
            EXPECT_EQ(Occurrences(text, "Failed to commit latest"), 1u) << text;
        }
        env.Heal();
        test_chain::IndexLogCapture log;
        const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
        ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
        EXPECT_EQ(index->GetSummary().best_block_height, 203);
        for (const CBlockIndex* block : ChainBlocks(node.node)) EXPECT_TRUE(kind.answers(*index, *block, node.blocks));
        const std::string text = log.Text();
        EXPECT_EQ(text.find("rebuilt from the genesis block"), std::string::npos) << text;
        EXPECT_EQ(text.find("its database is damaged"), std::string::npos) << text;
        index->Interrupt();
        index->Stop();
        node.node.Context().index_db_env = nullptr;
    }
}

// A filter file whose commit failed is a file of the index that cannot be written: the index
// says so at once, and no later flush tries the commit again.
TEST_F(IndexFileFaultTest, AFilterFileWhoseCommitFailedSaysSoOnce)
{
    ChainNode node{chain};
    std::atomic<bool> fail_once{false};
    node.node.Driver().Chainman().m_blockman.SetCommitHook([&fail_once](const fs::path& file) {
        return fs::PathToString(file.filename()).starts_with("fltr") && fail_once.exchange(false);
    });
    test_chain::IndexLogCapture log;
    const std::unique_ptr<BaseIndex> index = INDEX_KINDS[1].make(node.node, /*wipe=*/true, INDEX_CACHE);
    ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
    fail_once = true;
    node.Connect(after[0]);
    node.node.Flush();
    node.node.SyncQueue();
    node.Connect(after[1]);
    node.node.Flush();
    node.node.SyncQueue();
    const std::string warning = AwaitWarning(*index, "cannot be written");
    EXPECT_EQ(warning.rfind("Index \"basic block filter index\" cannot be written: the filter file ", 0), 0u)
        << warning;
    // The cause too, which only the log held.
    EXPECT_NE(warning.find(" cannot be committed: " + SystemErrorString(EIO)), std::string::npos) << warning;
    EXPECT_FALSE(index->GetSummary().synced);
    EXPECT_EQ(node.node.FatalErrors(), 0);
    index->Interrupt();
    index->Stop();
    const std::string text = log.Text();
    EXPECT_EQ(Occurrences(text, "Failed to commit latest"), 1u) << text;
}

// A MANIFEST cut inside its last record reads as a writer that died while appending it: LevelDB
// opens the database without the table that record added, and deletes it. Only a MANIFEST that
// a run appended to after the open that made it loses a table that way (the first records carry
// what the open needs, and a cut among them is corruption): here the flushes of a build with a
// small write buffer are its records, and the build's last commit stays in the log. The log the
// surviving record replays from is gone while a newer one holds writes: the open finds the lost
// record, and the index is rebuilt.
TEST(IndexManifestCut, ATableDroppedForALostManifestRecordIsDamage)
{
    const RecordedChain chain{1500};
    for (const IndexKind& kind : INDEX_KINDS) {
        SCOPED_TRACE(kind.name);
        ChainNode node{chain};
        // The transaction index writes most: a larger buffer keeps its flushes below the four
        // tables that start a compaction, whose lost record would leave files missing instead.
        const size_t cache = kind.name == std::string{"txindex"} ? 512 << 10 : 256 << 10;
        ASSERT_NO_FATAL_FAILURE(BuildAndStop(node, kind, cache));
        const fs::path db = node.Indexes() / kind.db;
        ASSERT_GE(Tables(db).size(), 1u) << "the build flushed no table";
        ASSERT_NO_FATAL_FAILURE(CutManifestInItsLastRecord(db));

        test_chain::IndexLogCapture log;
        const std::unique_ptr<BaseIndex> index = kind.make(node.node, /*wipe=*/false, INDEX_CACHE);
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        LookUpAll(node, kind, *index);
        EXPECT_NO_FATAL_FAILURE(ExpectRebuilt(node, kind, *index, log, /*must_rebuild=*/true));
        EXPECT_NE(log.Text().find("has lost an edit of its MANIFEST"), std::string::npos) << log.Text();
        index->Interrupt();
        index->Stop();
    }
}

} // namespace
