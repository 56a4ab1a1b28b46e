// HMAC-SHA256/512 (RFC 4231 cases 1-4, 6, 7; 6 and 7 use 131-byte keys, longer than the block;
// plus the empty key, which arrives without a buffer),
// HKDF-SHA256 with one output block (RFC 5869 A.1-A.3, the first 32 bytes of OKM), the BIP 32
// child hash (BIP 32 test vector 1, chain m/0H) and the portable/BMI2 SHA-512 kernels against
// each other.

#include <crypto/cpuid.h>
#include <crypto/hash.h>
#include <crypto/hkdf_sha256_32.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha512.h>
#include <crypto/sha512_transform.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Checks keyed hashing and key derivation against known answers, and one SHA-512 kernel against
// another. The MAC tables hold hex text: CheckMacs decodes a row, MacHex feeds it to the hasher in
// two writes, and the result is compared as hex. The HKDF and BIP 32 tests call the derivation
// code directly, including one length limit that must trip an assertion. The kernel test has no
// stored answers and instead runs both transforms on the same random input. The tables are
// constant and the tests build their own hashers, so none depends on another having run.
struct MacCase {
    // All three are hex. The mac is compared as text with HexStr output, so its letter case
    // matters as well as its value.
    std::string_view key, message, mac;
};

// RFC case 5 has a truncated MAC, which would not fit here because MacHex compares the full
// output.
const MacCase HMAC_SHA256_CASES[] = {
        // Empty key (no buffer at all) and empty message.
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd", "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374", "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d414320616c676f726974686d2e", "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

// Same keys and messages as the SHA-256 table. The 131-byte keys also exceed the 128-byte block of
// SHA-512, so they reach the path where a long key is hashed first.
const MacCase HMAC_SHA512_CASES[] = {
        {"", "", "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd", "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374", "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d414320616c676f726974686d2e", "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

// The MAC with the message written in two parts split at `split`, so that buffering inside the
// keyed hasher is exercised too.
template <typename Mac>
std::string MacHex(const Bytes& key, const Bytes& msg, std::size_t split)
{
    // For an empty key, data() of the empty vector may be null, so the constructor has to rely on
    // the zero length.
    Mac mac(key.data(), key.size());
    // Without this clamp the second length would wrap around: an 8-byte message with split 100
    // would give 8 - 100 as a huge size_t. Clamped, the split becomes 8 and the second write is
    // empty.
    split = std::min(split, msg.size());
    mac.Write(msg.data(), split).Write(msg.data() + split, msg.size() - split);
    unsigned char out[Mac::OUTPUT_SIZE];
    mac.Finalize(out);
    return HexStr(out);
}

// Mac cannot be deduced from the table, so the caller names it and must pair it with the matching
// table.
template <typename Mac>
void CheckMacs(std::span<const MacCase> cases)
{
    for (const MacCase& c : cases) {
        const Bytes key = ParseHex<unsigned char>(c.key), msg = ParseHex<unsigned char>(c.message);
        // Split 0 makes the first write empty and split 1 leaves a single byte pending. Split 100
        // matters for the 152-byte message, cut into 100 + 52: that is 36 bytes into the second
        // 64-byte SHA-256 block, or inside the first 128-byte SHA-512 block. Shorter messages are
        // clamped to one full write and an empty one.
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
            EXPECT_EQ(MacHex<Mac>(key, msg, split), c.mac) << "key of " << key.size() << " bytes, split " << split;
        }
    }
}

TEST(Hmac, Rfc4231Sha256) { CheckMacs<HMACSHA256>(HMAC_SHA256_CASES); }
TEST(Hmac, Rfc4231Sha512) { CheckMacs<HMACSHA512>(HMAC_SHA512_CASES); }

TEST(Hkdf, Rfc5869FirstBlock)
{
    // A 32-byte prefix of the longer published output is enough, because HKDF does not mix the
    // requested length into its blocks.
    const struct {
        std::string_view ikm, salt, info, okm32;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto& c : cases) {
        const Bytes ikm = ParseHex<unsigned char>(c.ikm);
        // Parsed as char because the HKDF interface takes strings. They are built from iterator
        // pairs so that zero bytes survive: the first salt starts with 00 and would be empty as a
        // C string.
        const auto salt = ParseHex<char>(c.salt), info = ParseHex<char>(c.info);
        // The last case passes an empty salt. HMAC pads short keys with zeros, so this equals the
        // RFC's default salt of 32 zero bytes.
        CHKDF_HMAC_SHA256_L32 hkdf(ikm.data(), ikm.size(), std::string(salt.begin(), salt.end()));
        unsigned char out[32];
        hkdf.Expand32(std::string(info.begin(), info.end()), out);
        EXPECT_EQ(HexStr(out), c.okm32);
        // Expanding again gives the same block: the key is not consumed.
        hkdf.Expand32(std::string(info.begin(), info.end()), out);
        EXPECT_EQ(HexStr(out), c.okm32);
    }
}

TEST(Hkdf, InfoLongerThan128BytesIsRefused)
{
    const unsigned char ikm[32] = {};
    CHKDF_HMAC_SHA256_L32 hkdf(ikm, sizeof(ikm), "salt");
    unsigned char out[32];
    // The longest accepted info, checked before assertions are made to throw; together with the
    // 129 below it pins the limit exactly.
    hkdf.Expand32(std::string(128, 'x'), out);
    AssertionsThrowForTesting scope;
    try {
        hkdf.Expand32(std::string(129, 'x'), out);
        // Reached when the call returns normally, so a missing length check fails the test.
        FAIL() << "no assertion";
    } catch (const NonFatalCheckError& e) {
        // Matches the text of the asserted condition, so another assertion does not pass for this
        // one. Rewording that condition or renaming its parameter means updating this string.
        EXPECT_NE(std::string(e.what()).find("info.size() <= 128"), std::string::npos) << e.what();
    }
}

TEST(Bip32, ChildHashGivesPublishedChainCode)
{
    // BIP 32 test vector 1: master from seed 000102...0f, then the hardened child m/0H, whose
    // chain code is the right half of the child hash.
    const Bytes seed = ParseHex<unsigned char>("000102030405060708090a0b0c0d0e0f");
    const std::string_view label = "Bitcoin seed";
    unsigned char master[64];
    // The label is the HMAC key and the seed is the message; swapping them gives a different
    // master.
    HMACSHA512(reinterpret_cast<const unsigned char*>(label.data()), label.size()).Write(seed.data(), seed.size()).Finalize(master);
    // The left half is the master private key, the right half the chain code.
    EXPECT_EQ(HexStr(std::span{master, 32}), "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
    EXPECT_EQ(HexStr(std::span{master + 32, 32}), "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");

    unsigned char child[64];
    // Index 0x80000000 has the top bit set, which marks hardened child 0. A hardened child hashes
    // a 0x00 byte and the private key in place of the public key, hence the header 0x00 and the
    // pointer to the left half of master.
    Bip32ChildHash(uint256(std::span<const unsigned char>{master + 32, 32}), 0x80000000u, 0x00, master, child);
    // The left half of child is not the child key itself: it must still be added to the master key
    // modulo the curve order, so just the chain code can be compared directly.
    EXPECT_EQ(HexStr(std::span{child + 32, 32}), "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141");
}

TEST(Sha512Kernels, Bmi2MatchesPortable)
{
    // Running BMI2 instructions on a CPU without them would crash the test program, so this must
    // come before any kernel call.
    if (!GetCpuFeatures().bmi2) GTEST_SKIP() << "no BMI2";
    // A fixed seed makes a failing trial number reproducible.
    std::mt19937_64 rng(180);
    for (int trial = 0; trial < 40; ++trial) {
        // One to five blocks, 128 to 640 bytes, so carrying the state from one block to the next
        // is covered too.
        const std::size_t blocks = 1 + rng() % 5;
        Bytes data(128 * blocks);
        for (auto& c : data) c = rng();
        uint64_t s1[8], s2[8];
        // Both kernels update their state in place, so each gets its own copy of the same random
        // start.
        for (int i = 0; i < 8; ++i) s1[i] = s2[i] = rng();
        sha512::TransformGeneric(s1, data.data(), blocks);
        sha512::TransformBmi2(s2, data.data(), blocks);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(s1[i], s2[i]) << "trial " << trial;
    }
}

} // namespace
