// The index framework and the transaction index: catching up from the block files and following
// notifications, restart from the committed locator, reorganisations, the record offsets at the
// CompactSize boundary, damaged records, notifications the index must not follow, and the
// framework's refusals.

#include <index/txindex.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <index/db_key.h>
#include <kernel/chain.h>
#include <node/context.h>
#include <consensus/validation.h>
#include <node/ui_interface.h>
#include <node/validation_signals.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

using test_chain::ChainBuilder;
using test_chain::IndexTestNode;
using test_chain::WaitForSync;
using test_chain::RecordedChain;

namespace {

/** Every transaction of `blocks` but the coinbases is found in its block. */
void ExpectAllFound(const TxIndex& index, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        for (const CTransactionRef& tx : block.vtx) {
            uint256 block_hash;
            CTransactionRef found;
            ASSERT_TRUE(index.FindTx(tx->GetHash().ToUint256(), block_hash, found)) << tx->GetHash().ToString();
            EXPECT_EQ(block_hash, GetBlockIdentity(block));
            EXPECT_EQ(*found, *tx);
        }
    }
}

/** A transaction record as the index stores it: three VarInts. */
struct RawTxRecord {
    int32_t file;
    uint64_t pos;
    uint32_t offset;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteVarInt<VarIntMode::NONNEGATIVE_SIGNED>(s, file);
        WriteVarInt(s, pos);
        WriteVarInt(s, offset);
    }
};


fs::path TxIndexPath(const IndexTestNode& node) { return node.DataDir() / "regtest" / "indexes" / "txindex"; }

struct TxIndexTest : ::testing::Test {
    RecordedChain chain{130};
    IndexTestNode node{chain.chain.Params()};
};

TEST_F(TxIndexTest, CatchesUpFollowsNotificationsAndRestarts)
{
    const std::vector<CBlock> early(chain.blocks.begin(), chain.blocks.begin() + 110);
    const std::vector<CBlock> late(chain.blocks.begin() + 110, chain.blocks.end());
    node.ConnectAll(early);
    {
        TxIndex index{node.MakeChain(), 1 << 20};
        const IndexSummary empty = index.GetSummary();
        EXPECT_EQ(empty.name, "txindex");
        EXPECT_FALSE(empty.synced);
        EXPECT_EQ(empty.best_block_height, 0);
        EXPECT_EQ(empty.best_block_hash, chain.chain.Params().GenesisBlock().GetHash());
        EXPECT_THROW((void)index.StartBackgroundSync(), std::logic_error);

        ASSERT_TRUE(index.Init());
        EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        ExpectAllFound(index, early);

        node.ConnectAll(late);
        node.Flush();
        node.SyncQueue();
        ExpectAllFound(index, late);
        EXPECT_EQ(index.GetSummary().best_block_height, 130);

        // The genesis coinbase is never indexed.
        uint256 block_hash;
        CTransactionRef tx;
        EXPECT_FALSE(index.FindTx(chain.chain.Params().GenesisBlock().vtx[0]->GetHash().ToUint256(), block_hash, tx));
        index.Interrupt();
        index.Stop();
    }
    // The flush committed the tip: a new instance is synced at once and still finds everything.
    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    EXPECT_TRUE(index.GetSummary().synced);
    EXPECT_EQ(index.GetSummary().best_block_height, 130);
    ASSERT_TRUE(index.StartBackgroundSync());
    ExpectAllFound(index, chain.blocks);
    index.Interrupt();
    index.Stop();
    EXPECT_EQ(node.FatalErrors(), 0);
}

TEST_F(TxIndexTest, InterruptedSyncCommitsAndResumes)
{
    node.ConnectAll(chain.blocks);
    {
        test_chain::IndexLogCapture log;
        TxIndex index{node.MakeChain(), 1 << 20};
        ASSERT_TRUE(index.Init());
        const auto start = std::chrono::steady_clock::now();
        index.Interrupt();
        ASSERT_TRUE(index.StartBackgroundSync());
        index.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
        EXPECT_FALSE(index.GetSummary().synced);
        // Nothing was indexed, so there was nothing to commit either.
        const std::string text = log.Text();
        EXPECT_NE(text.find("txindex: m_interrupt set; exiting ThreadSync\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Commit: Failed to commit latest txindex state\n"), std::string::npos) << text;
    }
    // A restart clears the interrupt and finishes from what was committed.
    test_chain::IndexLogCapture log;
    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    ExpectAllFound(index, chain.blocks);
    index.Interrupt();
    index.Stop();
    const std::string text = log.Text();
    EXPECT_NE(text.find("Syncing txindex with block chain from height 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("txindex is enabled at height 130\n"), std::string::npos) << text;

    // Restart of the same object, as after a snapshot's validation.
    ASSERT_TRUE(index.Init());
    EXPECT_TRUE(index.GetSummary().synced);
    ASSERT_TRUE(index.StartBackgroundSync());
    index.Interrupt();
    index.Stop();
}

TEST_F(TxIndexTest, ReorganisationKeepsDisconnectedTransactionsFindable)
{
    constexpr int FORK = 125;
    const RecordedChain side{132, FORK};
    node.ConnectAll(chain.blocks);
    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);

    for (int height = 130; height >= FORK; --height) node.Disconnect();
    node.ConnectAll(side.blocks, FORK - 1);
    node.Flush();
    node.SyncQueue();
    EXPECT_EQ(index.GetSummary().best_block_hash, node.Driver().Tip()->GetBlockHash());

    // The side chain's transactions in their blocks; the old branch's still in theirs.
    ExpectAllFound(index, std::vector<CBlock>(side.blocks.begin() + FORK - 1, side.blocks.end()));
    const std::vector<CBlock> stale(chain.blocks.begin() + FORK - 1, chain.blocks.end());
    for (const CBlock& block : stale) {
        uint256 block_hash;
        CTransactionRef tx;
        ASSERT_TRUE(index.FindTx(block.vtx[1]->GetHash().ToUint256(), block_hash, tx));
        EXPECT_EQ(block_hash, GetBlockIdentity(block));
    }
    index.Interrupt();
    index.Stop();
}

TEST_F(TxIndexTest, RecordsOfBlocksTheIndexHasNotReachedAreNotFound)
{
    constexpr int COMMITTED = 110;
    const std::vector<CBlock> below(chain.blocks.begin(), chain.blocks.begin() + COMMITTED);
    const std::vector<CBlock> past(chain.blocks.begin() + COMMITTED, chain.blocks.end());
    node.ConnectAll(below);
    {
        TxIndex index{node.MakeChain(), 1 << 20};
        test_chain::StartAndSync(index);
        node.Flush();
        // The records of these blocks are written, the locator stays where it was: what a crash
        // before the next flush leaves.
        node.ConnectAll(chain.blocks, COMMITTED);
        node.SyncQueue();
        ExpectAllFound(index, past);
        index.Interrupt();
        index.Stop();
    }
    // A block in the block files that the block index does not know (a start that lost its
    // index), with a record for one of its transactions.
    const RecordedChain side{COMMITTED + 2, COMMITTED - 5};
    const CBlock& unknown = side.blocks[COMMITTED];
    FlatFilePos unknown_pos;
    {
        LOCK(::cs_main);
        unknown_pos = node.Driver().Chainman().m_blockman.WriteBlock(unknown, COMMITTED + 1);
        ASSERT_FALSE(unknown_pos.IsNull());
        ASSERT_EQ(node.Driver().Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(unknown)), nullptr);
    }
    const uint256 unknown_txid = unknown.vtx[1]->GetHash().ToUint256();
    {
        CDBWrapper db{DBParams{.path = TxIndexPath(node), .cache_size = 1 << 20}};
        const auto offset =
            static_cast<uint32_t>(GetSizeOfCompactSize(unknown.vtx.size()) + CheckedSerializeSize(*unknown.vtx[0]));
        db.Write(std::pair{uint8_t{'t'}, unknown_txid}, RawTxRecord{unknown_pos.nFile, unknown_pos.nPos, offset});
    }

    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    ASSERT_EQ(index.GetSummary().best_block_height, COMMITTED);
    uint256 block_hash;
    CTransactionRef tx;
    ExpectAllFound(index, below);
    for (const CBlock& block : past) {
        EXPECT_FALSE(index.FindTx(block.vtx[1]->GetHash().ToUint256(), block_hash, tx)) << "past the best block";
    }
    EXPECT_FALSE(index.FindTx(unknown_txid, block_hash, tx)) << "unknown block";

    // Once the index has reached them, they count again; the unknown block never does.
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    ExpectAllFound(index, past);
    EXPECT_FALSE(index.FindTx(unknown_txid, block_hash, tx));

    // An index ahead of the active chain keeps answering for the blocks it holds.
    for (int i = 0; i < 5; ++i) node.Disconnect();
    ExpectAllFound(index, past);
    index.Interrupt();
    index.Stop();
    EXPECT_EQ(node.FatalErrors(), 0);
}

TEST_F(TxIndexTest, NotificationsTheIndexMustNotFollow)
{
    node.ConnectAll(chain.blocks);
    const RecordedChain longer{131};
    const CBlock& next = longer.blocks[130];
    const RecordedChain side{128, 121};
    std::vector<CBlockIndex*> side_entries;
    {
        LOCK(::cs_main);
        for (size_t i = 120; i < side.blocks.size(); ++i) {
            side_entries.push_back(node.Driver().Chainman().m_blockman.InsertHeader(side.blocks[i], node.Driver().Chainman().m_best_header));
        }
    }
    const uint256 next_txid = next.vtx[1]->GetHash().ToUint256();
    ValidationSignals& signals = *node.Context().validation_signals;
    {
        TxIndex index{node.MakeChain(), 1 << 20};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);

        // Blocks of a snapshot chain state are not the index's.
        {
            LOCK(::cs_main);
            BlockValidationState state;
            ASSERT_TRUE(node.Driver().Connect(next, state)) << state.ToString();
            signals.BlockConnected(ChainstateRole::ASSUMEDVALID, std::make_shared<const CBlock>(next), node.Driver().Tip());
        }
        node.SyncQueue();
        uint256 block_hash;
        CTransactionRef tx;
        EXPECT_FALSE(index.FindTx(next_txid, block_hash, tx));
        EXPECT_EQ(index.GetSummary().best_block_height, 130);
        signals.BlockConnected(ChainstateRole::NORMAL, std::make_shared<const CBlock>(next), WITH_LOCK(::cs_main, return node.Driver().Tip()));
        node.SyncQueue();
        EXPECT_TRUE(index.FindTx(next_txid, block_hash, tx));
        EXPECT_EQ(index.GetSummary().best_block_height, 131);

        // A block whose parent is not on the index's chain, and a flush of a stale branch.
        signals.BlockConnected(ChainstateRole::NORMAL, std::make_shared<const CBlock>(side.blocks.back()), side_entries.back());
        signals.ChainStateFlushed(ChainstateRole::NORMAL, LocatorForIndex(side_entries.back()));
        node.SyncQueue();
        EXPECT_EQ(index.GetSummary().best_block_height, 131);
        EXPECT_EQ(node.FatalErrors(), 0);
    }
    // Only the sync loop's commit at height 130 reached the database.
    {
        TxIndex index{node.MakeChain(), 1 << 20};
        ASSERT_TRUE(index.Init());
        EXPECT_EQ(index.GetSummary().best_block_height, 130);
        EXPECT_FALSE(index.GetSummary().synced);
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        node.Flush();
        node.SyncQueue();
    }
    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.GetSummary().best_block_height, 131);
    EXPECT_TRUE(index.GetSummary().synced);
}

TEST(TxIndexDataDir, NoIndexWithoutADataDirectory)
{
    // A -datadir that names no directory resolves to nothing; the index must not fall back to a
    // path relative to the working directory.
    test::TempDir dir;
    ArgsManager args;
    args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.ForceSetValue("-datadir", fs::PathToString(dir / "missing"));
    node::NodeContext context;
    context.args = &args;
    EXPECT_THROW(TxIndex(interfaces::MakeChainInterface(context), 1 << 20), std::runtime_error);
    EXPECT_FALSE(fs::exists(fs::current_path() / "indexes"));
}

TEST(TxIndexOffsets, CompactSizeBoundaryOfTheTransactionCount)
{
    // Blocks of 252 and 253 transactions: the count takes 1 and 3 bytes before the first one.
    ChainBuilder builder;
    std::vector<CBlock> blocks;
    while (builder.Tip()->nHeight < 101) {
        blocks.push_back(builder.MakeBlock(builder.Tip(), {}));
        builder.Add(blocks.back());
    }
    const CTransactionRef split = builder.Split(builder.TakeCoin(), 520, 100000);
    blocks.push_back(builder.MakeBlock(builder.Tip(), {split}));
    builder.Add(blocks.back());
    for (const size_t count : {252u, 253u}) {
        std::vector<CTransactionRef> txs;
        for (size_t i = 0; i + 1 < count; ++i) {
            const test_chain::WalletCoin coin = builder.TakeCoin();
            txs.push_back(builder.Spend({coin}, {CTxOut{coin.out.nValue - 1000, coin.out.scriptPubKey}}));
        }
        blocks.push_back(builder.MakeBlock(builder.Tip(), txs));
        ASSERT_EQ(blocks.back().vtx.size(), count);
        builder.Add(blocks.back());
    }

    IndexTestNode node{builder.Params()};
    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    node.ConnectAll(blocks);
    node.SyncQueue();
    ExpectAllFound(index, blocks);
    index.Interrupt();
    index.Stop();
}

TEST_F(TxIndexTest, DamagedRecordsFailTheLookup)
{
    node.ConnectAll(chain.blocks);
    const CTransactionRef first = chain.blocks[104].vtx[1];
    const CTransactionRef second = chain.blocks[105].vtx[1];
    {
        TxIndex index{node.MakeChain(), 1 << 20};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        index.Interrupt();
        index.Stop();
    }

    // Point records at a missing block file and into the middle of a transaction.
    FlatFilePos block_pos;
    {
        LOCK(::cs_main);
        const CBlockIndex* entry = node.Driver().Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(chain.blocks[104]));
        block_pos = FlatFilePos{entry->nFile, entry->nDataPos};
    }
    // Raw writes: the value bytes exactly as the index stores them.
    const auto write_record = [&](const uint256& txid, int32_t file, uint64_t pos, uint32_t offset) {
        CDBWrapper db{DBParams{.path = TxIndexPath(node), .cache_size = 1 << 20}};
        db.Write(std::pair{uint8_t{'t'}, txid}, RawTxRecord{file, pos, offset});
    };
    write_record(first->GetHash().ToUint256(), 99, 0, 1);
    write_record(second->GetHash().ToUint256(), block_pos.nFile, block_pos.nPos, 7);

    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    uint256 block_hash;
    CTransactionRef tx;
    test_chain::IndexLogCapture log;
    EXPECT_FALSE(index.FindTx(first->GetHash().ToUint256(), block_hash, tx));
    EXPECT_NE(log.Text().find("FindTx: OpenBlockFile failed\n"), std::string::npos) << log.Text();
    EXPECT_FALSE(index.FindTx(second->GetHash().ToUint256(), block_hash, tx));
    const std::string text = log.Text();
    EXPECT_TRUE(text.find("FindTx: txid mismatch\n") != std::string::npos ||
                text.find("FindTx: Deserialize or I/O error - ") != std::string::npos)
        << text;
    // A record that leads to another transaction is damage: the index is out of use until it is
    // rebuilt. Otherwise the other records are untouched.
    const bool mismatch = text.find("FindTx: txid mismatch\n") != std::string::npos;
    EXPECT_EQ(index.IsCorrupted(), mismatch);
    EXPECT_EQ(index.FindTx(chain.blocks[106].vtx[1]->GetHash().ToUint256(), block_hash, tx), !mismatch);
    index.Interrupt();
    index.Stop();
}

TEST_F(TxIndexTest, UnknownBestBlockRebuildsTheIndex)
{
    node.ConnectAll(chain.blocks);
    {
        CDBWrapper db{DBParams{.path = TxIndexPath(node), .cache_size = 1 << 20}};
        db.Write(uint8_t{'B'}, CBlockLocator{std::vector<uint256>{*uint256::FromHex(std::string(64, '7'))}});
    }
    std::vector<std::string> errors;
    boost::signals2::scoped_connection box{g_node_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, const std::string&, unsigned int) {
            errors.push_back(message.original);
            return false;
        })};
    // A best block the block index does not know is damage: the index starts over from the
    // genesis block.
    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.GetSummary().best_block_height, 0);
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    ExpectAllFound(index, chain.blocks);
    EXPECT_TRUE(errors.empty());
    index.Interrupt();
    index.Stop();
}

} // namespace
