// The coin statistics index against a full walk of the coin set at every height, across a
// reorganisation (the rewind reverses exactly) and a restart; its category invariants; the
// coinbase's unclaimed rewards and commitment; a kill during the first sync; a damaged accumulator; and the start-up refusing a
// lagging index whose blocks were pruned.

#include <index/coinstatsindex.h>
#include <index/records.h>
#include <index/startup.h>

#include <consensus/validation.h>
#include <dbwrapper.h>
#include <kernel/coinstats.h>
#include <node/ui_interface.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/fresh_process.h>
#include <test/util/index_node.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using test_chain::ChainBuilder;
using test_chain::IndexTestNode;
using test_chain::WaitForSync;
using test_chain::RecordedChain;

namespace {

const CBlockIndex* Tip(IndexTestNode& node) { return WITH_LOCK(::cs_main, return node.Driver().Tip()); }

constexpr int CRASH_CHAIN_HEIGHT{2000};

/** What a full walk of the coin set gives, per block. */
class Expected
{
public:
    void Record(IndexTestNode& node)
    {
        LOCK(::cs_main);
        Chainstate& state = node.Driver().State();
        BlockValidationState validation;
        ASSERT_TRUE(state.FlushStateToDisk(validation, FlushStateMode::ALWAYS));
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &state.CoinsDB(), node.Driver().Tip());
        ASSERT_TRUE(stats);
        m_stats[node.Driver().Tip()->GetBlockHash()] = *stats;
    }

    void Check(const CoinStatsIndex& index, const CBlockIndex& block) const
    {
        SCOPED_TRACE("height " + std::to_string(block.nHeight));
        const auto found = index.LookUpStats(block);
        ASSERT_TRUE(found);
        const kernel::CCoinsStats& want = m_stats.at(block.GetBlockHash());
        EXPECT_TRUE(found->from_index);
        EXPECT_EQ(found->hash_serialized, want.hash_serialized);
        EXPECT_EQ(found->transaction_output_count, want.transaction_output_count);
        EXPECT_EQ(found->bogo_size, want.bogo_size);
        EXPECT_EQ(found->total_amount, want.total_amount);
        // The categories account for every unit ever minted.
        EXPECT_EQ(found->total_unspendable_amount, found->total_unspendables_genesis_block + found->total_unspendables_bip30 +
                                                       found->total_unspendables_scripts + found->total_unspendables_unclaimed_rewards);
        EXPECT_EQ(*found->total_amount, found->total_coinbase_amount + found->total_new_outputs_ex_coinbase_amount -
                                            found->total_prevout_spent_amount);
        EXPECT_EQ(found->total_prevout_spent_amount + found->total_subsidy,
                  found->total_new_outputs_ex_coinbase_amount + found->total_coinbase_amount + found->total_unspendable_amount);
    }

    void CheckChain(const CoinStatsIndex& index, IndexTestNode& node) const
    {
        for (const CBlockIndex* block = WITH_LOCK(::cs_main, return node.Driver().Tip()); block; block = block->pprev) {
            Check(index, *block);
        }
    }

private:
    std::map<uint256, kernel::CCoinsStats> m_stats;
};

TEST(CoinStatsIndexTest, MatchesTheCoinSetAtEveryHeightAcrossReorgAndRestart)
{
    constexpr int HEIGHT = 300;
    constexpr int FORK = HEIGHT - 9; // the top 10 blocks are replaced
    const RecordedChain main{HEIGHT};
    const RecordedChain side{HEIGHT + 5, FORK};
    IndexTestNode node{main.chain.Params()};
    Expected expected;
    expected.Record(node);

    // Half through the sync loop, half through notifications.
    for (size_t i = 0; i < 150; ++i) {
        node.Connect(main.blocks[i]);
        expected.Record(node);
    }
    auto index = std::make_unique<CoinStatsIndex>(node.MakeChain(), 0);
    ASSERT_TRUE(index->Init());
    ASSERT_TRUE(index->StartBackgroundSync());
    WaitForSync(*index);
    for (size_t i = 150; i < main.blocks.size(); ++i) {
        node.Connect(main.blocks[i]);
        expected.Record(node);
    }
    node.SyncQueue();
    expected.CheckChain(*index, node);

    // The genesis entry: nothing in the set, its subsidy unspendable.
    const CBlockIndex* genesis = WITH_LOCK(::cs_main, return node.Driver().State().m_chain.Genesis());
    const auto genesis_stats = index->LookUpStats(*genesis);
    ASSERT_TRUE(genesis_stats);
    EXPECT_EQ(genesis_stats->transaction_output_count, 0u);
    EXPECT_EQ(genesis_stats->total_subsidy, genesis_stats->total_unspendables_genesis_block);
    EXPECT_GT(genesis_stats->total_subsidy, 0);

    std::vector<const CBlockIndex*> stale;
    for (int height = HEIGHT; height >= FORK; --height) {
        stale.push_back(WITH_LOCK(::cs_main, return node.Driver().Tip()));
        node.Disconnect();
    }
    for (size_t i = FORK - 1; i < side.blocks.size(); ++i) {
        node.Connect(side.blocks[i]);
        expected.Record(node);
    }
    node.Flush();
    node.SyncQueue();
    EXPECT_EQ(node.FatalErrors(), 0);
    expected.CheckChain(*index, node);
    // Disconnected blocks answer from their hash entries, their heights being reused.
    for (const CBlockIndex* block : stale) expected.Check(*index, *block);

    // A restart from the flushed state goes on exactly.
    index->Interrupt();
    index->Stop();
    index.reset();
    index = std::make_unique<CoinStatsIndex>(node.MakeChain(), 0);
    ASSERT_TRUE(index->Init());
    ASSERT_TRUE(index->StartBackgroundSync());
    WaitForSync(*index);
    const RecordedChain longer{HEIGHT + 8, FORK};
    for (size_t i = side.blocks.size(); i < longer.blocks.size(); ++i) {
        node.Connect(longer.blocks[i]);
        expected.Record(node);
    }
    node.SyncQueue();
    expected.CheckChain(*index, node);
    index->Interrupt();
    index->Stop();
    EXPECT_EQ(node.FatalErrors(), 0);
}

TEST(CoinStatsIndexTest, UncommittedBlocksAreAppendedAgainAfterAnUncleanStop)
{
    const RecordedChain chain{140};
    IndexTestNode node{chain.chain.Params()};
    Expected expected;
    expected.Record(node);
    const auto connect = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            node.Connect(chain.blocks[i]);
            expected.Record(node);
        }
    };
    connect(0, 110);
    {
        // The sync loop commits at the tip; the blocks that follow arrive as notifications and no
        // flush commits them before the index goes away, as after a crash.
        CoinStatsIndex index{node.MakeChain(), 0};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        connect(110, chain.blocks.size());
        node.SyncQueue();
        EXPECT_EQ(index.GetSummary().best_block_height, 140);
    }
    CoinStatsIndex index{node.MakeChain(), 0};
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.GetSummary().best_block_height, 110);
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
    EXPECT_EQ(index.GetSummary().best_block_height, 140);
    expected.CheckChain(index, node);
    index.Interrupt();
    index.Stop();
}

// Runs only when started by KilledDuringTheFirstSyncEndsLikeACleanBuild: a fresh process, since
// a forked copy of this one would inherit LevelDB's background thread as a dead copy.
TEST(CoinStatsIndexCrashChild, Run)
{
    const char* dir = std::getenv("HALMIRET_INDEX_CRASH_DIR");
    if (!dir) GTEST_SKIP() << "started by CoinStatsIndexTest.KilledDuringTheFirstSyncEndsLikeACleanBuild";
    // The chain's own block files go below the directory too, so nothing outlives the test.
    setenv("TMPDIR", (fs::path{dir} / "tmp").c_str(), 1);
    const RecordedChain chain{CRASH_CHAIN_HEIGHT};
    IndexTestNode node{chain.chain.Params(), fs::path{dir} / "node"};
    node.ConnectAll(chain.blocks);
    CoinStatsIndex index{node.MakeChain(), 0};
    test::WriteTextFile(fs::path{dir} / "started", "1");
    if (!index.Init() || !index.StartBackgroundSync()) std::_Exit(1);
    while (true) std::this_thread::sleep_for(std::chrono::seconds{1});
}

TEST(CoinStatsIndexTest, KilledDuringTheFirstSyncEndsLikeACleanBuild)
{
    const RecordedChain chain{CRASH_CHAIN_HEIGHT};
    IndexTestNode reference{chain.chain.Params()};
    reference.ConnectAll(chain.blocks);
    CoinStatsIndex clean{reference.MakeChain(), 0};
    ASSERT_TRUE(clean.Init());
    ASSERT_TRUE(clean.StartBackgroundSync());
    WaitForSync(clean);

    // Wherever the kill lands (before the first commit, between commits, after the sync), the
    // restarted index ends where a clean build does.
    for (const auto delay : {std::chrono::milliseconds{2}, std::chrono::milliseconds{15}}) {
        SCOPED_TRACE(delay.count());
        test::TempDir dir;
        fs::create_directories(dir / "tmp");
        const pid_t pid = test::StartFreshProcess("CoinStatsIndexCrashChild.Run",
                                                  {{"HALMIRET_INDEX_CRASH_DIR", fs::PathToString(dir.path())}});
        ASSERT_GE(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        int status = 0;
        while (!fs::exists(dir / "started")) {
            ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << "the child ended before its index started";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));

        IndexTestNode node{chain.chain.Params(), dir / "node"};
        node.ConnectAll(chain.blocks);
        CoinStatsIndex index{node.MakeChain(), 0};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        for (const CBlockIndex* block = Tip(node); block; block = block->pprev) {
            const auto got = index.LookUpStats(*block);
            const auto want = clean.LookUpStats(*WITH_LOCK(::cs_main, return reference.Driver().State().m_chain[block->nHeight]));
            ASSERT_TRUE(got && want) << block->nHeight;
            EXPECT_EQ(got->hash_serialized, want->hash_serialized) << block->nHeight;
            EXPECT_EQ(got->total_amount, want->total_amount) << block->nHeight;
            EXPECT_EQ(got->total_unspendable_amount, want->total_unspendable_amount) << block->nHeight;
        }
        index.Interrupt();
        index.Stop();
    }
    clean.Interrupt();
    clean.Stop();
}

TEST(CoinStatsIndexTest, UnclaimedRewardsAndTheCoinbaseCommitment)
{
    ChainBuilder builder;
    std::vector<CBlock> blocks;
    while (builder.Tip()->nHeight < 101) {
        blocks.push_back(builder.MakeBlock(builder.Tip(), {}));
        builder.Add(blocks.back());
    }
    const test_chain::WalletCoin coin = builder.TakeCoin();
    const CAmount fee = 20000;
    const CScript script = builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH, 2);
    const CAmount half = (coin.out.nValue - fee) / 2;
    const CTransactionRef tx = builder.Spend({coin}, {CTxOut{half, script}, CTxOut{coin.out.nValue - fee - half, script}});
    // The coinbase leaves 1000 units of subsidy and fees unclaimed.
    blocks.push_back(builder.MakeBlock(builder.Tip(), {tx}, {.coinbase_bonus = -1000}));
    builder.Add(blocks.back());

    IndexTestNode node{builder.Params()};
    node.ConnectAll(blocks);
    CoinStatsIndex index{node.MakeChain(), 0};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);

    const CBlockIndex* tip = WITH_LOCK(::cs_main, return node.Driver().Tip());
    const auto before = index.LookUpStats(*tip->pprev);
    const auto after = index.LookUpStats(*tip);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->total_unspendables_unclaimed_rewards - before->total_unspendables_unclaimed_rewards, 1000);
    EXPECT_EQ(after->total_new_outputs_ex_coinbase_amount - before->total_new_outputs_ex_coinbase_amount, coin.out.nValue - fee);
    EXPECT_EQ(after->total_prevout_spent_amount - before->total_prevout_spent_amount, coin.out.nValue);

    // The witness commitment (OP_RETURN) never enters the set; the other coinbase outputs and the
    // two new outputs do, the spent coin leaves.
    uint64_t coinbase_outputs = 0;
    uint64_t coinbase_bogo = 0;
    CAmount commitment_value = 0;
    for (const CTxOut& out : blocks.back().vtx[0]->vout) {
        if (!out.scriptPubKey.empty() && out.scriptPubKey[0] == OP_RETURN) {
            commitment_value += out.nValue;
            continue;
        }
        ++coinbase_outputs;
        coinbase_bogo += 50 + out.scriptPubKey.size();
    }
    EXPECT_LT(coinbase_outputs, blocks.back().vtx[0]->vout.size());
    EXPECT_EQ(after->total_unspendables_scripts - before->total_unspendables_scripts, commitment_value);
    EXPECT_EQ(after->transaction_output_count - before->transaction_output_count, coinbase_outputs + 2 - 1);
    EXPECT_EQ(after->bogo_size - before->bogo_size,
              coinbase_bogo + 2 * (50 + script.size()) - (50 + coin.out.scriptPubKey.size()));
    index.Interrupt();
    index.Stop();
}

TEST(CoinStatsIndexTest, DamagedAccumulatorRebuildsTheIndex)
{
    const RecordedChain chain{20};
    IndexTestNode node{chain.chain.Params()};
    node.ConnectAll(chain.blocks);
    {
        CoinStatsIndex index{node.MakeChain(), 0};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        index.Interrupt();
        index.Stop();
    }
    const fs::path path = node.DataDir() / "regtest" / "indexes" / "coinstats" / "db";
    {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
        db.Write(uint8_t{'M'}, std::vector<unsigned char>(10, 0));
    }
    // The accumulator that does not decode, and then none at all (a best block past the genesis
    // block does not match a fresh one): each time the index starts over and rebuilds.
    const auto rebuilds = [&] {
        CoinStatsIndex index{node.MakeChain(), 0};
        ASSERT_TRUE(index.Init());
        EXPECT_EQ(index.GetSummary().best_block_height, 0);
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        const CBlockIndex* tip = WITH_LOCK(::cs_main, return node.Driver().Tip());
        const auto stats = index.LookUpStats(*tip);
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->hashBlock, tip->GetBlockHash());
        index.Interrupt();
        index.Stop();
    };
    ASSERT_NO_FATAL_FAILURE(rebuilds());
    {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
        db.Erase(uint8_t{'M'});
    }
    ASSERT_NO_FATAL_FAILURE(rebuilds());
}

} // namespace

namespace {
TEST(CoinStatsIndexTest, LaggingIndexNeedsItsBlockData)
{
    const RecordedChain chain{30};
    IndexTestNode node{chain.chain.Params()};
    node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.begin() + 10));
    {
        CoinStatsIndex index{node.MakeChain(), 0};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitForSync(index);
        index.Interrupt();
        index.Stop();
    }
    node.ConnectAll(chain.blocks, 10);

    std::vector<std::string> errors;
    boost::signals2::scoped_connection box{g_node_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, const std::string&, unsigned int) {
            errors.push_back(message.original);
            return false;
        })};

    // Pruned below the index's best block (height 10): it can go on. Pruned above: it cannot.
    // The case that starts comes last: its sync moves the index's best block on by however much
    // it gets done before the stop, which the other cases must not depend on.
    struct Case {
        int pruned_from;
        int pruned_to;
        bool starts;
    };
    for (const Case& c : {Case{5, 20, false}, Case{11, 11, false}, Case{1, 9, true}}) {
        SCOPED_TRACE(std::to_string(c.pruned_from) + ".." + std::to_string(c.pruned_to));
        errors.clear();
        test_chain::SetBlockData(node, c.pruned_from, c.pruned_to, false);
        CoinStatsIndex index{node.MakeChain(), 0};
        ASSERT_TRUE(index.Init());
        node.Context().indexes = {&index};
        EXPECT_EQ(StartIndexBackgroundSync(node.Context()), c.starts);
        if (c.starts) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], "Index \"coinstatsindex\" needs block data that has been pruned.\nRestart with -reindex to "
                                 "rebuild (re-downloading the entire blockchain), or set -coinstatsindex=0 to disable.");
        }
        index.Interrupt();
        index.Stop();
        node.Context().indexes.clear();
        test_chain::SetBlockData(node, c.pruned_from, c.pruned_to, true);
    }
}

} // namespace

// An entry keeps the layout databases were written in: the digest, then the twelve totals in
// their order, each 8 bytes little-endian; nothing else of the statistics is stored.
TEST(CoinStatsIndexTest, TheStoredEntryIsTheDigestThenTwelveTotals)
{
    index_db::CoinStatsEntry entry;
    kernel::CCoinsStats& stats = entry.stats;
    stats.hash_serialized = uint256{std::vector<unsigned char>(32, 0xab)};
    stats.transaction_output_count = 1;
    stats.bogo_size = 2;
    stats.total_amount = 3;
    stats.total_subsidy = 4;
    stats.total_unspendable_amount = 5;
    stats.total_prevout_spent_amount = 6;
    stats.total_new_outputs_ex_coinbase_amount = 7;
    stats.total_coinbase_amount = 8;
    stats.total_unspendables_genesis_block = 9;
    stats.total_unspendables_bip30 = 10;
    stats.total_unspendables_scripts = 11;
    stats.total_unspendables_unclaimed_rewards = 12;
    stats.nHeight = 99;
    stats.transaction_count = 98;
    stats.disk_size = 97;

    DataStream stream;
    stream << entry;
    std::string expected(64, 'a');
    for (size_t i = 1; i < expected.size(); i += 2) expected[i] = 'b';
    for (int total = 1; total <= 12; ++total) expected += tinyformat::format("%02x00000000000000", total);
    EXPECT_EQ(HexStr(std::span<const std::byte>{stream.data(), stream.size()}), expected);

    index_db::CoinStatsEntry read;
    stream >> read;
    EXPECT_EQ(read.stats.hash_serialized, stats.hash_serialized);
    EXPECT_EQ(read.stats.total_amount, CAmount{3});
    EXPECT_EQ(read.stats.total_unspendables_unclaimed_rewards, 12);
    EXPECT_EQ(read.stats.nHeight, 0);
    EXPECT_EQ(read.stats.transaction_count, 0u);
}
