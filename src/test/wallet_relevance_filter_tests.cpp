// The wallet's relevance filter: no key that was added is ever refused, whatever the room; few
// keys that were not are let through; a filter never filled refuses nothing; and script keys
// depend on every byte.

#include <wallet/relevance_filter.h>

#include <util/random.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using wallet::TxRelevanceFilter;

TEST(WalletRelevanceFilter, AddedKeysAlwaysPassAndFewOthersDo)
{
    struct Case {
        size_t capacity;
        size_t keys;
        bool full;
    };
    // Within the room, exactly at it, and far past it (the owner rebuilds such a filter; until
    // then it must still answer true for every key).
    for (const Case c : {Case{1'000, 1'000, false}, Case{16'384, 5'000, false}, Case{256, 10'000, true}}) {
        SCOPED_TRACE(c.keys);
        TxRelevanceFilter filter;
        filter.Reset(c.capacity);
        FastRandomContext rng{/*deterministic=*/true};
        std::vector<uint64_t> keys(c.keys);
        for (uint64_t& key : keys) {
            key = rng.rand64();
            filter.Add(key);
        }
        EXPECT_EQ(filter.Full(), c.full);
        size_t refused = 0;
        for (const uint64_t key : keys) refused += !filter.MayContain(key);
        EXPECT_EQ(refused, 0u);
        if (c.full) continue;
        size_t passed = 0;
        constexpr size_t PROBES{100'000};
        for (size_t i = 0; i < PROBES; ++i) passed += filter.MayContain(rng.rand64());
        EXPECT_LT(passed, PROBES / 100);
    }
}

TEST(WalletRelevanceFilter, AFilterNeverFilledRefusesNothingAndAResetEmptiesIt)
{
    TxRelevanceFilter filter;
    EXPECT_FALSE(filter.Built());
    filter.Add(7);
    EXPECT_TRUE(filter.MayContain(12345));

    filter.Reset(100);
    filter.Add(7);
    ASSERT_TRUE(filter.MayContain(7));
    filter.Reset(100);
    EXPECT_EQ(filter.Count(), 0u);
    size_t passed = 0;
    for (uint64_t key = 0; key < 1000; ++key) passed += filter.MayContain(key);
    EXPECT_EQ(passed, 0u);
}

TEST(WalletRelevanceFilter, ScriptKeysDependOnEveryByte)
{
    // Scripts of one length differing in a single byte, at every position of a 34-byte script,
    // and scripts that are prefixes of each other (also empty and short ones).
    std::vector<CScript> scripts;
    const std::vector<unsigned char> base(34, 0x5a);
    for (size_t pos = 0; pos < base.size(); ++pos) {
        std::vector<unsigned char> bytes = base;
        bytes[pos] ^= 1;
        scripts.emplace_back(bytes.begin(), bytes.end());
    }
    for (size_t len = 0; len <= 9; ++len) scripts.emplace_back(base.begin(), base.begin() + len);
    std::vector<uint64_t> keys;
    for (const CScript& script : scripts) keys.push_back(TxRelevanceFilter::KeyOf(script));
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    }
}

} // namespace
