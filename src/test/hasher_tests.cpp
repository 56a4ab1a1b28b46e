// Salted hashers: the outpoint hash is SipHash of (txid, index), its deterministic keys are the
// documented constants, and separately made hashers are salted differently.

#include <crypto/siphash.h>
#include <util/hasher.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace {
// Compares hashers by their results: against a direct SipHash call with fixed keys, between
// separately built instances, and within one instance over equal and different inputs. The
// stand-alone outpoint type shows that the outpoint hasher accepts a type with hash and n members,
// and it later serves as a set key. The checks for inequality rest on collisions being very
// unlikely.
struct FakeOutPoint {
    uint256 hash;
    uint32_t n;
    bool operator==(const FakeOutPoint&) const = default;
};

// Byte 0 is 1 whatever the fill, so even Id(0) is not the null hash.
uint256 Id(unsigned char fill)
{
    std::vector<unsigned char> b(32, fill);
    b[0] = 0x01;
    return uint256{b};
}
} // namespace

TEST(SaltedHashers, DeterministicOutPointHasherUsesItsDocumentedKeys)
{
    const OutPointSaltedHasher hasher{/*deterministic=*/true};
    for (const uint32_t n : {0u, 1u, 0xffffffffu}) {
        // The cast keeps only the low byte: 0xffffffff gives fill 0xff, while the index hashed
        // below stays the full 32 bits.
        const uint256 txid = Id(static_cast<unsigned char>(n));
        const uint64_t expected = SipHashOfUint256Extra(0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, txid, n);
        EXPECT_EQ(hasher(txid, n), expected);
        EXPECT_EQ(hasher(FakeOutPoint{txid, n}), expected);
    }
    EXPECT_EQ(OutPointSaltedHasher{true}(Id(7), 3), hasher(Id(7), 3));
    // The index is part of the hash.
    EXPECT_NE(hasher(Id(7), 3), hasher(Id(7), 4));
}

TEST(SaltedHashers, EachHasherGetsItsOwnSalt)
{
    EXPECT_NE(OutPointSaltedHasher{}(Id(1), 0), OutPointSaltedHasher{}(Id(1), 0));
    EXPECT_NE(OutPointSaltedHasher{}(Id(1), 0), OutPointSaltedHasher{true}(Id(1), 0));
    EXPECT_NE(IdSaltedHasher{}(Id(1)), IdSaltedHasher{}(Id(1)));
    const std::vector<unsigned char> script{0x51, 0x52};
    EXPECT_NE(VectorSaltedHasher{}(script), VectorSaltedHasher{}(script));
    EXPECT_NE(SpanSaltedHasher{}(script), SpanSaltedHasher{}(script));
}

TEST(SaltedHashers, OneHasherIsAStableFunctionOfItsInput)
{
    const IdSaltedHasher id_hasher;
    EXPECT_EQ(id_hasher(Id(9)), id_hasher(Id(9)));
    EXPECT_NE(id_hasher(Id(9)), id_hasher(Id(8)));

    const SpanSaltedHasher span_hasher;
    const std::vector<unsigned char> bytes{1, 2, 3};
    const std::vector<std::byte> same{std::byte{1}, std::byte{2}, std::byte{3}};
    EXPECT_EQ(span_hasher(bytes), span_hasher(same));
    // first(2) leaves out the 3, so this compares {1, 2, 3} with its own prefix.
    EXPECT_NE(span_hasher(bytes), span_hasher(Span<const unsigned char>{bytes}.first(2)));

    std::unordered_set<FakeOutPoint, OutPointSaltedHasher> coins;
    for (uint32_t n = 0; n < 100; ++n) coins.insert({Id(2), n});
    EXPECT_EQ(coins.size(), 100u);
    EXPECT_TRUE(coins.contains({Id(2), 42}));
    // {1} and {1, 0} differ only by a trailing zero, and the empty vector counts as a key of its
    // own.
    std::unordered_set<std::vector<unsigned char>, VectorSaltedHasher> scripts{{1}, {1, 0}, {}};
    EXPECT_EQ(scripts.size(), 3u);
}
