// Block import at start-up: the reindex of the node's own block files up to the first missing
// number, with children connected once a later file brings their parent; -loadblock files in the
// order given; the shutdown flag; a failed activation; the import guard.

#include <node/import.h>

#include <node/blockstorage.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/disk_node.h>
#include <test/util/child_log.h>
#include <test/util/tempdir.h>
#include <util/check.h>
#include <util/streams.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using test_chain::ActivationNode;
using test_chain::ActivationNodeOptions;
using test_chain::BlockRecord;
using test_chain::ChainBuilder;
using test_chain::DiskNode;
using test_chain::RecordedChain;

/** The genesis block (index 0) and `n` blocks of coinbases only on it. */
std::vector<CBlock> Chain(ChainBuilder& chain, int n)
{
    std::vector<CBlock> blocks{chain.Params().GenesisBlock()};
    for (int i = 0; i < n; ++i) {
        blocks.push_back(chain.MakeBlock(chain.Tip(), {}));
        chain.Add(blocks.back());
    }
    return blocks;
}

/** Writes the records of `heights` (in that order) to `path`, with `key` as block files use it. */
void WriteRecords(const fs::path& path, const CChainParams& params, const std::vector<CBlock>& blocks,
                  const std::vector<int>& heights, const Obfuscation& key = {})
{
    AutoFile file{fsbridge::fopen(path, "wb"), key};
    ASSERT_FALSE(file.IsNull());
    for (const int height : heights) {
        const std::vector<unsigned char> record = BlockRecord(params, blocks[height]);
        file.write(std::as_bytes(std::span{record}));
    }
    ASSERT_EQ(file.fclose(), 0);
}

/** Block file `n` of the node's blocks directory, keyed as the node's own. */
void WriteBlockFile(ActivationNode& node, int n, const std::vector<CBlock>& blocks, const std::vector<int>& heights)
{
    WriteRecords(node.Blockman().BlockFilePath(FlatFilePos{n, 0}), node.Chainman().GetParams(), blocks, heights,
                 node.Blockman().BlocksKey());
}

/** A node without a block index whose block files are waiting to be reindexed. */
ActivationNodeOptions EmptyIndex()
{
    return {.load_genesis = false};
}

void MarkReindexPending(ActivationNode& node)
{
    LOCK(::cs_main);
    node.Blockman().BlockTreeDatabase().SetReindexFlag(true);
    node.Blockman().m_files_indexed = false;
}

bool ReindexFlagStored(ActivationNode& node)
{
    LOCK(::cs_main);
    bool reindexing{false};
    node.Blockman().BlockTreeDatabase().HasReindexFlag(reindexing);
    return reindexing;
}

bool Known(ActivationNode& node, const CBlock& block)
{
    return node.Entry(block) != nullptr;
}

TEST(ImportBlocks, ReindexReadsFilesUntilTheFirstGapAndConnectsChildrenAcrossFiles)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Chain(chain, 9);
    ActivationNode node{chain.Params(), EmptyIndex()};
    // Block 4 comes before its parent, which only file 1 holds; file 2 is missing, so file 3 is
    // never read.
    WriteBlockFile(node, 0, blocks, {0, 1, 2, 4});
    WriteBlockFile(node, 1, blocks, {3, 5, 6});
    WriteBlockFile(node, 3, blocks, {7, 8, 9});
    MarkReindexPending(node);

    node::ImportBlocks(node.Chainman(), {});

    EXPECT_EQ(node.Height(), 6);
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(blocks[6]));
    EXPECT_FALSE(Known(node, blocks[7]));
    EXPECT_TRUE(node.Blockman().m_files_indexed);
    EXPECT_FALSE(ReindexFlagStored(node));
    EXPECT_FALSE(node.Blockman().m_importing);
    EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    {
        // The blocks were indexed where they lie, not written again.
        LOCK(::cs_main);
        EXPECT_EQ(node.Entry(blocks[4])->nFile, 0);
        EXPECT_EQ(node.Entry(blocks[5])->nFile, 1);
    }
}

TEST(ImportBlocks, ReindexRebuildsIndexAndCoinsFromTheNodesOwnFiles)
{
    // Past coinbase maturity, so that blocks spend and the coin set is more than coinbases;
    // small block files, so that the chain spans several.
    const RecordedChain chain{240};
    const CChainParams& params = chain.chain.Params();
    test::TempDir dir;
    uint256 coins;
    {
        DiskNode node{params, dir.path(), {.small_files = true}};
        ASSERT_TRUE(node.Load());
        for (const CBlock& block : chain.blocks) ASSERT_TRUE(node.Process(block));
        coins = test_chain::UtxoHash(node.State());
        ASSERT_TRUE(fs::exists(node.Chainman().m_blockman.BlockFilePath(FlatFilePos{1, 0})));
    }
    {
        DiskNode node{params, dir.path(), {.small_files = true, .reindex = true}};
        ASSERT_TRUE(node.Load());
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()), nullptr);
        node::ImportBlocks(node.Chainman(), {});
        ASSERT_NE(WITH_LOCK(::cs_main, return node.Tip()), nullptr);
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), GetBlockIdentity(chain.blocks.back()));
        EXPECT_TRUE(node.Chainman().m_blockman.m_files_indexed);
        EXPECT_EQ(test_chain::Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);
        EXPECT_EQ(test_chain::UtxoHash(node.State()), coins);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    }
    {
        // What the reindex rebuilt is what the next start loads.
        DiskNode node{params, dir.path(), {.small_files = true}};
        ASSERT_TRUE(node.Load());
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), GetBlockIdentity(chain.blocks.back()));
        EXPECT_EQ(test_chain::UtxoHash(node.State()), coins);
    }
}

TEST(ImportBlocks, CrashAfterTheReindexKeepsTheRebuiltIndex)
{
    // A crash here is the node going away without its shutdown flush: only what the import wrote
    // itself is on disk, and the periodic flush is far off.
    // The last block arrives only after the restart.
    const RecordedChain chain{121};
    const CChainParams& params = chain.chain.Params();
    const std::vector<CBlock> stored(chain.blocks.begin(), chain.blocks.end() - 1);
    const uint256 tip = GetBlockIdentity(stored.back());
    struct Case {
        const char* name;
        //! Activation stops after the step that reaches this height; -1: it runs to the tip.
        int stop_at_height;
    };
    const Case cases[] = {
        {"before activation moves past the genesis block", 0},
        {"during activation", 60},
        {"after activation", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        {
            DiskNode node{params, dir.path()};
            ASSERT_TRUE(node.Load());
            for (const CBlock& block : stored) ASSERT_TRUE(node.Process(block));
            node.State().ForceFlushStateToDisk();
        }
        {
            DiskNode node{params, dir.path(), {.reindex = true}};
            ASSERT_TRUE(node.Load());
            node.Notifications().m_stop_at_height = c.stop_at_height;
            node::ImportBlocks(node.Chainman(), {});
            ASSERT_TRUE(node.Notifications().FatalErrors().empty());
            ASSERT_TRUE(node.Chainman().m_blockman.m_files_indexed);
            if (c.stop_at_height >= 0) {
                ASSERT_LT(WITH_LOCK(::cs_main, return node.Tip()->nHeight), 120);
            }
        }
        // A plain start, whose import only activates: the stored index leads it back to the tip
        // from the node's own files.
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        node::ImportBlocks(node.Chainman(), {});
        ASSERT_NE(WITH_LOCK(::cs_main, return node.Tip()), nullptr);
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), tip);
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Chainman().m_best_header->GetBlockHash()), tip);
        // The file records came back too: a new block goes after the stored ones, not over them.
        ASSERT_TRUE(node.Process(chain.blocks.back()));
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->nHeight), 121);
        EXPECT_EQ(test_chain::Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    }
}

TEST(ImportBlocks, ReindexWithoutBlockFileZeroFinishesAtOnce)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Chain(chain, 2);
    ActivationNode node{chain.Params(), EmptyIndex()};
    WriteBlockFile(node, 1, blocks, {0, 1, 2});
    MarkReindexPending(node);

    node::ImportBlocks(node.Chainman(), {});

    EXPECT_TRUE(node.Blockman().m_files_indexed);
    EXPECT_FALSE(ReindexFlagStored(node));
    EXPECT_FALSE(node.Blockman().m_importing);
    EXPECT_FALSE(Known(node, blocks[1]));
    EXPECT_TRUE(Known(node, blocks[0]));
    EXPECT_EQ(node.Height(), 0);
}

TEST(ImportBlocks, LoadblockFilesAreReadInTheOrderGivenAndUnopenableOnesSkipped)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Chain(chain, 6);
    test::TempDir dir;
    const fs::path first = dir / "first.dat";
    const fs::path second = dir / "second.dat";
    const fs::path missing = dir / "missing.dat";
    WriteRecords(first, chain.Params(), blocks, {1, 2, 3});
    WriteRecords(second, chain.Params(), blocks, {4, 5, 6});

    struct Case {
        const char* name;
        std::vector<fs::path> paths;
        int height;
    };
    // An import keeps no blocks with unknown parents: read before its parent, a block is lost.
    const Case cases[] = {
        {"in order", {first, second}, 6},
        {"a missing file between", {first, missing, second}, 6},
        {"children first", {second, first}, 3},
        {"nothing to open", {missing}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationNode node{chain.Params()};
        node::ImportBlocks(node.Chainman(), c.paths);
        EXPECT_EQ(node.Height(), c.height);
        EXPECT_FALSE(node.Blockman().m_importing);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    }
}

TEST(ImportBlocks, ShutdownRequestEndsTheImportWithoutActivation)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Chain(chain, 3);
    test::TempDir dir;
    const fs::path file = dir / "import.dat";
    WriteRecords(file, chain.Params(), blocks, {1, 2, 3});
    {
        SCOPED_TRACE("during the reindex");
        ActivationNode node{chain.Params(), EmptyIndex()};
        WriteBlockFile(node, 0, blocks, {0, 1, 2, 3});
        MarkReindexPending(node);
        ASSERT_TRUE(node.Interrupt()());
        const std::vector<fs::path> paths{file};
        node::ImportBlocks(node.Chainman(), paths);
        // The next start reindexes again from file 0.
        EXPECT_FALSE(node.Blockman().m_files_indexed);
        EXPECT_TRUE(ReindexFlagStored(node));
        EXPECT_EQ(node.Tip(), nullptr);
        EXPECT_FALSE(node.Blockman().m_importing);
    }
    {
        SCOPED_TRACE("during a -loadblock file");
        ActivationNode node{chain.Params()};
        ASSERT_TRUE(node.Interrupt()());
        const std::vector<fs::path> paths{file, file};
        node::ImportBlocks(node.Chainman(), paths);
        EXPECT_EQ(node.Height(), 0);
        EXPECT_FALSE(Known(node, blocks[1]));
        EXPECT_FALSE(node.Blockman().m_importing);
    }
}

TEST(ImportBlocks, FailedActivationIsAFatalError)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Chain(chain, 3);
    ActivationNode node{chain.Params()};
    {
        LOCK(::cs_main);
        for (size_t i = 1; i < blocks.size(); ++i) {
            BlockValidationState state;
            ASSERT_TRUE(node.Chainman().AcceptBlock(std::make_shared<const CBlock>(blocks[i]), state, nullptr,
                                                    /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true));
        }
    }
    // The second block's undo data cannot be written.
    int undo_writes{0};
    node.Blockman().SetFileFaults([&](node::BlockFileCall call, bool undo) {
        return undo && call == node::BlockFileCall::WRITE && ++undo_writes == 2;
    });
    node::ImportBlocks(node.Chainman(), {});
    EXPECT_EQ(node.Height(), 1);
    const std::vector<std::string> fatal = node.Notifications().FatalErrors();
    ASSERT_FALSE(fatal.empty());
    EXPECT_EQ(fatal.back(), "Failed to connect best block (Failed to write undo data.).");
    EXPECT_FALSE(node.Blockman().m_importing);
}

TEST(ImportBlocks, LogsEachFileAndTheEndOfTheReindex)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Chain(chain, 4);
    test::TempDir dir;
    const fs::path extra = dir / "extra.dat";
    const fs::path missing = dir / "missing.dat";
    WriteRecords(extra, chain.Params(), blocks, {3, 4});
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] {
        ActivationNode node{chain.Params(), EmptyIndex()};
        WriteBlockFile(node, 0, blocks, {0, 1});
        WriteBlockFile(node, 1, blocks, {2});
        WriteBlockFile(node, 3, blocks, {3});
        MarkReindexPending(node);
        const std::vector<fs::path> paths{missing, extra};
        node::ImportBlocks(node.Chainman(), paths);
        return node.Height() == 4;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    const std::string& log = outcome.log;
    for (const std::string& line : std::vector<std::string>{"Reindexing block file blk00000.dat...\n", "Reindexing block file blk00001.dat...\n",
                                   "Reindexing finished\n", "Importing blocks file " + fs::PathToString(extra) + "...\n",
                                   "Could not open blocks file " + fs::PathToString(missing)}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("blk00003"), std::string::npos) << log;
    EXPECT_LT(log.find("Reindexing finished"), log.find("Importing blocks file"));

    const test::ChildOutcome interrupted = test::RunInChild(dir.path(), [&] {
        ActivationNode node{chain.Params()};
        if (!node.Interrupt()()) return false;
        const std::vector<fs::path> paths{extra};
        node::ImportBlocks(node.Chainman(), paths);
        return true;
    });
    EXPECT_TRUE(interrupted.success);
    EXPECT_NE(interrupted.log.find("Interrupt requested. Exit ImportBlocks\n"), std::string::npos) << interrupted.log;
}

TEST(ImportingNow, HoldsTheFlagForItsScopeAndRefusesASecondImport)
{
    std::atomic<bool> importing{false};
    {
        node::ImportingNow guard{importing};
        EXPECT_TRUE(importing);
        AssertionsThrowForTesting throws;
        EXPECT_THROW(node::ImportingNow{importing}, NonFatalCheckError);
        EXPECT_TRUE(importing);
    }
    EXPECT_FALSE(importing);
}

} // namespace
