/*
 * Connects and disconnects real blocks on regtest chains and checks the resulting coin set, reject
 * reasons, bench log lines and undo results. A builder makes the blocks, and TestNode stores each
 * one, runs it through a scratch coins view and moves its tip only on success. Because a refused
 * block leaves coins and tip alone, several tests offer a bad block first and a good one on the
 * same tip afterwards. Builder and node hold separate chains, so a test that goes on building must
 * keep the two tips equal, which Pair::Step does. The last test works on a bare coins view without
 * a node.
 */
#include <validation.h>

#include <kernel/coinstats.h>
#include <node/undo.h>
#include <util/tinyformat.h>
#include <test/util/chain_builder.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::KeyKind;
using test_chain::TestChainman;
using test_chain::WalletCoin;

namespace {

/**
 * A node that stores and connects the blocks a ChainBuilder makes: its own block manager and
 * chain state with an in-memory coins database. Connecting and disconnecting follow the steps
 * of chain activation (scratch view, flush into the tip cache, move the tip) without the pool.
 */
class TestNode
{
public:
    explicit TestNode(const CChainParams& params, int workers = test_chain::TestScriptCheckWorkers(),
                      std::optional<uint256> assumed_valid = std::nullopt)
        : m_chainman{params, workers, assumed_valid}
    {
        m_chainstate = &m_chainman->InitializeChainstate(nullptr);
        m_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(1 << 20);
        BlockValidationState state;
        // Genesis goes through the same path as every later block, so Tip() is already set when a
        // test gets the node.
        EXPECT_TRUE(Connect(params.GenesisBlock(), state)) << state.ToString();
    }

    ChainstateManager& Chainman() { return *m_chainman; }
    Chainstate& State() { return *m_chainstate; }
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return m_chainstate->m_chain.Tip()); }

    /** Enters headers only, as header synchronisation would: the best header moves ahead. */
    void AddHeaders(const std::vector<CBlock>& blocks)
    {
        LOCK(::cs_main);
        // Only index entries are made here, without BLOCK_HAVE_DATA, so a later Connect of the
        // same block still writes its data.
        for (const CBlock& block : blocks) m_chainman->m_blockman.InsertHeader(block, m_chainman->m_best_header);
    }

    /** Stores `block` and its header, then connects it on the tip. */
    bool Connect(const CBlock& block, BlockValidationState& state)
    {
        LOCK(::cs_main);
        node::BlockManager& blockman = m_chainman->m_blockman;
        CBlockIndex* entry = blockman.InsertHeader(block, m_chainman->m_best_header);
        // A block offered again, such as one reconnected after a reorganisation, already has its
        // data and file position, so it is not written twice. Storing comes before validation: a
        // block that ConnectBlock refuses keeps its entry and data.
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            const FlatFilePos pos = blockman.WriteBlock(block, entry->nHeight);
            entry->nFile = pos.nFile;
            entry->nDataPos = pos.nPos;
            entry->nTx = static_cast<uint32_t>(block.vtx.size());
            entry->nStatus |= BLOCK_HAVE_DATA;
        }
        // All coin changes collect in this view. On failure it is dropped unflushed, so the tip
        // cache still matches the old tip and another block can be tried there.
        CCoinsViewCache view{&m_chainstate->CoinsTip()};
        if (!m_chainstate->ConnectBlock(block, state, entry, view)) return false;
        // The coins are flushed before the tip moves, both under the lock taken above, so no other
        // holder of cs_main sees a tip whose coins are not yet in the cache.
        EXPECT_TRUE(view.FlushToBase());
        m_chainstate->m_chain.SetTipIndex(entry);
        return true;
    }

    DisconnectResult Disconnect()
    {
        // Works on the current tip alone, and needs the block data that Connect stored for it.
        CBlockIndex* tip = Tip();
        CBlock block;
        EXPECT_TRUE(m_chainman->m_blockman.ReadBlock(block, *tip));
        CCoinsViewCache view{&m_chainstate->CoinsTip()};
        const DisconnectResult result = m_chainstate->DisconnectBlock(block, tip, view);
        // DISCONNECT_UNCLEAN also returns here, so anything but a clean undo throws the view away
        // and leaves the tip where it was.
        if (result != DISCONNECT_OK) return result;
        EXPECT_TRUE(view.FlushToBase());
        WITH_LOCK(::cs_main, m_chainstate->m_chain.SetTipIndex(tip->pprev));
        return result;
    }

    /** The serialised hash of the whole coin set, written to the database first. */
    uint256 UtxoHash()
    {
        // The statistics are computed from the database beneath the cache. Without this write,
        // coins still held only in the cache would be left out of the hash.
        EXPECT_TRUE(m_chainstate->CoinsTip().SyncToBase());
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &m_chainstate->CoinsDB(),
                                                    Tip());
        EXPECT_TRUE(stats);
        // The zero hash only lets the function return a value; the expectation above has already
        // failed the test by then.
        return stats ? stats->hash_serialized : uint256{};
    }

private:
    TestChainman m_chainman;
    Chainstate* m_chainstate{nullptr};
};

/** Every block the builder made, kept by height (the builder keeps no block data). */
class RecordingBuilder
{
public:
    // Builds up to `height`. From `fork_height` on, the blocks are made differently, while those
    // below it equal the blocks of a builder without a fork, which the reorganisation test asserts
    // at the last shared height. The default of -1 means no fork.
    explicit RecordingBuilder(int height, int fork_height = -1)
    {
        while (chain.Tip()->nHeight < height) {
            // The block about to be made is one above the tip, so with fork_height 191 the first
            // different block is made while the tip is at 190.
            const bool forked = fork_height >= 0 && chain.Tip()->nHeight + 1 >= fork_height;
            std::vector<CTransactionRef> txs;
            std::vector<WalletCoin> coins = chain.Spendable();
            // Early blocks carry no transaction besides the coinbase, as there is nothing to spend
            // yet.
            if (!coins.empty()) {
                // The forked side takes the second coin if there is one, so that the two branches
                // spend different coins and end with different coin sets.
                const WalletCoin coin = forked && coins.size() > 1 ? coins[1] : coins[0];
                txs.push_back(chain.Split(coin, forked ? 2 : 3, 5000));
            }
            const CBlock block = chain.MakeBlock(chain.Tip(), txs, {.time_step = forked ? 700u : 720u});
            chain.Add(block);
            blocks.push_back(block);
        }
    }

    ChainBuilder chain;
    std::vector<CBlock> blocks; // blocks[i] is at height i + 1
};

TEST(ConnectBlockTest, ReorganisationsReplayToTheSameCoinSet)
{
    constexpr int HEIGHT = 200;
    const RecordingBuilder main{HEIGHT};
    TestNode node{main.chain.Params()};
    for (const CBlock& block : main.blocks) {
        BlockValidationState state;
        ASSERT_TRUE(node.Connect(block, state)) << node.Tip()->nHeight + 1 << " " << state.ToString();
    }
    ASSERT_EQ(node.Tip()->GetBlockHash(), main.chain.Tip()->GetBlockHash());
    const uint256 main_hash = node.UtxoHash();

    for (const int depth : {1, 10, 50}) {
        // The height of the first replaced block. For depth 10 this is 191: ten blocks (191 to
        // 200) come off, and the side chain puts on eleven (191 to 201).
        const int fork = HEIGHT - depth + 1;
        const RecordingBuilder side{HEIGHT + 1, fork};
        // With blocks[i] at height i + 1, index fork - 2 is the last shared block and fork - 1 the
        // first that differs.
        ASSERT_EQ(side.blocks[fork - 2].GetHash(), main.blocks[fork - 2].GetHash());
        ASSERT_NE(side.blocks[fork - 1].GetHash(), main.blocks[fork - 1].GetHash());

        for (int i = 0; i < depth; ++i) ASSERT_EQ(node.Disconnect(), DISCONNECT_OK) << depth;
        for (size_t i = fork - 1; i < side.blocks.size(); ++i) {
            BlockValidationState state;
            ASSERT_TRUE(node.Connect(side.blocks[i], state)) << state.ToString();
        }
        // This node sees the side chain from genesis without any reorganisation, so its hash is
        // the reference for the node that switched over.
        TestNode fresh{side.chain.Params()};
        for (const CBlock& block : side.blocks) {
            BlockValidationState state;
            ASSERT_TRUE(fresh.Connect(block, state));
        }
        const uint256 side_hash = fresh.UtxoHash();
        EXPECT_EQ(node.UtxoHash(), side_hash) << depth;
        // Guards the comparisons: if both chains gave the same coin set, a disconnect that changed
        // nothing could pass.
        EXPECT_NE(side_hash, main_hash);

        // Back to the main chain: the coin set is the one it had.
        for (size_t i = fork - 1; i < side.blocks.size(); ++i) ASSERT_EQ(node.Disconnect(), DISCONNECT_OK);
        // Ends each round on the main chain at height 200, the state the next depth starts from.
        for (size_t i = fork - 1; i < main.blocks.size(); ++i) {
            BlockValidationState state;
            ASSERT_TRUE(node.Connect(main.blocks[i], state));
        }
        EXPECT_EQ(node.UtxoHash(), main_hash) << depth;
    }
}

/** A builder and a node that has connected all of its blocks. */
struct Pair {
    Pair(int height, int workers = test_chain::TestScriptCheckWorkers()) : node{chain.Params(), workers}
    {
        while (chain.Tip()->nHeight < height) Step();
    }
    // Connects the block on the node first and adds it to the builder only after that succeeded,
    // so the builder does not run ahead of the node.
    void Step(const std::vector<CTransactionRef>& txs = {})
    {
        const CBlock block = chain.MakeBlock(chain.Tip(), txs);
        BlockValidationState state;
        ASSERT_TRUE(node.Connect(block, state)) << state.ToString();
        chain.Add(block);
    }
    // Must stay declared before `node`: members are initialised in this order, and the node's
    // initialiser reads chain.Params().
    ChainBuilder chain;
    TestNode node;
};

TEST(ConnectBlockTest, CoinbaseValueBoundary)
{
    Pair pair{101};
    const CTransactionRef tx = pair.chain.Split(pair.chain.TakeCoin(), 2, 7000);
    // The refused case runs first. Its block is not added to the builder and does not move the
    // node's tip, so the second block can spend the same transaction at the same height. One unit
    // too much fails and exactly the limit passes.
    for (const auto& [bonus, ok] : {std::pair{CAmount{1}, false}, std::pair{CAmount{0}, true}}) {
        BlockOptions options;
        options.coinbase_bonus = bonus;
        const CBlock block = pair.chain.MakeBlock(pair.chain.Tip(), {tx}, options);
        BlockValidationState state;
        EXPECT_EQ(pair.node.Connect(block, state), ok) << bonus;
        if (!ok) {
            EXPECT_EQ(state.GetRejectReason(), "bad-cb-amount");
            // The bonus was 1, so the limit is the coinbase's own value minus 1.
            EXPECT_EQ(state.GetDebugMessage(),
                      tinyformat::format("coinbase pays too much (actual=%d vs limit=%d)",
                                         block.vtx[0]->GetValueOut(), block.vtx[0]->GetValueOut() - 1));
        }
    }
}

TEST(ConnectBlockTest, MinimumFeeAndSequenceLocks)
{
    Pair pair{102};
    // A fee below the consensus minimum (virtual size / 12).
    const WalletCoin coin = pair.chain.TakeCoin();
    // The output is worth as much as the coin spent, so the fee is 0.
    const CTransactionRef cheap = pair.chain.Spend({coin}, {CTxOut{coin.out.nValue, pair.chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
    BlockValidationState state;
    EXPECT_FALSE(pair.node.Connect(pair.chain.MakeBlock(pair.chain.Tip(), {cheap}), state));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-min-fee");

    // A relative lock of 5 blocks on a coin one block deep.
    const CTransactionRef funding = pair.chain.Split(pair.chain.TakeCoin(), 1, 5000);
    pair.Step({funding});
    // Relies on the newest coin being last in the list; the next assertion checks that it is the
    // funding output.
    const WalletCoin fresh = pair.chain.Spendable().back();
    ASSERT_EQ(fresh.outpoint.hash, funding->GetHash());
    // The funding output is at height 103, after 102 blocks and one Step. A relative lock of 5
    // allows spending from height 108 on, but the block below is at height 104.
    const CTransactionRef locked = pair.chain.Spend({fresh}, {CTxOut{fresh.out.nValue - 5000, pair.chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}},
                                                    0, /*sequence=*/5);
    BlockValidationState nonfinal;
    EXPECT_FALSE(pair.node.Connect(pair.chain.MakeBlock(pair.chain.Tip(), {locked}), nonfinal));
    EXPECT_EQ(nonfinal.GetRejectReason(), "bad-txns-nonfinal");
}

TEST(ConnectBlockTest, BadSignatureWithAndWithoutWorkers)
{
    for (const int workers : {0, 2}) {
        Pair pair{101, workers};
        const CTransactionRef good = pair.chain.Split(pair.chain.TakeCoin(), 2, 5000);
        CMutableTransaction bad{*good};
        // Flips one bit of the first witness item. The witness is not part of the txid, so `bad`
        // and `good` share a txid and spend the same coin; only the script check can tell them
        // apart.
        bad.vin[0].scriptWitness.stack[0][10] ^= 1;
        BlockValidationState state;
        EXPECT_FALSE(pair.node.Connect(pair.chain.MakeBlock(pair.chain.Tip(), {MakeTransactionRef(bad)}), state));
        // Block flags hold non-mandatory bits: on the connecting thread the failure reads as the
        // script checks name it; from the queue it is always mandatory.
        const std::string prefix = workers ? "mandatory-script-verify-flag-failed (" : "mempool-script-verify-flag-failed (";
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(state.GetRejectReason().rfind(prefix, 0), 0u) << state.GetRejectReason();
        // The intact transaction spends the same coin on the same tip, showing that the failed
        // attempt left nothing behind, with or without workers.
        BlockValidationState ok;
        EXPECT_TRUE(pair.node.Connect(pair.chain.MakeBlock(pair.chain.Tip(), {good}), ok)) << ok.ToString();
    }
}

TEST(ConnectBlockTest, AssumedValidSkipsScriptsOnly)
{
    // Two weeks of equal work on top of a block: 1,680 regtest blocks.
    constexpr int BURY = 1700;
    // Both rounds carry a broken signature. With a fee of 5000 the block must connect, as its
    // scripts are skipped; with a fee of 0 it must still fail the fee rule.
    for (const bool cheap : {false, true}) {
        RecordingBuilder chain{101};
        const WalletCoin coin = chain.chain.TakeCoin();
        const CAmount fee = cheap ? 0 : 5000;
        CMutableTransaction bad{*chain.chain.Spend({coin}, {CTxOut{coin.out.nValue - fee, chain.chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}})};
        bad.vin[0].scriptWitness.stack[0][10] ^= 1;
        const CBlock block = chain.chain.MakeBlock(chain.chain.Tip(), {MakeTransactionRef(bad)});
        chain.chain.Add(block);
        std::vector<CBlock> bury;
        // Two weeks are 1,209,600 seconds, which over 1,680 blocks is 720 seconds each, the step
        // RecordingBuilder uses off a fork. 1,700 blocks leave 20 to spare.
        for (int i = 0; i < BURY; ++i) {
            bury.push_back(chain.chain.MakeBlock(chain.chain.Tip(), {}));
            chain.chain.Add(bury.back());
        }
        TestNode node{chain.chain.Params(), 0, chain.chain.Tip()->GetBlockHash()};
        // `blocks` holds just the 101 blocks made in the constructor. The bad block and those
        // above it were added to the inner builder only, so the node stops right below the bad
        // block.
        for (const CBlock& b : chain.blocks) {
            BlockValidationState state;
            ASSERT_TRUE(node.Connect(b, state));
        }
        // The assumed-valid block is the last of `bury`, so its header and those leading to it
        // must be in the index before the bad block is connected. They go in parent first.
        node.AddHeaders({block});
        node.AddHeaders(bury);
        BlockValidationState state;
        EXPECT_EQ(node.Connect(block, state), !cheap) << state.ToString();
        if (cheap) {
            EXPECT_EQ(state.GetRejectReason(), "bad-txns-min-fee");
        }
    }
    // Without the assumed-valid block the same bad signature fails.
    Pair pair{101};
    // The control case: it shows that the flipped bit really breaks the script check.
    CMutableTransaction bad{*pair.chain.Split(pair.chain.TakeCoin(), 2, 5000)};
    bad.vin[0].scriptWitness.stack[0][10] ^= 1;
    BlockValidationState state;
    EXPECT_FALSE(pair.node.Connect(pair.chain.MakeBlock(pair.chain.Tip(), {MakeTransactionRef(bad)}), state));
}

/** The bench lines of a log, without their prefixes, in order. */
std::vector<std::string> BenchLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in{log};
    const std::string tag{"[bench] "};
    for (std::string line; std::getline(in, line);) {
        // Cuts through the tag and its one space and keeps the indentation that follows, since the
        // expected patterns include it.
        if (const size_t at = line.find(tag); at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    return lines;
}

TEST(ConnectBlockTest, BenchLinesTimeEachStepOnlyWhenAsked)
{
    Pair pair{101};
    const CTransactionRef tx = pair.chain.Split(pair.chain.TakeCoin(), 2, 7000);
    const std::string ms{R"(\d+\.\d{2}ms)"};
    const std::string totals{R"( \[\d+\.\d{2}s \(\d+\.\d{2}ms/blk\)\])"};
    // In the order the steps log them; the check-only case below relies on the first four being
    // those that come before any writing.
    const std::vector<std::string> full{
        "    - Sanity checks: " + ms + totals,
        "    - Fork checks: " + ms + totals,
        // Two transactions, one input besides the coinbase's.
        "      - Connect 2 transactions: " + ms + R"( \(\d+\.\d{3}ms/tx, \d+\.\d{3}ms/txin\))" + totals,
        "    - Verify 1 txins: " + ms + R"( \(\d+\.\d{3}ms/txin\))" + totals,
        "    - Write undo data: " + ms + totals,
        "    - Index writing: " + ms + totals,
    };
    // The counts are compared first, so patterns[i] stays in range, and regex_match requires the
    // whole line to fit, not just a part.
    const auto expect_lines = [](const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
        ASSERT_EQ(lines.size(), patterns.size()) << testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex{patterns[i]})) << lines[i] << "\n  vs " << patterns[i];
        }
    };
    {
        // A check-only connection stops after verifying: no undo data, no index change.
        const test::LogCapture log{VLLog::BENCH};
        BlockValidationState state;
        LOCK(::cs_main);
        ASSERT_TRUE(TestBlockValidity(state, pair.chain.Params(), pair.node.State(),
                                      pair.chain.MakeBlock(pair.chain.Tip(), {tx}), pair.node.Tip(),
                                      /*fCheckPOW=*/false, /*fCheckMerkleRoot=*/true))
            << state.ToString();
        expect_lines(BenchLines(log.Text()), {full.begin(), full.begin() + 4});
    }
    {
        const test::LogCapture log{VLLog::BENCH};
        // The same transaction can be used again, because the check-only call did not spend its
        // input in the tip's coins.
        pair.Step({tx});
        expect_lines(BenchLines(log.Text()), full);
    }
    // Every call past the header re-check counts towards the per-block figures: genesis, the
    // 101 blocks, the check-only call and the last block.
    EXPECT_EQ(WITH_LOCK(::cs_main, return pair.node.Chainman().m_connect_block_timers.num_blocks_total;), 101 + 2 + 1);
    {
        // No category is asked for this time, so the block must connect without leaving a bench
        // line.
        const test::LogCapture log;
        pair.Step();
        EXPECT_TRUE(BenchLines(log.Text()).empty()) << log.Text();
    }
}

TEST(DisconnectBlockTest, MissingOutputIsUncleanAndTipStays)
{
    Pair pair{101};
    pair.Step({pair.chain.Split(pair.chain.TakeCoin(), 2, 5000)});
    CBlockIndex* tip = pair.node.Tip();
    CBlock block;
    ASSERT_TRUE(pair.node.Chainman().m_blockman.ReadBlock(block, *tip));
    // Spend one of the block's outputs behind its back.
    Chainstate& cs = pair.node.State();
    // Done directly in the tip cache, so the block's own disconnect later looks for an output that
    // is gone.
    ASSERT_TRUE(cs.CoinsTip().SpendOutput(COutPoint{block.vtx[1]->GetHash(), 0}));
    EXPECT_EQ(pair.node.Disconnect(), DISCONNECT_UNCLEAN);
    EXPECT_EQ(pair.node.Tip(), tip);

    // Undo data that does not fit the block.
    CBlock shorter = block;
    // Only the coinbase remains, while the stored undo data still covers one further transaction,
    // so the counts disagree.
    shorter.vtx.pop_back();
    CCoinsViewCache view{&cs.CoinsTip()};
    EXPECT_EQ(cs.DisconnectBlock(shorter, tip, view), DISCONNECT_FAILED);
}

TEST(DisconnectBlockTest, RestoreSpentCoinTakesMissingHeightFromASibling)
{
    CCoinsView base;
    CCoinsViewCache view{&base};
    const COutPoint sibling{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 7)}), 1};
    const COutPoint target{sibling.hash, 0};
    // Same txid as the target but output 1, at height 77 and marked coinbase. The undo coin below
    // has height 0 and no coinbase mark, so both values read back from the target must have come
    // from here.
    view.AddCoin(sibling, Coin{CTxOut{5, CScript() << OP_1}, 77, true}, false);
    EXPECT_EQ(RestoreSpentCoin(Coin{CTxOut{9, CScript() << OP_2}, 0, false}, view, target, 10), DISCONNECT_OK);
    EXPECT_EQ(view.CoinAt(target).nHeight, 77u);
    EXPECT_TRUE(view.CoinAt(target).IsCoinBase());
    // Restoring over an unspent coin is unclean; without any sibling it fails.
    EXPECT_EQ(RestoreSpentCoin(Coin{CTxOut{9, CScript() << OP_2}, 3, false}, view, target, 10), DISCONNECT_UNCLEAN);
    // A txid with no coin in the view, so the missing height 0 cannot be filled in from anywhere.
    const COutPoint lonely{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 8)}), 0};
    EXPECT_EQ(RestoreSpentCoin(Coin{CTxOut{9, CScript() << OP_2}, 0, false}, view, lonely, 10), DISCONNECT_FAILED);
}

} // namespace
