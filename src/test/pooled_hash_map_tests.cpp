#include <coins/pooled_hash_map.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

// Four hash values for all keys: long chains, so unlinking from the middle and the end of a
// bucket and regrouping on growth are exercised, not only single-node buckets.
struct CrowdingHash {
    size_t operator()(uint32_t k) const noexcept { return k % 4 * 0x9e3779b97f4a7c15ULL; }
};
using Map = PooledHashMap<uint32_t, std::string, CrowdingHash, std::equal_to<uint32_t>>;

void ExpectSameContents(const Map& map, const std::map<uint32_t, std::string>& oracle)
{
    ASSERT_EQ(map.size(), oracle.size());
    std::map<uint32_t, std::string> seen;
    for (const auto& [k, v] : map) EXPECT_TRUE(seen.emplace(k, v).second) << "visited twice: " << k;
    EXPECT_EQ(seen, oracle);
    EXPECT_LE(map.size(), map.bucket_count());
}

TEST(PooledHashMapTest, RandomizedAgainstAnOrderedMap)
{
    ChunkedPool pool;
    Map map{pool, CrowdingHash{}};
    std::map<uint32_t, std::string> oracle;
    std::mt19937 rng{7};
    for (int step = 0; step < 20'000; ++step) {
        const uint32_t key = rng() % 300;
        switch (rng() % 4) {
        case 0:
        case 1: {
            const auto [it, inserted] = map.try_emplace(key, std::to_string(step));
            const auto [o, o_inserted] = oracle.try_emplace(key, std::to_string(step));
            ASSERT_EQ(inserted, o_inserted);
            ASSERT_EQ(it->second, o->second);
            break;
        }
        case 2: {
            // By a key that lives in the element being erased, as the coin cache does.
            const auto it = map.find(key);
            ASSERT_EQ(it != map.end(), oracle.count(key) == 1);
            if (it != map.end()) {
                EXPECT_EQ(map.erase(it->first), 1U);
            }
            oracle.erase(key);
            break;
        }
        case 3: {
            const auto it = map.find(key);
            if (it != map.end()) map.erase(it);
            EXPECT_EQ(map.erase(key), 0U);
            oracle.erase(key);
            break;
        }
        }
        if (step % 997 == 0) ExpectSameContents(map, oracle);
    }
    ExpectSameContents(map, oracle);
}

TEST(PooledHashMapTest, ElementsStayInPlaceAndTheMapStartsOverOnANewPool)
{
    auto pool = std::make_unique<ChunkedPool>();
    auto fresh = std::make_unique<ChunkedPool>(); // must outlive the map, which ends up using it
    Map map{*pool, CrowdingHash{}};
    const std::string* first = &map.try_emplace(1, "one").first->second;
    for (uint32_t k = 2; k < 1'000; ++k) map.try_emplace(k, "x");
    EXPECT_GE(map.bucket_count(), 1'000U);
    EXPECT_EQ(&map.find(1)->second, first) << "growing moved an element";
    EXPECT_FALSE(map.try_emplace(1, "again").second);
    EXPECT_EQ(*first, "one");

    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    map.Rebuild(*fresh, CrowdingHash{});
    pool.reset(); // nothing of the map may live in the old pool any more
    EXPECT_EQ(map.bucket_count(), 1U);
    map.try_emplace(5, "five");
    EXPECT_EQ(map.find(5)->second, "five");
    EXPECT_EQ(fresh->NumChunks(), 1U);
}

} // namespace
