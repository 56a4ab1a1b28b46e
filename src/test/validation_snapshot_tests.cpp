// The chain state of a UTXO snapshot beside the normal one: finding it in the data directory,
// the roles and the memory pool while both exist, sharing the cache budgets, completing or
// failing its validation, and removing it with its coins database.

#include <validation.h>

#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/utxo_snapshot.h>
#include <test/util/activation_node.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t MiB{1 << 20};

/** A chain-state manager over a temporary data directory with the normal chain state created,
 *  as start-up leaves it before it looks for a snapshot. */
class SnapshotNode
{
public:
    // The pool is created before InitializeChainstate because the chain state receives it as a raw
    // pointer. That call is made under cs_main and leaves a single normal chain state. No coins
    // database is open yet: tests that need one call OpenCoins.
    SnapshotNode() : m_params{MakeRegTestParams({})}
    {
        fs::create_directories(m_dir.path() / "blocks");
        ChainstateManager::Options options{.chainparams = *m_params, .datadir = m_dir.path(), .notifications = m_notifications};
        node::BlockManager::Options blockman_options{
            .chainparams = *m_params,
            .blocks_dir = m_dir.path() / "blocks",
            .notifications = m_notifications,
            .block_tree_db_params = {.path = m_dir.path() / "blocks" / "index", .cache_size = 1 << 20},
        };
        m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));
        bilingual_str error;
        m_mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        LOCK(::cs_main);
        m_chainman->InitializeChainstate(m_mempool.get());
    }

    ChainstateManager& Chainman() { return *m_chainman; }
    CTxMemPool* Mempool() { return m_mempool.get(); }
    test_chain::RecordingNotifications& Notifications() { return m_notifications; }
    const CChainParams& Params() const { return *m_params; }
    fs::path SnapshotDir() const { return m_dir.path() / "chainstate_snapshot"; }

    /** The directory a snapshot activation leaves behind, with its base block file. */
    void WriteSnapshotDir(const uint256& base)
    {
        // Creating directories that already exist is no error, so this also works when a test made
        // the directory itself. A failed ASSERT returns from this helper only. The calling test
        // records the failure and carries on.
        fs::create_directories(SnapshotDir());
        ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(SnapshotDir(), base));
    }

    /** Opens a coins database on disk with a cache for every chain state. */
    void OpenCoins()
    {
        // The tests call this while they already hold cs_main, so it relies on that lock being
        // recursive. Call it after DetectSnapshotChainstate: the loop opens what GetAll returns at
        // that moment, and a snapshot chain state detected later would be left without a coins
        // database.
        LOCK(::cs_main);
        for (Chainstate* chainstate : m_chainman->GetAll()) {
            // The database is on disk, not in memory, so that removing a snapshot has real files
            // to delete.
            chainstate->InitCoinsDB(MiB, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate->InitCoinsCache(MiB);
        }
    }

private:
    // Members are destroyed in reverse order, and this order matters. The manager goes first,
    // closing its databases, then the pool its chain states point to, then the notifications, the
    // interrupt and the parameters handed to it. The directory is removed last, when nothing has
    // files open in it.
    test::TempDir m_dir;
    std::unique_ptr<const CChainParams> m_params;
    util::SignalInterrupt m_interrupt;
    test_chain::RecordingNotifications m_notifications;
    std::unique_ptr<CTxMemPool> m_mempool;
    std::unique_ptr<ChainstateManager> m_chainman;
};

// No block with this hash is ever put in the index, so the tests that use it show that detection
// reads the base hash from its file without needing the block. The value() call would throw during
// static initialisation if the text were not a valid hash.
const uint256 BASE{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ab").value()};

TEST(SnapshotChainstate, DetectFindsOnlyADirectoryWithItsBaseBlockFile)
{
    struct Case {
        const char* name;
        bool make_dir;
        bool write_base;
        bool found;
    };
    // Each case gets a fresh node, because a successful detection changes the manager for good.
    // WriteSnapshotDir creates the directory too, so in the last case make_dir adds nothing.
    for (const Case& c : {Case{"nothing", false, false, false}, Case{"directory without base file", true, false, false},
                          Case{"directory with base file", true, true, true}}) {
        SCOPED_TRACE(c.name);
        SnapshotNode node;
        if (c.make_dir) fs::create_directories(node.SnapshotDir());
        if (c.write_base) node.WriteSnapshotDir(BASE);
        ChainstateManager& chainman = node.Chainman();

        LOCK(::cs_main);
        // Taken before detection, because ActiveChainstate returns the snapshot chain state once
        // one is found.
        Chainstate* normal = &chainman.ActiveChainstate();
        EXPECT_EQ(chainman.DetectSnapshotChainstate(), c.found);
        EXPECT_EQ(chainman.IsSnapshotActive(), c.found);
        // Finding the directory makes the snapshot active but proves nothing about its contents,
        // so it is not yet validated in any of the cases.
        EXPECT_FALSE(chainman.IsSnapshotValidated());
        const std::vector<Chainstate*> all = chainman.GetAll();
        if (!c.found) {
            EXPECT_EQ(all, std::vector<Chainstate*>{normal});
            EXPECT_EQ(&chainman.ActiveChainstate(), normal);
            EXPECT_EQ(normal->CurrentRole(), ChainstateRole::NORMAL);
            EXPECT_EQ(normal->m_mempool, node.Mempool());
            continue;
        }
        ASSERT_EQ(all.size(), 2u);
        // The order is part of what is checked: the normal chain state comes first and the
        // snapshot second.
        EXPECT_EQ(all[0], normal);
        Chainstate* snapshot = all[1];
        EXPECT_EQ(&chainman.ActiveChainstate(), snapshot);
        EXPECT_EQ(snapshot->m_from_snapshot_blockhash, BASE);
        EXPECT_FALSE(normal->m_from_snapshot_blockhash);
        EXPECT_EQ(snapshot->CurrentRole(), ChainstateRole::SNAPSHOT);
        EXPECT_EQ(normal->CurrentRole(), ChainstateRole::BACKGROUND);
        // The pool follows the tip, which the snapshot chain state now keeps.
        EXPECT_EQ(snapshot->m_mempool, node.Mempool());
        // One pool cannot serve two tips, so the background chain state must give it up. A pointer
        // left here would let blocks far behind the tip touch the pool.
        EXPECT_EQ(normal->m_mempool, nullptr);
    }
}

TEST(SnapshotChainstate, DeleteRemovesTheDatabaseAndGivesEverythingBackToTheNormalChainstate)
{
    SnapshotNode node;
    node.WriteSnapshotDir(BASE);
    ChainstateManager& chainman = node.Chainman();
    LOCK(::cs_main);
    Chainstate* normal = &chainman.ActiveChainstate();
    ASSERT_TRUE(chainman.DetectSnapshotChainstate());
    // Opened after detection, so that both chain states get a database and the deletion below has
    // to deal with one that is in use.
    node.OpenCoins();
    // The open database keeps its files there, beside the base block file.
    chainman.ActiveChainstate().CoinsDB().Store().Write(std::string{"key"}, std::string{"value"}, /*fSync=*/true);
    ASSERT_FALSE(fs::is_empty(node.SnapshotDir()));

    EXPECT_TRUE(chainman.DeleteSnapshotChainstate());
    EXPECT_FALSE(fs::exists(node.SnapshotDir()));
    // The pointer taken at the start is compared, so the normal chain state must be the same
    // object as before and not a rebuilt one.
    EXPECT_EQ(chainman.GetAll(), std::vector<Chainstate*>{normal});
    EXPECT_EQ(&chainman.ActiveChainstate(), normal);
    EXPECT_FALSE(chainman.IsSnapshotActive());
    EXPECT_EQ(normal->m_mempool, node.Mempool());
    EXPECT_EQ(normal->CurrentRole(), ChainstateRole::NORMAL);
    // The next start finds nothing.
    EXPECT_FALSE(chainman.DetectSnapshotChainstate());
}

TEST(SnapshotChainstate, DeletingACoinsDatabaseRemovesTheDirectoryWithOrWithoutTheBaseFile)
{
    struct Case {
        bool is_snapshot;
        bool write_base;
    };
    // Three of the four combinations are tried. A snapshot database without its base file must
    // still be removable, as an interrupted activation could leave one behind.
    for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "snapshot " << c.is_snapshot << " base file " << c.write_base);
        test::TempDir dir;
        const fs::path db_path = dir.path() / "chainstate_x";
        {
            // The inner scope closes the database before it is deleted. LevelDB holds a lock on
            // its directory while open, and destroying the database would fail against it.
            CDBWrapper db{DBParams{.path = db_path, .cache_size = MiB}};
            db.Write(std::string{"key"}, std::string{"value"});
        }
        if (c.write_base) {
            // Written after the database has been closed; the database has created the directory
            // by then. The extra file is not one of LevelDB's own, so the directory goes away only
            // if this file is removed as well.
            ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(db_path, BASE));
        }
        EXPECT_TRUE(DeleteCoinsDBFromDisk(db_path, c.is_snapshot));
        EXPECT_FALSE(fs::exists(db_path));
    }
}

TEST(SnapshotChainstate, CacheBudgetsAreSharedBetweenTheUsableChainstates)
{
    SnapshotNode node;
    node.WriteSnapshotDir(BASE);
    ChainstateManager& chainman = node.Chainman();
    LOCK(::cs_main);
    Chainstate* normal = &chainman.ActiveChainstate();
    ASSERT_TRUE(chainman.DetectSnapshotChainstate());
    Chainstate* snapshot = &chainman.ActiveChainstate();
    // Each chain state starts with 1 MiB for its database and 1 MiB for its cache. No expected
    // figure below equals that, so a budget that was never rebalanced cannot pass unnoticed.
    node.OpenCoins();
    chainman.m_total_coinstip_cache = 1000 * MiB;
    chainman.m_total_coinsdb_cache = 100 * MiB;
    // The first case expects the split used during initial download, 5% for the normal chain state
    // and 95% for the snapshot. Asserting the phase here keeps a wrong phase from looking like a
    // wrong share.
    ASSERT_TRUE(chainman.InInitialBlockDownload());

    struct Case {
        const char* name;
        bool normal_disabled;
        bool snapshot_disabled;
        size_t normal_tip, normal_db, snapshot_tip, snapshot_db;
    };
    // Truncated like the shares themselves: 5% of 1000 MiB is 52428800 bytes.
    const size_t five_tip = static_cast<size_t>(double(1000 * MiB) * 0.05);
    // For the database, 5% of 104857600 bytes is 5242880. The 95% shares are 99614720 bytes here
    // and 996147200 for the coins cache.
    const size_t five_db = static_cast<size_t>(double(100 * MiB) * 0.05);
    const size_t ninety_five_tip = static_cast<size_t>(double(1000 * MiB) * 0.95);
    const size_t ninety_five_db = static_cast<size_t>(double(100 * MiB) * 0.95);
    // The order of the cases matters, because a disabled chain state keeps its last budget. In the
    // second case the snapshot still shows the 95% from the first, and in the third the normal one
    // still shows the full budget from the second.
    const std::vector<Case> cases{
        {"both usable during initial download", false, false, five_tip, five_db, ninety_five_tip, ninety_five_db},
        {"snapshot disabled", false, true, 1000 * MiB, 100 * MiB, ninety_five_tip, ninety_five_db},
        {"normal disabled", true, false, 1000 * MiB, 100 * MiB, 1000 * MiB, 100 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        normal->m_disabled = c.normal_disabled;
        snapshot->m_disabled = c.snapshot_disabled;
        chainman.MaybeRebalanceCaches();
        EXPECT_EQ(normal->m_coinstip_cache_size_bytes, c.normal_tip);
        EXPECT_EQ(normal->m_coinsdb_cache_size_bytes, c.normal_db);
        EXPECT_EQ(snapshot->m_coinstip_cache_size_bytes, c.snapshot_tip);
        EXPECT_EQ(snapshot->m_coinsdb_cache_size_bytes, c.snapshot_db);
    }
}

// One snapshot is taken through three stages: no snapshot, a background chain below the base, and
// a background chain at the base that cannot be verified.
TEST(SnapshotChainstate, CompletionWaitsForTheBaseAndAFailureMovesTheSnapshotAside)
{
    SnapshotNode node;
    ChainstateManager& chainman = node.Chainman();
    const uint256 genesis = node.Params().GetConsensus().hashGenesisBlock;
    ASSERT_EQ(chainman.MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);

    // A snapshot based on the genesis block, which the regtest network does not vouch for.
    node.WriteSnapshotDir(genesis);
    LOCK(::cs_main);
    Chainstate* normal = &chainman.ActiveChainstate();
    ASSERT_TRUE(chainman.DetectSnapshotChainstate());
    Chainstate* snapshot = &chainman.ActiveChainstate();
    node.OpenCoins();
    // The tips are set by hand from this one index entry, without connecting a block. Only the
    // position of each tip relative to the base decides whether completion is attempted.
    CBlockIndex* genesis_entry = chainman.m_blockman.InsertHeader(node.Params().GenesisBlock(), chainman.m_best_header);
    snapshot->m_chain.SetTipIndex(genesis_entry);

    // The background chain state has not reached the base: nothing happens.
    EXPECT_EQ(chainman.MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
    EXPECT_TRUE(chainman.IsSnapshotActive());
    EXPECT_TRUE(fs::exists(node.SnapshotDir()));
    EXPECT_TRUE(node.Notifications().FatalErrors().empty());

    // Now the background chain stands on the snapshot's base block, so validation is attempted. It
    // ends with MISSING_CHAINPARAMS because the parameters hold no expected snapshot data for the
    // genesis block.
    normal->m_chain.SetTipIndex(genesis_entry);
    EXPECT_EQ(chainman.MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::MISSING_CHAINPARAMS);
    EXPECT_FALSE(chainman.IsSnapshotValidated());
    EXPECT_FALSE(chainman.IsSnapshotActive());
    EXPECT_EQ(&chainman.ActiveChainstate(), normal);
    EXPECT_EQ(chainman.GetAll(), std::vector<Chainstate*>{normal});
    // The failed chain state is still an object that can be read, but it is disabled and must not
    // flush, since its directory has been renamed underneath it.
    EXPECT_TRUE(snapshot->m_disabled);
    EXPECT_FALSE(snapshot->CanFlushToDisk());
    EXPECT_EQ(normal->m_mempool, node.Mempool());
    EXPECT_EQ(normal->CurrentRole(), ChainstateRole::NORMAL);
    // Comparing the whole list also checks that the error is reported exactly once; the list was
    // empty before the tip moved.
    EXPECT_EQ(node.Notifications().FatalErrors(),
              std::vector<std::string>{"UTXO snapshot failed to validate. Restart to resume normal initial block "
                                       "download, or try loading a different snapshot."});
    // The next start does not find it; what it held is kept aside for inspection.
    EXPECT_FALSE(node::FindSnapshotChainstateDir(node.SnapshotDir().parent_path()));
    fs::path invalid = node.SnapshotDir();
    // The += operator of a path appends text without a separator, giving
    // chainstate_snapshot_INVALID beside the old name. With /= it would name an entry inside the
    // old directory.
    invalid += "_INVALID";
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(invalid), genesis);
    // Nothing is left to complete.
    EXPECT_EQ(chainman.MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
}

} // namespace
