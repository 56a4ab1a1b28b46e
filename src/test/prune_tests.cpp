// Pruning: which files the automatic and the manual choice take, what prune locks keep, the
// prune flush's order (nothing deleted before the index that forgets it is written), the start-up
// clean-up of already pruned files and the clean-up of the blocks directory before a reindex.

#include <node/blockstorage.h>
#include <validation.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/tinyformat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB{1024 * 1024};
constexpr uint64_t MAX_HEIGHT{std::numeric_limits<uint64_t>::max()};
//! Files 0..9 of 150 blocks each (file f holds heights 150f to 150f + 149) and 100 MiB each.
constexpr int FILES{10};
constexpr int BLOCKS_PER_FILE{150};
constexpr uint64_t FILE_BYTES{100 * MiB};

void Touch(const fs::path& path) { std::ofstream{path} << "x"; }

/**
 * A pruning node without real blocks: a header chain of 1,500 entries (heights 0..1499) whose
 * block-file statistics say every file holds 100 MiB, a small file on disk for every blk and rev
 * number, an in-memory coins database and an on-disk block-tree database over a fault-injecting
 * environment. The tip sits at `tip_height`.
 */
struct PruneNode {
    test::TempDir dir;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    //! Fast pruning lowers the prune-after height to 100.
    std::unique_ptr<const CChainParams> params{MakeRegTestParams({.fastPrune = true})};
    test::FaultEnv env;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    std::vector<CBlockIndex*> entries;

    /** With `small_files` new records go to files of at most 64 KiB, after the ten above. */
    explicit PruneNode(uint64_t prune_target, int tip_height = FILES * BLOCKS_PER_FILE - 1, bool small_files = false)
    {
        fs::create_directories(dir / "blocks");
        // The headers are old: without a tip-age limit, initial download ends at the first check.
        ChainstateManager::Options options{.chainparams = *params,
                                           .datadir = dir.path(),
                                           .max_tip_age_seconds = std::numeric_limits<int32_t>::max(),
                                           .notifications = notifications};
        node::BlockManager::Options blockman_options{
            .chainparams = *params,
            .prune_target = prune_target,
            .fast_prune = small_files,
            .blocks_dir = dir / "blocks",
            .notifications = notifications,
            .block_tree_db_params = {.path = dir / "blocks" / "index", .cache_size = 1 << 20, .env = &env},
        };
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman_options));
        LOCK(::cs_main);
        chainstate = &chainman->InitializeChainstate(nullptr);
        chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate->InitCoinsCache(1 << 20);

        node::BlockManager& blockman = chainman->m_blockman;
        CBlockHeader header = params->GenesisBlock();
        for (int height = 0; height < FILES * BLOCKS_PER_FILE; ++height) {
            if (height > 0) {
                header.hashPrevBlock = entries.back()->GetBlockHash();
                header.height = height;
                header.nTime += 720;
            }
            CBlockIndex* entry = blockman.InsertHeader(header, chainman->m_best_header);
            const int file = height / BLOCKS_PER_FILE;
            const int slot = height % BLOCKS_PER_FILE;
            entry->nFile = file;
            CBlock block;
            static_cast<CBlockHeader&>(block) = header;
            // The last block ends the file at exactly FILE_BYTES.
            entry->nDataPos = slot == BLOCKS_PER_FILE - 1 ? FILE_BYTES - CheckedSerializeSize(block, TX_WITH_WITNESS)
                                                          : slot * 1000;
            entry->nStatus |= BLOCK_HAVE_DATA;
            blockman.StoreBlock(block, height, FlatFilePos{file, entry->nDataPos});
            entries.push_back(entry);
        }
        for (int file = 0; file < FILES; ++file) {
            Touch(BlockFile(file));
            Touch(UndoFile(file));
        }
        chainstate->m_chain.SetTipIndex(entries.at(tip_height));
    }

    node::BlockManager& Blockman() { return chainman->m_blockman; }
    fs::path BlockFile(int n) { return Blockman().BlockFilePath(FlatFilePos{n, 0}); }
    fs::path UndoFile(int n) { return BlockFile(n).parent_path() / tinyformat::format("rev%05u.dat", n); }

    std::set<int> Auto()
    {
        std::set<int> files;
        LOCK(::cs_main);
        Blockman().FindFilesToPrune(files, chainstate->m_chain.Height(), *chainstate, *chainman);
        Forget(files);
        return files;
    }
    std::set<int> Manual(int height)
    {
        std::set<int> files;
        Blockman().FindFilesToPruneManual(files, height, *chainstate, *chainman);
        Forget(files);
        return files;
    }
    //! What the prune's flush does with the chosen files before it deletes them.
    void Forget(const std::set<int>& files)
    {
        LOCK(::cs_main);
        for (const int file : files) Blockman().ForgetBlockFile(file);
    }
    void Lock(uint64_t first, uint64_t last = MAX_HEIGHT)
    {
        LOCK(::cs_main);
        Blockman().m_prune_locks["index"] = node::PruneLockInfo{.desc = {}, .height_first = first, .height_last = last};
    }
    void LeaveInitialDownload()
    {
        LOCK(::cs_main);
        ASSERT_FALSE(chainman->UpdateIBDStatus());
    }
};

using Files = std::set<int>;

TEST(PruneTest, AutomaticChoiceFollowsTheBudgetTheTipGuardAndTheLocks)
{
    // 1,000 MiB are in use; a choice starts at usage + 17 MiB >= target and goes on from file 0
    // while that holds.
    struct Case {
        const char* name;
        uint64_t target;
        int tip_height;
        bool lock;  // a lock on heights 300..400 (files 1 and 2 hold 290..410)
        int ahead;  // best header this far above the tip, during initial download
        Files expected;
    };
    const Case cases[] = {
        {"budget met", 700 * MiB, 1499, false, -1, {0, 1, 2, 3}},
        {"exactly the buffer below the target", 1017 * MiB, 1499, false, -1, {0}},
        {"one byte more than that", 1017 * MiB + 1, 1499, false, -1, {}},
        {"a download ahead widens the buffer", 700 * MiB, 1399, false, 100, {0, 1, 2, 3, 4}},
        {"at the prune-after height", 700 * MiB, 100, false, -1, {}},
        {"just above it", 700 * MiB, 101, false, -1, {}}, // every file reaches into the last 288
        // Later files are still examined after a kept one.
        {"a lock keeps two files", 700 * MiB, 1499, true, -1, {0, 3, 4, 5}},
        // The budget asks for five files, but only heights up to 700 - 288 = 412 may go.
        {"the last 288 blocks", 550 * MiB, 700, false, -1, {0, 1}},
    };
    for (const Case& c : cases) {
        PruneNode node{c.target, c.tip_height};
        if (c.ahead >= 0) {
            WITH_LOCK(::cs_main, node.chainman->m_best_header = node.entries.at(c.tip_height + c.ahead));
        } else {
            node.LeaveInitialDownload();
        }
        if (c.lock) node.Lock(300, 400);
        EXPECT_EQ(node.Auto(), c.expected) << c.name;
    }

    PruneNode node{550 * MiB};
    node.LeaveInitialDownload();
    EXPECT_EQ(node.Auto(), (Files{0, 1, 2, 3, 4})) << "the budget is met after five files";
    // Chosen files are forgotten: their blocks lose their data, their records are zeroed, and a
    // second pass does not choose them again.
    EXPECT_FALSE(WITH_LOCK(::cs_main, return node.entries[0]->nStatus & BLOCK_HAVE_DATA));
    EXPECT_TRUE(WITH_LOCK(::cs_main, return node.entries[5 * BLOCKS_PER_FILE]->nStatus & BLOCK_HAVE_DATA));
    EXPECT_EQ(node.Blockman().FileInfoAt(4)->nDataBytes, 0u);
    EXPECT_EQ(node.Blockman().TotalBlockFileBytes(), 5 * FILE_BYTES);
    EXPECT_EQ(node.Auto(), Files{});
}

TEST(PruneTest, ManualChoiceTakesEveryEligibleFile)
{
    struct Case {
        int height;
        uint64_t lock_first;
        Files expected;
    };
    const Case cases[] = {
        {500, MAX_HEIGHT, {0, 1, 2}},                // file 3 reaches 599
        {1400, MAX_HEIGHT, {0, 1, 2, 3, 4, 5, 6, 7}}, // kept below 1211 by the tip guard
        {1400, 600, {0, 1, 2, 5, 6, 7}},             // files 3 and 4 hold 590..710
        {149, MAX_HEIGHT, {0}},
        {148, MAX_HEIGHT, {}},
    };
    for (const Case& c : cases) {
        PruneNode node{std::numeric_limits<uint64_t>::max()};
        if (c.lock_first != MAX_HEIGHT) node.Lock(c.lock_first, c.lock_first + 100);
        EXPECT_EQ(node.Manual(c.height), c.expected) << c.height << " " << c.lock_first;
    }
}

TEST(PruneTest, AFileWithARecordStillToBeWrittenIsKept)
{
    // A block of an old height whose room is reserved in file 10, which a larger record then
    // leaves behind: everything the file holds is old enough to go.
    PruneNode node{std::numeric_limits<uint64_t>::max(), FILES * BLOCKS_PER_FILE - 1, /*small_files=*/true};
    node::BlockManager& blockman = node.Blockman();
    CBlock old;
    static_cast<CBlockHeader&>(old) = node.entries[5]->GetBlockHeader();
    uint64_t size{0};
    const FlatFilePos record = WITH_LOCK(::cs_main, return blockman.ReserveBlockPos(old, 5, size));
    ASSERT_EQ(record.nFile, FILES);
    CBlock large = old;
    CMutableTransaction tx;
    tx.vin.resize(1);
    const std::vector<unsigned char> filler(node::MAX_BLOCKFILE_SIZE_FASTPRUNE, 0x51);
    tx.vin[0].scriptSig = CScript(filler.begin(), filler.end());
    large.vtx.push_back(MakeTransactionRef(std::move(tx)));
    uint64_t large_size{0};
    ASSERT_EQ(WITH_LOCK(::cs_main, return blockman.ReserveBlockPos(large, 6, large_size)).nFile, FILES + 1);

    // Forgetting the file would let the write recreate a file the index no longer knows.
    const Files up_to_the_tip_guard{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(node.Manual(1400), up_to_the_tip_guard) << "kept while its write is to come";
    EXPECT_FALSE(blockman.WriteBlockAt(old, record, size).IsNull());
    EXPECT_EQ(node.Manual(1400), Files{}) << "still kept until the index records the block";
    blockman.EndReservation(record);
    EXPECT_EQ(node.Manual(1400), Files{FILES});
}

TEST(PruneTest, LockProtectsItsRangeAndTenBlocksEitherSide)
{
    struct Case {
        uint64_t first, last;
        uint32_t file_first, file_last;
        bool forbidden;
    };
    const Case cases[] = {
        {100, 200, 50, 89, false},
        {100, 200, 50, 90, true},
        {100, 200, 211, 300, false},
        {100, 200, 210, 300, true},
        {100, MAX_HEIGHT, 5'000'000, 6'000'000, true}, // unbounded
        {100, 1000, 5'000'000, 6'000'000, false},
        {100, MAX_HEIGHT - 10, 5'000'000, 6'000'000, true}, // the largest bounded end: + 10 must not wrap
        {5, 200, 0, 1, false},                             // a low lock still allows heights 0 and 1
        {5, 200, 0, 2, true},
        {MAX_HEIGHT, MAX_HEIGHT, 0, 1'000'000, false}, // inactive
    };
    PruneNode node{550 * MiB};
    for (const Case& c : cases) {
        node.Lock(c.first, c.last);
        CBlockFileInfo info;
        info.nFirstHeight = c.file_first;
        info.nLastHeight = c.file_last;
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Blockman().DoPruneLocksForbidPruning(info)), c.forbidden)
            << c.first << ".." << c.last << " file " << c.file_first << ".." << c.file_last;
    }
    // A lock made with the defaults protects nothing.
    LOCK(::cs_main);
    node.Blockman().m_prune_locks["default"] = node::PruneLockInfo{};
    node.Blockman().m_prune_locks.erase("index");
    CBlockFileInfo info;
    info.nLastHeight = 1000;
    EXPECT_FALSE(node.Blockman().DoPruneLocksForbidPruning(info));
}

/** A lock bounded by the prune target (a wallet's, for blocks it could not write) keeps its
 *  files while the storage stays within the target and one block file, and is dropped once it
 *  would take the storage past that; an unbounded lock keeps its files whatever the target, and
 *  a node without a target (manual pruning) never drops a lock. */
TEST(PruneTest, ALockBoundedByTheTargetIsDroppedPastIt)
{
    // 1,000 MiB are in use; every lock keeps every file.
    struct Case {
        const char* name;
        uint64_t target;
        bool bounded;
        Files pruned;
        bool kept;
    };
    const Case cases[]{
        {"within the target and one file", 900 * MiB, true, {}, true},
        {"past it", 800 * MiB, true, {0, 1, 2}, false},
        {"past it, unbounded", 800 * MiB, false, {}, true},
        // Pruning by height alone, and a size too large to mean anything: no target to pass.
        {"no target", std::numeric_limits<uint64_t>::max(), true, {}, true},
        {"the largest target", std::numeric_limits<uint64_t>::max() - 1, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PruneNode node{c.target};
        node.LeaveInitialDownload();
        {
            LOCK(::cs_main);
            node.Blockman().m_prune_locks["wallet w"] =
                node::PruneLockInfo{.desc = "wallet w", .height_first = 0, .bounded_by_target = c.bounded};
        }
        EXPECT_EQ(node.Auto(), c.pruned);
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Blockman().HasPruneLock("wallet w")), c.kept);
    }
}

TEST(PruneTest, FlushDeletesChosenFilesOnlyAfterTheIndexIsWritten)
{
    PruneNode node{700 * MiB};
    node.LeaveInitialDownload();
    node::BlockManager& blockman = node.Blockman();
    ASSERT_FALSE(WITH_LOCK(::cs_main, return blockman.m_have_pruned));

    // The index write fails: the chosen files must stay, since the index on disk still points
    // into them.
    node.env.fail_log_append = true;
    blockman.m_check_pruning = true;
    BlockValidationState state;
    EXPECT_FALSE(node.chainstate->FlushStateToDisk(state, FlushStateMode::NONE));
    for (int file = 0; file < FILES; ++file) {
        EXPECT_TRUE(fs::exists(node.BlockFile(file))) << file;
        EXPECT_TRUE(fs::exists(node.UndoFile(file))) << file;
    }
    node.env.fail_log_append = false;

    // The same choice on a node whose index write succeeds.
    PruneNode fresh{700 * MiB};
    fresh.LeaveInitialDownload();
    fresh.Blockman().m_check_pruning = true;
    BlockValidationState fresh_state;
    ASSERT_TRUE(fresh.chainstate->FlushStateToDisk(fresh_state, FlushStateMode::NONE)) << fresh_state.ToString();
    for (int file = 0; file < FILES; ++file) {
        const bool pruned = file <= 3;
        EXPECT_EQ(fs::exists(fresh.BlockFile(file)), !pruned) << file;
        EXPECT_EQ(fs::exists(fresh.UndoFile(file)), !pruned) << file;
    }
    EXPECT_FALSE(fresh.Blockman().m_check_pruning);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return fresh.Blockman().m_have_pruned));
    bool stored = false;
    EXPECT_TRUE(fresh.Blockman().BlockTreeDatabase().LoadFlag("prunedblockfiles", stored));
    EXPECT_TRUE(stored);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return fresh.Blockman().m_dirty_entries.empty()));
}

TEST(PruneTest, ManualPruneThroughTheFlush)
{
    PruneNode node{std::numeric_limits<uint64_t>::max()};
    // Nothing automatic happens without a check request, and a manual height prunes at once.
    EXPECT_TRUE(PruneBlockFilesManual(*node.chainstate, 449));
    for (int file = 0; file < FILES; ++file) EXPECT_EQ(fs::exists(node.BlockFile(file)), file > 2) << file;
    EXPECT_TRUE(WITH_LOCK(::cs_main, return node.Blockman().m_have_pruned));
}

// Pruning is the way out of a full disk: a flush whose only effect is to delete files runs below
// the free-space reserve; when it cannot run at all (its index write fails) the caller hears so
// and every file stays.
TEST(PruneTest, ManualPruneOnAFullDiskFreesTheSpaceOrFails)
{
    SetFreeSpaceQueryForTesting([](const fs::path&) -> std::optional<uint64_t> { return 20 * MiB; });
    for (const bool index_write_fails : {false, true}) {
        SCOPED_TRACE(index_write_fails ? "the index write fails" : "20 MiB free");
        PruneNode node{std::numeric_limits<uint64_t>::max()};
        node.env.fail_log_append = index_write_fails;
        const util::Result<void> pruned = PruneBlockFilesManual(*node.chainstate, 449);
        node.env.fail_log_append = false;
        EXPECT_EQ(bool{pruned}, !index_write_fails) << util::ErrorString(pruned).original;
        for (int file = 0; file < FILES; ++file) {
            EXPECT_EQ(fs::exists(node.BlockFile(file)), index_write_fails || file > 2) << file;
        }
    }
    SetFreeSpaceQueryForTesting({});
}

TEST(PruneTest, StartUpRemovesFilesAnEarlierRunPruned)
{
    PruneNode node{700 * MiB};
    node::BlockManager& blockman = node.Blockman();
    WITH_LOCK(::cs_main, blockman.ForgetBlockFile(2));
    // Never pruned: an empty record is only an empty file.
    WITH_LOCK(::cs_main, blockman.RemoveAlreadyPrunedFiles());
    EXPECT_TRUE(fs::exists(node.BlockFile(2)));

    {
        LOCK(::cs_main);
        blockman.m_have_pruned = true;
        blockman.ForgetBlockFile(FILES - 1); // the file being written is never removed
        blockman.RemoveAlreadyPrunedFiles();
    }
    for (int file = 0; file < FILES; ++file) {
        EXPECT_EQ(fs::exists(node.BlockFile(file)), file != 2) << file;
        EXPECT_EQ(fs::exists(node.UndoFile(file)), file != 2) << file;
    }
}

TEST(PruneTest, ReindexCleanupTouchesOnlyTheNodesOwnFileNames)
{
    test::TempDir dir;
    const fs::path blocks = dir / "blocks";
    fs::create_directories(blocks);
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    const auto params = MakeRegTestParams({});
    const auto make_manager = [&](bool wipe, uint64_t prune_target) {
        return std::make_unique<node::BlockManager>(
            interrupt, node::BlockManager::Options{.chainparams = *params,
                                                   .prune_target = prune_target,
                                                   .blocks_dir = blocks,
                                                   .notifications = notifications,
                                                   .block_tree_db_params = {.cache_size = 1 << 20, .in_memory = true, .wipe = wipe}});
    };
    make_manager(false, 0); // writes xor.dat

    const std::vector<std::string> kept{"blk00000.dat", "blk00001.dat", "revision.dat", "blk0000x.dat",
                                        "BLK00001.dat", "blk00000.dat.old", "rev0000.dat", "blk-0003.dat",
                                        "blk 0004.dat"};
    const std::vector<std::string> removed{"blk00003.dat", "rev00000.dat", "rev00001.dat", "rev00007.dat"};
    for (const auto& name : kept) Touch(blocks / name);
    for (const auto& name : removed) Touch(blocks / name);
    fs::create_directory(blocks / "blk00002.dat");

    // A wipe without prune mode, and prune mode without a wipe, leave the directory alone.
    make_manager(true, 0);
    make_manager(false, 600 * MiB);
    for (const auto& name : removed) EXPECT_TRUE(fs::exists(blocks / name)) << name;

    make_manager(true, 600 * MiB);
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(blocks / name)) << name;
    EXPECT_TRUE(fs::is_directory(blocks / "blk00002.dat"));
    EXPECT_TRUE(fs::exists(blocks / "xor.dat"));
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(blocks / name)) << name;
}

} // namespace
