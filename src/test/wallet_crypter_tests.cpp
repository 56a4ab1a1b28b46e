// Passphrase encryption of wallet secrets: the stretching against SHA-512 computed here, the
// keying rules, padding and lengths of the cipher, and private keys under the master key.

#include <wallet/crypter.h>

#include <crypto/hash.h>
#include <crypto/sha512.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using wallet::CMasterKey;
using wallet::WalletCrypter;

const std::vector<unsigned char> SALT{1, 2, 3, 4, 5, 6, 7, 8};

/** Key and IV stretched by hand: SHA-512(passphrase || salt), then count - 1 rounds. */
std::pair<std::vector<unsigned char>, std::vector<unsigned char>> Reference(const std::string& pass,
                                                                            const std::vector<unsigned char>& salt,
                                                                            uint32_t count)
{
    unsigned char d[64];
    CSHA512().Write(reinterpret_cast<const unsigned char*>(pass.data()), pass.size())
        .Write(salt.data(), salt.size())
        .Finalize(d);
    for (uint32_t i = 1; i < count; ++i) CSHA512().Write(d, 64).Finalize(d);
    return {std::vector<unsigned char>(d, d + 32), std::vector<unsigned char>(d + 32, d + 48)};
}

CKeyingMaterial Material(std::initializer_list<unsigned char> bytes) { return CKeyingMaterial(bytes); }
CKeyingMaterial Material(size_t n, unsigned char fill) { return CKeyingMaterial(n, fill); }

// A stored count above 2^31 must not pass through a signed int (it would turn negative and give
// one round): the count is unsigned from the record to the loop.
static_assert(std::is_same_v<decltype(&WalletCrypter::StretchPassphrase),
                             int (WalletCrypter::*)(std::span<const unsigned char>, const SecureString&, uint32_t,
                                                    std::span<unsigned char>, std::span<unsigned char>) const>);
static_assert(std::is_same_v<decltype(CMasterKey::nDeriveIterations), uint32_t>);

TEST(WalletCrypter, StretchingMatchesIteratedSha512)
{
    struct Case {
        std::string passphrase;
        uint32_t count;
    };
    const Case cases[] = {{"correct horse", 1}, {"correct horse", 2}, {"", 1}, {"", 3}, {"p", 25000}};
    WalletCrypter crypter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passphrase + "/" + std::to_string(c.count));
        std::array<unsigned char, 32> key{};
        std::array<unsigned char, 16> iv{};
        ASSERT_EQ(crypter.StretchPassphrase(SALT, SecureString{c.passphrase}, c.count, key, iv), 32);
        const auto [want_key, want_iv] = Reference(c.passphrase, SALT, c.count);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), want_key.begin()));
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), want_iv.begin()));
    }
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    EXPECT_EQ(crypter.StretchPassphrase(SALT, "x", 0, key, iv), 0);
    std::array<unsigned char, 15> short_iv{};
    EXPECT_EQ(crypter.StretchPassphrase(SALT, "x", 1, key, short_iv), 0);
}

TEST(WalletCrypter, DeriveRefusesBadParametersAndKeepsOrWipesKey)
{
    WalletCrypter crypter;
    ASSERT_TRUE(crypter.DeriveKeyFromPassphrase("pass", SALT, 2, 0));
    const CKeyingMaterial plain = Material({1, 2, 3});
    std::vector<unsigned char> before;
    ASSERT_TRUE(crypter.EncryptBytes(plain, before));

    // Refusals that leave the key as it was: zero rounds, a 7- or 9-byte salt.
    const std::vector<unsigned char> salt7(7, 1), salt9(9, 1);
    EXPECT_FALSE(crypter.DeriveKeyFromPassphrase("other", SALT, 0, 0));
    EXPECT_FALSE(crypter.DeriveKeyFromPassphrase("other", salt7, 1, 0));
    EXPECT_FALSE(crypter.DeriveKeyFromPassphrase("other", salt9, 1, 0));
    std::vector<unsigned char> after;
    ASSERT_TRUE(crypter.EncryptBytes(plain, after));
    EXPECT_EQ(after, before);

    // An unknown method wipes key and IV: what is encrypted now is under the all-zero key.
    EXPECT_FALSE(crypter.DeriveKeyFromPassphrase("other", SALT, 1, 1));
    ASSERT_TRUE(crypter.IsKeySet()); // the flag is left as it was
    WalletCrypter zero;
    ASSERT_TRUE(zero.LoadKey(Material(32, 0), std::vector<unsigned char>(16, 0)));
    std::vector<unsigned char> wiped, under_zero;
    ASSERT_TRUE(crypter.EncryptBytes(plain, wiped));
    ASSERT_TRUE(zero.EncryptBytes(plain, under_zero));
    EXPECT_EQ(wiped, under_zero);

    // A fresh crypter refuses to work before it has a key, and a failed derivation gives none.
    WalletCrypter fresh;
    EXPECT_FALSE(fresh.DeriveKeyFromPassphrase("p", salt7, 1, 0));
    std::vector<unsigned char> ct;
    CKeyingMaterial pt;
    EXPECT_FALSE(fresh.EncryptBytes(plain, ct));
    EXPECT_FALSE(fresh.DecryptBytes(std::vector<unsigned char>(16, 0), pt));
    EXPECT_FALSE(fresh.LoadKey(Material(31, 1), std::vector<unsigned char>(16, 0)));
    EXPECT_FALSE(fresh.LoadKey(Material(32, 1), std::vector<unsigned char>(15, 0)));
    EXPECT_FALSE(fresh.IsKeySet());
}

TEST(WalletCrypter, CipherLengthsAndPadding)
{
    WalletCrypter crypter;
    ASSERT_TRUE(crypter.DeriveKeyFromPassphrase("pass", SALT, 10, 0));
    struct Case {
        size_t plain;
        size_t cipher;
    };
    for (const Case c : {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{32, 48}, Case{33, 48}}) {
        SCOPED_TRACE(c.plain);
        CKeyingMaterial plain(c.plain);
        for (size_t i = 0; i < c.plain; ++i) plain[i] = static_cast<unsigned char>(i * 7);
        std::vector<unsigned char> ct;
        ASSERT_TRUE(crypter.EncryptBytes(plain, ct));
        EXPECT_EQ(ct.size(), c.cipher);
        if (c.plain == 0) continue; // an empty ciphertext is refused by decryption
        CKeyingMaterial back;
        ASSERT_TRUE(crypter.DecryptBytes(ct, back));
        EXPECT_EQ(back, plain);
    }

    // Ciphertexts that must be refused: empty, not a multiple of 16, bad padding.
    CKeyingMaterial out;
    EXPECT_FALSE(crypter.DecryptBytes({}, out));
    EXPECT_FALSE(crypter.DecryptBytes(std::vector<unsigned char>(47, 3), out));
    std::vector<unsigned char> ct;
    ASSERT_TRUE(crypter.EncryptBytes(Material(32, 0x42), ct));
    ASSERT_EQ(ct.size(), 48u);
    std::vector<unsigned char> truncated(ct.begin(), ct.begin() + 32); // the last block carried the padding
    // Without its padding block the last byte is 0x42, which is no padding length.
    EXPECT_FALSE(crypter.DecryptBytes(truncated, out));
}

TEST(WalletCrypter, MasterKeyRecordDefaultsAndRoundTrip)
{
    const CMasterKey fresh;
    EXPECT_EQ(fresh.nDeriveMethod, 0u);
    EXPECT_EQ(fresh.nDeriveIterations, 25000u);
    EXPECT_TRUE(fresh.vchEncryptedKey.empty() && fresh.vchSalt.empty() && fresh.vchDeriveParams.empty());

    // Encrypt a master key under a passphrase and open it again, as wallet encryption does.
    const CKeyingMaterial master = Material(32, 0x5a);
    CMasterKey mk;
    mk.vchSalt = SALT;
    mk.nDeriveIterations = 100;
    WalletCrypter enc;
    ASSERT_TRUE(enc.DeriveKeyFromPassphrase("secret", mk.vchSalt, mk.nDeriveIterations, mk.nDeriveMethod));
    ASSERT_TRUE(enc.EncryptBytes(master, mk.vchEncryptedKey));
    EXPECT_EQ(mk.vchEncryptedKey.size(), 48u);
    WalletCrypter dec;
    ASSERT_TRUE(dec.DeriveKeyFromPassphrase("secret", mk.vchSalt, mk.nDeriveIterations, mk.nDeriveMethod));
    CKeyingMaterial opened;
    ASSERT_TRUE(dec.DecryptBytes(mk.vchEncryptedKey, opened));
    EXPECT_EQ(opened, master);
}

class WalletKeyCrypto : public ::testing::Test
{
protected:
    void SetUp() override { EnsureEccStarted(); }
    const CKeyingMaterial m_master = Material(32, 0x11);
};

TEST_F(WalletKeyCrypto, SecretsUseTheFirstBytesOfTheIvSource)
{
    uint256 iv_source;
    for (int i = 0; i < 32; ++i) iv_source.begin()[i] = static_cast<unsigned char>(i);
    const CKeyingMaterial secret = Material(32, 0x42);
    std::vector<unsigned char> ct;
    ASSERT_TRUE(wallet::EncryptWalletSecret(m_master, secret, iv_source, ct));
    WalletCrypter manual;
    ASSERT_TRUE(manual.LoadKey(m_master, std::span<const unsigned char>{iv_source.begin(), 16}));
    std::vector<unsigned char> want;
    ASSERT_TRUE(manual.EncryptBytes(secret, want));
    EXPECT_EQ(ct, want);
    CKeyingMaterial back;
    ASSERT_TRUE(wallet::DecryptWalletSecret(m_master, ct, iv_source, back));
    EXPECT_EQ(back, secret);
    // A master key of the wrong length is refused both ways.
    EXPECT_FALSE(wallet::EncryptWalletSecret(Material(31, 1), secret, iv_source, ct));
    EXPECT_FALSE(wallet::DecryptWalletSecret(Material(33, 1), want, iv_source, back));
}

TEST_F(WalletKeyCrypto, DecryptWalletKeyChecksTheKeyAgainstItsPublicKey)
{
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        const CKey key = GenerateRandomKey(compressed);
        const CPubKey pub = key.GetPubKey();
        ASSERT_EQ(pub.size(), compressed ? 33u : 65u);
        const CKeyingMaterial secret(key.begin(), key.end());
        std::vector<unsigned char> ct;
        ASSERT_TRUE(wallet::EncryptWalletSecret(m_master, secret, Hash(std::span{pub.begin(), pub.size()}), ct));
        ASSERT_EQ(ct.size(), 48u);

        CKey out;
        ASSERT_TRUE(wallet::DecryptWalletKey(m_master, ct, pub, out));
        EXPECT_EQ(out.IsCompressed(), compressed);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), key.begin()));

        // Another public key: another IV, and even a lucky padding would fail the key check.
        const CPubKey other = GenerateRandomKey(compressed).GetPubKey();
        CKey wrong;
        EXPECT_FALSE(wallet::DecryptWalletKey(m_master, ct, other, wrong));
        // The wrong master key, a truncated ciphertext.
        EXPECT_FALSE(wallet::DecryptWalletKey(Material(32, 0x12), ct, pub, wrong));
        EXPECT_FALSE(wallet::DecryptWalletKey(m_master, std::span{ct}.first(32), pub, wrong));
    }

    // A secret that decrypts but is not 32 bytes, or is not a valid secret (zero).
    const CKey key = GenerateRandomKey();
    const CPubKey pub = key.GetPubKey();
    const uint256 iv = Hash(std::span{pub.begin(), pub.size()});
    std::vector<unsigned char> ct;
    ASSERT_TRUE(wallet::EncryptWalletSecret(m_master, Material(31, 1), iv, ct));
    CKey out;
    EXPECT_FALSE(wallet::DecryptWalletKey(m_master, ct, pub, out));
    ASSERT_TRUE(wallet::EncryptWalletSecret(m_master, Material(32, 0), iv, ct));
    EXPECT_FALSE(wallet::DecryptWalletKey(m_master, ct, pub, out));
    EXPECT_FALSE(out.IsValid());
}

} // namespace
