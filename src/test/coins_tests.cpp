/*
 * Tests the coin cache by stacking CCoinsViewCache layers over an in-memory map and comparing what
 * they hold with known answers. Changes enter at a cache, stay there as flagged entries, and reach
 * the layer below only through a sync or flush, which ends in the map's batch write. The tests
 * cover the flags after short runs of operations, refused and ignored adds, a long random run
 * against a plain map, the memory estimate and the remembered best block.
 */
#include <coins/coins.h>

#include <util/random.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace {

//! The bottom layer: a plain map that takes batches the way a database would.
class MapCoinsView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    uint256 best;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        const auto it = coins.find(outpoint);
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
    uint256 GetBestBlock() const override { return best; }
    // Applies one batch from the cache above. Clean entries are skipped because they match what is
    // already here, dirty spent ones delete, and the other dirty ones insert or replace.
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) override
    {
        // The cursor supplies the next entry, so the old pointer is not used again after the step.
        for (auto* it = cursor.FirstEntry(); it != cursor.EndEntry(); it = cursor.AdvanceAndMaybeErase(*it)) {
            if (!it->second.IsDirty()) continue;
            // Deleting spent coins keeps the map to unspent ones only, which lets the random test
            // compare its size with the oracle's.
            if (it->second.coin.IsSpent()) {
                coins.erase(it->first);
            } else {
                coins[it->first] = it->second.coin;
            }
        }
        // A null hash leaves the earlier best block in place.
        if (!best_block.IsNull()) best = best_block;
        return true;
    }
};

//! Exposes the flags of a cache's entries to the tests.
class InspectableCache : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;
    //! -1 when absent; else DIRTY 1 + FRESH 2 + spent 4.
    int Attr(const COutPoint& o) const
    {
        // Searches the cache's own map directly, so that looking at an entry cannot load it from
        // the base and change the answer.
        const auto it = cacheCoins.find(o);
        if (it == cacheCoins.end()) return -1;
        return (it->second.IsDirty() ? 1 : 0) + (it->second.IsFresh() ? 2 : 0) + (it->second.coin.IsSpent() ? 4 : 0);
    }
    size_t Usage() const { return cachedCoinsUsage; }
};

// Builds a key from the low 16 bits of i, so keys are distinct only below 65536. For example, 300
// gives hash bytes 0x2c and 0x01 and output index 300 % 3 = 0.
COutPoint Outpoint(uint32_t i)
{
    uint256 h;
    h.data()[0] = static_cast<unsigned char>(i);
    h.data()[1] = static_cast<unsigned char>(i >> 8);
    return COutPoint{Txid::FromUint256(h), i % 3};
}

// The filler byte differs from OP_RETURN, so such a coin can be refused as unspendable only for
// its length.
Coin MakeCoin(int64_t value, size_t script_size = 25, int height = 1)
{
    const std::vector<unsigned char> script(script_size, 0x51);
    return Coin{CTxOut{value, CScript(script.begin(), script.end())}, height, false};
}

TEST(CoinsCacheTest, FlagTransitions)
{
    const COutPoint o = Outpoint(1);
    struct Case {
        const char* what;
        bool below;                 // the base holds an unspent coin
        std::vector<char> ops;      // a: AddCoin no overwrite, o: AddCoin overwrite, s: spend, g: load
        int attr;
    };
    // A FRESH coin is unknown to the base, so spending it just drops the entry (-1). A loaded coin
    // must leave a spent DIRTY entry (1 + 4 = 5) to carry the deletion down. Adding over that
    // entry gives 1, not 3: were it FRESH, a later spend would drop it and the base would keep its
    // old coin.
    const Case cases[] = {
        {"new coin", false, {'a'}, 3},
        {"new coin spent", false, {'a', 's'}, -1},
        {"loaded", true, {'g'}, 0},
        {"loaded then spent", true, {'s'}, 5},
        {"spent DIRTY then re-added without permission", true, {'s', 'a'}, 1},
        {"overwrite of a loaded coin", true, {'g', 'o'}, 1},
        {"overwrite into empty", false, {'o'}, 1},
    };
    for (const auto& c : cases) {
        MapCoinsView base;
        if (c.below) base.coins[o] = MakeCoin(7);
        InspectableCache cache{&base, /*fixed_hash_keys=*/true};
        for (char op : c.ops) {
            switch (op) {
            case 'a': cache.AddCoin(o, MakeCoin(8), false); break;
            case 'o': cache.AddCoin(o, MakeCoin(9), true); break;
            // In the case with only a spend, this call has to fetch the coin from the base itself.
            case 's': EXPECT_TRUE(cache.SpendOutput(o)) << c.what; break;
            case 'g': EXPECT_TRUE(cache.HaveCoin(o)) << c.what; break;
            }
            cache.SanityCheck();
        }
        EXPECT_EQ(cache.Attr(o), c.attr) << c.what;
    }
}

TEST(CoinsCacheTest, MisuseAndUnspendableOutputs)
{
    MapCoinsView base;
    InspectableCache cache{&base};
    const COutPoint o = Outpoint(2);
    cache.AddCoin(o, MakeCoin(1), false);
    try {
        cache.AddCoin(o, MakeCoin(2), false);
        FAIL() << "overwrote an unspent coin";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
    }
    // The refused add must leave the first coin as it was.
    EXPECT_EQ(cache.CoinAt(o).out.nValue, 1);

    const size_t usage = cache.Usage();
    Coin op_return = MakeCoin(5, 3);
    op_return.out.scriptPubKey[0] = OP_RETURN;
    cache.AddCoin(Outpoint(3), std::move(op_return), false);
    // One byte over the script size limit, so the coin is ignored; the 10,000-byte script below is
    // exactly at the limit and is stored.
    cache.AddCoin(Outpoint(4), MakeCoin(5, 10'001), false);
    EXPECT_EQ(cache.Attr(Outpoint(3)), -1);
    EXPECT_EQ(cache.Attr(Outpoint(4)), -1);
    EXPECT_EQ(cache.Usage(), usage);
    cache.AddCoin(Outpoint(5), MakeCoin(5, 10'000), false);
    EXPECT_EQ(cache.Attr(Outpoint(5)), 3);
    // Usage grows by the script's heap block alone, so the ignored coins above must have added
    // nothing.
    EXPECT_EQ(cache.Usage(), usage + MallocUsage(cache.CoinAt(Outpoint(5)).out.scriptPubKey.allocated_memory()));

    // A child's FRESH coin merged over a parent's unspent one is a broken invariant of the caller.
    InspectableCache child{&cache};
    child.AddCoin(o, MakeCoin(3), true);
    InspectableCache grandchild{&child};
    grandchild.AddCoin(Outpoint(2), MakeCoin(4), true); // overwrite: DIRTY only, merges fine
    EXPECT_TRUE(grandchild.SyncToBase());
    EXPECT_THROW(child.Cursor(), std::logic_error);
    // The coin under this hash has index 2 % 3 = 2, which the call with 0 must not find. The
    // answer is the empty coin, whose value is -1.
    EXPECT_EQ(child.FindUnspentOutputOfTxid(o.hash, 0).out.nValue, -1);
}

TEST(CoinsCacheTest, RandomizedAgainstAMapOracle)
{
    FastRandomContext rng{/*deterministic=*/true};
    MapCoinsView bottom;
    InspectableCache mid{&bottom, true};
    InspectableCache top{&mid, true};
    std::map<COutPoint, int64_t> oracle;
    // Few keys make operations collide: 20,000 steps over 64 keys touch each about 312 times.
    const uint32_t KEYS = 64;
    for (int step = 0; step < 20'000; ++step) {
        const COutPoint o = Outpoint(static_cast<uint32_t>(rng.randrange(KEYS)));
        // Only the top layer changes coins: writing to mid directly would bypass top's copy.
        InspectableCache& writer = top;
        // Out of 100: 30 adds, 25 spends, 25 reads, 6 evictions, then 5 syncs and 4 flushes of
        // top, and 3 syncs and 2 flushes of mid.
        const auto op = rng.randrange(100);
        if (op < 30) {
            bool overwrite = rng.randbool();
            const int64_t value = static_cast<int64_t>(rng.randrange(1'000'000));
            const size_t script_size = rng.randrange(4) == 0 ? 40 + rng.randrange(60) : 25;
            if (!overwrite && oracle.count(o)) {
                // AddCoin never loads from below: callers add without permission only coins they
                // know to be new, and only a cached unspent coin can be caught.
                if (writer.IsCoinCached(o)) {
                    EXPECT_THROW(writer.AddCoin(o, MakeCoin(value, script_size), false), std::logic_error);
                    continue;
                }
                // The coin exists only in a lower layer. Adding it without permission would mark
                // it FRESH although the layers below know it, and a later spend would then be
                // lost.
                overwrite = true;
            }
            writer.AddCoin(o, MakeCoin(value, script_size), overwrite);
            oracle[o] = value;
        } else if (op < 55) {
            Coin moved;
            const bool had = writer.SpendOutput(o, &moved);
            const auto it = oracle.find(o);
            // Spending a spent-but-cached entry succeeds and moves out an empty coin.
            if (it != oracle.end()) {
                EXPECT_TRUE(had);
                EXPECT_EQ(moved.out.nValue, it->second);
                oracle.erase(it);
            } else if (had) {
                EXPECT_TRUE(moved.IsSpent());
            }
        } else if (op < 80) {
            const auto it = oracle.find(o);
            const auto got = top.GetCoin(o);
            ASSERT_EQ(got.has_value(), it != oracle.end()) << "step " << step;
            if (got) {
                EXPECT_EQ(got->out.nValue, it->second);
            }
        } else if (op < 86) {
            // Evicting, syncing and flushing move coins between layers without changing the
            // visible set, so the oracle stays untouched in these branches.
            top.EvictUnmodified(o);
        } else if (op < 91) {
            ASSERT_TRUE(top.SyncToBase());
        } else if (op < 95) {
            ASSERT_TRUE(top.FlushToBase());
            EXPECT_EQ(top.CachedCoinCount(), 0U);
        } else if (op < 98) {
            ASSERT_TRUE(mid.SyncToBase());
        } else {
            ASSERT_TRUE(mid.FlushToBase());
        }
        top.SanityCheck();
        mid.SanityCheck();
    }
    // Top goes first: flushing mid before it would leave top's last changes stranded in mid.
    ASSERT_TRUE(top.FlushToBase());
    ASSERT_TRUE(mid.FlushToBase());
    ASSERT_EQ(bottom.coins.size(), oracle.size());
    for (const auto& [o, value] : oracle) EXPECT_EQ(bottom.coins.at(o).out.nValue, value);
}

TEST(CoinsCacheTest, MemoryEstimateFollowsThePool)
{
    MapCoinsView base;
    InspectableCache cache{&base};
    const size_t chunk_cost = 262'208;
    EXPECT_EQ(cache.PoolChunkCount(), 1U);
    const uint32_t N = 100'000;
    for (uint32_t i = 0; i < N; ++i) {
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(i);
        h.data()[1] = static_cast<unsigned char>(i >> 8);
        // The third byte is needed because N exceeds 65,536. Without it i = 65,536 would repeat
        // the key of 0, and the add without permission would throw.
        h.data()[2] = static_cast<unsigned char>(i >> 16);
        cache.AddCoin(COutPoint{Txid::FromUint256(h), 0}, MakeCoin(1), false);
    }
    EXPECT_EQ(cache.Usage(), 0U); // 25-byte scripts live inline
    const size_t usage = cache.DynamicMemoryUsage();
    EXPECT_GE(usage, cache.PoolChunkCount() * chunk_cost);
    EXPECT_LE(usage / N, 160U) << "bytes per cached coin";
    ASSERT_TRUE(cache.FlushToBase());
    EXPECT_EQ(base.coins.size(), N);
    // The flush must also give back the pool's memory, leaving one chunk as in a new cache.
    EXPECT_EQ(cache.PoolChunkCount(), 1U);
    EXPECT_EQ(cache.Usage(), 0U);
    EXPECT_LE(cache.DynamicMemoryUsage(), chunk_cost + 32);
}

TEST(CoinsCacheTest, BestBlockIsFetchedOnce)
{
    MapCoinsView base;
    base.best.data()[0] = 1;
    CCoinsViewCache cache{&base};
    EXPECT_EQ(cache.GetBestBlock(), base.best);
    // The base changes after the first fetch, yet the cache keeps answering 1: it relies on
    // nothing moving the base underneath it.
    base.best.data()[0] = 2;
    EXPECT_EQ(cache.GetBestBlock().data()[0], 1);
}

} // namespace
