#include <validation.h>

#include <script/script.h>
#include <test/util/chain_driver.h>
#include <txdb.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using test_chain::ChainDriver;
using test_chain::RecordedChain;

namespace {

/** A node with a short chain connected, its coins still only in the tip cache. */
struct FlushFixture : public ::testing::Test {
    RecordedChain chain{102};
    ChainDriver node{chain.chain.Params()};

    void SetUp() override
    {
        for (const CBlock& block : chain.blocks) {
            BlockValidationState state;
            ASSERT_TRUE(node.Connect(block, state)) << state.ToString();
        }
    }
    Chainstate& State() { return node.State(); }
    uint256 DbBest() { return State().CoinsDB().GetBestBlock(); }
};

TEST_F(FlushFixture, ModesDecideWhatIsWritten)
{
    LOCK(::cs_main);
    Chainstate& cs = State();
    const uint32_t cached = cs.CoinsTip().CachedCoinCount();
    ASSERT_GT(cached, 0u);
    // Connecting flushed IF_NEEDED with a small cache: only the first write got scheduled.
    EXPECT_TRUE(DbBest().IsNull());
    const auto scheduled = cs.m_next_write;
    EXPECT_NE(scheduled, NodeClock::time_point::max());

    BlockValidationState state;
    for (const FlushStateMode mode : {FlushStateMode::NONE, FlushStateMode::IF_NEEDED, FlushStateMode::PERIODIC}) {
        EXPECT_TRUE(cs.FlushStateToDisk(state, mode));
        EXPECT_TRUE(DbBest().IsNull()) << int(mode);
        EXPECT_EQ(cs.m_next_write, scheduled) << int(mode);
    }

    // The scheduled time has come: the coins are written and the unspent ones stay cached.
    cs.m_next_write = NodeClock::now() - std::chrono::seconds{1};
    EXPECT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::PERIODIC));
    EXPECT_EQ(DbBest(), node.Tip()->GetBlockHash());
    EXPECT_GT(cs.CoinsTip().CachedCoinCount(), cached / 2);
    EXPECT_GT(cs.m_next_write, NodeClock::now() + std::chrono::minutes{49});
    EXPECT_LT(cs.m_next_write, NodeClock::now() + std::chrono::minutes{71});
    EXPECT_TRUE(node.Chainman().m_blockman.m_dirty_entries.empty());

    // ALWAYS empties the cache.
    EXPECT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::ALWAYS));
    EXPECT_EQ(cs.CoinsTip().CachedCoinCount(), 0u);
    EXPECT_TRUE(state.IsValid());
}

TEST_F(FlushFixture, FailedBlockFileSyncStopsBeforeTheIndexAndCoins)
{
    LOCK(::cs_main);
    Chainstate& cs = State();
    node::BlockManager& blockman = node.Chainman().m_blockman;
    ASSERT_FALSE(blockman.m_dirty_entries.empty());
    // The block file can no longer be opened for its sync.
    const fs::path file = blockman.BlockFilePath(FlatFilePos{0, 0});
    ASSERT_TRUE(fs::remove(file));
    fs::create_directory(file);

    BlockValidationState state;
    EXPECT_FALSE(cs.FlushStateToDisk(state, FlushStateMode::ALWAYS));
    EXPECT_EQ(state.GetRejectReason(), "Failed to flush block file.");
    EXPECT_FALSE(blockman.m_dirty_entries.empty()) << "the index must not point at data that may be lost";
    EXPECT_TRUE(DbBest().IsNull());
    EXPECT_GT(cs.CoinsTip().CachedCoinCount(), 0u);
}

TEST_F(FlushFixture, CacheSizeStates)
{
    LOCK(::cs_main);
    Chainstate& cs = State();
    const size_t usage = cs.CoinsTip().DynamicMemoryUsage();
    constexpr size_t MiB = 1 << 20;
    struct Case {
        size_t budget, pool_limit;
        CoinsCacheSizeState expected;
    };
    const Case cases[] = {
        {usage - 1, 0, CoinsCacheSizeState::CRITICAL},
        {usage, 0, CoinsCacheSizeState::LARGE}, // equal to the total space is not critical
        {0, usage, CoinsCacheSizeState::LARGE}, // the unused pool budget counts
        // Below 100 MiB the threshold is 90% of the total space.
        {usage * 10 / 9 - 1, 0, CoinsCacheSizeState::LARGE},
        {usage * 10 / 9 + 1, 0, CoinsCacheSizeState::OK},
    };
    ASSERT_LT(usage, 9 * MiB) << "the 90% case needs a cache below the margin";
    for (const Case& c : cases) {
        EXPECT_EQ(cs.GetCoinsCacheSizeState(c.budget, c.pool_limit), c.expected) << c.budget << " " << c.pool_limit;
    }
    EXPECT_EQ(cs.GetCoinsCacheSizeState(100 * MiB, 0), CoinsCacheSizeState::OK);
}

TEST_F(FlushFixture, ResizeFlushesOnlyWhenTheBudgetChanges)
{
    LOCK(::cs_main);
    Chainstate& cs = State();
    const size_t tip = cs.m_coinstip_cache_size_bytes;
    const size_t db = cs.m_coinsdb_cache_size_bytes;
    const uint32_t cached = cs.CoinsTip().CachedCoinCount();
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db));
    EXPECT_TRUE(DbBest().IsNull());
    EXPECT_EQ(cs.CoinsTip().CachedCoinCount(), cached);

    // Growing writes only when needed; shrinking empties the cache into the database.
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip * 2, db));
    EXPECT_TRUE(DbBest().IsNull());
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip / 2, db / 2));
    EXPECT_EQ(DbBest(), node.Tip()->GetBlockHash());
    EXPECT_EQ(cs.CoinsTip().CachedCoinCount(), 0u);
    EXPECT_EQ(cs.m_coinstip_cache_size_bytes, tip / 2);
}

// A shrink with nothing to empty leaves the flush out; anything a flush would write (an index
// change, a cached coin, a best block the database does not have yet) still gets it, so that a
// snapshot activation that shrinks the caches right after new headers still makes them durable.
TEST_F(FlushFixture, ShrinkFlushesOnlyWhatIsUnwritten)
{
    LOCK(::cs_main);
    Chainstate& cs = State();
    node::BlockManager& blockman = node.Chainman().m_blockman;
    size_t tip = cs.m_coinstip_cache_size_bytes;
    size_t db = cs.m_coinsdb_cache_size_bytes;
    const auto shrink = [&] {
        tip -= 1024;
        db -= 1024;
        return cs.ResizeCoinsCaches(tip, db);
    };
    ASSERT_TRUE(shrink());
    ASSERT_EQ(cs.CoinsTip().CachedCoinCount(), 0u);
    ASSERT_EQ(DbBest(), node.Tip()->GetBlockHash());
    const uint256 spare{*uint256::FromHex("0101010101010101010101010101010101010101010101010101010101010101")};
    struct Case {
        const char* name;
        std::function<void()> change;
        bool flushes;
    };
    const std::vector<Case> cases{
        {"nothing unwritten", [] {}, false},
        {"a changed index entry", [&] { WITH_LOCK(::cs_main, blockman.m_dirty_entries.insert(node.Tip())); }, true},
        {"a changed file record", [&] { WITH_LOCK(blockman.cs_LastBlockFile, blockman.m_dirty_files.insert(0)); },
         true},
        {"a cached coin",
         [&] {
             cs.CoinsTip().AddCoin(COutPoint{Txid::FromUint256(spare), 0},
                                   Coin{CTxOut{1, CScript{} << OP_TRUE}, 1, false}, false);
         },
         true},
        {"a new best block", [&] { cs.CoinsTip().SetBestBlockHash(node.Tip()->pprev->GetBlockHash()); }, true},
    };
    for (const Case& c : cases) {
        c.change();
        cs.m_next_write = NodeClock::time_point::min();
        EXPECT_TRUE(shrink()) << c.name;
        EXPECT_EQ(cs.m_next_write != NodeClock::time_point::min(), c.flushes) << c.name;
        EXPECT_EQ(cs.m_coinstip_cache_size_bytes, tip) << c.name;
        EXPECT_TRUE(blockman.m_dirty_entries.empty() &&
                    WITH_LOCK(blockman.cs_LastBlockFile, return blockman.m_dirty_files.empty()))
            << c.name;
        EXPECT_EQ(cs.CoinsTip().CachedCoinCount(), 0u) << c.name;
        EXPECT_EQ(DbBest(), cs.CoinsTip().GetBestBlock()) << c.name;
    }
}

} // namespace
