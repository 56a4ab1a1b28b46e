// The block filter index: filters and the header chain against filters built from the blocks,
// continuity across a reorganisation and a restart (also one cut short before its commit, and one
// after a commit the disk refused), range queries on and off the index's chain,
// the move to the next filter file, a filter file that cannot be written, a damaged record (never answered, the index rebuilt), blocks whose identity is not their header hash, and the table of indexes.

#include <index/blockfilterindex.h>

#include <dbwrapper.h>
#include <index/db_key.h>
#include <interfaces/chain.h>

#include <node/blockstorage.h>
#include <node/ui_interface.h>
#include <node/undo.h>
#include <util/fs.h>
#include <util/sync.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

using test_chain::ChainBuilder;
using test_chain::IndexTestNode;
using test_chain::WaitForSync;
using test_chain::RecordedChain;

namespace {

/** The filter of `block_index` built afresh from its block and undo data. */
BlockFilter RebuiltFilter(IndexTestNode& node, BlockFilterType type, const CBlockIndex* block_index)
{
    node::BlockManager& blockman = node.Driver().Chainman().m_blockman;
    CBlock block;
    EXPECT_TRUE(blockman.ReadBlock(block, *block_index));
    CBlockUndo undo;
    if (block_index->nHeight > 0) {
        EXPECT_TRUE(blockman.ReadBlockUndo(undo, *block_index));
    }
    return BlockFilter{type, block, undo};
}

/** Every block from `tip` down: the stored filter is the rebuilt one, and the headers chain from
 *  the all-zero header of the genesis block's parent. */
void ExpectChainIndexed(IndexTestNode& node, const BlockFilterIndex& index, const CBlockIndex* tip)
{
    std::vector<const CBlockIndex*> path;
    for (const CBlockIndex* b = tip; b; b = b->pprev) path.insert(path.begin(), b);
    uint256 prev_header;
    for (const CBlockIndex* block_index : path) {
        SCOPED_TRACE("height " + std::to_string(block_index->nHeight));
        const BlockFilter expected = RebuiltFilter(node, index.GetFilterType(), block_index);
        BlockFilter stored;
        ASSERT_TRUE(index.LookupFilter(block_index, stored));
        EXPECT_EQ(stored.GetBlockHash(), block_index->GetBlockHash());
        EXPECT_EQ(stored.EncodedFilter(), expected.EncodedFilter());
        uint256 header;
        ASSERT_TRUE(index.LookupFilterHeader(block_index, header));
        EXPECT_EQ(header, expected.FilterHeader(prev_header));
        prev_header = header;
    }

    std::vector<BlockFilter> filters;
    ASSERT_TRUE(index.LookupFilterRange(0, tip, filters));
    ASSERT_EQ(filters.size(), path.size());
    std::vector<uint256> hashes;
    ASSERT_TRUE(index.LookupFilterHashRange(0, tip, hashes));
    ASSERT_EQ(hashes.size(), path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        EXPECT_EQ(filters[i].GetBlockHash(), path[i]->GetBlockHash());
        EXPECT_EQ(hashes[i], filters[i].FilterHash());
    }
}

const CBlockIndex* IndexTip(IndexTestNode& node) { return WITH_LOCK(::cs_main, return node.Driver().Tip()); }

TEST(BlockFilterIndexTest, HeadersContinueAcrossReorgAndRestart)
{
    constexpr int HEIGHT = 130;
    constexpr int FORK = 121;
    const RecordedChain main{HEIGHT};
    const RecordedChain side{HEIGHT + 4, FORK};
    IndexTestNode node{main.chain.Params()};
    node.ConnectAll(std::vector<CBlock>(main.blocks.begin(), main.blocks.begin() + 100));

    auto index = std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC, 1 << 20);
    EXPECT_EQ(index->GetName(), "basic block filter index");
    ASSERT_TRUE(index->Init());
    ASSERT_TRUE(index->StartBackgroundSync());
    WaitForSync(*index);
    node.ConnectAll(main.blocks, 100);
    node.SyncQueue();
    ExpectChainIndexed(node, *index, IndexTip(node));
    const CBlockIndex* old_tip = IndexTip(node);
    BlockFilter old_tip_filter;
    ASSERT_TRUE(index->LookupFilter(old_tip, old_tip_filter));

    for (int height = HEIGHT; height >= FORK; --height) node.Disconnect();
    node.ConnectAll(side.blocks, FORK - 1);
    node.Flush();
    node.SyncQueue();
    ExpectChainIndexed(node, *index, IndexTip(node));

    // A range ending on the disconnected branch: height entries below the fork, hash entries above.
    std::vector<BlockFilter> stale_range;
    ASSERT_TRUE(index->LookupFilterRange(FORK - 3, old_tip, stale_range));
    ASSERT_EQ(stale_range.size(), static_cast<size_t>(HEIGHT - FORK + 4));
    EXPECT_EQ(stale_range.back().EncodedFilter(), old_tip_filter.EncodedFilter());
    EXPECT_EQ(stale_range.back().GetBlockHash(), old_tip->GetBlockHash());
    uint256 stale_header;
    EXPECT_TRUE(index->LookupFilterHeader(old_tip, stale_header));

    // Restart from the flushed state, then more blocks through notifications.
    index->Interrupt();
    index->Stop();
    index.reset();
    index = std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC, 1 << 20);
    ASSERT_TRUE(index->Init());
    EXPECT_TRUE(index->GetSummary().synced);
    ASSERT_TRUE(index->StartBackgroundSync());
    const RecordedChain longer{HEIGHT + 7, FORK};
    node.ConnectAll(longer.blocks, side.blocks.size());
    node.SyncQueue();
    ExpectChainIndexed(node, *index, IndexTip(node));
    EXPECT_EQ(node.FatalErrors(), 0);
    index->Interrupt();
    index->Stop();
}

TEST(BlockFilterIndexTest, UncommittedFiltersAreWrittenAgainAfterAnUncleanStop)
{
    const RecordedChain chain{60};
    IndexTestNode node{chain.chain.Params()};
    node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.begin() + 40));
    {
        // Committed at height 40 by the sync loop; the records of 41 to 60 are written but neither
        // the write position nor the locator moves past 40 before the index goes away.
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        node.ConnectAll(chain.blocks, 40);
        node.SyncQueue();
        EXPECT_EQ(index.GetSummary().best_block_height, 60);
    }
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.GetSummary().best_block_height, 40);
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    ExpectChainIndexed(node, index, IndexTip(node));
    index.Interrupt();
    index.Stop();
}

/** The disk of the filter files, refusing one write-back: the first commit of a filter file after
 *  Fail fails, as the system's one report of the pages it could not write; later commits
 *  succeed, and those pages are never written. LoseUnstored leaves each file as its last commit
 *  before the failure left it. */
class FilterFileDisk
{
public:
    /** The block manager's commit hook. */
    bool Commit(const fs::path& file) LOCKS_EXCLUDED(m_mutex)
    {
        if (!file.filename().string().starts_with("fltr")) return false;
        LOCK(m_mutex);
        if (m_report) {
            m_report = false;
            m_failed = true;
            return true;
        }
        if (!m_failed) m_committed[file] = ReadContent(file);
        return false;
    }
    void Fail() LOCKS_EXCLUDED(m_mutex) { WITH_LOCK(m_mutex, m_report = true); }
    /** Whether the one report was given. */
    bool Told() const LOCKS_EXCLUDED(m_mutex) { return WITH_LOCK(m_mutex, return m_failed && !m_report); }
    void LoseUnstored(const fs::path& dir) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
            if (!entry.path().filename().string().starts_with("fltr")) continue;
            const auto committed = m_committed.find(entry.path());
            std::ofstream out{entry.path(), std::ios::binary | std::ios::trunc};
            if (committed != m_committed.end()) out << committed->second;
            EXPECT_TRUE(out.good()) << fs::PathToString(entry.path());
        }
    }

private:
    static std::string ReadContent(const fs::path& file)
    {
        std::ifstream in{file, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    mutable Mutex m_mutex;
    bool m_report GUARDED_BY(m_mutex){false};
    bool m_failed GUARDED_BY(m_mutex){false};
    std::map<fs::path, std::string> m_committed GUARDED_BY(m_mutex);
};

// A commit of a filter file that failed may have been the system's one report that records
// before it were never written; the next commit of that file succeeds over them. The index must
// never record a best block past its last good commit in that process, so a restart finds every
// filter it claims and writes the others again.
TEST(BlockFilterIndexTest, AFailedCommitIsNeverCoveredByALaterOne)
{
    constexpr int GOOD{20};
    constexpr int FAILED{40};
    constexpr int HEIGHT{60};
    const RecordedChain chain{HEIGHT};
    struct Case {
        const char* what;
        //! The commit that fails is the sync loop's, while it catches up from GOOD to FAILED;
        //! otherwise a flush's at FAILED after the index followed notifications from GOOD.
        bool catching_up;
    };
    for (const Case& c : {Case{"a flush's commit, then the next flush's", false},
                          Case{"the sync loop's commit, then its next and a flush's", true}}) {
        SCOPED_TRACE(c.what);
        IndexTestNode node{chain.chain.Params()};
        FilterFileDisk disk;
        node.Driver().Chainman().m_blockman.SetCommitHook([&disk](const fs::path& file) { return disk.Commit(file); });
        const fs::path dir = node.DataDir() / "regtest" / "indexes" / "blockfilter" / "basic";
        node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.begin() + GOOD));
        {
            BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
            ASSERT_TRUE(index.Init());
            ASSERT_TRUE(index.StartBackgroundSync());
            WaitForSync(index);
            if (c.catching_up) {
                index.Interrupt();
                index.Stop();
            }
        }
        if (c.catching_up) {
            node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.begin() + FAILED), GOOD);
            disk.Fail();
        }
        {
            BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
            ASSERT_TRUE(index.Init());
            ASSERT_TRUE(index.StartBackgroundSync());
            if (!c.catching_up) {
                WaitForSync(index);
                node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.begin() + FAILED), GOOD);
                disk.Fail();
                node.Flush();
                node.SyncQueue();
            }
            // The failed commit takes the index out of use: it says so and follows no more
            // blocks, so that no later commit covers the records the failure may have lost.
            for (int i = 0; i < 3000 && index.OffUntilRestart().empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{10});
            }
            EXPECT_NE(index.OffUntilRestart().find("cannot be written"), std::string::npos) << index.OffUntilRestart();
            ASSERT_TRUE(disk.Told());
            node.ConnectAll(chain.blocks, FAILED);
            node.Flush();
            node.SyncQueue();
            EXPECT_FALSE(index.GetSummary().synced);
            EXPECT_LE(index.GetSummary().best_block_height, FAILED);
            EXPECT_EQ(node.FatalErrors(), 0);
            index.Interrupt();
            index.Stop();
        }
        disk.LoseUnstored(dir);

        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        ASSERT_TRUE(index.Init());
        const IndexSummary summary = index.GetSummary();
        EXPECT_EQ(summary.best_block_height, GOOD);
        const CBlockIndex* claimed =
            WITH_LOCK(::cs_main, return node.Driver().State().m_chain[summary.best_block_height]);
        ASSERT_NE(claimed, nullptr);
        ExpectChainIndexed(node, index, claimed);
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        ExpectChainIndexed(node, index, IndexTip(node));
        EXPECT_EQ(node.FatalErrors(), 0);
        index.Interrupt();
        index.Stop();
    }
}

TEST(BlockFilterIndexTest, StartsFromTheHashEntryWhenItsHeightEntryNamesTheOtherBranch)
{
    // A reorganisation cut short after the new branch's block was appended, before the locator
    // moved to it: the locator names the old tip, whose height entry now holds the new block.
    constexpr int HEIGHT = 30;
    constexpr int FORK = 28;
    const RecordedChain main{HEIGHT};
    const RecordedChain side{HEIGHT + 2, FORK};
    IndexTestNode node{main.chain.Params()};
    node.ConnectAll(main.blocks);
    const CBlockIndex* old_tip = IndexTip(node);
    const auto run_to_sync = [&](BlockFilterIndex& index) {
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        index.Interrupt();
        index.Stop();
    };
    {
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        run_to_sync(index);
    }
    for (int height = HEIGHT; height >= FORK; --height) node.Disconnect();
    node.ConnectAll(side.blocks, FORK - 1);
    {
        // Rewinds the old branch (keeping its entries by hash) and appends the new one.
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        run_to_sync(index);
        ASSERT_EQ(index.GetSummary().best_block_hash, IndexTip(node)->GetBlockHash());
    }
    const fs::path db_path = node.DataDir() / "regtest" / "indexes" / "blockfilter" / "basic" / "db";
    const auto write_locator = [&](const uint256& hash) {
        CDBWrapper db{DBParams{.path = db_path, .cache_size = 1 << 20}};
        db.Write(uint8_t{'B'}, CBlockLocator{std::vector<uint256>{hash}});
    };
    write_locator(old_tip->GetBlockHash());

    std::vector<std::string> errors;
    boost::signals2::scoped_connection box{g_node_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, const std::string&, unsigned int) {
            errors.push_back(message.original);
            return false;
        })};
    {
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        ASSERT_TRUE(index.Init());
        EXPECT_EQ(index.GetSummary().best_block_hash, old_tip->GetBlockHash());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        ExpectChainIndexed(node, index, IndexTip(node));
        // The old branch stays readable through its hash entries.
        ExpectChainIndexed(node, index, old_tip);
        index.Interrupt();
        index.Stop();
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(node.FatalErrors(), 0);

    // With neither entry holding the block the stored state is damage: the index starts again
    // from nothing and rebuilds the whole chain, without an error.
    write_locator(old_tip->GetBlockHash());
    {
        CDBWrapper db{DBParams{.path = db_path, .cache_size = 1 << 20}};
        db.Erase(index_db::HashKey{old_tip->GetBlockHash()});
    }
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.GetSummary().best_block_height, 0);
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    ExpectChainIndexed(node, index, IndexTip(node));
    EXPECT_TRUE(errors.empty());
    index.Interrupt();
    index.Stop();
}

TEST(BlockFilterIndexTest, RecordsThatDoNotFitStartTheNextFile)
{
    // The stored write position is moved near the end of the first file before the last block
    // is appended: a record ending exactly at 16 MiB stays, one byte more goes to the next file,
    // which the first is cut to its last record for.
    for (const uint64_t overshoot : {0, 1}) {
        SCOPED_TRACE(overshoot);
        const RecordedChain chain{20};
        IndexTestNode node{chain.chain.Params()};
        node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.end() - 1));
        const fs::path dir = node.DataDir() / "regtest" / "indexes" / "blockfilter" / "basic";
        {
            BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
            ASSERT_TRUE(index.Init());
            ASSERT_TRUE(index.StartBackgroundSync());
            WaitForSync(index);
        }
        node.Connect(chain.blocks.back());
        const BlockFilter last = RebuiltFilter(node, BlockFilterType::BASIC, IndexTip(node));
        const uint64_t record_size = 32 + 1 + last.EncodedFilter().size();
        const uint64_t offset = FILTER_FILE_MAX_SIZE - record_size + overshoot;
        {
            CDBWrapper db{DBParams{.path = dir / "db", .cache_size = 1 << 20}};
            db.Write(uint8_t{'P'}, Using<index_db::FlatFilePosFormatter>(FlatFilePos{0, offset}));
        }

        BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        ExpectChainIndexed(node, index, IndexTip(node));
        index.Interrupt();
        index.Stop();
        if (overshoot == 0) {
            EXPECT_FALSE(fs::exists(dir / "fltr00001.dat"));
            EXPECT_GE(fs::file_size(dir / "fltr00000.dat"), FILTER_FILE_MAX_SIZE);
        } else {
            EXPECT_EQ(fs::file_size(dir / "fltr00000.dat"), offset);
            EXPECT_TRUE(fs::exists(dir / "fltr00001.dat"));
        }
    }
}

TEST(BlockFilterIndexTest, AFilterThatCannotBeWrittenTakesTheIndexOutOfUse)
{
    const RecordedChain chain{10};
    IndexTestNode node{chain.chain.Params()};
    node.ConnectAll(chain.blocks);
    const fs::path dir = node.DataDir() / "regtest" / "indexes" / "blockfilter" / "basic";
    fs::create_directories(dir);
    fs::create_symlink("/dev/full", dir / "fltr00000.dat");

    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (index.OffUntilRestart().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    index.Interrupt();
    index.Stop();
    // The index says why it is out of use; the node goes on, and the index did not move.
    EXPECT_EQ(index.OffUntilRestart(), "Index \"basic block filter index\" cannot be written: Cannot write " +
                                           fs::PathToString(dir / "fltr00000.dat") +
                                           ": No space left on device (28); mend it and restart");
    EXPECT_EQ(node.FatalErrors(), 0);
    EXPECT_EQ(node.Context().exit_status.load(), EXIT_SUCCESS);
    EXPECT_FALSE(index.GetSummary().synced);
    EXPECT_EQ(index.GetSummary().best_block_height, 0);
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
}

TEST(BlockFilterIndexTest, RangeQueriesRefuseBadBounds)
{
    const RecordedChain chain{20};
    IndexTestNode node{chain.chain.Params()};
    node.ConnectAll(chain.blocks);
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    const CBlockIndex* tip = IndexTip(node);

    std::vector<uint256> hashes{uint256{}};
    EXPECT_FALSE(index.LookupFilterHashRange(-1, tip, hashes));
    EXPECT_FALSE(index.LookupFilterHashRange(21, tip, hashes));
    EXPECT_EQ(hashes.size(), 1u) << "a failed range leaves the output as it was";
    ASSERT_TRUE(index.LookupFilterHashRange(20, tip, hashes));
    EXPECT_EQ(hashes.size(), 1u);

    // A block the index has not reached yet.
    index.Interrupt();
    index.Stop();
    const RecordedChain longer{22};
    node.ConnectAll(longer.blocks, 20);
    std::vector<BlockFilter> filters;
    EXPECT_FALSE(index.LookupFilterRange(15, IndexTip(node), filters));
    BlockFilter filter;
    EXPECT_FALSE(index.LookupFilter(IndexTip(node), filter));
}

// A record that does not read back right is damage of the index: no lookup answers with it (a
// filter keyed by another block's hash matches none of the block's scripts, so a wallet would
// skip its payments), and the index is rebuilt, after which every filter is right again.
TEST(BlockFilterIndexTest, ADamagedRecordIsNeverAnsweredAndTheIndexIsRebuilt)
{
    const RecordedChain chain{10};
    constexpr int DAMAGED{5};
    const CScript& paid = chain.blocks.at(DAMAGED - 1).vtx[0]->vout[0].scriptPubKey;
    struct Case {
        const char* what;
        bool in_filter;
    };
    for (const Case& c : {Case{"the stored block hash", false}, Case{"the encoded filter", true}}) {
        SCOPED_TRACE(c.what);
        IndexTestNode node{chain.chain.Params()};
        node.ConnectAll(chain.blocks);
        // Before the index's thread starts: the capture sets up the logger, which that thread reads.
        test_chain::IndexLogCapture log;
        ASSERT_TRUE(InitBlockFilterIndex([&] { return node.MakeChain(); }, BlockFilterType::BASIC, 1 << 20));
        BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
        ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(index));
        const CBlockIndex* tip = IndexTip(node);
        const CBlockIndex* damaged = tip->GetAncestor(DAMAGED);
        const fs::path file = node.DataDir() / "regtest" / "indexes" / "blockfilter" / "basic" / "fltr00000.dat";
        ASSERT_NO_FATAL_FAILURE(test_chain::FlipFilterRecordByte(index, file, *tip, DAMAGED, c.in_filter));

        // What a wallet's rescan asks: a block whose filter is not available is read instead.
        const std::unique_ptr<interfaces::Chain> wallet_chain = node.MakeChain();
        EXPECT_NE(wallet_chain->filterMatchesAnyScript(BlockFilterType::BASIC, damaged->GetBlockHash(),
                                                       {{paid.begin(), paid.end()}}),
                  std::optional<bool>{false});
        BlockFilter filter;
        if (index.LookupFilter(damaged, filter)) {
            EXPECT_EQ(filter.GetBlockHash(), damaged->GetBlockHash());
            EXPECT_EQ(filter.EncodedFilter(), RebuiltFilter(node, BlockFilterType::BASIC, damaged).EncodedFilter());
        }
        std::vector<BlockFilter> filters;
        if (index.LookupFilterRange(0, tip, filters)) {
            ASSERT_EQ(filters.size(), 11u);
            for (const CBlockIndex* b = tip; b; b = b->pprev)
                EXPECT_EQ(filters[b->nHeight].GetBlockHash(), b->GetBlockHash());
        }
        EXPECT_NE(log.Text().find(index.GetName() + ": its database is damaged ("), std::string::npos) << log.Text();

        const auto rebuilt = [&] {
            const IndexSummary summary = index.GetSummary();
            return summary.synced && summary.warning.empty() && summary.best_block_height == tip->nHeight &&
                   log.Text().find(index.GetName() + ": rebuilt from the genesis block") != std::string::npos;
        };
        for (int i = 0; i < 3000 && !rebuilt(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        ASSERT_TRUE(rebuilt()) << log.Text();
        ExpectChainIndexed(node, index, tip);
        EXPECT_EQ(wallet_chain->filterMatchesAnyScript(BlockFilterType::BASIC, damaged->GetBlockHash(),
                                                       {{paid.begin(), paid.end()}}),
                  std::optional<bool>{true});
        EXPECT_EQ(node.FatalErrors(), 0);
        index.Interrupt();
        index.Stop();
        ClearBlockFilterIndexes();
    }
}

TEST(BlockFilterIndexTest, BlocksKnownByAnIdentityOtherThanTheirHeaderHash)
{
    // sha256d blocks: the block index knows them by the double SHA-256 of their classic 80 bytes,
    // which differs from their header hash. Filters must be stored and found under the identity,
    // or a restart and a rewind could not find their own tip's header.
    ChainBuilder builder;
    std::vector<CBlock> blocks;
    for (int i = 0; i < 12; ++i) {
        blocks.push_back(builder.MakeBlock(builder.Tip(), {}, {.work_kind = 1}));
        builder.Add(blocks.back());
    }
    ASSERT_NE(blocks.back().GetHash(), GetBlockIdentity(blocks.back()));

    IndexTestNode node{builder.Params()};
    node.ConnectAll(blocks);
    {
        BlockFilterIndex index{node.MakeChain(), BlockFilterType::V0, 1 << 20};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        ExpectChainIndexed(node, index, IndexTip(node));
        index.Interrupt();
        index.Stop();
    }
    BlockFilterIndex index{node.MakeChain(), BlockFilterType::V0, 1 << 20};
    ASSERT_TRUE(index.Init());
    EXPECT_TRUE(index.GetSummary().synced);
    ASSERT_TRUE(index.StartBackgroundSync());
    // A rewind over sha256d blocks reads its new tip's header back.
    node.Disconnect();
    node.Disconnect();
    ChainBuilder other;
    std::vector<CBlock> side;
    for (int i = 0; i < 10; ++i) {
        side.push_back(other.MakeBlock(other.Tip(), {}, {.work_kind = 1}));
        other.Add(side.back());
    }
    side.push_back(other.MakeBlock(other.Tip(), {}, {.time_step = 700, .work_kind = 1}));
    other.Add(side.back());
    ASSERT_EQ(GetBlockIdentity(side[9]), GetBlockIdentity(blocks[9]));
    node.Connect(side.back());
    node.SyncQueue();
    EXPECT_EQ(node.FatalErrors(), 0);
    ExpectChainIndexed(node, index, IndexTip(node));
    index.Interrupt();
    index.Stop();
}

TEST(BlockFilterIndexTest, TableHoldsOneIndexPerType)
{
    const RecordedChain chain{5};
    IndexTestNode node{chain.chain.Params()};
    node.ConnectAll(chain.blocks);
    const auto make_chain = [&] { return node.MakeChain(); };

    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    int visits = 0;
    VisitBlockFilterIndexes([&](BlockFilterIndex&) { ++visits; });
    EXPECT_EQ(visits, 0);

    ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::V0, 1 << 20));
    ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20));
    EXPECT_FALSE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20));
    EXPECT_THROW((void)InitBlockFilterIndex(make_chain, static_cast<BlockFilterType>(1), 1 << 20),
                 std::invalid_argument);

    std::vector<BlockFilterType> order;
    VisitBlockFilterIndexes([&](BlockFilterIndex& index) { order.push_back(index.GetFilterType()); });
    EXPECT_EQ(order, (std::vector{BlockFilterType::BASIC, BlockFilterType::V0}));

    BlockFilterIndex* v0 = GetBlockFilterIndex(BlockFilterType::V0);
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(v0->GetName(), "v0 block filter index");
    EXPECT_EQ(v0->GetDisableHint().original, "remove \"v0\" from -blockfilterindex");
    EXPECT_TRUE(fs::is_directory(node.DataDir() / "regtest" / "indexes" / "blockfilter" / "v0" / "db"));
    ASSERT_TRUE(v0->Init());
    ASSERT_TRUE(v0->StartBackgroundSync());
    WaitForSync(*v0);
    ExpectChainIndexed(node, *v0, IndexTip(node));

    VisitBlockFilterIndexes([](BlockFilterIndex& index) {
        index.Interrupt();
        index.Stop();
    });
    ClearBlockFilterIndexes();
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::V0), nullptr);
}

} // namespace
