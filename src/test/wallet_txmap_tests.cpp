// The wallet's transaction map: lookups, the dense iteration order through inserts and erases,
// erasing while iterating, and entries that stay where they are while others come and go.

#include <wallet/txmap.h>

#include <util/uint256.h>
#include <wallet/transaction.h>
#include <wallet/transaction_state.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using wallet::CWalletTx;
using wallet::WalletTxMap;

uint256 Id(uint32_t n)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    id.begin()[31] = 0x5a;
    return id;
}

/** A map of `count` entries with ids Id(0)… in insertion order; each entry's order position
 *  tells which one it is, and `where` keeps the address each was stored at. */
struct Filled {
    WalletTxMap map;
    std::map<uint256, const CWalletTx*> where;

    explicit Filled(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            auto [it, inserted] = map.emplace(Id(i), CWalletTx{nullptr, wallet::TxStateInactive{}});
            EXPECT_TRUE(inserted);
            it->second.nOrderPos = i;
            where[Id(i)] = &it->second;
        }
    }

    /** Every entry still there is where it was stored and is found by its id. */
    void ExpectInPlace() const
    {
        size_t seen{0};
        for (const auto& [id, wtx] : map) {
            ++seen;
            ASSERT_EQ(where.at(id), &wtx) << id.GetHex();
            EXPECT_EQ(Id(static_cast<uint32_t>(wtx.nOrderPos)), id);
            const auto found = map.find(id);
            ASSERT_NE(found, map.end());
            EXPECT_EQ(&found->second, &wtx);
            EXPECT_EQ(&map.at(id), &wtx);
        }
        EXPECT_EQ(seen, map.size());
    }
};

TEST(WalletTxMap, IteratesInInsertionOrderAndFindsEveryEntry)
{
    // Enough entries to regrow the array and rehash the table several times.
    Filled f{5000};
    ASSERT_EQ(f.map.size(), 5000u);
    int64_t expected{0};
    for (const auto& [id, wtx] : f.map) EXPECT_EQ(wtx.nOrderPos, expected++);
    EXPECT_EQ(expected, 5000);
    f.ExpectInPlace();

    const uint256 absent = Id(5000);
    EXPECT_EQ(f.map.find(absent), f.map.end());
    EXPECT_FALSE(f.map.contains(absent));
    EXPECT_EQ(f.map.count(absent), 0u);
    EXPECT_THROW(f.map.at(absent), std::out_of_range);
    EXPECT_TRUE(f.map.contains(Id(4999)));
    EXPECT_EQ(f.map.count(Id(0)), 1u);

    const WalletTxMap& read = f.map;
    EXPECT_EQ(read.end() - read.begin(), 5000);
    EXPECT_EQ(read.begin()[17].second.nOrderPos, 17);
    EXPECT_EQ(std::as_const(f.map).find(Id(9))->second.nOrderPos, 9);
    EXPECT_THROW(read.at(absent), std::out_of_range);
}

TEST(WalletTxMap, EmplaceOfAPresentIdKeepsTheEntry)
{
    Filled f{3};
    CWalletTx& kept = f.map.at(Id(1));
    kept.fFromMe = true;
    auto [it, inserted] = f.map.emplace(std::piecewise_construct, std::forward_as_tuple(Id(1)),
                                        std::forward_as_tuple(nullptr, wallet::TxStateInactive{/*abandoned=*/true}));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(&it->second, &kept);
    EXPECT_TRUE(it->second.fFromMe);
    EXPECT_FALSE(it->second.isAbandoned());
    EXPECT_EQ(f.map.size(), 3u);
    f.ExpectInPlace();

    // The piecewise form adds a new id like the pair form.
    auto [added, fresh] = f.map.emplace(std::piecewise_construct, std::forward_as_tuple(Id(7)),
                                        std::forward_as_tuple(nullptr, wallet::TxStateInactive{}));
    EXPECT_TRUE(fresh);
    EXPECT_EQ(added->first, Id(7));
    EXPECT_EQ(std::prev(f.map.end())->first, Id(7));
}

TEST(WalletTxMap, EraseWhileIteratingVisitsEveryEntryOnce)
{
    struct Case {
        std::string name;
        std::function<bool(int64_t)> drop;
    };
    const std::vector<Case> cases{
        {"none", [](int64_t) { return false; }},
        {"all", [](int64_t) { return true; }},
        {"every third", [](int64_t n) { return n % 3 == 0; }},
        {"first only", [](int64_t n) { return n == 0; }},
        {"last only", [](int64_t n) { return n == 999; }},
        {"all but the last", [](int64_t n) { return n != 999; }},
        {"the second half", [](int64_t n) { return n >= 500; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filled f{1000};
        std::map<int64_t, int> visits;
        for (auto it = f.map.begin(); it != f.map.end();) {
            const int64_t n = it->second.nOrderPos;
            ++visits[n];
            if (c.drop(n)) {
                f.where.erase(it->first);
                it = f.map.erase(it);
            } else {
                ++it;
            }
        }
        ASSERT_EQ(visits.size(), 1000u);
        for (const auto& [n, count] : visits) EXPECT_EQ(count, 1) << n;
        EXPECT_EQ(f.map.size(), f.where.size());
        for (int64_t n = 0; n < 1000; ++n) EXPECT_EQ(f.map.contains(Id(static_cast<uint32_t>(n))), !c.drop(n)) << n;
        f.ExpectInPlace();
    }
}

TEST(WalletTxMap, EraseByIdMovesTheLastEntryIntoThePlace)
{
    Filled f{6};
    EXPECT_EQ(f.map.erase(Id(6)), 0u);
    EXPECT_EQ(f.map.size(), 6u);

    EXPECT_EQ(f.map.erase(Id(1)), 1u);
    f.where.erase(Id(1));
    EXPECT_EQ(f.map.erase(Id(1)), 0u);
    std::vector<int64_t> order;
    for (const auto& [id, wtx] : f.map) order.push_back(wtx.nOrderPos);
    EXPECT_EQ(order, (std::vector<int64_t>{0, 5, 2, 3, 4}));
    f.ExpectInPlace();

    // Erasing the last entry leaves the rest in their order; the erase returns the end.
    const auto last = std::prev(f.map.end());
    EXPECT_EQ(last->first, Id(4));
    const auto after = f.map.erase(last);
    EXPECT_EQ(after, f.map.end());
    f.where.erase(Id(4));
    f.ExpectInPlace();

    // An erased id can come back; it joins at the end.
    auto [back, inserted] = f.map.emplace(Id(1), CWalletTx{nullptr, wallet::TxStateInactive{}});
    EXPECT_TRUE(inserted);
    back->second.nOrderPos = 1;
    f.where[Id(1)] = &back->second;
    EXPECT_EQ(std::prev(f.map.end())->first, Id(1));
    f.ExpectInPlace();
}

TEST(WalletTxMap, EntriesStayInPlaceWhileOthersComeAndGo)
{
    Filled f{10};
    CWalletTx* const held = &f.map.at(Id(3));
    // Inserts that regrow and rehash, then erases of everything else that move entries around
    // in the iteration order: the held entry's address does not change.
    for (uint32_t i = 10; i < 3000; ++i) {
        f.map.emplace(Id(i), CWalletTx{nullptr, wallet::TxStateInactive{}}).first->second.nOrderPos = i;
        if (i % 2 == 0) f.map.erase(Id(i / 2));
    }
    EXPECT_EQ(&f.map.at(Id(3)), held);
    held->nTimeReceived = 77;
    EXPECT_EQ(f.map.find(Id(3))->second.nTimeReceived, 77u);

    f.map.clear();
    EXPECT_TRUE(f.map.empty());
    EXPECT_EQ(f.map.begin(), f.map.end());
    EXPECT_FALSE(f.map.contains(Id(3)));
    f.map.reserve(100);
    f.map.emplace(Id(3), CWalletTx{nullptr, wallet::TxStateInactive{}});
    EXPECT_EQ(f.map.size(), 1u);
    EXPECT_EQ(f.map.begin()->first, Id(3));
}

} // namespace
