/*
 * Takes the block index through writing, closing and reopening a database in a temporary
 * directory, and checks what the next load restores, derives or refuses. The fixture holds what
 * successive managers share: the directory, the chain parameters, a fault-injecting environment
 * and a record of fatal errors. A test stands in for a restart by destroying one BlockManager and
 * making another over the same path. Changes reach the database through the dirty sets and
 * WriteDirtyIndexEntries, or as raw records where a test wants damage. Headers are really mined,
 * since the load checks their proof of work. The prune target test at the end uses none of this
 * and checks arithmetic.
 */
#include <node/blockstorage.h>
#include <node/blocktreedb.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/leveldb_env.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Keeps the untranslated text of each fatal error, so a test can count the reports and search them
// for a cause.
class RecordingNotifications : public kernel::Notifications
{
public:
    std::vector<std::string> fatal;
    void reportFatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
};

// The managers are locals of the test bodies, so they are gone before the members they refer to
// are destroyed.
class BlockTreeDBTest : public ::testing::Test
{
protected:
    // Declared first and so destroyed last, after the members that follow it.
    test::TempDir m_dir;
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({})};
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt;
    // Shared by the managers of a test: a fault switched on here reaches whichever database is
    // open at the time.
    test::FaultEnv m_env;

    BlockTreeDBTest() { fs::create_directories(m_dir / "blocks"); }

    // Opens the index at the same path on each call. LevelDB locks an open database, so the
    // previous manager has to be destroyed before the next one is made.
    std::unique_ptr<node::BlockManager> MakeManager()
    {
        return std::make_unique<node::BlockManager>(m_interrupt, node::BlockManager::Options{
            .chainparams = *m_params,
            .fast_prune = true,
            .blocks_dir = m_dir / "blocks",
            .notifications = m_notifications,
            .block_tree_db_params = DBParams{.path = m_dir / "blocks" / "index", .cache_size = 1 << 20,
                                             .obfuscate_values = true, .env = &m_env},
        });
    }

    //! A header after `prev` whose proof of work passes, or (with `valid` false) fails.
    CBlockHeader Mine(const CBlockIndex* prev, uint32_t salt, bool valid = true) const
    {
        // Starting from the genesis header leaves the fields not set below at values that suit
        // regtest.
        CBlockHeader header{m_params->GenesisBlock().GetBlockHeader()};
        header.hashPrevBlock = prev ? prev->GetBlockHash() : uint256{};
        header.height = prev ? prev->nHeight + 1 : 0;
        // Time rises with height: height 1 gets genesis plus 1440 seconds, height 2 gets genesis
        // plus 2160.
        header.nTime += 720 * (static_cast<uint32_t>(header.height) + 1);
        // The low 16 bits of the salt tell siblings apart: 999 is 0x03E7 and gives the bytes E7
        // and 03. The result depends on nothing but the arguments, so the same parent and salt
        // give the same header in a later manager.
        header.hashMerkleRoot.data()[0] = static_cast<unsigned char>(salt);
        header.hashMerkleRoot.data()[1] = static_cast<unsigned char>(salt >> 8);
        while (CheckProofOfWork(header, m_params->GetConsensus()) != valid) ++header.nNonce;
        return header;
    }

    //! Genesis and `n` more headers.
    std::vector<CBlockIndex*> BuildChain(node::BlockManager& blockman, int n)
    {
        // Many callers hold cs_main already; taking it again works because the mutex is recursive.
        LOCK(::cs_main);
        CBlockIndex* best = nullptr;
        std::vector<CBlockIndex*> chain{blockman.InsertHeader(m_params->GenesisBlock(), best)};
        // The result has n + 1 entries and chain[h] is the one at height h, which the tests rely
        // on when they index it. The loop counter is the salt, so two calls build identical
        // chains.
        for (int i = 0; i < n; ++i) chain.push_back(blockman.InsertHeader(Mine(chain.back(), i), best));
        return chain;
    }

    //! Writes an entry mined on `prev`, then moved to `height` under `parent`, its proof of work
    //! found again for the header it then has.
    void WriteMovedEntry(node::BlockManager& blockman, const CBlockIndex* prev, uint32_t salt, int height,
                         CBlockIndex* parent)
    {
        LOCK(::cs_main);
        CBlockIndex* best = nullptr;
        CBlockIndex* entry = blockman.InsertHeader(Mine(prev, salt), best);
        entry->pprev = parent;
        entry->nHeight = height;
        // The rebuilt header carries the new parent and height, so the nonce found by Mine no
        // longer proves it. Without a fresh search the load could refuse the entry for its work,
        // and the misplaced height or parent would go untested.
        CBlockHeader header = entry->GetBlockHeader();
        while (!CheckProofOfWork(header, m_params->GetConsensus())) ++header.nNonce;
        entry->nNonce = header.nNonce;
        blockman.m_dirty_entries.insert(entry);
        // A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(blockman.WriteDirtyIndexEntries());
    }

    // One transaction with one input and one output under a default header. The block belongs to
    // no chain: the tests want a position in a block file and a file record from it, and pass the
    // height to WriteBlock separately.
    static CBlock SmallBlock()
    {
        CBlock block;
        CMutableTransaction tx;
        tx.vin.resize(1);
        tx.vout.emplace_back(50, CScript() << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        return block;
    }
};

// Gives separate entries separate marks, restarts, and checks both what was stored and what the
// load works out from it, such as skip pointers, chain work, transaction totals and inherited
// failure.
TEST_F(BlockTreeDBTest, IndexSurvivesARestart)
{
    LOCK(::cs_main);
    auto blockman = MakeManager();
    std::vector<CBlockIndex*> chain = BuildChain(*blockman, 12);
    // Creates the record of file 0 with height 3 as its last height, which the reloaded record
    // must still show.
    const FlatFilePos pos = blockman->WriteBlock(SmallBlock(), 3);
    ASSERT_FALSE(pos.IsNull());

    chain[3]->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    chain[3]->nFile = pos.nFile;
    chain[3]->nDataPos = pos.nPos;
    // No undo data is written; the number has to come back unchanged, nothing more.
    chain[3]->nUndoPos = 77;
    // Heights 0 to 5 get the counts 1 to 6 and height 6 keeps zero, so the running total breaks
    // off there after the load.
    for (size_t i = 0; i <= 5; ++i) chain[i]->nTx = static_cast<uint32_t>(i + 1);
    chain[4]->m_weight_limit = 2'500'000;
    chain[4]->m_full_blocks = 9;
    chain[4]->m_empty_blocks = 4;
    // Heights 7 to 12 descend from this entry and are left unmarked here, so a failure bit on them
    // later comes from the load.
    chain[6]->nStatus |= BLOCK_FAILED_VALID;
    chain.back()->m_work_scale = 0; // an old record without a scale
    for (CBlockIndex* entry : chain) blockman->m_dirty_entries.insert(entry);

    // The lasting lock must be found after the restart and the temporary one must not, although
    // both updates succeed.
    ASSERT_TRUE(blockman->UpdatePruneLock("lasting", {.desc = "kept", .height_first = 10, .height_last = 20, .temporary = false}, /*sync=*/false));
    ASSERT_TRUE(blockman->UpdatePruneLock("passing", {.desc = {}, .height_first = 1, .temporary = true}, /*sync=*/true));
    blockman->BlockTreeDatabase().StoreFlag("prunedblockfiles", true);
    ASSERT_TRUE(blockman->WriteDirtyIndexEntries());
    EXPECT_TRUE(blockman->m_dirty_entries.empty());
    EXPECT_TRUE(WITH_LOCK(blockman->cs_LastBlockFile, return blockman->m_dirty_files.empty()));
    // A copy, because the record it points to belongs to the manager about to be destroyed.
    const CBlockFileInfo file_info = *blockman->FileInfoAt(0);

    std::vector<uint256> ids;
    // The hashes are copied out for the same reason: the entries in chain are dangling after the
    // reset.
    for (const CBlockIndex* e : chain) ids.push_back(e->GetBlockHash());
    blockman.reset(); // closes the database; the entries go with it

    auto loaded = MakeManager();
    ASSERT_TRUE(loaded->LoadBlockIndexDB(std::nullopt));
    for (size_t i = 0; i < ids.size(); ++i) {
        const CBlockIndex* e = loaded->LookupBlockIndex(ids[i]);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->nHeight, static_cast<int>(i));
        EXPECT_EQ(e->pprev ? e->pprev->GetBlockHash() : uint256{}, i ? ids[i - 1] : uint256{});
        // Hashing the header rebuilt from the entry must give the id it was stored under, which
        // would fail if a hashed field were lost or altered.
        EXPECT_EQ(GetBlockIdentity(e->GetBlockHeader()), ids[i]);
        // Pointers cannot be stored, so the load sets them again. Heights 0 and 1 are left out of
        // the check.
        if (i >= 2) {
            EXPECT_NE(e->pskip, nullptr);
        }
    }
    const CBlockIndex* e3 = loaded->LookupBlockIndex(ids[3]);
    EXPECT_EQ(e3->nStatus & BLOCK_HAVE_MASK, uint32_t{BLOCK_HAVE_MASK});
    EXPECT_EQ(e3->nFile, pos.nFile);
    EXPECT_EQ(e3->nDataPos, pos.nPos);
    EXPECT_EQ(e3->nUndoPos, 77u);
    const CBlockIndex* e4 = loaded->LookupBlockIndex(ids[4]);
    EXPECT_EQ(e4->m_weight_limit, 2'500'000u);
    EXPECT_EQ(e4->m_full_blocks, 9u);
    EXPECT_EQ(e4->m_empty_blocks, 4u);
    EXPECT_EQ(e4->m_chain_tx_count, 1u + 2 + 3 + 4 + 5);
    // Checked against the parent's own loaded value, so the work has to add up along the chain.
    EXPECT_EQ(e4->nChainWork, e4->pprev->nChainWork + GetBlockWork(*e4));
    // Height 6 has no transaction count, so its total stays zero even though height 5 reaches 21.
    EXPECT_EQ(loaded->LookupBlockIndex(ids[6])->m_chain_tx_count, 0u);
    // A failed block marks its descendants on load.
    EXPECT_TRUE(loaded->LookupBlockIndex(ids[7])->nStatus & BLOCK_FAILED_CHILD);
    // The mark passes down to descendants and not up to the parent.
    EXPECT_FALSE(loaded->LookupBlockIndex(ids[5])->nStatus & BLOCK_FAILED_MASK);
    // The zero written above comes back as 1, the scale given to a record that has none.
    EXPECT_EQ(loaded->LookupBlockIndex(ids.back())->m_work_scale, 1);

    const CBlockFileInfo* info = loaded->FileInfoAt(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->nDataBytes, file_info.nDataBytes);
    EXPECT_EQ(info->nBlockCount, file_info.nBlockCount);
    EXPECT_EQ(info->nLastHeight, 3u);

    ASSERT_TRUE(loaded->HasPruneLock("lasting"));
    EXPECT_EQ(loaded->m_prune_locks["lasting"].desc, "kept");
    EXPECT_EQ(loaded->m_prune_locks["lasting"].height_first, 10u);
    EXPECT_EQ(loaded->m_prune_locks["lasting"].height_last, 20u);
    EXPECT_FALSE(loaded->HasPruneLock("passing"));
    // Follows from the prunedblockfiles flag stored before the restart.
    EXPECT_TRUE(loaded->m_have_pruned);
    // No reindex flag was stored, so the load takes the block files as indexed.
    EXPECT_TRUE(loaded->m_files_indexed);
}

TEST_F(BlockTreeDBTest, VersionTwoTimeOffsetRoundTrips)
{
    LOCK(::cs_main);
    auto blockman = MakeManager();
    CBlockIndex* best = nullptr;
    CBlockIndex* genesis = blockman->InsertHeader(m_params->GenesisBlock(), best);
    // Built by hand because Mine sets neither the flag nor the offset. The nonce search follows
    // the last field change, since a change after it could undo the proof.
    CBlockHeader header = m_params->GenesisBlock().GetBlockHeader();
    header.hashPrevBlock = genesis->GetBlockHash();
    header.height = 1;
    header.header_flags |= HEADER_FLAG_TIME_OFFSET;
    header.time_offset = 12345;
    header.nTime += 5000;
    while (!CheckProofOfWork(header, m_params->GetConsensus())) ++header.nNonce;
    // The id is copied out of the entry, which does not outlive the reset below.
    const uint256 id = blockman->InsertHeader(header, best)->GetBlockHash();
    ASSERT_TRUE(blockman->WriteDirtyIndexEntries());
    blockman.reset();

    auto loaded = MakeManager();
    ASSERT_TRUE(loaded->LoadBlockIndexDB(std::nullopt));
    const CBlockIndex* e = loaded->LookupBlockIndex(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nTime, header.nTime);
    EXPECT_EQ(e->time_offset, 12345u);
}

// With nothing stored the load succeeds and leaves one empty record, for file 0, ready for the
// first block. File 1 has none.
TEST_F(BlockTreeDBTest, EmptyDatabaseLoads)
{
    LOCK(::cs_main);
    auto blockman = MakeManager();
    ASSERT_TRUE(blockman->LoadBlockIndexDB(std::nullopt));
    ASSERT_NE(blockman->FileInfoAt(0), nullptr);
    EXPECT_EQ(blockman->FileInfoAt(0)->nBlockCount, 0u);
    EXPECT_EQ(blockman->FileInfoAt(1), nullptr);
}

// Each damage must fail the load: an unreadable 'f' read as zero would let new blocks overwrite
// old ones, and an unchecked header would let a damaged index claim work it never did.
TEST_F(BlockTreeDBTest, DamagedIndexFailsToLoad)
{
    LOCK(::cs_main);
    struct Case {
        const char* name;
        std::function<void(node::BlockManager&, std::vector<CBlockIndex*>&)> damage;
    };
    // The first three cases overwrite a record under its own key with bytes too few or malformed:
    // the last file number, for one, is an int32_t and gets a single byte. The others store
    // well-formed records whose contents contradict each other, the proof of work or the files on
    // disk.
    const std::vector<Case> cases{
        {"undecodable file record",
         [](node::BlockManager& b, auto&) {
             // The vector is written as its length, 1, then 0x80. As a VARINT, 0x80 announces a
             // further byte, and the value ends there.
             b.BlockTreeDatabase().Write(std::make_pair(uint8_t{'f'}, int32_t{0}), std::vector<uint8_t>{0x80});
         }},
        {"undecodable last file number",
         [](node::BlockManager& b, auto&) { b.BlockTreeDatabase().Write(uint8_t{'l'}, uint8_t{1}); }},
        {"undecodable entry",
         [](node::BlockManager& b, auto& chain) {
             // Three bytes with the length, far short of a header.
             b.BlockTreeDatabase().Write(std::make_pair(uint8_t{'b'}, chain[2]->GetBlockHash()), std::vector<uint8_t>{1, 2});
         }},
        {"header without its work",
         [this](node::BlockManager& b, auto& chain) {
             LOCK(::cs_main);
             CBlockIndex* best = nullptr;
             // Neither InsertHeader nor the write objects to the missing work, so the load is
             // where it has to be caught.
             b.m_dirty_entries.insert(b.InsertHeader(Mine(chain.back(), 999, /*valid=*/false), best));
             ASSERT_TRUE(b.WriteDirtyIndexEntries());
         }},
        {"gap in heights",
         [this](node::BlockManager& b, auto& chain) {
             // The chain has five entries, heights 0 to 4, so this one lands at height 10 with
             // nothing at 5 to 9.
             WriteMovedEntry(b, chain.back(), 555, static_cast<int>(chain.size()) + 5, nullptr);
         }},
        {"parent at the child's height",
         [this](node::BlockManager& b, auto& chain) {
             // Child and parent both sit at height 2, where the parent should be at 1.
             WriteMovedEntry(b, chain[2], 777, chain[2]->nHeight, chain[2]);
         }},
        {"root above height zero",
         [this](node::BlockManager& b, auto& chain) {
             // Height 3 is occupied in the chain, so there is no gap; what is wrong is an entry
             // above zero without a parent.
             WriteMovedEntry(b, chain[2], 333, chain[2]->nHeight + 1, nullptr);
         }},
        {"missing block file",
         [](node::BlockManager& b, auto& chain) {
             LOCK(::cs_main);
             chain[1]->nStatus |= BLOCK_HAVE_DATA;
             // No file 7 is ever written in this test.
             chain[1]->nFile = 7;
             b.m_dirty_entries.insert(chain[1]);
             ASSERT_TRUE(b.WriteDirtyIndexEntries());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without an index, so damage does not carry over from the case before.
        fs::remove_all(m_dir / "blocks" / "index");
        {
            auto blockman = MakeManager();
            std::vector<CBlockIndex*> chain = BuildChain(*blockman, 4);
            // The good records go out before the damage; a pending entry written afterwards could
            // replace a damaged record with a sound one.
            ASSERT_TRUE(blockman->WriteDirtyIndexEntries());
            c.damage(*blockman, chain);
        }
        auto loaded = MakeManager();
        // The load as a start makes it: the index, then the files it names.
        EXPECT_FALSE(loaded->LoadBlockIndexDB(std::nullopt) && loaded->CheckBlockFilesPresent());
    }
}

// A file number the file records do not bear out is refused by name before the load spends time
// or memory in its proportion: sized by it, the table of files would hold a slot for every number
// below it, and the write cursor would open a block file of that number.
TEST_F(BlockTreeDBTest, FileNumbersWithoutARecordAreRefused)
{
    LOCK(::cs_main);
    // Makes a damage function that stores n as the last file number. The number is captured by
    // value because the inner lambda outlives the call.
    const auto last_file = [](int n) {
        return [n](node::BlockManager& b, auto&) { b.BlockTreeDatabase().Write(uint8_t{'l'}, int32_t{n}); };
    };
    // Shared tail of the expected messages. It includes the index path, so the error must say
    // which database it is about.
    const std::string no_record{"has no file record in " + fs::PathToString(m_dir / "blocks" / "index")};
    struct Case {
        const char* name;
        std::function<void(node::BlockManager&, std::vector<CBlockIndex*>&)> damage;
        std::string message;
    };
    const std::vector<Case> cases{
        {"last file one past the records", last_file(1), "last block file number 1 " + no_record},
        {"last file a million", last_file(1'000'000), "last block file number 1000000 " + no_record},
        {"last file the largest number", last_file(std::numeric_limits<int32_t>::max()),
         "last block file number 2147483647 " + no_record},
        {"last file below zero", last_file(-1), "last block file number -1 " + no_record},
        {"file record past the largest number",
         [](node::BlockManager& b, auto&) {
             // Numbers start at zero, so a limit of 262144 files makes 262143 the largest. The
             // record and the last file number agree with each other here, which leaves the limit
             // as the reason to refuse.
             const int n = node::MAX_BLOCK_FILES;
             // Seven VARINTs after the vector's length: a record that decodes.
             b.BlockTreeDatabase().Write(std::make_pair(uint8_t{'f'}, int32_t{n}), std::vector<uint8_t>(7, 0));
             b.BlockTreeDatabase().Write(uint8_t{'l'}, int32_t{n});
         },
         "holds a record of block file 262144, beyond the largest block file number 262143"},
        {"entry in a file without a record",
         [](node::BlockManager& b, auto& chain) {
             LOCK(::cs_main);
             chain[2]->nStatus |= BLOCK_HAVE_DATA;
             chain[2]->nFile = std::numeric_limits<int32_t>::max();
             b.m_dirty_entries.insert(chain[2]);
             ASSERT_TRUE(b.WriteDirtyIndexEntries());
         },
         "in block file 2147483647, which has no file record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the block files too, not just the index, because each pass writes a block and
        // compares directory listings.
        fs::remove_all(m_dir / "blocks");
        fs::create_directories(m_dir / "blocks");
        {
            auto blockman = MakeManager();
            std::vector<CBlockIndex*> chain = BuildChain(*blockman, 4);
            // Gives file 0 a genuine record, so file 1 is the first number without one.
            ASSERT_FALSE(blockman->WriteBlock(SmallBlock(), 1).IsNull());
            ASSERT_TRUE(blockman->WriteDirtyIndexEntries());
            c.damage(*blockman, chain);
        }
        // Listed after the damaging manager has closed and before the load. A refused load must
        // add no block file and remove none.
        std::set<fs::path> before;
        for (const auto& entry : fs::directory_iterator(m_dir / "blocks")) before.insert(entry.path());
        // Starts after the damage, so the text searched below comes from the opening and the load.
        test::LogCapture log;
        auto loaded = MakeManager();
        const util::Result<void> load = loaded->LoadBlockIndexDB(std::nullopt);
        EXPECT_FALSE(load);
        // The cause is carried to the start's error, not only logged.
        EXPECT_NE(util::ErrorString(load).original.find(c.message), std::string::npos)
            << util::ErrorString(load).original;
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find("restart with -reindex"), std::string::npos);
        // The file table did not grow towards the refused number.
        EXPECT_EQ(loaded->FileInfoAt(1), nullptr);
        std::set<fs::path> after;
        for (const auto& entry : fs::directory_iterator(m_dir / "blocks")) after.insert(entry.path());
        EXPECT_EQ(after, before);
    }
}

TEST_F(BlockTreeDBTest, FailedIndexWriteKeepsTheChangesAndEndsTheWritesUntilReopened)
{
    LOCK(::cs_main);
    auto blockman = MakeManager();
    std::vector<CBlockIndex*> chain = BuildChain(*blockman, 5);
    ASSERT_FALSE(blockman->WriteBlock(SmallBlock(), 1).IsNull());
    const size_t entries = blockman->m_dirty_entries.size();
    const size_t files = WITH_LOCK(blockman->cs_LastBlockFile, return blockman->m_dirty_files.size());
    // InsertHeader and WriteBlock mark what they change: six entries and one file are waiting
    // here.
    ASSERT_EQ(entries, chain.size());
    ASSERT_EQ(files, 1u);

    m_env.fail_log_append = true;
    EXPECT_FALSE(blockman->WriteDirtyIndexEntries());
    // Entries may leave the dirty sets after a successful write and not before. Cleared on a
    // failure, these changes would be in neither the sets nor the database.
    EXPECT_EQ(blockman->m_dirty_entries.size(), entries);
    EXPECT_EQ(WITH_LOCK(blockman->cs_LastBlockFile, return blockman->m_dirty_files.size()), files);

    // The disk works again, but the log may end in a record the failure cut short: no retry
    // reaches the database before it is opened again, and the changes stay unwritten.
    m_env.fail_log_append = false;
    EXPECT_FALSE(blockman->WriteDirtyIndexEntries());
    EXPECT_EQ(blockman->m_dirty_entries.size(), entries);
    EXPECT_EQ(WITH_LOCK(blockman->cs_LastBlockFile, return blockman->m_dirty_files.size()), files);
    // Copied before the reset frees the entry; it identifies the same header in the two later
    // openings.
    const uint256 tip = chain.back()->GetBlockHash();
    blockman.reset();

    // Opened again, it holds what was written before the failure and takes writes.
    auto loaded = MakeManager();
    ASSERT_TRUE(loaded->LoadBlockIndexDB(std::nullopt));
    EXPECT_EQ(loaded->LookupBlockIndex(tip), nullptr);
    // The same salts on the same genesis give the same hashes, so the tip saved above names the
    // last of these entries too. The assignment also replaces pointers that died with the first
    // manager.
    chain = BuildChain(*loaded, 5);
    ASSERT_TRUE(loaded->WriteDirtyIndexEntries());
    EXPECT_TRUE(loaded->m_dirty_entries.empty());
    loaded.reset();

    auto reloaded = MakeManager();
    ASSERT_TRUE(reloaded->LoadBlockIndexDB(std::nullopt));
    ASSERT_NE(reloaded->LookupBlockIndex(tip), nullptr);
    EXPECT_EQ(reloaded->LookupBlockIndex(tip)->nHeight, 5);
}

TEST_F(BlockTreeDBTest, AFailedWriteStopsTheNodeAtOnceWithItsCause)
{
    // After a failed write the database takes none until it is opened again: a node that ran on
    // would meet the refusal at its next index write, on a disk that may have room by then, with
    // the blocks accepted meanwhile lost. Whichever write meets the failure, the node stops there.
    const struct {
        const char* what;
        std::function<void(node::BlockManager&)> write;
    } writes[] = {
        {"a temporary file's record",
         [](node::BlockManager& b) { b.BlockTreeDatabase().RecordTemporaryFile("/tmp/x.incomplete"); }},
        {"the end of a temporary file",
         [](node::BlockManager& b) { b.BlockTreeDatabase().ForgetTemporaryFile("/tmp/x.incomplete"); }},
        {"a flag", [](node::BlockManager& b) { b.BlockTreeDatabase().StoreFlag("prunedblockfiles", true); }},
        {"the block index",
         [](node::BlockManager& b) { (void)WITH_LOCK(::cs_main, return b.WriteDirtyIndexEntries()); }},
    };
    // Each write gets its own manager, since one failure ends the writes of that opening and would
    // spoil the next case.
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        m_notifications.fatal.clear();
        auto blockman = MakeManager();
        // Leaves dirty entries behind, so the block index case has something to write.
        BuildChain(*blockman, 2);
        m_env.fail_log_append = true;
        // A write may throw or, like WriteDirtyIndexEntries, return false. The catch does not
        // insist on an exception; the report checked below is required either way.
        try {
            w.write(*blockman);
        } catch (const dbwrapper_error& e) {
            // The command that met it answers the cause.
            EXPECT_NE(std::string{e.what()}.find("injected append failure"), std::string::npos) << e.what();
        }
        // Switched off before the checks, so the refusal further down cannot be a second disk
        // failure.
        m_env.fail_log_append = false;
        // An ASSERT because the lines after it read element 0.
        ASSERT_EQ(m_notifications.fatal.size(), 1u);
        EXPECT_TRUE(m_notifications.fatal[0].starts_with("Failed to write to block index database. "))
            << m_notifications.fatal[0];
        EXPECT_NE(m_notifications.fatal[0].find("injected append failure"), std::string::npos)
            << m_notifications.fatal[0];
        // The refusals that follow are that one failure's, reported once.
        EXPECT_THROW(blockman->BlockTreeDatabase().StoreFlag("txindex", true), dbwrapper_error);
        EXPECT_EQ(m_notifications.fatal.size(), 1u);
    }
}

// A lock must change in memory and in the database together: a failed write leaves it in neither,
// and a deletion or a change to temporary also holds after a restart.
TEST_F(BlockTreeDBTest, PruneLockChangesFollowTheDatabase)
{
    LOCK(::cs_main);
    {
        auto failing = MakeManager();
        m_env.fail_log_append = true;
        EXPECT_FALSE(failing->UpdatePruneLock(
            "index", {.desc = {}, .height_first = 5, .height_last = 9, .temporary = false}, /*sync=*/true));
        // Had the map been changed before the write failed, pruning would heed a lock that
        // vanishes at the next start.
        EXPECT_FALSE(failing->HasPruneLock("index"));
        m_env.fail_log_append = false;
    }
    {
        // A failed write ends the writes of that opening of the database.
        auto blockman = MakeManager();
        ASSERT_TRUE(blockman->LoadBlockIndexDB(std::nullopt));
        EXPECT_FALSE(blockman->HasPruneLock("index"));
        ASSERT_TRUE(blockman->UpdatePruneLock("index", {.desc = {}, .height_first = 5, .height_last = 9, .temporary = false}, /*sync=*/true));
        // Stored first, so that the deletion has a record to erase.
        ASSERT_TRUE(blockman->UpdatePruneLock("gone", {.desc = {}, .height_first = 1, .temporary = false}, /*sync=*/true));
        ASSERT_TRUE(blockman->DeletePruneLock("gone"));
    }
    {
        auto loaded = MakeManager();
        ASSERT_TRUE(loaded->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(loaded->HasPruneLock("index"));
        EXPECT_FALSE(loaded->HasPruneLock("gone"));
        // Turning a stored lock temporary erases its record.
        ASSERT_TRUE(loaded->UpdatePruneLock("index", {.desc = {}, .height_first = 6, .temporary = true}, /*sync=*/false));
    }
    auto reloaded = MakeManager();
    ASSERT_TRUE(reloaded->LoadBlockIndexDB(std::nullopt));
    EXPECT_FALSE(reloaded->HasPruneLock("index"));
}

// A stored reindex flag does not fail the load. It leaves m_files_indexed false, which tells the
// caller that the block files still have to be read.
TEST_F(BlockTreeDBTest, ReindexFlagResumesAReindex)
{
    LOCK(::cs_main);
    {
        auto blockman = MakeManager();
        blockman->BlockTreeDatabase().SetReindexFlag(true);
    }
    auto loaded = MakeManager();
    ASSERT_TRUE(loaded->LoadBlockIndexDB(std::nullopt));
    EXPECT_FALSE(loaded->m_files_indexed);
    loaded->BlockTreeDatabase().SetReindexFlag(false);
    // Starts as true, so a call that left it untouched would fail the check.
    bool reindexing = true;
    loaded->BlockTreeDatabase().HasReindexFlag(reindexing);
    EXPECT_FALSE(reindexing);
}

// The regtest parameters hold no snapshot data for this base, so the load fails and reports one
// fatal error instead of going on without it.
TEST_F(BlockTreeDBTest, SnapshotBaseWithoutParametersIsFatal)
{
    LOCK(::cs_main);
    auto blockman = MakeManager();
    EXPECT_FALSE(blockman->LoadBlockIndexDB(uint256{}));
    ASSERT_EQ(m_notifications.fatal.size(), 1u);
    EXPECT_NE(m_notifications.fatal[0].find("Assumeutxo data not found"), std::string::npos);
}

TEST(PruneTarget, ShareOfTheBudget)
{
    constexpr uint64_t MiB{1024 * 1024};
    struct Case {
        // Signed so that -1 can mean no separate target, in which case the ordinary 1000 MiB
        // applies during the initial download as well.
        int64_t during_init;
        size_t chainstates;
        bool assumed_valid;
        bool in_ibd;
        uint64_t expected;
    };
    // A result is at least 550 MiB, so a target of 100 becomes 550. With two chainstates sharing
    // 2000, both get that minimum and the remaining 2000 - 2 * 550 = 900 goes to the one not
    // assumed valid, 1450 in all. A budget of 1000 does not cover two minimums, so nothing is left
    // to add.
    const std::vector<Case> cases{
        {2000 * MiB, 1, false, true, 2000 * MiB},
        {2000 * MiB, 1, false, false, 1000 * MiB},
        {600 * MiB, 1, false, true, 600 * MiB},
        {100 * MiB, 1, false, true, 550 * MiB},
        {-1, 1, false, true, 1000 * MiB},
        {-1, 2, false, false, 550 * MiB},
        {2000 * MiB, 2, true, true, 550 * MiB},
        {2000 * MiB, 2, false, true, 550 * MiB + 900 * MiB},
    };
    std::unique_ptr<const CChainParams> params{MakeRegTestParams({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    test::TempDir dir;
    for (const Case& c : cases) {
        // The targets are options given at construction, so each case needs its own manager.
        node::BlockManager blockman{interrupt, node::BlockManager::Options{
            .chainparams = *params, .prune_target = 1000 * MiB, .prune_target_during_init = c.during_init,
            .blocks_dir = dir.path(), .notifications = notifications}};
        EXPECT_EQ(blockman.PruneTargetForChainstate(c.chainstates, c.assumed_valid, c.in_ibd), c.expected)
            << c.during_init << " " << c.chainstates << " " << c.assumed_valid << " " << c.in_ibd;
    }
}

} // namespace
