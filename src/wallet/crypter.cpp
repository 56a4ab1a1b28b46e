/*
 * Turns a passphrase or a raw key into AES-256-CBC key material and uses it to encrypt and decrypt
 * wallet secrets. A crypter must be keyed first, by stretching or by LoadKey; both fill the same
 * two buffers, which the byte-level calls then read. The free functions build a crypter per call,
 * taking the IV from a 256-bit value the caller supplies again to decrypt. Private keys go one
 * step further: the decrypted secret must reproduce its public key.
 */
#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/hash.h>
#include <crypto/sha512.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <util/secure_wipe.h>

#include <algorithm>

namespace wallet {

// The AES classes take bare pointers, so a differing size would go unnoticed at run time.
static_assert(WALLET_CRYPTO_KEY_SIZE == AES256_KEYSIZE);
static_assert(WALLET_CRYPTO_IV_SIZE == AES_BLOCKSIZE);

WalletCrypter::WalletCrypter() : m_key(WALLET_CRYPTO_KEY_SIZE, 0), m_iv(WALLET_CRYPTO_IV_SIZE, 0) {}

WalletCrypter::~WalletCrypter()
{
    Wipe();
    m_key_set = false;
}

// Overwrites the contents but keeps both lengths, which later keying relies on when it copies in
// without resizing.
void WalletCrypter::Wipe()
{
    SecureWipe(m_key.data(), m_key.size());
    SecureWipe(m_iv.data(), m_iv.size());
}

int WalletCrypter::StretchPassphrase(std::span<const unsigned char> salt, const SecureString& passphrase,
                                     uint32_t count, std::span<unsigned char> key, std::span<unsigned char> iv) const
{
    if (count == 0 || key.size() != WALLET_CRYPTO_KEY_SIZE || iv.size() != WALLET_CRYPTO_IV_SIZE) return 0;
    unsigned char d[CSHA512::OUTPUT_SIZE];
    CSHA512 sha;
    // Passphrase before salt is part of the stored format: swapping them would derive another key
    // and shut existing wallets.
    sha.Write(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size());
    sha.Write(salt.data(), salt.size());
    sha.Finalize(d);
    // The digest above is round one, so a count of 25000 hashes 24999 more times here.
    for (uint32_t i = 1; i < count; ++i) {
        sha.Reset().Write(d, sizeof(d)).Finalize(d);
    }
    std::copy_n(d, WALLET_CRYPTO_KEY_SIZE, key.begin());
    std::copy_n(d + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE, iv.begin());
    SecureWipe(d, sizeof(d));
    return static_cast<int>(WALLET_CRYPTO_KEY_SIZE);
}

bool WalletCrypter::DeriveKeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt,
                                            uint32_t rounds, uint32_t method)
{
    if (rounds == 0 || salt.size() != WALLET_CRYPTO_SALT_SIZE) return false;
    if (method != 0) {
        Wipe();
        return false;
    }
    if (StretchPassphrase(salt, passphrase, rounds, m_key, m_iv) != static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        Wipe();
        return false;
    }
    m_key_set = true;
    return true;
}

bool WalletCrypter::LoadKey(const CKeyingMaterial& key, std::span<const unsigned char> iv)
{
    if (key.size() != WALLET_CRYPTO_KEY_SIZE || iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::copy(key.begin(), key.end(), m_key.begin());
    std::copy(iv.begin(), iv.end(), m_iv.begin());
    m_key_set = true;
    return true;
}

bool WalletCrypter::EncryptBytes(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!m_key_set) return false;
    // The cipher writes nothing for an empty input, which with padding on would otherwise be a
    // whole block; an empty secret stays an empty ciphertext.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    const AES256CBCEncryptor enc(m_key.data(), m_iv.data(), /*pad=*/true);
    const size_t len = enc.Encrypt(plaintext.data(), plaintext.size(), ciphertext.data());
    // Padding makes the output longer than any non-empty input, so a shorter length means failure.
    // A 32-byte secret gives 48 bytes.
    if (len < plaintext.size()) return false;
    ciphertext.resize(len);
    return true;
}

bool WalletCrypter::DecryptBytes(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const
{
    if (!m_key_set) return false;
    plaintext.resize(ciphertext.size());
    const AES256CBCDecryptor dec(m_key.data(), m_iv.data(), /*pad=*/true);
    const size_t len = dec.Decrypt(ciphertext.data(), ciphertext.size(), plaintext.data());
    // Zero is the failure value, so a ciphertext that holds nothing but padding is refused too.
    if (len == 0) return false;
    plaintext.resize(len);
    return true;
}

// The IV slice always has the right length, so this fails only for a master key that is not 32
// bytes.
static bool KeyWithIvSource(WalletCrypter& crypter, const CKeyingMaterial& master_key, const uint256& iv_source)
{
    return crypter.LoadKey(master_key, std::span<const unsigned char>{iv_source.begin(), WALLET_CRYPTO_IV_SIZE});
}

bool EncryptWalletSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv_source,
                         std::vector<unsigned char>& ciphertext)
{
    WalletCrypter crypter;
    if (!KeyWithIvSource(crypter, master_key, iv_source)) return false;
    return crypter.EncryptBytes(plaintext, ciphertext);
}

// True does not prove the IV was right: in CBC a wrong one garbles just the first 16 bytes, and
// the padding of a longer secret still passes.
bool DecryptWalletSecret(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                         const uint256& iv_source, CKeyingMaterial& plaintext)
{
    WalletCrypter crypter;
    if (!KeyWithIvSource(crypter, master_key, iv_source)) return false;
    return crypter.DecryptBytes(ciphertext, plaintext);
}

// The compressed and uncompressed forms of one key hash differently, so the same form is needed to
// decrypt.
uint256 WalletKeyIvSource(const CPubKey& pubkey)
{
    return Hash(std::span<const unsigned char>{pubkey.begin(), pubkey.size()});
}

bool DecryptWalletKey(const CKeyingMaterial& master_key, std::span<const unsigned char> encrypted_secret,
                      const CPubKey& pubkey, CKey& key)
{
    // The secret buffer is secure memory: it is wiped when released on every return below.
    CKeyingMaterial secret;
    if (!DecryptWalletSecret(master_key, encrypted_secret, WalletKeyIvSource(pubkey), secret)) return false;
    if (secret.size() != 32) return false;
    // SetSecret leaves the key empty for an invalid secret, and an empty key fails the check.
    key.SetSecret(secret, pubkey.IsCompressed());
    // Catches a wrong master key whose garbage happens to end in valid padding.
    return key.VerifyPubKey(pubkey);
}

} // namespace wallet
