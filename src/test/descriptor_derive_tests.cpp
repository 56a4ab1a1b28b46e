// The fast public child derivation of ranged key expressions against the general one: the same
// extended keys for the BIP 32 masters, a deep chain and random parents, at positions that
// exercise every window of the tweak (and the largest non-hardened position), and a parent that
// cancels one of the deriver's own precomputed points.

#include <script/descriptor_derive.h>

#include <crypto/hash.h>
#include <script/key.h>
#include <util/hex.h>

#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

CExtPubKey FromPayload(const std::string& hex)
{
    const std::vector<unsigned char> payload = ParseHex(hex);
    CExtKey key;
    key.Decode(payload.data());
    return key.ToExtPubKey();
}

TEST(PublicChildDeriverTest, MatchesGeneralDerivation)
{
    EnsureEccStarted();
    std::vector<CExtPubKey> parents{
        FromPayload("000000000000000000873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d50800e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35"),
        FromPayload("00000000000000000060499f801b896d83179a4374aeb7822aaeaceaa0db1f85ee3e904c4defbd9689004b03d6fc340455b363f51020ad3ecca4f0850280cf436c70c727923f6db46c3e"),
    };
    // A parent deeper in a tree, with a fingerprint and child number of its own.
    CExtPubKey deep;
    ASSERT_TRUE(parents[0].DeriveChild(deep, 7));
    parents.push_back(deep);
    std::mt19937 rng(5);
    for (int i = 0; i < 4; ++i) {
        CExtKey key;
        unsigned char seed[32];
        for (auto& b : seed) b = static_cast<unsigned char>(rng());
        key.SetMasterSeed(std::as_bytes(std::span{seed}));
        parents.push_back(key.ToExtPubKey());
    }

    std::vector<uint32_t> positions{0, 1, 2, 255, 256, 65535, 0x7fffffff};
    for (int i = 0; i < 40; ++i) positions.push_back(static_cast<uint32_t>(rng()) & 0x7fffffff);
    for (const CExtPubKey& parent : parents) {
        const PublicChildDeriver deriver(parent);
        ASSERT_TRUE(deriver.IsValid());
        for (const uint32_t pos : positions) {
            CExtPubKey expected = parent;
            ASSERT_TRUE(parent.DeriveChild(expected, pos));
            CExtPubKey got;
            ASSERT_TRUE(deriver.Derive(pos, got)) << pos;
            EXPECT_TRUE(got == expected) << pos;
            EXPECT_EQ(0, std::memcmp(got.version, expected.version, 4));
        }
    }
}

TEST(PublicChildDeriverTest, ParentThatCancelsATopTableEntry)
{
    // The parent -(2^k G) with k the lowest bit of the top window: the deriver's top-window entry
    // for 1 is the point at infinity, so children whose top window comes to 1 are summed
    // without it.
    EnsureEccStarted();
    constexpr int TOP_SHIFT = 8 - static_cast<int>(PublicChildDeriver::TOP_BITS);
    static_assert(TOP_SHIFT >= 0 && TOP_SHIFT < 8);
    // The group order minus 2^k, big-endian; 2^k lies within the first byte.
    unsigned char secret[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
    secret[0] = static_cast<unsigned char>(0xff - (1 << TOP_SHIFT));
    CKey key;
    key.SetSecret(secret, true);
    ASSERT_TRUE(key.IsValid());
    CExtPubKey parent;
    parent.pubkey = key.GetPubKey();
    parent.chaincode.data()[0] = 1;
    const PublicChildDeriver deriver(parent);
    ASSERT_TRUE(deriver.IsValid());
    // With top bits 0 the top window comes to 1 when the windows below carry, with top bits 1
    // when they do not: among these positions some land on the missing entry.
    int near_cancelled = 0;
    for (uint32_t pos = 0; pos < 1000; ++pos) {
        unsigned char hash[64];
        Bip32ChildHash(parent.chaincode, pos, parent.pubkey[0], parent.pubkey.data() + 1, hash);
        if ((hash[0] >> TOP_SHIFT) <= 1) ++near_cancelled;
        CExtPubKey expected;
        ASSERT_TRUE(parent.DeriveChild(expected, pos));
        CExtPubKey got;
        ASSERT_TRUE(deriver.Derive(pos, got)) << pos;
        EXPECT_TRUE(got == expected) << pos;
    }
    EXPECT_GT(near_cancelled, 20);
}

TEST(PublicChildDeriverTest, RefusesWhatGeneralDerivationRefuses)
{
    EnsureEccStarted();
    CExtPubKey parent = FromPayload(
        "000000000000000000873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d50800e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
    parent.nDepth = 255;
    CExtPubKey out;
    EXPECT_FALSE(parent.DeriveChild(out, 0));
    EXPECT_FALSE(PublicChildDeriver(parent).Derive(0, out));

    // A key that is not on the curve gives no deriver.
    CExtPubKey broken = parent;
    // No point has x = 0: 7 is not a square modulo the field prime.
    const unsigned char bad[33] = {0x02};
    broken.pubkey.Set(std::span<const unsigned char>{bad, 33});
    EXPECT_FALSE(PublicChildDeriver(broken).IsValid());
}

} // namespace
