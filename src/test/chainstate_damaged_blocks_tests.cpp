// Stored blocks that a start or a connection finds unreadable or damaged: a recent record that
// cannot be read is dropped and fetched again without a rebuild, a coins write cut over a damaged
// block ends the start and the rebuild fetches it, undo data that cannot be made again is dropped
// with a warning, and a block found damaged when it is connected is fetched again with the node
// up and named in the warnings meanwhile.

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

using test::Contains;
using test_chain::ChainBuilder;
using test_chain::ChainDir;
using test_chain::DroppedEntries;
using test_chain::FailedEntries;
using test_chain::FlipBits;
using test_chain::FlipByte;
using test_chain::LoadedNode;
using test_chain::QuestionRecorder;
using test_chain::ZeroBytes;

TEST(ChainstateLoad, AnUnreadableRecentBlockIsFetchedAgainWithoutARebuild)
{
    // The blocks near the tip spend coins, so that their undo records hold some.
    constexpr int HEIGHT{104};
    constexpr int SPENDS_FROM{101};
    struct Where {
        fs::path file;
        uint64_t offset;
        //! The record's length.
        uint64_t size;
    };
    struct Case {
        const char* name;
        //! The damaged block's height.
        int height;
        //! The damage, given the block's record and undo record.
        void (*damage)(const Where& block, const Where& undo);
        //! The block record, not only its undo record, is damaged.
        bool block_damaged;
        //! The start's options.
        std::vector<std::string> start_args;
        //! The height the start reaches before the block comes again.
        int started_height;
    };
    // What a power cut leaves of a record the disk had not written whole, and what a failing
    // sector gives.
    const auto cut = [](const Where& block, const Where&) { fs::resize_file(block.file, block.offset + 10); };
    const auto zeros_past_cut = [](const Where& block, const Where&) {
        ZeroBytes(block.file, block.offset + 10, static_cast<size_t>(fs::file_size(block.file) - block.offset - 10));
    };
    const auto zeros_inside = [](const Where& block, const Where&) { ZeroBytes(block.file, block.offset + 10, 40); };
    const auto torn_undo = [](const Where&, const Where& undo) { FlipByte(undo.file, undo.offset + 3); };
    // The record still reads, and its header still hashes to the block's hash.
    const auto lock_time_bit = [](const Where& block, const Where&) {
        FlipBits(block.file, block.offset + block.size - 1, 0x01);
    };
    // Inside the last transaction's witness (a public key), which the merkle root does not cover.
    const auto witness_bit = [](const Where& block, const Where&) {
        FlipBits(block.file, block.offset + block.size - 20, 0x01);
    };
    const Case cases[] = {
        {"the last block record cut short", HEIGHT, cut, true, {}, HEIGHT},
        {"zeros past the cut of the last block record", HEIGHT, zeros_past_cut, true, {}, HEIGHT},
        {"a record three blocks below the tip zeroed", HEIGHT - 3, zeros_inside, true, {}, HEIGHT},
        // Rebuilding the chain state stops below the block and waits for it like any other.
        {"the last block record cut short, chain state rebuilt",
         HEIGHT,
         cut,
         true,
         {"-reindex-chainstate"},
         HEIGHT - 1},
        {"one bit of a checked block's last transaction", HEIGHT - 2, lock_time_bit, true, {}, HEIGHT},
        {"one bit of a checked block's witness", HEIGHT - 1, witness_bit, true, {}, HEIGHT},
        // Far below the start's check: found as the rebuild connects it.
        {"one bit of a stored block's last transaction, chain state rebuilt",
         HEIGHT / 2,
         lock_time_bit,
         true,
         {"-reindex-chainstate"},
         HEIGHT / 2 - 1},
        {"the tip's undo record torn", HEIGHT, torn_undo, false, {}, HEIGHT},
        {"an undo record below the tip torn", HEIGHT - 2, torn_undo, false, {}, HEIGHT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{HEIGHT, {}, SPENDS_FROM};
        FlatFilePos damaged_pos;
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            node::BlockManager& blockman = node.Chainman().m_blockman;
            LOCK(::cs_main);
            const CBlockIndex& entry = *node.Chainman().ActiveChain()[c.height];
            ASSERT_TRUE(entry.nStatus & BLOCK_HAVE_UNDO);
            damaged_pos = FlatFilePos{entry.nFile, entry.nDataPos};
            const Where block{blockman.BlockFilePath(FlatFilePos{entry.nFile, 0}), entry.nDataPos,
                              CheckedSerializeSize(chain.blocks[c.height - 1], TX_WITH_WITNESS)};
            const Where undo{blockman.UndoFilePath(FlatFilePos{entry.nFile, 0}), entry.nUndoPos, 0};
            c.damage(block, undo);
        }
        {
            QuestionRecorder ui;
            LoadedNode node{chain.dir.path(), c.start_args};
            ASSERT_TRUE(node.Start());
            EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
            EXPECT_TRUE(ui.m_errors.empty()) << ui.m_errors.front();
            EXPECT_FALSE(node.m_do_reindex);
            EXPECT_EQ(node.Height(), c.started_height);
            const uint256 hash = chain.blocks[c.height - 1].GetHash();
            {
                LOCK(::cs_main);
                const CBlockIndex* entry = node.Chainman().m_blockman.LookupBlockIndex(hash);
                ASSERT_TRUE(entry);
                EXPECT_EQ(!(entry->nStatus & BLOCK_HAVE_DATA), c.block_damaged);
            }
            if (c.block_damaged) {
                // Arriving from a peer that was asked for it, the block is stored anew.
                EXPECT_TRUE(node.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(chain.blocks[c.height - 1]),
                                                            /*force_processing=*/true, /*min_pow_checked=*/true,
                                                            nullptr));
                LOCK(::cs_main);
                const CBlockIndex& entry = *node.Chainman().m_blockman.LookupBlockIndex(hash);
                EXPECT_TRUE(entry.nStatus & BLOCK_HAVE_DATA);
                EXPECT_TRUE(entry.nStatus & BLOCK_HAVE_UNDO);
                // The damaged record's place is never taken for the block again.
                EXPECT_FALSE(entry.nFile == damaged_pos.nFile && entry.nDataPos == damaged_pos.nPos);
            }
            EXPECT_EQ(node.Height(), HEIGHT);
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            LOCK(::cs_main);
            Chainstate& chainstate = node.Chainman().ActiveChainstate();
            CVerifyDB verifier{node.Chainman().GetNotifications()};
            EXPECT_EQ(verifier.VerifyDB(chainstate, node.Chainman().GetConsensus(), chainstate.CoinsTip(), 4, 0),
                      VerifyDBResult::VERIFY_OK);
        }
        {
            LoadedNode node{chain.dir.path(), {"-checkblocks=0", "-checklevel=4"}};
            ASSERT_TRUE(node.Start());
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
        }
        // The block files hold every block once readable, so that a rebuild from them finds it.
        LoadedNode node{chain.dir.path(), {"-reindex"}};
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
    }
}

/** Leaves the coins database of `datadir` as a write cut inside the flush from the block `from`
 *  to the block `to` leaves it: the head-blocks marker written, the best block erased. */
void CutCoinsWrite(const fs::path& datadir, const uint256& to, const uint256& from)
{
    CCoinsViewDB db{DBParams{.path = datadir / "regtest" / "chainstate", .cache_size = 1 << 20}, {}};
    db.Store().Erase(uint8_t{'B'}, /*fSync=*/true);
    db.Store().Write(uint8_t{'H'}, std::vector<uint256>{to, from}, /*fSync=*/true);
}

std::vector<uint256> HeadBlocks(const fs::path& datadir)
{
    CCoinsViewDB db{DBParams{.path = datadir / "regtest" / "chainstate", .cache_size = 1 << 20}, {}};
    return db.GetHeadBlockHashes();
}

TEST(ChainstateLoad, ACutCoinsWriteOverADamagedBlockEndsTheStartAndARebuildFetchesIt)
{
    constexpr int HEIGHT{20};
    constexpr int FORK{14};
    constexpr int FORK_TIP{22};
    struct Case {
        const char* name;
        //! The write was cut on its way from the block at this height of the first chain.
        int from_height;
        //! The write moved the coins onto the heavier fork, rolling the first chain back.
        bool onto_fork;
        //! The height, on the first chain, of the block whose record takes the flipped bit.
        int damaged_height;
    };
    const Case cases[] = {
        {"forward over 10 blocks, a block below the start's check", 10, false, 12},
        {"forward over 10 blocks, a block inside the start's check", 10, false, 18},
        {"back over 6 blocks onto a fork, a block rolled back", HEIGHT, true, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{HEIGHT};
        const CBlock& damaged = chain.blocks[c.damaged_height - 1];
        uint256 to = chain.tip_hash;
        uint256 uncut_utxo = chain.utxo_hash;
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            if (c.onto_fork) {
                ChainBuilder fork;
                fork.Grow(FORK);
                ASSERT_EQ(fork.Tip()->GetBlockHash(), chain.blocks[FORK - 1].GetHash());
                for (const CBlock& block : fork.Grow(FORK_TIP - FORK, {.coinbase_extra = {0x52}})) {
                    ASSERT_TRUE(
                        node.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
                }
                ASSERT_EQ(node.Height(), FORK_TIP);
                to = node.TipHash();
                uncut_utxo = node.UtxoHash();
            }
            LOCK(::cs_main);
            const CBlockIndex& entry = *node.Chainman().m_blockman.LookupBlockIndex(damaged.GetHash());
            // The last byte of the record: its last transaction's lock time.
            FlipBits(node.Chainman().m_blockman.BlockFilePath(FlatFilePos{entry.nFile, 0}),
                     entry.nDataPos + CheckedSerializeSize(damaged, TX_WITH_WITNESS) - 1, 0x01);
        }
        const std::vector<uint256> marker{to, chain.blocks[c.from_height - 1].GetHash()};
        CutCoinsWrite(chain.dir.path(), marker[0], marker[1]);
        {
            QuestionRecorder ui;
            LoadedNode node{chain.dir.path(), {}};
            EXPECT_FALSE(node.Start());
            ASSERT_EQ(ui.m_questions.size(), 1u);
            EXPECT_TRUE(Contains(ui.m_questions[0], "The stored data of block " + damaged.GetHash().ToString() +
                                                        " at height " + std::to_string(c.damaged_height) +
                                                        " is damaged; the coin database cannot be finished"))
                << ui.m_questions[0];
            EXPECT_TRUE(Contains(ui.m_questions[0], "-reindex-chainstate")) << ui.m_questions[0];
        }
        // Nothing of the replay was written: the database still awaits it.
        EXPECT_EQ(HeadBlocks(chain.dir.path()), marker);
        {
            // A plain start again meets the same end, the block still missing.
            QuestionRecorder ui;
            LoadedNode node{chain.dir.path(), {}};
            EXPECT_FALSE(node.Start());
            ASSERT_EQ(ui.m_questions.size(), 1u);
            EXPECT_TRUE(Contains(ui.m_questions[0], damaged.GetHash().ToString())) << ui.m_questions[0];
        }
        {
            LoadedNode node{chain.dir.path(), {"-reindex-chainstate"}};
            ASSERT_TRUE(node.Start());
            EXPECT_EQ(node.Height(), c.onto_fork ? FORK_TIP : c.damaged_height - 1);
            EXPECT_EQ(DroppedEntries(node.Chainman()), std::set<uint256>{damaged.GetHash()});
            // The good copy, from a peer.
            EXPECT_TRUE(node.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(damaged), true, true, nullptr));
            EXPECT_TRUE(DroppedEntries(node.Chainman()).empty());
            EXPECT_EQ(node.TipHash(), to);
            EXPECT_EQ(node.UtxoHash(), uncut_utxo);
        }
        LoadedNode node{chain.dir.path(), {"-checkblocks=0", "-checklevel=4"}};
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.TipHash(), to);
        EXPECT_EQ(node.UtxoHash(), uncut_utxo);
    }
}

TEST(ChainstateLoad, UndoDataThatCannotBeMadeAgainIsDroppedWithAWarning)
{
    constexpr int HEIGHT{104};
    ChainDir chain{HEIGHT, {}, 101};
    {
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.Start());
        node::BlockManager& blockman = node.Chainman().m_blockman;
        LOCK(::cs_main);
        const CBlockIndex& tip = *node.Chainman().ActiveChain().Tip();
        const fs::path rev = blockman.BlockFilePath(FlatFilePos{tip.nFile, 0}).parent_path() /
                             tinyformat::format("rev%05u.dat", tip.nFile);
        FlipByte(rev, tip.nUndoPos + 3);
        // Below the checked blocks and above the coin the tip spends: the search for it stops
        // there.
        const CBlockIndex& below = *node.Chainman().ActiveChain()[HEIGHT - 6];
        ZeroBytes(blockman.BlockFilePath(FlatFilePos{below.nFile, 0}), below.nDataPos + 10, 40);
    }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        test::LogCapture log;
        QuestionRecorder ui;
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.Start());
        EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
        LOCK(::cs_main);
        EXPECT_FALSE(node.Chainman().ActiveChain().Tip()->nStatus & BLOCK_HAVE_UNDO);
        EXPECT_EQ(Contains(log.Text(), "a reorganisation cannot go below height 104"), start == 0) << log.Text();
    }
}

// --- Blocks whose data is dropped as unreadable -------------------------------------------------

/** The block file and offset of the block at `height` of the active chain. */
std::pair<fs::path, uint64_t> RecordAt(LoadedNode& node, int height)
{
    LOCK(::cs_main);
    const CBlockIndex& entry = *node.Chainman().ActiveChain()[height];
    return {node.Chainman().m_blockman.BlockFilePath(FlatFilePos{entry.nFile, 0}), entry.nDataPos};
}

TEST(ChainstateLoad, EveryUnreadableRecentRecordIsDroppedAndEveryStartSaysSo)
{
    constexpr int HEIGHT{10};
    struct Case {
        const char* name;
        //! The heights damaged, each as `damage` does it.
        std::vector<int> heights;
        void (*damage)(const fs::path& file, uint64_t offset);
        //! The heights found unreadable.
        std::vector<int> dropped;
        std::string said;
    };
    const auto zeros = [](const fs::path& file, uint64_t offset) { ZeroBytes(file, offset + 10, 40); };
    const auto header = [](const fs::path& file, uint64_t offset) { FlipByte(file, offset + 5); };
    const auto cut = [](const fs::path& file, uint64_t offset) { fs::resize_file(file, offset + 10); };
    const auto emptied = [](const fs::path& file, uint64_t) { fs::resize_file(file, 0); };
    const Case cases[] = {
        {"two records within the depth zeroed",
         {HEIGHT - 1, HEIGHT - 4},
         zeros,
         {HEIGHT - 1, HEIGHT - 4},
         "2 blocks of the active chain have no readable data; they are being fetched again from a peer"},
        {"a flipped byte in the tip's header",
         {HEIGHT},
         header,
         {HEIGHT},
         "1 block of the active chain has no readable data; it is being fetched again from a peer"},
        // Cut further down than the start-up check reads.
        {"the block file cut in the middle of its blocks",
         {2},
         cut,
         {2, 3, 4, 5, 6, 7, 8, 9, 10},
         "9 blocks of the active chain have no readable data; they are being fetched again from a peer"},
        // The genesis block's data goes too, and is written again from the chain parameters.
        {"the block file cut to nothing",
         {1},
         emptied,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "10 blocks of the active chain have no readable data; they are being fetched again from a peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{HEIGHT};
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            for (const int height : c.heights) {
                const auto [file, offset] = RecordAt(node, height);
                c.damage(file, offset);
            }
        }
        std::set<uint256> expected;
        for (const int height : c.dropped) expected.insert(chain.blocks[height - 1].GetHash());
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "first start" : "second start");
            test::LogCapture log;
            QuestionRecorder ui;
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            EXPECT_TRUE(ui.m_questions.empty()) << ui.m_questions.front();
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            EXPECT_EQ(DroppedEntries(node.Chainman()), expected);
            EXPECT_TRUE(Contains(log.Text(), c.said)) << log.Text();
            LOCK(::cs_main);
            CBlock genesis;
            EXPECT_TRUE(node.Chainman().m_blockman.ReadBlock(
                genesis, *node.Chainman().m_blockman.LookupBlockIndex(Params().GetConsensus().hashGenesisBlock)));
        }
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            for (const int height : c.dropped) {
                EXPECT_TRUE(node.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(chain.blocks[height - 1]),
                                                            /*force_processing=*/true, /*min_pow_checked=*/true,
                                                            nullptr));
            }
            EXPECT_TRUE(DroppedEntries(node.Chainman()).empty());
            LOCK(::cs_main);
            Chainstate& chainstate = node.Chainman().ActiveChainstate();
            CVerifyDB verifier{node.Chainman().GetNotifications()};
            EXPECT_EQ(verifier.VerifyDB(chainstate, node.Chainman().GetConsensus(), chainstate.CoinsTip(), 4, 0),
                      VerifyDBResult::VERIFY_OK);
        }
        test::LogCapture log;
        LoadedNode node{chain.dir.path(), {"-checkblocks=0", "-checklevel=4"}};
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
        EXPECT_FALSE(Contains(log.Text(), "no readable data")) << log.Text();
    }
}

TEST(ChainstateLoad, AnInvalidationOverADroppedBlockAnswersWithItAndMarksNothing)
{
    constexpr int HEIGHT{10};
    ChainDir chain{HEIGHT};
    const uint256 dropped = chain.blocks[HEIGHT - 3].GetHash();
    const std::string error{"Block " + dropped.ToString() + " at height " + std::to_string(HEIGHT - 2) +
                            " has no stored data; it is being fetched again from a peer"};
    {
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.Start());
        const auto [file, offset] = RecordAt(node, HEIGHT - 2);
        ZeroBytes(file, offset + 10, 40);
    }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start that dropped it" : "the next start");
        LoadedNode node{chain.dir.path(), {}};
        ASSERT_TRUE(node.Start());
        ASSERT_EQ(DroppedEntries(node.Chainman()), std::set<uint256>{dropped});
        ChainstateManager& chainman = node.Chainman();
        for (const int height : {HEIGHT - 5, HEIGHT - 2}) {
            SCOPED_TRACE(height);
            try {
                InvalidateBlockByHash(chainman, chain.blocks[height - 1].GetHash());
                ADD_FAILURE() << "answered success";
            } catch (const UniValue& e) {
                EXPECT_EQ(e["code"].getInt<int>(), RPC_DATABASE_ERROR);
                EXPECT_EQ(e["message"].AsString(), error);
            }
            EXPECT_EQ(node.TipHash(), chain.tip_hash);
            EXPECT_TRUE(FailedEntries(chainman).empty());
        }
        // The genesis block is never invalidated, and saying so is no error.
        InvalidateBlockByHash(chainman, Params().GetConsensus().hashGenesisBlock);
        EXPECT_EQ(node.TipHash(), chain.tip_hash);
    }
}

TEST(ChainstateLoad, AStoredBlockFoundDamagedWhenConnectedIsFetchedAgainWithTheNodeUp)
{
    constexpr int HEIGHT{12};
    constexpr int FORK{8};
    enum class Way { REINDEX_CHAINSTATE, RECONSIDER, REORGANISATION };
    struct Case {
        const char* name;
        Way way;
        //! The height of the damaged block, on the first chain.
        int damaged_height;
    };
    const Case cases[] = {
        {"connected by -reindex-chainstate", Way::REINDEX_CHAINSTATE, 9},
        {"connected by reconsiderblock", Way::RECONSIDER, 7},
        {"connected by a reorganisation back onto its branch", Way::REORGANISATION, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainDir chain{HEIGHT};
        const CBlock& damaged = chain.blocks[c.damaged_height - 1];
        // The first chain as a peer goes on mining it: three blocks more than the fork has.
        ChainBuilder first;
        first.Grow(HEIGHT);
        ASSERT_EQ(first.Tip()->GetBlockHash(), chain.tip_hash);
        const std::vector<CBlock> first_more = first.Grow(3);
        {
            LoadedNode node{chain.dir.path(), {}};
            ASSERT_TRUE(node.Start());
            if (c.way == Way::RECONSIDER) {
                InvalidateBlockByHash(node.Chainman(), chain.blocks[4].GetHash());
                ASSERT_EQ(node.Height(), 4);
            } else if (c.way == Way::REORGANISATION) {
                ChainBuilder fork;
                fork.Grow(FORK);
                for (const CBlock& block : fork.Grow(HEIGHT + 2 - FORK, {.coinbase_extra = {0x52}})) {
                    ASSERT_TRUE(
                        node.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
                }
                ASSERT_EQ(node.Height(), HEIGHT + 2);
            }
            LOCK(::cs_main);
            const CBlockIndex& entry = *node.Chainman().m_blockman.LookupBlockIndex(damaged.GetHash());
            FlipBits(node.Chainman().m_blockman.BlockFilePath(FlatFilePos{entry.nFile, 0}),
                     entry.nDataPos + CheckedSerializeSize(damaged, TX_WITH_WITNESS) - 1, 0x01);
        }
        // Whatever the tip it ends on, the chain ending on the first chain's tip ends there too.
        const bool on_first = c.way != Way::REORGANISATION;
        {
            QuestionRecorder ui;
            LoadedNode node{chain.dir.path(), c.way == Way::REINDEX_CHAINSTATE
                                                  ? std::vector<std::string>{"-reindex-chainstate"}
                                                  : std::vector<std::string>{}};
            ASSERT_TRUE(node.Start());
            ChainstateManager& chainman = node.Chainman();
            if (c.way == Way::REINDEX_CHAINSTATE) {
                EXPECT_EQ(node.Height(), c.damaged_height - 1);
            } else if (c.way == Way::RECONSIDER) {
                try {
                    ReconsiderBlockByHash(chainman, chain.blocks[4].GetHash());
                    ADD_FAILURE() << "answered success";
                } catch (const UniValue& e) {
                    EXPECT_EQ(e["code"].getInt<int>(), RPC_DATABASE_ERROR);
                    EXPECT_EQ(e["message"].AsString(),
                              "Block " + damaged.GetHash().ToString() + " at height " +
                                  std::to_string(c.damaged_height) +
                                  " has no stored data; it is being fetched again from a peer");
                }
                EXPECT_EQ(node.Height(), c.damaged_height - 1);
            } else {
                for (const CBlock& block : first_more) {
                    EXPECT_TRUE(chainman.ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
                }
                // Back where it was: the branch waits for its block.
                EXPECT_EQ(node.Height(), HEIGHT + 2);
            }
            EXPECT_FALSE(node.m_interrupt);
            EXPECT_TRUE(ui.m_errors.empty()) << ui.m_errors.front();
            EXPECT_EQ(DroppedEntries(chainman), std::set<uint256>{damaged.GetHash()});
            EXPECT_TRUE(FailedEntries(chainman).empty());
            // Without a peer that sends it, the node says at once what its chain waits for.
            node::Warnings warnings;
            node::MissingBlockWarnings missing{warnings};
            const auto texts = [&] {
                LOCK(::cs_main);
                missing.Update(chainman, std::chrono::seconds{1'000'000});
                std::vector<std::string> out;
                for (const bilingual_str& message : warnings.Messages()) out.push_back(message.original);
                return out;
            };
            EXPECT_EQ(texts(), std::vector<std::string>{"Block " + damaged.GetHash().ToString() + " at height " +
                                                        std::to_string(c.damaged_height) +
                                                        ", on a chain with more work than the active chain, has no "
                                                        "readable data; the chain waits below it for a peer to send "
                                                        "it again"});
            // The good copy, from a peer.
            EXPECT_TRUE(chainman.ProcessNewBlock(std::make_shared<const CBlock>(damaged), true, true, nullptr));
            EXPECT_EQ(node.TipHash(), on_first ? chain.tip_hash : first_more.back().GetHash());
            EXPECT_TRUE(texts().empty());
            EXPECT_FALSE(node.m_interrupt);
        }
        LoadedNode node{chain.dir.path(), {"-checkblocks=0", "-checklevel=4"}};
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.TipHash(), on_first ? chain.tip_hash : first_more.back().GetHash());
        if (on_first) {
            EXPECT_EQ(node.UtxoHash(), chain.utxo_hash);
        }
    }
}

} // namespace
