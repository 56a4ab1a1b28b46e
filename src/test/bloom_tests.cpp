/*
 * Checks the Murmur hash against fixed values, then the two filters built for approximate
 * membership: one sized from an element count and error rate, and a rolling one that forgets old
 * keys. Filters are driven with generated keys and small transactions, which shows what matches
 * and what a match adds to the filter. Fixed tweaks or very low error rates keep chance hits from
 * deciding a result where the outcome has to be exact.
 */
#include <common/bloom.h>

#include <util/endian.h>
#include <util/murmurhash3.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Five bytes: n in little-endian order, then the domain. Keys of different domains are never
// equal, so a hit on a domain that was not inserted is a false positive.
std::vector<unsigned char> Key(uint32_t n, unsigned char domain = 0)
{
    std::vector<unsigned char> k(5);
    WriteLE32(k.data(), n);
    k[4] = domain;
    return k;
}

// The pushes come first and the opcodes after them, so a key followed by OP_CHECKSIG forms a
// pay-to-pubkey script.
CScript PushScript(std::vector<std::vector<unsigned char>> pushes, std::vector<opcodetype> tail)
{
    CScript s;
    for (auto& p : pushes) s << p;
    for (auto op : tail) s << op;
    return s;
}

// Has the length and prefix of a compressed public key, the shape by which a script is recognised
// as paying to one.
std::vector<unsigned char> PubKey(unsigned char fill)
{
    std::vector<unsigned char> k(33, fill);
    k[0] = 0x02;
    return k;
}

} // namespace

TEST(Bloom, MurmurHash3ReferenceValues)
{
    struct Case {
        uint32_t seed;
        std::vector<unsigned char> data;
        uint32_t expected;
    };
    // The hash works in blocks of four bytes. Lengths 0 to 4 cover no input, the tails of one to
    // three bytes and one whole block.
    const std::vector<Case> cases{
        {0x00000000, {}, 0x00000000},
        {0x00000001, {}, 0x514E28B7},
        {0xffffffff, {}, 0x81F16F39},
        {0x00000000, {0x00, 0x00, 0x00, 0x00}, 0x2362F9DE},
        {0x00000000, {0xff, 0xff, 0xff, 0xff}, 0x76293B50},
        {0x00000000, {0x21, 0x43, 0x65, 0x87}, 0xF55B516B},
        {0x5082EDEE, {0x21, 0x43, 0x65, 0x87}, 0x2362F9DE},
        {0x00000000, {0x21, 0x43, 0x65}, 0x7E4A8634},
        {0x00000000, {0x21, 0x43}, 0xA0F7B07A},
        {0x00000000, {0x21}, 0x72661CF4},
    };
    for (const auto& c : cases) EXPECT_EQ(MurmurHash3(c.seed, c.data), c.expected) << c.seed;
}

TEST(Bloom, SizingTable)
{
    struct Case {
        uint32_t elements;
        double rate;
        size_t bytes;
        uint32_t funcs;
    };
    // Bits are -n * ln(rate) / ln(2)^2, rounded down to whole bytes; the functions are bits / n *
    // ln 2, rounded down. For 3 elements at 0.01 that is 28.8 bits, so 3 bytes, and 24 / 3 * 0.693
    // = 5.5, so 5 functions. Zero elements must give an empty filter and not a division by zero.
    const std::vector<Case> cases{
        {3, 0.01, 3, 5},
        {4, 0.1, 2, 2},
        {1, 0.5, 0, 0},              // fewer than 8 bits: empty
        {20000, 0.001, 35943, 9},
        {100000, 0.0001, 36000, 1},  // capped
        {1, 1e-30, 17, 50},          // hash functions capped
        {0, 0.01, 0, 0},
        {10, 0.0, 36000, 50},        // a zero rate asks for infinitely many bits
    };
    for (const auto& c : cases) {
        CBloomFilter f(c.elements, c.rate, 0, BLOOM_UPDATE_NONE);
        EXPECT_EQ(f.DataSize(), c.bytes) << c.elements << " " << c.rate;
        EXPECT_EQ(f.HashFuncs(), c.funcs) << c.elements << " " << c.rate;
        EXPECT_TRUE(f.IsWithinSizeLimits());
    }
}

TEST(Bloom, SizeLimitsOnPeerFilters)
{
    // The constructor caps both values, so an oversized filter can be made only by reading one
    // from a stream. The fields are data, function count, tweak and flags, and their widths must
    // match what the filter reads.
    auto make = [](size_t bytes, uint32_t funcs) {
        DataStream s;
        s << std::vector<unsigned char>(bytes, 0) << funcs << uint32_t{0} << uint8_t{0};
        CBloomFilter f;
        s >> f;
        return f;
    };
    // Both limits are inclusive, and passing either one is enough to fail.
    EXPECT_TRUE(make(36000, 50).IsWithinSizeLimits());
    EXPECT_FALSE(make(36001, 50).IsWithinSizeLimits());
    EXPECT_FALSE(make(36000, 51).IsWithinSizeLimits());
}

TEST(Bloom, EmptyFilterMatchesEverything)
{
    // One element at a rate of 0.5 asks for 1.4 bits, which rounds down to no bytes. Insertion and
    // lookup then have no bit to address and must not divide by the size.
    CBloomFilter f(1, 0.5, 0, BLOOM_UPDATE_ALL);
    ASSERT_EQ(f.DataSize(), 0u);
    f.insert(Key(1));
    EXPECT_TRUE(f.contains(Key(2)));
    CMutableTransaction m;
    m.vin.emplace_back(COutPoint{});
    m.vout.emplace_back(1, CScript{});
    EXPECT_TRUE(f.MatchAndUpdate(CTransaction{m}));
}

TEST(Bloom, FalsePositiveRateNearTarget)
{
    const double target = 0.01;
    // The fixed tweak makes the count of hits the same on each run.
    CBloomFilter f(1000, target, 0x2a2a2a2a, BLOOM_UPDATE_NONE);
    for (uint32_t i = 0; i < 1000; ++i) f.insert(Key(i));
    // A Bloom filter may report a key it was not given but must not miss one it was.
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(f.contains(Key(i)));
    int hits = 0;
    const int probes = 100000;
    for (uint32_t i = 0; i < probes; ++i) hits += f.contains(Key(i, 1));
    // About 1000 hits are expected from 100000 probes; 2000 fail the test.
    EXPECT_LT(double(hits) / probes, 2 * target);
}

TEST(Bloom, MatchAndUpdateFlags)
{
    const auto pk = PubKey(0x33);
    const auto other = std::vector<unsigned char>(20, 0x44);
    struct Case {
        const char* name;
        uint8_t flags;
        CScript script;
        bool adds_outpoint;
    };
    // The script matches in each case through the pushed key, and the flags decide whether its
    // outpoint is added. The restricted mode adds it for pay-to-pubkey and multisig but not for
    // other scripts, and the undefined value 3 adds nothing.
    const std::vector<Case> cases{
        {"none", BLOOM_UPDATE_NONE, PushScript({pk}, {OP_CHECKSIG}), false},
        {"all, p2pk", BLOOM_UPDATE_ALL, PushScript({pk}, {OP_CHECKSIG}), true},
        {"all, other", BLOOM_UPDATE_ALL, PushScript({pk}, {OP_DROP}), true},
        {"p2pk only, p2pk", BLOOM_UPDATE_P2PUBKEY_ONLY, PushScript({pk}, {OP_CHECKSIG}), true},
        {"p2pk only, multisig", BLOOM_UPDATE_P2PUBKEY_ONLY,
         CScript{} << OP_1 << pk << OP_1 << OP_CHECKMULTISIG, true},
        {"p2pk only, other", BLOOM_UPDATE_P2PUBKEY_ONLY, PushScript({pk}, {OP_DROP}), false},
        {"flags 3", 3, PushScript({pk}, {OP_CHECKSIG}), false},
    };
    for (const auto& c : cases) {
        // The low rate keeps an accidental hit from passing for an added outpoint.
        CBloomFilter f(10, 0.000001, 5, c.flags);
        f.insert(pk);
        CMutableTransaction m;
        m.vin.emplace_back(Txid{}, 7);
        // Output 0 does not match, so the outpoint added has to carry the index of the matching
        // output, 1.
        m.vout.emplace_back(1, PushScript({other}, {}));
        m.vout.emplace_back(1, c.script);
        const CTransaction tx{m};
        EXPECT_TRUE(f.MatchAndUpdate(tx)) << c.name;
        EXPECT_EQ(f.contains(COutPoint{tx.GetHash(), 1}), c.adds_outpoint) << c.name;

        // A spend of that output matches through its outpoint only when it was added.
        CMutableTransaction spend;
        spend.vin.emplace_back(COutPoint{tx.GetHash(), 1});
        spend.vout.emplace_back(1, CScript{});
        EXPECT_EQ(f.MatchAndUpdate(CTransaction{spend}), c.adds_outpoint) << c.name;
    }
}

// Even with the flag that updates on any matching output, a match found in an input script leaves
// the filter as it was.
TEST(Bloom, InputMatchAddsNothing)
{
    CBloomFilter f(10, 0.000001, 0, BLOOM_UPDATE_ALL);
    const auto sig = std::vector<unsigned char>(70, 0x30);
    f.insert(sig);
    CMutableTransaction m;
    m.vin.emplace_back(Txid{}, 1, CScript{} << sig);
    m.vout.emplace_back(1, PushScript({std::vector<unsigned char>(20, 1)}, {}));
    const CTransaction tx{m};
    EXPECT_TRUE(f.MatchAndUpdate(tx));
    EXPECT_FALSE(f.contains(COutPoint{tx.GetHash(), 0}));

    // A truncated push stops the walk without a match or a fault.
    CMutableTransaction bad;
    // Both opcodes announce a length that does not follow.
    bad.vin.emplace_back(Txid{}, 2, CScript{} << OP_PUSHDATA1);
    bad.vout.emplace_back(1, CScript{} << OP_PUSHDATA2);
    EXPECT_FALSE(f.MatchAndUpdate(CTransaction{bad}));
}

TEST(RollingBloom, ForgetsAfterThreeGenerations)
{
    CRollingBloomFilter f(2, 0.000001); // one entry per generation
    f.insert(Key(0));
    f.insert(Key(1));
    f.insert(Key(2));
    EXPECT_TRUE(f.contains(Key(0))) << "kept for at least two further insertions";
    // The fourth key needs a generation, and the one cleared for it is the oldest, which held key
    // 0.
    f.insert(Key(3));
    EXPECT_FALSE(f.contains(Key(0)));
    EXPECT_TRUE(f.contains(Key(3)));
}

TEST(RollingBloom, KeepsRecentKeysAndResets)
{
    CRollingBloomFilter f(100, 0.001);
    for (uint32_t i = 0; i < 400; ++i) {
        // The walk starts at the oldest key still guaranteed: at i = 150 it checks 51, 58 and so
        // on up to 149.
        f.insert(Key(i));
        // The last 100 are always remembered.
        for (uint32_t j = i >= 99 ? i - 99 : 0; j <= i; j += 7) ASSERT_TRUE(f.contains(Key(j))) << i << " " << j;
    }
    // These keys are at least 300 insertions old. The bound leaves room for a few false positives,
    // of which 0.1 is expected at this rate.
    int old_hits = 0;
    for (uint32_t i = 0; i < 100; ++i) old_hits += f.contains(Key(i));
    EXPECT_LT(old_hits, 5);

    // A reset has to choose a new tweak as well as clear the bits, so that false positives do not
    // repeat from one use to the next.
    const uint32_t tweak = f.Tweak();
    f.reset();
    EXPECT_FALSE(f.contains(Key(399)));
    CRollingBloomFilter g(100, 0.001);
    // 2^-32 chance of a spurious failure each.
    EXPECT_NE(f.Tweak(), tweak);
    EXPECT_NE(g.Tweak(), f.Tweak());
}
