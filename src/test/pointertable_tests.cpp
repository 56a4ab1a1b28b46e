#include <util/pointertable.h>

#include <util/random.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

struct TableItem {
    uint64_t key;
};

/** A table whose hashes are chosen by the test, so runs, wrap-around at the end of the slot array
 *  and the shifting on erase are exercised on purpose. */
class Table
{
public:
    explicit Table(uint64_t (*hash)(uint64_t)) : m_hash{hash} {}

    TableItem* Find(uint64_t key) const
    {
        return m_table.Find(m_hash(key), [key](const TableItem& item) { return item.key == key; });
    }
    void Insert(uint64_t key)
    {
        m_items[key] = std::make_unique<TableItem>(TableItem{key});
        m_table.Insert(m_hash(key), m_items[key].get());
    }
    bool Erase(uint64_t key)
    {
        const auto it = m_items.find(key);
        if (it == m_items.end()) return false;
        const bool erased = m_table.Erase(m_hash(key), it->second.get());
        m_items.erase(it);
        return erased;
    }
    /** Every stored key is found, every key of `absent` is not, and ForEach visits each once. */
    void ExpectExactly(const std::vector<uint64_t>& absent) const
    {
        ASSERT_EQ(m_table.size(), m_items.size());
        for (const auto& [key, item] : m_items) ASSERT_EQ(Find(key), item.get()) << "key " << key;
        for (uint64_t key : absent) {
            if (!m_items.count(key)) {
                ASSERT_EQ(Find(key), nullptr) << "key " << key;
            }
        }
        std::map<const TableItem*, int> seen;
        m_table.ForEach([&](TableItem* item) { ++seen[item]; });
        ASSERT_EQ(seen.size(), m_items.size());
        for (const auto& [item, times] : seen) ASSERT_EQ(times, 1);
    }

    PointerTable<TableItem> m_table;

private:
    uint64_t (*m_hash)(uint64_t);
    std::map<uint64_t, std::unique_ptr<TableItem>> m_items;
};

TEST(PointerTableTest, EmptyTableFindsAndErasesNothing)
{
    Table t{[](uint64_t key) { return key; }};
    EXPECT_EQ(t.Find(7), nullptr);
    EXPECT_FALSE(t.Erase(7));
    EXPECT_TRUE(t.m_table.empty());
}

TEST(PointerTableTest, EraseInsideARunKeepsTheRestReachable)
{
    // With 16 slots: keys whose home is 14 or 15 fill the end of the array and wrap to the front,
    // where keys of home 0 and 1 have to step past them.
    const auto hash = [](uint64_t key) -> uint64_t { return key / 100; };
    const std::vector<uint64_t> keys{1400, 1401, 1500, 1501, 1502, 0, 1, 100};
    struct Case {
        const char* what;
        uint64_t erased;
    };
    const Case cases[] = {
        {"first of the run", 1400},
        {"the last slot before the wrap", 1401},
        {"the first slot after the wrap", 1500},
        {"after the wrap, in the middle", 1501},
        {"a key near its home, behind wrapped ones", 0},
        {"the end of the run", 100},
    };
    for (const Case& c : cases) {
        Table t{hash};
        for (uint64_t key : keys) t.Insert(key);
        ASSERT_TRUE(t.Erase(c.erased)) << c.what;
        EXPECT_FALSE(t.Erase(c.erased)) << c.what;
        t.ExpectExactly(keys);
        if (HasFatalFailure()) FAIL() << c.what;
    }
}

TEST(PointerTableTest, ErasingByAddressLeavesAnEqualHashAlone)
{
    Table t{[](uint64_t) -> uint64_t { return 3; }};
    t.Insert(1);
    t.Insert(2);
    TableItem stranger{1};
    EXPECT_FALSE(t.m_table.Erase(3, &stranger));
    t.ExpectExactly({1, 2});
}

TEST(PointerTableTest, RandomOperationsMatchAMap)
{
    // Few distinct hashes, so long runs form, wrap and grow with the table.
    const auto clustered = [](uint64_t key) -> uint64_t { return (key * 0x9e3779b97f4a7c15) >> 60; };
    const auto spread = [](uint64_t key) -> uint64_t { return key * 0x9e3779b97f4a7c15; };
    for (const auto hash : {+clustered, +spread}) {
        FastRandomContext rng{/*deterministic=*/true};
        Table t{hash};
        std::vector<uint64_t> universe;
        for (uint64_t k = 0; k < 300; ++k) universe.push_back(k);
        std::map<uint64_t, bool> present;
        for (int step = 0; step < 6000; ++step) {
            const uint64_t key = universe[rng.randrange(universe.size())];
            if (rng.randrange(3) != 0) {
                if (!present[key]) t.Insert(key);
                present[key] = true;
            } else {
                EXPECT_EQ(t.Erase(key), present[key]);
                present[key] = false;
            }
            if (step % 50 == 0) t.ExpectExactly(universe);
            if (HasFatalFailure()) FAIL() << "at step " << step;
        }
        t.ExpectExactly(universe);
    }
}

TEST(PointerTableTest, ReserveKeepsEveryElement)
{
    Table t{[](uint64_t key) { return key * 0x9e3779b97f4a7c15; }};
    for (uint64_t k = 0; k < 40; ++k) t.Insert(k);
    t.m_table.Reserve(5000);
    t.ExpectExactly({40, 41, 1000});
    t.m_table.Reserve(3); // never shrinks
    t.ExpectExactly({});
}

} // namespace
