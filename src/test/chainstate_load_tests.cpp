// Start-up loading of the chain state on a real data directory: a fresh start stores genesis, a
// restart finds the same tip, a damaged block-index database is offered for rebuild (and, when the
// rebuild is agreed to, the reindex gets back the same chain), blocks stored without witness data
// are refused until a reindex, -reindex / -reindex-chainstate rebuild to the same tip and coin
// set, and block files the index names that are not there (a disk not mounted) are named, with
// no rebuild offered and nothing written where they should be.

#include <common/args.h>
#include <dbwrapper.h>
#include <init/node_init.h>
#include <init/server_args.h>
#include <json/univalue.h>
#include <kernel/chainparams_select.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/missing_block_warnings.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <rpc/blockchain_commands.h>
#include <rpc/protocol.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/leveldb_env.h>
#include <test/util/loaded_node.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using node::ChainstateLoadStatus;
using test::Contains;
using test_chain::ChainBuilder;
using test_chain::ChainDir;
using test_chain::DroppedEntries;
using test_chain::FailedEntries;
using test_chain::FlipBits;
using test_chain::FlipByte;
using test_chain::LoadedNode;
using test_chain::QuestionRecorder;
using test_chain::ReadAll;
using test_chain::WriteAll;

TEST(ChainstateLoad, AFreshDataDirectoryStoresGenesisAndARestartKeepsTheTip)
{
    test::TempDir dir;
    {
        LoadedNode node{dir.path(), {}};
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.Height(), 0);
        EXPECT_EQ(node.TipHash(), Params().GetConsensus().hashGenesisBlock);
        EXPECT_FALSE(node.m_do_reindex);
    }
    ChainDir chain{5};
    LoadedNode again{chain.dir.path(), {"-checkblocks=5", "-checklevel=4"}};
    ASSERT_TRUE(again.Start());
    EXPECT_EQ(again.TipHash(), chain.tip_hash);
    EXPECT_EQ(again.UtxoHash(), chain.utxo_hash);
}

TEST(ChainstateLoad, GenesisIsStoredOnceAcrossLoads)
{
    test::TempDir dir;
    LoadedNode node{dir.path(), {}};
    ASSERT_TRUE(node.Start());
    ChainstateManager& chainman = node.Chainman();
    EXPECT_TRUE(chainman.ActiveChainstate().LoadGenesisBlock());
    LOCK(::cs_main);
    EXPECT_EQ(chainman.m_blockman.BlockIndexSize(), 1u);
    const CBlockIndex* genesis = chainman.m_blockman.LookupBlockIndex(Params().GetConsensus().hashGenesisBlock);
    ASSERT_NE(genesis, nullptr);
    EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
}

TEST(ChainstateLoad, ADamagedBlockIndexIsOfferedForRebuildAndRecovers)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool answer;
        bool started;
        bool asked;
    };
    const Case cases[] = {
        {"declined", {}, false, false, true},
        {"declined, pruned", {"-prune=550"}, false, false, true},
        {"agreed", {}, true, true, true},
        {"test option", {"-test=reindex_after_failure_noninteractive_yes"}, false, true, false},
        {"reindex auto", {"-reindex=auto"}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{4};
        chain.DamageBlockIndex();
        QuestionRecorder ui;
        ui.m_answer = c.answer;
        LoadedNode node{chain.dir.path(), c.args};
        EXPECT_EQ(node.Start(), c.started);
        ASSERT_EQ(ui.m_questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // The folder and LevelDB's cause, and only the rebuild of the index: rebuilding the
            // chain state would read the same damaged index.
            EXPECT_TRUE(
                Contains(ui.m_questions[0], "Error opening block database (" + fs::PathToString(chain.IndexDir())))
                << ui.m_questions[0];
            EXPECT_TRUE(Contains(ui.m_questions[0], ").\n\nDo you want to rebuild the databases now?"))
                << ui.m_questions[0];
            EXPECT_TRUE(Contains(ui.m_questions[0], ").\nPlease restart with -reindex to recover."))
                << ui.m_questions[0];
            EXPECT_FALSE(Contains(ui.m_questions[0], "-reindex-chainstate")) << ui.m_questions[0];
        }
        // Declining ends start-up without a second error.
        EXPECT_TRUE(ui.m_errors.empty()) << ui.m_errors.front();
        if (c.started) {
            EXPECT_TRUE(node.m_do_reindex);
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
        }
    }
}

// A block index refused for a record it holds names the record and its folder in what the user
// reads, the question's text and the text a start without a window prints, after the first
// sentence that says what failed.
TEST(ChainstateLoad, ARefusedBlockIndexNamesItsCauseInTheStartsError)
{
    struct Case {
        const char* name;
        int32_t last_file;
        std::string cause;
    };
    const Case cases[] = {
        {"last file number past the records", 7,
         "The block database's last block file number 7 has no file record in "},
        {"last file number below zero", -1, "The block database's last block file number -1 has no file record in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{2};
        {
            CDBWrapper db{DBParams{.path = chain.IndexDir(), .cache_size = 1 << 20}};
            db.Write(uint8_t{'l'}, c.last_file);
        }
        QuestionRecorder ui;
        LoadedNode node{chain.dir.path(), {}};
        EXPECT_FALSE(node.Start());
        ASSERT_EQ(ui.m_questions.size(), 1u);
        const std::string said = "Error loading block database. " + c.cause + fs::PathToString(chain.IndexDir()) +
                                 " (the highest recorded is 0)";
        EXPECT_EQ(ui.m_questions[0], said + ".\n\nDo you want to rebuild the databases now?|" + said +
                                         ".\nPlease restart with -reindex to recover.");
    }
}

/** Writes the best block's record of `chain`'s coin database again, into a table of its own, and
 *  changes a byte of it there: the open reads nothing of that table, the load of the tip does.
 *  The database's folder, which the refusal names: LevelDB's checksum failure names no file. */
fs::path DamageBestBlockRecord(const ChainDir& chain)
{
    const fs::path folder = chain.dir.path() / "regtest" / "chainstate";
    const DBParams params{.path = folder, .cache_size = 1 << 20, .obfuscate_values = true};
    std::set<fs::path> before;
    for (const auto& entry : fs::directory_iterator{folder}) before.insert(entry.path());
    {
        CDBWrapper db{params};
        uint256 best;
        EXPECT_TRUE(db.Read(uint8_t{'B'}, best));
        db.Write(uint8_t{'B'}, best, /*fSync=*/true);
    }
    // The next open writes that log out as the table.
    {
        CDBWrapper db{params};
    }
    fs::path table;
    for (const auto& entry : fs::directory_iterator{folder}) {
        if (entry.path().extension() == ".ldb" && !before.contains(entry.path()) &&
            (table.empty() || entry.path() > table)) {
            table = entry.path();
        }
    }
    EXPECT_FALSE(table.empty());
    // Inside the record's value, in the table's only data block.
    if (!table.empty()) FlipByte(table, 20);
    return folder;
}

/** Cuts the newest table of `chain`'s coin database to half its size, once a start has written
 *  its log out as tables; the table's path. */
fs::path CutCoinTable(const ChainDir& chain)
{
    {
        LoadedNode node{chain.dir.path(), {}};
        EXPECT_TRUE(node.Start());
    }
    fs::path newest;
    for (const auto& entry : fs::directory_iterator{chain.dir.path() / "regtest" / "chainstate"}) {
        if (entry.path().extension() == ".ldb" && (newest.empty() || entry.path() > newest)) newest = entry.path();
    }
    EXPECT_FALSE(newest.empty());
    if (!newest.empty()) fs::resize_file(newest, fs::file_size(newest) / 2);
    return newest;
}

// The coin database's damage is found at the open, whatever reads would meet it later, or by the
// reads of the load of its tip, and is refused with the one rebuild that mends it: the chain
// state's, or on a pruned node, whose block files cannot give it back, the whole reindex. The
// agreed rebuild is that one, also when run without a question, and ends at the old tip and coin
// set.
TEST(ChainstateLoad, ADamagedCoinDatabaseIsRefusedNamingTheRebuildThatMendsIt)
{
    struct Case {
        const char* name;
        fs::path (*damage)(const ChainDir& chain);
        //! What the refusal says of the damage, after the file or folder it names.
        const char* cause;
        std::vector<std::string> args;
        bool asked;
        bool reindex;
    };
    const Case cases[] = {
        {"a table cut short, agreed", CutCoinTable, ": the table holds ", {}, true, false},
        {"a table cut short, agreed, pruned", CutCoinTable, ": the table holds ", {"-prune=550"}, true, true},
        {"a table cut short, reindex auto", CutCoinTable, ": the table holds ", {"-reindex=auto"}, false, false},
        {"the best block's record damaged", DamageBestBlockRecord, ": block checksum mismatch", {}, true, false},
        {"the best block's record damaged, pruned",
         DamageBestBlockRecord,
         ": block checksum mismatch",
         {"-prune=550"},
         true,
         true},
        {"the best block's record damaged, reindex auto",
         DamageBestBlockRecord,
         ": block checksum mismatch",
         {"-reindex=auto"},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{4};
        const fs::path damaged = c.damage(chain);
        QuestionRecorder ui;
        ui.m_answer = true;
        test::LogCapture log;
        LoadedNode node{chain.dir.path(), c.args};
        ASSERT_TRUE(node.Start());
        ASSERT_EQ(ui.m_questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            const std::string said = "The coin database is damaged (" + fs::PathToString(damaged) + c.cause;
            const std::string rebuild = c.reindex ? "; restart with -reindex." : "; restart with -reindex-chainstate.";
            EXPECT_TRUE(ui.m_questions[0].starts_with(said)) << ui.m_questions[0];
            EXPECT_TRUE(Contains(ui.m_questions[0], "\n\nDo you want to rebuild the databases now?|" + said))
                << ui.m_questions[0];
            EXPECT_TRUE(ui.m_questions[0].ends_with(rebuild)) << ui.m_questions[0];
        } else {
            // The log names the rebuild run, as the question would.
            EXPECT_TRUE(Contains(log.Text(), "Automatically rebuilding the chain state (-reindex-chainstate)"))
                << log.Text();
            EXPECT_FALSE(Contains(log.Text(), "Automatically running a reindex")) << log.Text();
        }
        EXPECT_EQ(node.m_do_reindex, c.reindex);
        EXPECT_EQ(node.m_do_reindex_chainstate, !c.reindex);
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
    }
}

// An emptied block index without the flag of a pending reindex (a reindex stopped between its
// wipe and its flag, or whose index writes failed) lies over block files that hold the chain: a
// plain start and a start with -reindex-chainstate both read them again, instead of starting a
// new chain from height 0 over them.
TEST(ChainstateLoad, AWipedBlockIndexWithoutThePendingFlagResumesTheReindex)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-reindex-chainstate"}}) {
        SCOPED_TRACE(args.empty() ? "plain start" : args[0]);
        ChainDir chain{5};
        {
            CDBWrapper wiped{DBParams{.path = chain.IndexDir(), .cache_size = 1 << 20, .wipe = true}};
        }
        QuestionRecorder ui;
        LoadedNode node{chain.dir.path(), args};
        ASSERT_TRUE(node.Start());
        EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
        EXPECT_TRUE(ui.m_errors.empty()) << ui.m_errors.front();
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
    }
}

TEST(ChainstateLoad, ATipFromTheFutureIsOfferedForRebuild)
{
    // Blocks mined while the clock ran a year ahead, then loaded with the real clock.
    constexpr uint32_t STEP{30 * 24 * 60 * 60};
    ChooseChainParams(ChainType::REGTEST);
    const int64_t genesis_time = Params().GenesisBlock().nTime;
    SetMockTimeSeconds(genesis_time + 13 * int64_t{STEP});
    std::optional<ChainDir> chain;
    chain.emplace(3, test_chain::BlockOptions{.time_step = STEP});
    SetMockTimeSeconds(genesis_time + 2 * int64_t{STEP});
    QuestionRecorder ui;
    {
        LoadedNode node{chain->dir.path(), {}};
        EXPECT_FALSE(node.Start());
    }
    SetMockTimeSeconds(0);
    ASSERT_EQ(ui.m_questions.size(), 1u);
    EXPECT_TRUE(Contains(ui.m_questions[0], "The block database contains a block which appears to be from the future."));
}

TEST(ChainstateLoad, AFailureWithReindexGivenIsShownWithoutAQuestion)
{
    ChainDir chain{1};
    // A file where the block-index database must go makes even a wiped open fail.
    fs::remove_all(chain.IndexDir());
    { std::ofstream blocker{chain.IndexDir()}; blocker << "x"; }
    QuestionRecorder ui;
    LoadedNode node{chain.dir.path(), {"-reindex"}};
    EXPECT_FALSE(node.Start());
    EXPECT_TRUE(ui.m_questions.empty());
    ASSERT_EQ(ui.m_errors.size(), 1u);
    EXPECT_TRUE(Contains(ui.m_errors[0], "Failed to initialize ChainstateManager: ")) << ui.m_errors[0];
}

TEST(ChainstateLoad, ReindexingRebuildsTheSameChain)
{
    ChainDir chain{6};
    for (const char* option : {"-reindex", "-reindex-chainstate"}) {
        SCOPED_TRACE(option);
        {
            LoadedNode node{chain.dir.path(), {option}};
            ASSERT_TRUE(node.Start());
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
        }
        // And the rebuilt databases load normally afterwards.
        LoadedNode after{chain.dir.path(), {}};
        ASSERT_TRUE(after.Start());
        EXPECT_EQ(after.TipHash(), chain.tip_hash);
    }
}

// A reindex is pending in full from its first moment: a start with -reindex stopped right after
// the block index was emptied (before the coin database, which still names the old tip, was
// wiped), or before any block file was read, is resumed by the next plain start, which ends at
// the old tip and coin set without a question.
TEST(ChainstateLoad, AReindexStoppedAtItsStartIsResumedByThePlainStartAfter)
{
    struct Case {
        const char* name;
        bool stop_before_chainstate;
    };
    for (const Case& c : {Case{"stopped before the chain state is loaded", true},
                          Case{"stopped before the block files are read", false}}) {
        SCOPED_TRACE(c.name);
        ChainDir chain{6};
        {
            LoadedNode node{chain.dir.path(), {"-reindex"}};
            if (c.stop_before_chainstate) {
                (void)node.m_interrupt();
                ASSERT_TRUE(node.Start());
            } else {
                kernel::CacheSizes sizes{
                    .block_index_db_bytes = 2 << 20, .coins_db_bytes = 4 << 20, .coins_cache_bytes = 16 << 20};
                ASSERT_TRUE(LoadChainstateWithRetry(node.m_node, sizes, node.m_args, node.m_do_reindex,
                                                    node.m_do_reindex_chainstate));
                EXPECT_EQ(node.Height(), -1);
            }
        }
        QuestionRecorder ui;
        LoadedNode after{chain.dir.path(), {}};
        EXPECT_TRUE(after.Start());
        EXPECT_TRUE(ui.m_questions.empty());
        if (!after.m_started) continue;
        EXPECT_EQ(after.TipHash(), chain.tip_hash);
        EXPECT_EQ(after.UtxoHash(), chain.utxo_hash);
    }
}

TEST(ChainstateLoad, LoadStepsReportTheirOutcomes)
{
    ChainDir chain{3};
    {
        // A shutdown requested before loading: interrupted, with no message, and not an error.
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.m_interrupt());
        QuestionRecorder ui;
        EXPECT_TRUE(node.Start());
        EXPECT_TRUE(ui.m_errors.empty());
        EXPECT_TRUE(ui.m_questions.empty());
    }
    {
        // A pool limit below the pool's floor fails before any database is opened.
        LoadedNode node{chain.dir.path(), {"-maxmempool=1"}};
        kernel::CacheSizes sizes{.block_index_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20};
        const auto [status, message] = InitAndLoadChainstate(node.m_node, false, false, sizes, node.m_args);
        EXPECT_EQ(status, ChainstateLoadStatus::FatalFailure);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(node.m_node.chainman, nullptr);
    }
}

TEST(ChainstateLoad, BlocksStoredWithoutWitnessDataAreRefusedUntilAReindex)
{
    const int segwit_height = [] {
        ChooseChainParams(ChainType::REGTEST);
        return Params().GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    }();
    const std::string refusal{"Witness data for blocks after height " + std::to_string(segwit_height) +
                              " requires validation. Please restart with -reindex."};
    struct Case {
        const char* name;
        //! Heights of the active chain whose entries lose the witness mark before the restart.
        std::vector<int> stripped;
        bool refused;
    };
    const Case cases[] = {
        {"every entry marked", {}, false},
        {"the tip unmarked", {4}, true},
        {"only the lowest entry at the segwit height unmarked", {segwit_height}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{4};
        {
            // An index written by a node that stored these blocks without their witnesses.
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            LOCK(::cs_main);
            ChainstateManager& chainman = node.Chainman();
            for (const int height : c.stripped) {
                CBlockIndex* entry = chainman.ActiveChain()[height];
                ASSERT_NE(entry, nullptr);
                entry->nStatus &= ~uint32_t{BLOCK_OPT_WITNESS};
                chainman.m_blockman.m_dirty_entries.insert(entry);
            }
        }
        {
            LoadedNode node{chain.dir.path(), {}};
            kernel::CacheSizes sizes{.block_index_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_cache_bytes = 1 << 20};
            const auto [status, message] = InitAndLoadChainstate(node.m_node, false, false, sizes, node.m_args);
            EXPECT_EQ(status, c.refused ? ChainstateLoadStatus::Failure : ChainstateLoadStatus::Success);
            EXPECT_EQ(message.original, c.refused ? refusal : "");
        }
        if (!c.refused) continue;
        // The refusal is one a rebuild cures: start-up offers it, and the reindex marks the blocks.
        QuestionRecorder ui;
        ui.m_answer = true;
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.Start());
        ASSERT_EQ(ui.m_questions.size(), 1u);
        EXPECT_TRUE(Contains(ui.m_questions[0], refusal)) << ui.m_questions[0];
        EXPECT_TRUE(node.m_do_reindex);
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        LOCK(::cs_main);
        EXPECT_FALSE(node.Chainman().ActiveChainstate().NeedsWitnessRedownload());
    }
}

/** A node's data directory with a chain of `height` blocks and one side block on the entry at
 *  `side_parent`, which the user invalidated: a mark that must survive what a dump's rollback does. */
struct ForkedChainDir {
    test::TempDir dir;
    uint256 tip_hash;
    uint256 side_hash;

    ForkedChainDir(int height, int side_parent)
    {
        ChainBuilder builder;
        LoadedNode node{dir.path(), {}};
        EXPECT_TRUE(node.Start());
        ChainstateManager& chainman = node.Chainman();
        for (int i = 0; i < height; ++i) {
            const CBlock block = builder.MakeBlock(builder.Tip(), {});
            builder.Add(block);
            EXPECT_TRUE(chainman.ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
        }
        const CBlock side = builder.MakeBlock(builder.Tip()->GetAncestor(side_parent), {}, {.coinbase_extra = {0x52}});
        side_hash = side.GetHash();
        EXPECT_TRUE(chainman.ProcessNewBlock(std::make_shared<const CBlock>(side), true, true, nullptr));
        BlockValidationState state;
        CBlockIndex* side_entry = WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(side_hash));
        EXPECT_NE(side_entry, nullptr);
        EXPECT_TRUE(chainman.ActiveChainstate().InvalidateBlock(state, side_entry));
        tip_hash = node.TipHash();
        EXPECT_EQ(node.Height(), height);
    }
};

TEST(ChainstateLoad, ATemporaryRollbackNeverOutlivesTheProcess)
{
    constexpr int HEIGHT{12};
    constexpr int TARGET{5};
    struct Case {
        const char* name;
        //! Whether the chain came back (and the hold ended) before the process ended.
        bool restored;
    };
    for (const Case c : {Case{"ended at the rolled-back tip", false}, Case{"ended after the chain came back", true}}) {
        SCOPED_TRACE(c.name);
        ForkedChainDir chain{HEIGHT, 8};
        uint256 user_mark_after;
        //! What the process held when it ended, once the chain was back.
        std::set<uint256> failed_at_end;
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            ChainstateManager& chainman = node.Chainman();
            Chainstate& chainstate = chainman.ActiveChainstate();
            CBlockIndex* root = WITH_LOCK(::cs_main, return chainman.ActiveChain()[TARGET + 1]);
            const uint64_t hold = WITH_LOCK(::cs_main, return chainman.m_blockman.HoldTemporaryRollback(*root));
            BlockValidationState state;
            ASSERT_TRUE(chainstate.InvalidateBlock(state, root));
            ASSERT_EQ(node.Height(), TARGET);
            // The dump's flush writes the rolled-back coins and the index together.
            WITH_LOCK(::cs_main, chainstate.ForceFlushStateToDisk());
            if (c.restored) {
                chainstate.ReconsiderBlock(state, root);
                ASSERT_TRUE(chainstate.ActivateBestChain(state));
                ASSERT_EQ(node.TipHash(), chain.tip_hash);
                WITH_LOCK(::cs_main, chainman.m_blockman.EndTemporaryRollback(hold));
                // Once the hold is over, a mark the user sets below the old root is stored again.
                CBlockIndex* marked = WITH_LOCK(::cs_main, return chainman.ActiveChain()[HEIGHT]);
                user_mark_after = marked->GetBlockHash();
                ASSERT_TRUE(chainstate.InvalidateBlock(state, marked));
                failed_at_end = FailedEntries(chainman);
                EXPECT_TRUE(failed_at_end.contains(user_mark_after));
            }
            // Stop() flushes once more with the hold in place, as the shutdown of a node whose
            // restore failed would.
        }
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.Start());
        if (c.restored) {
            EXPECT_EQ(node.Height(), HEIGHT - 1);
            EXPECT_EQ(FailedEntries(node.Chainman()), failed_at_end);
        } else {
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            EXPECT_EQ(FailedEntries(node.Chainman()), std::set<uint256>{chain.side_hash});
        }
    }
}

TEST(ChainstateLoad, TemporaryFilesLeftByACrashAreRemovedAtTheNextStart)
{
    // A reindex starts the block-tree database afresh, but not the files it recorded.
    for (const std::vector<std::string>& next_start :
         {std::vector<std::string>{}, std::vector<std::string>{"-reindex"}}) {
        SCOPED_TRACE(next_start.empty() ? "plain start" : "-reindex");
        ChainDir chain{2};
        const fs::path net_dir = chain.dir.path() / "regtest";
        const fs::path file = net_dir / "snap.dat.incomplete";
        const fs::path directory = net_dir / "kept.incomplete";
        const fs::path missing = net_dir / "gone.incomplete";
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            kernel::BlockTreeDB& db = node.Chainman().m_blockman.BlockTreeDatabase();
            for (const fs::path& p : {file, directory, missing}) db.RecordTemporaryFile(fs::PathToString(p));
            std::ofstream{file} << "partial";
            fs::create_directories(directory);
        }
        LoadedNode node{chain.dir.path(), next_start};
        ASSERT_TRUE(node.Start());
        EXPECT_FALSE(fs::exists(file));
        // Only a regular file is ever the dump's own.
        EXPECT_TRUE(fs::is_directory(directory));
        EXPECT_TRUE(node.Chainman().m_blockman.BlockTreeDatabase().TemporaryFiles().empty());
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
    }
}

TEST(ChainstateLoad, MissingBlockFilesAreNamedAndTheirFolderIsLeftAlone)
{
    struct Case {
        const char* name;
        bool own_folder; //!< -blocksdir given, its folder emptied as an unmounted disk leaves it
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"blocks folder emptied", false, {}},
        {"blocks folder emptied, reindex auto", false, {"-reindex=auto"}},
        {"-blocksdir not mounted", true, {}},
        {"-blocksdir not mounted, reindex auto", true, {"-reindex=auto"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir mount;
        std::vector<std::string> args = c.args;
        if (c.own_folder) args.push_back("-blocksdir=" + fs::PathToString(mount.path()));
        ChainDir chain{2, {}, 0, c.own_folder ? std::vector<std::string>{args.back()} : std::vector<std::string>{}};
        const fs::path blocks =
            c.own_folder ? mount.path() / "regtest" / "blocks" : chain.dir.path() / "regtest" / "blocks";
        ASSERT_TRUE(fs::exists(blocks / "blk00000.dat"));
        std::set<std::string> left;
        if (c.own_folder) {
            fs::remove_all(mount.path() / "regtest");
        } else {
            for (const auto& entry : fs::directory_iterator(blocks)) {
                if (entry.path().filename() != "index") fs::remove(entry.path());
            }
            left = {"index"};
        }
        const fs::path shown = c.own_folder ? mount.path() : blocks;
        const auto names_in = [](const fs::path& dir) {
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(dir))
                names.insert(fs::PathToString(entry.path().filename()));
            return names;
        };

        QuestionRecorder ui;
        ui.m_answer = true;
        LoadedNode node{chain.dir.path(), args};
        EXPECT_FALSE(node.Start());
        EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
        EXPECT_FALSE(node.m_do_reindex);
        ASSERT_EQ(ui.m_errors.size(), 1u);
        const std::string& error = ui.m_errors[0];
        EXPECT_TRUE(Contains(error, "blk00000.dat")) << error;
        EXPECT_TRUE(Contains(error, fs::PathToString(blocks))) << error;
        EXPECT_TRUE(Contains(error, "mounted")) << error;
        EXPECT_FALSE(Contains(error, "reindex")) << error;
        // Neither a key nor a block file nor a folder was made where the files are missing.
        EXPECT_EQ(names_in(shown), c.own_folder ? std::set<std::string>{} : left);
    }
}

// A key file that cannot be written is the disk's fault, which no rebuild cures: the start says
// which file and why, whether the key is new with the folder or was held back for an index that
// names blocks not found yet.
TEST(ChainstateLoad, AKeyFileThatCannotBeWrittenIsNamedWithItsCause)
{
    struct Case {
        const char* name;
        //! The blocks folder as the start finds it: fresh, or a chain's whose key file is gone.
        bool chain;
    };
    const Case cases[] = {
        {"a new data directory's first start", false},
        {"a key held back until the blocks are found", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ChainDir> chain;
        test::TempDir fresh;
        if (c.chain) chain.emplace(2);
        const fs::path datadir = c.chain ? chain->dir.path() : fresh.path();
        const fs::path blocks = datadir / "regtest" / "blocks";
        fs::create_directories(blocks);
        if (c.chain) fs::remove(blocks / "xor.dat");
        // The key's temporary file cannot be made: a folder that is not empty stands in its way.
        fs::create_directories(blocks / "xor.dat.tmp" / "in-the-way");

        QuestionRecorder ui;
        ui.m_answer = true;
        LoadedNode node{datadir, {}};
        EXPECT_FALSE(node.Start());
        EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
        EXPECT_FALSE(node.m_do_reindex);
        ASSERT_EQ(ui.m_errors.size(), 1u);
        const std::string& error = ui.m_errors[0];
        EXPECT_TRUE(Contains(error, "Cannot write the blocksdir XOR key file " + fs::PathToString(blocks / "xor.dat")))
            << error;
        EXPECT_TRUE(Contains(error, SystemErrorString(EISDIR))) << error;
        EXPECT_FALSE(Contains(error, "reindex")) << error;
        EXPECT_FALSE(fs::exists(blocks / "xor.dat"));
    }
}

// A database that cannot be opened for its disk (a lock held elsewhere, a read-only, denied, full
// or failing folder) would meet a rebuild the same way: the start names the folder and the cause
// in words and asks to mend it, offers no rebuild and runs none, also when the rebuild that would
// wipe the database was asked for.
TEST(ChainstateLoad, ADatabaseOnADiskNoRebuildMendsIsNamedWithItsCause)
{
    struct Case {
        const char* folder;
        //! The disk's fault; 0: the database's lock is held by another instance in this process.
        int fault;
        std::vector<std::string> args;
        const char* cause;
    };
    const Case cases[] = {
        {"chainstate", 0, {}, "its lock is held by another process or instance"},
        {"blocks/index", 0, {}, "its lock is held by another process or instance"},
        {"chainstate", EROFS, {}, "the file system is read-only"},
        {"chainstate", EROFS, {"-reindex-chainstate"}, "the file system is read-only"},
        {"chainstate", EACCES, {"-reindex-chainstate"}, "permission denied"},
        {"chainstate", EIO, {}, "the disk reports an input/output error"},
        {"chainstate", EIO, {"-reindex-chainstate"}, "the disk reports an input/output error"},
        {"chainstate", ENOSPC, {"-reindex-chainstate"}, "the disk is full"},
        {"blocks/index", EROFS, {}, "the file system is read-only"},
        {"blocks/index", EROFS, {"-reindex"}, "the file system is read-only"},
        {"blocks/index", EIO, {}, "the disk reports an input/output error"},
        {"blocks/index", ENOSPC, {"-reindex"}, "the disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.folder} + ", " + c.cause + (c.args.empty() ? "" : ", " + c.args[0]));
        ChainDir chain{2};
        const fs::path path = chain.dir.path() / "regtest" / fs::PathFromString(c.folder);
        std::optional<CDBWrapper> holder;
        if (c.fault == 0) holder.emplace(DBParams{.path = path, .cache_size = 1 << 20});
        test::FaultEnv env;
        env.SetDiskFault(fs::PathToString(path), c.fault);
        QuestionRecorder ui;
        ui.m_answer = true;
        LoadedNode node{chain.dir.path(), c.args};
        node.m_node.chain_db_env = &env;
        EXPECT_FALSE(node.Start());
        EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
        ASSERT_EQ(ui.m_errors.size(), 1u);
        const std::string& error = ui.m_errors[0];
        EXPECT_TRUE(Contains(error, fs::PathToString(path))) << error;
        EXPECT_TRUE(Contains(error, std::string{c.cause} + " (")) << error;
        EXPECT_TRUE(error.ends_with("; mend it and restart")) << error;
        EXPECT_FALSE(Contains(error, "reindex")) << error;
        EXPECT_FALSE(Contains(error, "rebuild")) << error;
        // No rebuild but the one asked for.
        EXPECT_EQ(node.m_do_reindex || node.m_do_reindex_chainstate, !c.args.empty());
        env.SetDiskFault(fs::PathToString(path), 0);
        holder.reset();
        node.Stop();
        // Mended, the databases are as they were.
        LoadedNode mended{chain.dir.path(), {}};
        ASSERT_TRUE(mended.Start());
        EXPECT_EQ(mended.TipHash(), chain.tip_hash);
    }
}

/** Zeros `file` from `offset` to the end of its first record, the genesis record: what the disk
 *  holds when the record's write reached it only up to there, its room allocated ahead as zeros. */
template <uint64_t OFFSET>
void ZeroGenesisRecordFrom(const fs::path& file)
{
    const uint64_t end = node::STORAGE_HEADER_BYTES + CheckedSerializeSize(Params().GenesisBlock(), TX_WITH_WITNESS);
    std::fstream stream{file, std::ios::in | std::ios::out | std::ios::binary};
    stream.seekp(static_cast<std::streamoff>(OFFSET));
    const std::string zeros(end - OFFSET, '\0');
    stream.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

/** Encodes the first block file of `blocks` anew under its key with the byte `at` made zero, and
 *  stores that key. */
void RekeyWithAZeroByte(const fs::path& blocks, size_t at)
{
    const std::string old_key = ReadAll(blocks / "xor.dat");
    std::string new_key = old_key;
    new_key.at(at) = '\0';
    std::string file = ReadAll(blocks / "blk00000.dat");
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(file[i] ^ old_key[i % 8] ^ new_key[i % 8]);
    WriteAll(blocks / "blk00000.dat", file);
    WriteAll(blocks / "xor.dat", new_key);
}

TEST(ChainstateLoad, AKeyFileThatNoLongerReadsTheBlocksIsMendedFromThemOrStopsTheStart)
{
    enum class Outcome {
        //! The key is read back from the blocks and written again; every block reads.
        KEY_MENDED,
        //! The key is kept; the first record is dropped as damaged, and the start goes on.
        RECORD_DROPPED,
        //! The start stops, naming the key file, which is left as it is.
        STOPS,
    };
    struct Case {
        const char* name;
        //! The byte of the key file flipped, for none.
        std::optional<uint64_t> key_byte;
        //! The damage to the first block file (its first record is the genesis record: a 12-byte
        //! header, the 80-byte block header, then the transaction count), for none.
        void (*damage)(const fs::path& first_file);
        Outcome outcome;
        //! The blocks above genesis: with none, the file holds no record header after the first.
        int height{5};
        //! The byte of the key made zero before anything else (the block files encoded anew):
        //! such a byte leaves the genesis record's many zero bytes zero on the disk.
        std::optional<size_t> zero_key_byte{};
    };
    const auto none = [](const fs::path&) {};
    const Case cases[] = {
        {"a flipped byte in the magic's part of the key", 1, none, Outcome::KEY_MENDED},
        {"a flipped byte in the length's part of the key", 6, none, Outcome::KEY_MENDED},
        {"the first record's magic damaged too", 1, [](const fs::path& f) { FlipByte(f, 2); }, Outcome::STOPS},
        {"key intact, the transaction count damaged", std::nullopt, [](const fs::path& f) { FlipByte(f, 92); },
         Outcome::RECORD_DROPPED},
        {"key intact, the record's length damaged", std::nullopt, [](const fs::path& f) { FlipByte(f, 5); },
         Outcome::RECORD_DROPPED},
        {"key intact, one bit of the message start", std::nullopt, [](const fs::path& f) { FlipBits(f, 0, 0x01); },
         Outcome::RECORD_DROPPED},
        {"key intact, the file cut inside its first record", std::nullopt,
         [](const fs::path& f) { fs::resize_file(f, 100); }, Outcome::RECORD_DROPPED},
        {"only the genesis record, its length damaged", std::nullopt, [](const fs::path& f) { FlipByte(f, 5); },
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, its message start damaged", std::nullopt,
         [](const fs::path& f) { FlipBits(f, 0, 0x01); }, Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, its transaction count damaged", std::nullopt,
         [](const fs::path& f) { FlipByte(f, 92); }, Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, cut inside it", std::nullopt, [](const fs::path& f) { fs::resize_file(f, 100); },
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, a byte of its script", std::nullopt, [](const fs::path& f) { FlipByte(f, 140); },
         Outcome::RECORD_DROPPED, 0},
        // The coinbase's lock time: the record still reads and its header hashes right; only the
        // merkle root no longer matches.
        {"only the genesis record, one bit of its lock time", std::nullopt,
         [](const fs::path& f) {
             FlipBits(f, 12 + CheckedSerializeSize(Params().GenesisBlock(), TX_WITH_WITNESS) - 1, 0x01);
         },
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, a flipped byte of the key", 6, none, Outcome::KEY_MENDED, 0},
        // A record whose zero fields decode, under the right key, to the key's own bytes where
        // the disk holds zeros: the right key is kept and the record dropped.
        {"only the genesis record, zero on the disk from offset 12", std::nullopt, ZeroGenesisRecordFrom<12>,
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, zero on the disk from offset 40", std::nullopt, ZeroGenesisRecordFrom<40>,
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, zero on the disk from offset 100", std::nullopt, ZeroGenesisRecordFrom<100>,
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, zero on the disk from offset 126", std::nullopt, ZeroGenesisRecordFrom<126>,
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, zero on the disk from offset 127", std::nullopt, ZeroGenesisRecordFrom<127>,
         Outcome::RECORD_DROPPED, 0},
        {"only the genesis record, zero on the disk from offset 200", std::nullopt, ZeroGenesisRecordFrom<200>,
         Outcome::RECORD_DROPPED, 0},
        {"the genesis record zero on the disk from offset 40, blocks after it", std::nullopt, ZeroGenesisRecordFrom<40>,
         Outcome::RECORD_DROPPED},
        // Too little of the record is left for its bytes to judge each byte of the key, however
        // few of them differ: its header refuses a wrong key.
        {"only the genesis record zero from offset 12, a flipped byte of the key", 1, ZeroGenesisRecordFrom<12>,
         Outcome::STOPS, 0},
        {"only the genesis record zero from offset 40, a flipped byte of the key", 6, ZeroGenesisRecordFrom<40>,
         Outcome::STOPS, 0},
        {"only the genesis record zero from offset 200, a flipped byte of the key", 6, ZeroGenesisRecordFrom<200>,
         Outcome::STOPS, 0},
        {"a zero byte in the key, only the genesis record, its length damaged", std::nullopt,
         [](const fs::path& f) { FlipByte(f, 5); }, Outcome::RECORD_DROPPED, 0, 3},
        {"a zero byte in the key, only the genesis record, its message start damaged", std::nullopt,
         [](const fs::path& f) { FlipBits(f, 0, 0x01); }, Outcome::RECORD_DROPPED, 0, 0},
        {"a zero byte in the key, only the genesis record, another byte of the key flipped", 6, none,
         Outcome::KEY_MENDED, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{c.height};
        const fs::path blocks = chain.dir.path() / "regtest" / "blocks";
        if (c.zero_key_byte) RekeyWithAZeroByte(blocks, *c.zero_key_byte);
        const std::string key = ReadAll(blocks / "xor.dat");
        ASSERT_EQ(key.size(), 8u);
        if (c.key_byte) FlipByte(blocks / "xor.dat", *c.key_byte);
        const std::string stored_key = ReadAll(blocks / "xor.dat");
        c.damage(blocks / "blk00000.dat");
        test::LogCapture log;
        QuestionRecorder ui;
        LoadedNode node{chain.dir.path(), {}};
        const bool started = node.Start();
        EXPECT_EQ(started, c.outcome != Outcome::STOPS);
        if (c.outcome == Outcome::STOPS) {
            ASSERT_EQ(ui.m_errors.size(), 1u);
            EXPECT_TRUE(Contains(ui.m_errors[0], "does not read the first record of")) << ui.m_errors[0];
            EXPECT_TRUE(Contains(ui.m_errors[0], fs::PathToString(blocks / "xor.dat"))) << ui.m_errors[0];
            EXPECT_EQ(ReadAll(blocks / "xor.dat"), stored_key);
            continue;
        }
        if (!started) continue;
        EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
        EXPECT_TRUE(ui.m_errors.empty()) << ui.m_errors.front();
        EXPECT_EQ(ReadAll(blocks / "xor.dat"), key);
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        if (c.outcome == Outcome::RECORD_DROPPED) {
            // Dropped and written again from the chain parameters; the key stays as it was.
            const std::string genesis = Params().GetConsensus().hashGenesisBlock.ToString();
            EXPECT_TRUE(Contains(log.Text(), "The data of block " + genesis + " at height 0 cannot be read from"))
                << log.Text();
            EXPECT_FALSE(Contains(log.Text(), "read back from that file and written again")) << log.Text();
            const CBlockIndex* entry = WITH_LOCK(::cs_main, return node.Chainman().ActiveChain().Genesis());
            CBlock read;
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(node.Chainman().m_blockman.ReadBlock(read, *entry));
            EXPECT_EQ(read.GetHash(), Params().GetConsensus().hashGenesisBlock);
            continue;
        }
        EXPECT_TRUE(Contains(log.Text(), "read back from that file and written again")) << log.Text();
        EXPECT_TRUE(DroppedEntries(node.Chainman()).empty());
        for (const CBlock& block : chain.blocks) {
            CBlock read;
            const CBlockIndex* entry =
                WITH_LOCK(::cs_main, return node.Chainman().m_blockman.LookupBlockIndex(block.GetHash()));
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(node.Chainman().m_blockman.ReadBlock(read, *entry));
        }
    }
}

TEST(ChainstateLoad, APrunedNodeWhoseKeyDoesNotReadItsLowestBlockFileStopsNamingTheKeyFile)
{
    // Enough blocks of the small block files of -fastprune that the first file is pruned away.
    constexpr int HEIGHT{620};
    const std::vector<std::string> pruned{"-prune=1", "-fastprune"};
    ChainDir chain{HEIGHT, {}, 0, pruned};
    const fs::path blocks = chain.dir.path() / "regtest" / "blocks";
    // The height of the lowest block with data, and the hashes of the blocks from there up.
    const auto kept = [&](LoadedNode& node) {
        LOCK(::cs_main);
        const CChain& active = node.Chainman().ActiveChain();
        int lowest = active.Height();
        while (lowest > 0 && (active[lowest - 1]->nStatus & BLOCK_HAVE_DATA)) --lowest;
        return lowest;
    };
    int kept_from{0};
    {
        LoadedNode node{chain.dir.path(), pruned};
        ASSERT_TRUE(node.Start());
        ASSERT_TRUE(PruneBlockFilesManual(node.Chainman().ActiveChainstate(), 300));
        kept_from = kept(node);
    }
    ASSERT_FALSE(fs::exists(blocks / "blk00000.dat"));
    ASSERT_GT(kept_from, 1);
    const std::string key = ReadAll(blocks / "xor.dat");
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::directory_iterator(blocks)) {
        if (entry.is_regular_file()) files.emplace(entry.path(), ReadAll(entry.path()));
    }
    std::string foreign = key;
    for (char& byte : foreign) byte = static_cast<char>(byte ^ 0x3c);
    std::string flipped = key;
    flipped[5] = static_cast<char>(flipped[5] ^ 0x5a);
    for (const auto& [name, wrong] :
         {std::pair{"a flipped byte of the key", flipped}, std::pair{"another node's key", foreign}}) {
        SCOPED_TRACE(name);
        WriteAll(blocks / "xor.dat", wrong);
        {
            QuestionRecorder ui;
            LoadedNode node{chain.dir.path(), pruned};
            EXPECT_FALSE(node.Start());
            ASSERT_EQ(ui.m_errors.size(), 1u);
            EXPECT_TRUE(Contains(ui.m_errors[0], "does not read the first record of")) << ui.m_errors[0];
            EXPECT_TRUE(Contains(ui.m_errors[0], fs::PathToString(blocks / "xor.dat"))) << ui.m_errors[0];
        }
        // Nothing dropped, nothing written under the wrong key.
        for (const auto& [file, bytes] : files) {
            EXPECT_EQ(ReadAll(file), file.filename() == "xor.dat" ? wrong : bytes) << fs::PathToString(file);
        }
        WriteAll(blocks / "xor.dat", key);
        LoadedNode node{chain.dir.path(), pruned};
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        EXPECT_EQ(kept(node), kept_from);
        EXPECT_TRUE(DroppedEntries(node.Chainman()).empty());
    }
}

} // namespace
