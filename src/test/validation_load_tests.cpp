// Start-up loading: replaying an interrupted coins write (with a real interruption in a child
// process), loading the chain tip, and verifying the last blocks at every level.

#include <validation.h>

#include <node/blockstorage.h>
#include <node/chainstate.h>
#include <node/undo.h>
#include <test/util/chain_driver.h>
#include <test/util/disk_node.h>
#include <test/util/fresh_process.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/tinyformat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using test_chain::ChainDriver;
using test_chain::DiskNode;
using test_chain::DiskNodeOptions;
using test_chain::ReadBlocks;
using test_chain::UtxoHash;
using test_chain::Verify;
using test_chain::WriteBlocks;
using test_chain::RecordedChain;

namespace {

// --- Replay after an interrupted flush ---------------------------------------------------------

/** What the child does before its coins write is cut off after the first partial batch. */
struct CrashCase {
    const char* name;
    int flushed_height; //!< the coins database's state before the child runs (0: never written)
    int fork_height;    //!< the child reorganises from here onto the fork (0: no reorganisation)
    int new_height;     //!< the tip the child writes towards
};
// Coinbases mature after 100 blocks: only from height 101 on do blocks spend, and only there do
// the fork's blocks differ from the main chain's in their coins.
constexpr CrashCase CRASH_CASES[] = {
    {"first write ever", 0, 0, 110},
    {"forward only", 110, 0, 130},
    {"back to a fork, then forward", 120, 104, 125},
};

/** The blocks of the main chain and of the fork, as the parent wrote them for the child. */
struct CrashBlocks {
    std::vector<CBlock> main;
    std::vector<CBlock> fork;
};

CrashBlocks LoadCrashBlocks(const fs::path& dir)
{
    return {ReadBlocks(dir / "main.blocks"), ReadBlocks(dir / "fork.blocks")};
}

// Runs only when started by ReplayTest.InterruptedFlushIsCompleted: connects towards the case's
// tip and flushes with a crash after the first partial batch. Reaching the end means no crash.
TEST(LoadCrashChild, Run)
{
    const char* dir = std::getenv("HALMIRET_LOAD_CRASH_DIR");
    const char* which = std::getenv("HALMIRET_LOAD_CRASH_CASE");
    if (!dir || !which) GTEST_SKIP() << "started by ReplayTest.InterruptedFlushIsCompleted";
    const CrashCase& c = CRASH_CASES[std::atoi(which)];
    const CrashBlocks blocks = LoadCrashBlocks(dir);
    const auto params = MakeRegTestParams({});
    DiskNode node{*params, fs::path{dir} / "data",
                  DiskNodeOptions{.coins_write = CoinsDBOptions{.batch_write_limit = 1000, .crash_ratio = 1}}};
    ASSERT_TRUE(node.Load());
    BlockValidationState state;
    if (c.fork_height > 0) {
        LOCK(::cs_main);
        while (node.Tip()->nHeight > c.fork_height) ASSERT_TRUE(node.State().DisconnectTip(state, nullptr));
    }
    const std::vector<CBlock>& source = c.fork_height > 0 ? blocks.fork : blocks.main;
    for (int height = node.Tip()->nHeight + 1; height <= c.new_height; ++height) {
        ASSERT_TRUE(node.Connect(source[height - 1], state)) << state.ToString();
    }
    node.State().ForceFlushStateToDisk();
    std::_Exit(1);
}

TEST(ReplayTest, InterruptedFlushIsCompleted)
{
    const RecordedChain main_chain{130};
    const RecordedChain fork_chain{125, /*fork_height=*/105};
    const CChainParams& params = main_chain.chain.Params();

    for (size_t i = 0; i < std::size(CRASH_CASES); ++i) {
        const CrashCase& c = CRASH_CASES[i];
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        WriteBlocks(dir / "main.blocks", main_chain.blocks);
        WriteBlocks(dir / "fork.blocks", fork_chain.blocks);
        const fs::path data = dir / "data";
        if (c.flushed_height > 0) {
            DiskNode node{params, data};
            ASSERT_TRUE(node.Load());
            BlockValidationState state;
            for (int height = 1; height <= c.flushed_height; ++height) {
                ASSERT_TRUE(node.Connect(main_chain.blocks[height - 1], state)) << state.ToString();
            }
            node.State().ForceFlushStateToDisk();
        }

        // A fresh process: a forked child would inherit LevelDB's background thread as a dead copy.
        ASSERT_EQ(
            test::RunInFreshProcess("LoadCrashChild.Run", {{"HALMIRET_LOAD_CRASH_DIR", fs::PathToString(dir.path())},
                                                           {"HALMIRET_LOAD_CRASH_CASE", std::to_string(i)}}),
            0)
            << "the child did not stop at its simulated crash";

        const std::vector<CBlock>& source = c.fork_height > 0 ? fork_chain.blocks : main_chain.blocks;
        const uint256 new_tip = GetBlockIdentity(source[c.new_height - 1]);
        const uint256 old_tip = c.flushed_height > 0 ? GetBlockIdentity(main_chain.blocks[c.flushed_height - 1]) : uint256{};
        {
            CCoinsViewDB db{DBParams{.path = data / "chainstate", .cache_size = 1 << 20}, {}};
            EXPECT_TRUE(db.GetBestBlock().IsNull());
            EXPECT_EQ(db.GetHeadBlockHashes(), (std::vector<uint256>{new_tip, old_tip}));
        }

        DiskNode node{params, data};
        ASSERT_TRUE(node.Load());
        ASSERT_EQ(node.Tip()->GetBlockHash(), new_tip);
        EXPECT_TRUE(node.State().CoinsDB().GetHeadBlockHashes().empty());
        EXPECT_EQ(node.State().CoinsDB().GetBestBlock(), new_tip);
        EXPECT_EQ(Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);

        ChainDriver reference{params};
        BlockValidationState state;
        for (int height = 1; height <= c.new_height; ++height) {
            ASSERT_TRUE(reference.Connect(source[height - 1], state)) << state.ToString();
        }
        EXPECT_EQ(UtxoHash(node.State()), reference.UtxoHash());
    }
}

TEST(ReplayTest, HeadBlocksThatCannotBeReplayedFail)
{
    const RecordedChain chain{3};
    uint256 unknown;
    unknown.data()[0] = 0x11;
    struct Case {
        const char* name;
        std::vector<uint256> heads;
        bool ok;
    };
    const uint256 tip = GetBlockIdentity(chain.blocks.back());
    const Case cases[] = {
        {"consistent", {}, true},
        {"one head", {tip}, false},
        {"three heads", {tip, tip, tip}, false},
        {"to an unknown block", {unknown, tip}, false},
        {"from an unknown block", {tip, unknown}, false},
    };
    for (const Case& c : cases) {
        ChainDriver node{chain.chain.Params()};
        BlockValidationState state;
        for (const CBlock& block : chain.blocks) ASSERT_TRUE(node.Connect(block, state));
        LOCK(::cs_main);
        if (!c.heads.empty()) node.State().CoinsDB().Store().Write(uint8_t{'H'}, c.heads);
        EXPECT_EQ(node.State().ReplayBlocks(), c.ok) << c.name;
    }
}

// --- Loading the tip ---------------------------------------------------------------------------

TEST(LoadChainTipTest, TipAndCandidates)
{
    const RecordedChain chain{30};
    enum class Mark { NONE, TOP_TWO_FAILED, UNKNOWN_BEST };
    for (const Mark mark : {Mark::NONE, Mark::TOP_TWO_FAILED, Mark::UNKNOWN_BEST}) {
        ChainDriver node{chain.chain.Params()};
        BlockValidationState state;
        for (const CBlock& block : chain.blocks) ASSERT_TRUE(node.Connect(block, state));
        LOCK(::cs_main);
        Chainstate& cs = node.State();
        std::vector<CBlockIndex*> path;
        for (CBlockIndex* entry = node.Tip(); entry; entry = entry->pprev) path.insert(path.begin(), entry);
        for (int height = 25; height <= 30; ++height) cs.setBlockIndexCandidates.insert(path[height]);
        if (mark == Mark::TOP_TWO_FAILED) {
            path[29]->nStatus |= BLOCK_FAILED_VALID;
            path[30]->nStatus |= BLOCK_FAILED_CHILD;
        }
        if (mark == Mark::UNKNOWN_BEST) {
            uint256 unknown;
            unknown.data()[0] = 0x22;
            cs.CoinsTip().SetBestBlockHash(unknown);
        }
        // A start-up: the chain is empty but for genesis, the coins are at the tip.
        cs.m_chain.SetTipIndex(path[0]);

        if (mark == Mark::UNKNOWN_BEST) {
            EXPECT_FALSE(cs.LoadChainTip());
            continue;
        }
        ASSERT_TRUE(cs.LoadChainTip());
        EXPECT_EQ(cs.m_chain.Tip(), path[30]) << "the tip stays in place, even when marked invalid";
        for (const CBlockIndex* entry : path) EXPECT_EQ(entry->nSequenceId, 0) << entry->nHeight;
        std::set<int> heights;
        for (const CBlockIndex* entry : cs.setBlockIndexCandidates) heights.insert(entry->nHeight);
        // Candidates ordering below the last valid entry (28 when the top two failed) go.
        const std::set<int> expected = mark == Mark::NONE ? std::set<int>{30} : std::set<int>{28, 29, 30};
        EXPECT_EQ(heights, expected);
        // A second load with the tip in place changes nothing.
        EXPECT_TRUE(cs.LoadChainTip());
        EXPECT_EQ(cs.setBlockIndexCandidates.size(), heights.size());
    }
}

// --- Verification ------------------------------------------------------------------------------

/** A node with 110 blocks connected, the last ten spending coins; scripts and undo data are
 *  real. */
struct VerifyFixture : public ::testing::Test {
    static constexpr int HEIGHT = 110;
    RecordedChain chain{HEIGHT};
    ChainDriver node{chain.chain.Params()};

    void SetUp() override
    {
        BlockValidationState state;
        for (const CBlock& block : chain.blocks) ASSERT_TRUE(node.Connect(block, state)) << state.ToString();
        node.State().m_coinstip_cache_size_bytes = 16 << 20;
    }
    CBlockIndex* At(int height) { return WITH_LOCK(::cs_main, return node.State().m_chain[height]); }
    fs::path UndoFile(const CBlockIndex& entry)
    {
        const int file = WITH_LOCK(::cs_main, return entry.nFile);
        const fs::path block_file = node.Chainman().m_blockman.BlockFilePath(FlatFilePos{file, 0});
        return block_file.parent_path() / tinyformat::format("rev%05u.dat", file);
    }
    void FlipByte(const fs::path& path, uint64_t offset)
    {
        std::fstream file{path, std::ios::in | std::ios::out | std::ios::binary};
        file.seekg(static_cast<std::streamoff>(offset));
        char byte = 0;
        file.get(byte);
        file.seekp(static_cast<std::streamoff>(offset));
        file.put(static_cast<char>(byte ^ 0x01));
    }
    /** Puts `block` on the tip the way a node that accepted it without checking would: stored,
     *  its coins applied and its undo data written, without ConnectBlock's rules. */
    void ForceConnect(const CBlock& block)
    {
        LOCK(::cs_main);
        node::BlockManager& blockman = node.Chainman().m_blockman;
        CBlockIndex* entry = blockman.InsertHeader(block, node.Chainman().m_best_header);
        const FlatFilePos pos = blockman.WriteBlock(block, entry->nHeight);
        entry->nFile = pos.nFile;
        entry->nDataPos = pos.nPos;
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + entry->nTx;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->RaiseValidity(BLOCK_VALID_SCRIPTS);
        entry->m_weight_limit = entry->pprev->m_weight_limit;
        CCoinsViewCache& coins = node.State().CoinsTip();
        CBlockUndo undo;
        for (const CTransactionRef& tx : block.vtx) {
            CTxUndo tx_undo;
            UpdateCoins(*tx, coins, tx_undo, entry->nHeight);
            if (!tx->IsCoinBase()) undo.vtxundo.push_back(std::move(tx_undo));
        }
        BlockValidationState state;
        ASSERT_TRUE(blockman.WriteBlockUndo(undo, state, *entry));
        coins.SetBestBlockHash(entry->GetBlockHash());
        node.State().m_chain.SetTipIndex(entry);
    }
};

TEST_F(VerifyFixture, SoundChainPassesEveryLevelAndChangesNothing)
{
    const uint256 before = node.UtxoHash();
    for (const int level : {-1, 0, 1, 2, 3, 4, 5}) {
        for (const int depth : {0, 1, 6, HEIGHT, 500}) {
            EXPECT_EQ(Verify(node.State(), level, depth), VerifyDBResult::VERIFY_OK) << level << " " << depth;
        }
    }
    EXPECT_EQ(node.Tip(), At(HEIGHT));
    EXPECT_EQ(node.UtxoHash(), before);
}

TEST_F(VerifyFixture, FlippedUndoByteIsFoundFromLevelTwoWithinTheDepth)
{
    const CBlockIndex& damaged = *At(105);
    ASSERT_TRUE(WITH_LOCK(::cs_main, return damaged.nStatus) & BLOCK_HAVE_UNDO);
    FlipByte(UndoFile(damaged), WITH_LOCK(::cs_main, return damaged.nUndoPos) + 3);
    struct Case {
        int level, depth;
        VerifyDBResult expected;
    };
    const Case cases[] = {
        {-1, 0, VerifyDBResult::VERIFY_OK}, // as level 0
        {1, 0, VerifyDBResult::VERIFY_OK},
        // A record whose checksum fails cannot be read: told apart from one that is wrong.
        {2, 0, VerifyDBResult::VERIFY_UNREADABLE},
        {4, 0, VerifyDBResult::VERIFY_UNREADABLE},
        {2, 6, VerifyDBResult::VERIFY_UNREADABLE},   // heights 105..110
        {2, 5, VerifyDBResult::VERIFY_OK},           // heights 106..110
        {2, 500, VerifyDBResult::VERIFY_UNREADABLE}, // the whole chain
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Verify(node.State(), c.level, c.depth), c.expected) << c.level << " " << c.depth;
    }
}

TEST_F(VerifyFixture, UnconnectableBlockIsFoundAtLevelFour)
{
    // A coinbase paying one unit more than allowed: it reads, checks and disconnects cleanly.
    ForceConnect(chain.chain.MakeBlock(chain.chain.Tip(), {}, {.coinbase_bonus = 1}));
    ASSERT_EQ(node.Tip()->nHeight, HEIGHT + 1);
    EXPECT_EQ(Verify(node.State(), 3, 0), VerifyDBResult::VERIFY_OK);
    EXPECT_EQ(Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_CORRUPTED);
    EXPECT_EQ(Verify(node.State(), 5, 1), VerifyDBResult::VERIFY_CORRUPTED);

    // Without room in the coin caches, level 3 and with it level 4 are skipped.
    node.State().m_coinstip_cache_size_bytes = 0;
    EXPECT_EQ(Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_SKIPPED_LEVEL3);
}

TEST_F(VerifyFixture, PastADroppedBlockTheLowerLevelsGoOnDownToTheDepth)
{
    // Block 108's data dropped as unreadable; block 106's header damaged, so that it no longer
    // reads as the block its entry names.
    const uint256 before = node.UtxoHash();
    WITH_LOCK(::cs_main, node.Chainman().m_blockman.DropUnreadableBlockData(*At(108)));
    const CBlockIndex& damaged = *At(106);
    const FlatFilePos pos{WITH_LOCK(::cs_main, return FlatFilePos(damaged.nFile, damaged.nDataPos))};
    const fs::path file = node.Chainman().m_blockman.BlockFilePath(FlatFilePos{pos.nFile, 0});
    FlipByte(file, pos.nPos + 5);
    struct Case {
        int level, depth;
        VerifyDBResult expected;
    };
    const Case cases[] = {
        {0, 6, VerifyDBResult::VERIFY_UNREADABLE}, // heights 105..110
        {2, 6, VerifyDBResult::VERIFY_UNREADABLE},
        // Disconnecting stops above block 108; the reading goes on.
        {4, 6, VerifyDBResult::VERIFY_UNREADABLE},
        // Reconnecting starts where disconnecting stopped.
        {4, 4, VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS}, // heights 107..110
        {2, 4, VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tinyformat::format("level %d depth %d", c.level, c.depth));
        LOCK(::cs_main);
        CVerifyDB verifier{node.Chainman().GetNotifications()};
        EXPECT_EQ(
            verifier.VerifyDB(node.State(), node.Chainman().GetConsensus(), node.State().CoinsTip(), c.level, c.depth),
            c.expected);
        if (c.expected == VerifyDBResult::VERIFY_UNREADABLE) {
            EXPECT_EQ(verifier.Unreadable().entry, &damaged);
        }
    }
    FlipByte(file, pos.nPos + 5);
    EXPECT_EQ(Verify(node.State(), 4, 6), VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS);
    EXPECT_EQ(node.UtxoHash(), before);
}

TEST_F(VerifyFixture, DamagedBlockFailsFromLevelZero)
{
    // Cut the block record short: reading it fails, which is not a block found wrong.
    const CBlockIndex& damaged = *At(HEIGHT);
    const FlatFilePos pos{WITH_LOCK(::cs_main, return FlatFilePos(damaged.nFile, damaged.nDataPos))};
    const fs::path file = node.Chainman().m_blockman.BlockFilePath(FlatFilePos{pos.nFile, 0});
    fs::resize_file(file, pos.nPos + 10);
    EXPECT_EQ(Verify(node.State(), 0, 1), VerifyDBResult::VERIFY_UNREADABLE);
}

TEST(StartCheck, AnUndoRecordMadeAgainThatCannotBeWrittenEndsTheStartAndTheNextStartMendsIt)
{
    // The last ten blocks spend coins: the record made again holds some.
    constexpr int HEIGHT{110};
    constexpr int DAMAGED{HEIGHT - 2};
    RecordedChain chain{HEIGHT};
    const CChainParams& params = chain.chain.Params();
    test::TempDir dir;
    fs::path undo_file;
    uint256 coins;
    {
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        for (const CBlock& block : chain.blocks) ASSERT_TRUE(node.Process(block));
        coins = UtxoHash(node.State());
        LOCK(::cs_main);
        const CBlockIndex& entry = *node.State().m_chain[DAMAGED];
        undo_file = node.Chainman().m_blockman.UndoFilePath(FlatFilePos{entry.nFile, 0});
        std::fstream file{undo_file, std::ios::in | std::ios::out | std::ios::binary};
        file.seekg(static_cast<std::streamoff>(entry.nUndoPos + 3));
        const char byte = static_cast<char>(file.get());
        file.seekp(static_cast<std::streamoff>(entry.nUndoPos + 3));
        file.put(static_cast<char>(byte ^ 0x01));
    }
    const uint256 damaged = chain.blocks[DAMAGED - 1].GetHash();
    const auto entry_of = [&](DiskNode& node) {
        return WITH_LOCK(::cs_main, return node.Chainman().m_blockman.LookupBlockIndex(damaged));
    };
    {
        // The undo file cannot be opened for writing: the start ends, naming it, instead of
        // going round the mend again or going on without the record.
        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        node.Chainman().m_blockman.SetFileFaults(
            [](node::BlockFileCall call, bool undo) { return undo && call == node::BlockFileCall::OPEN; });
        const auto [status, error] = node::VerifyLoadedChainstate(node.Chainman(), {});
        EXPECT_EQ(status, node::ChainstateLoadStatus::FatalFailure);
        EXPECT_EQ(error.original,
                  tinyformat::format("The undo data of block %s at height %d cannot be read, and made again it cannot "
                                     "be written to %s",
                                     damaged.ToString(), DAMAGED, fs::PathToString(undo_file)));
        EXPECT_TRUE(WITH_LOCK(::cs_main, return entry_of(node)->nStatus) & BLOCK_HAVE_UNDO);
    }
    DiskNode node{params, dir.path()};
    ASSERT_TRUE(node.Load());
    const auto [status, error] = node::VerifyLoadedChainstate(node.Chainman(), {});
    EXPECT_EQ(status, node::ChainstateLoadStatus::Success) << error.original;
    CBlockUndo undo;
    EXPECT_TRUE(node.Chainman().m_blockman.ReadBlockUndo(undo, *entry_of(node)));
    EXPECT_EQ(Verify(node.State(), 4, 0), VerifyDBResult::VERIFY_OK);
    EXPECT_EQ(UtxoHash(node.State()), coins);
}

} // namespace
