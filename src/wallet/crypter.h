#ifndef HALMIRET_WALLET_CRYPTER_H
#define HALMIRET_WALLET_CRYPTER_H

// Passphrase encryption of wallet secrets.
//
// A protected wallet keeps its private keys encrypted under a random 32-byte master key, and
// the master key encrypted under a key stretched from the passphrase (`CMasterKey`, the value of
// the "mkey" record). Both layers are AES-256-CBC with PKCS #7 padding.
//
// Stretching: d = SHA-512(passphrase || salt), then count - 1 further rounds of d = SHA-512(d);
// the AES key is d[0..31] and the IV d[32..47]. The count is unsigned 32-bit everywhere, so a
// stored count above 2^31 is honoured rather than collapsing to one round.
//
// A secret under the master key uses as IV the first 16 bytes of a 256-bit value in stored
// order; for private keys that value is the double SHA-256 of the public key's bytes.
//
// Master keys, the crypter's key and IV and decrypted secrets live in locked, wiped memory, and
// the stretching digest is wiped before the call returns. Nothing here throws except the secure
// allocator's std::bad_alloc; failures are the results. No shared state: any thread may use
// these, each with its own crypter.

#include <util/secure.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstdint>
#include <span>
#include <vector>

class CKey;
class CPubKey;

/** Master keys and decrypted secrets: locked against swapping, wiped when released. */
using CKeyingMaterial = std::vector<unsigned char, secure_allocator<unsigned char>>;

namespace wallet {

inline constexpr unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
inline constexpr unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
inline constexpr unsigned int WALLET_CRYPTO_IV_SIZE = 16;
/** The longest passphrase the RPC interface takes. Its copy lives in locked memory, whose chunks
 *  are bounded; this is far more than anyone types and more than the window's dialog accepts, so
 *  no passphrase set there is shut out. */
inline constexpr size_t MAX_PASSPHRASE_BYTES = 65536;

/** One passphrase-encrypted master key (the "mkey" record's value). */
class CMasterKey
{
public:
    /** The fewest stretching rounds a new master key gets. */
    static constexpr uint32_t DEFAULT_DERIVE_ITERATIONS = 25000;

    std::vector<unsigned char> vchEncryptedKey; //!< the master key under the passphrase key
    std::vector<unsigned char> vchSalt;         //!< stretching salt, 8 bytes
    uint32_t nDeriveMethod{0};                  //!< 0: iterated SHA-512, the only method
    uint32_t nDeriveIterations{DEFAULT_DERIVE_ITERATIONS};
    std::vector<unsigned char> vchDeriveParams; //!< written empty; not used

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.vchEncryptedKey, obj.vchSalt, obj.nDeriveMethod, obj.nDeriveIterations, obj.vchDeriveParams);
    }
};

/**
 * AES-256-CBC under one key and IV. Keyed by DeriveKeyFromPassphrase or LoadKey, then used for
 * any number of EncryptBytes/DecryptBytes calls; a later successful keying replaces key and IV.
 * A short-lived local object; not copyable.
 */
class WalletCrypter
{
public:
    WalletCrypter();
    ~WalletCrypter();
    WalletCrypter(const WalletCrypter&) = delete;
    WalletCrypter& operator=(const WalletCrypter&) = delete;

    /** Stretches into `key` (32 bytes) and `iv` (16 bytes). Returns 32, or 0 for a count of 0
     *  or outputs of the wrong size. */
    int StretchPassphrase(std::span<const unsigned char> salt, const SecureString& passphrase, uint32_t count,
                          std::span<unsigned char> key, std::span<unsigned char> iv) const;

    /** Keys the crypter from a passphrase. Refuses 0 rounds or a salt that is not 8 bytes with
     *  key and IV untouched; refuses a method other than 0 with key and IV wiped. A failure never
     *  sets the keyed flag. */
    [[nodiscard]] bool DeriveKeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt,
                                               uint32_t rounds, uint32_t method);
    /** Keys the crypter directly; false, with nothing changed, unless 32 and 16 bytes. */
    [[nodiscard]] bool LoadKey(const CKeyingMaterial& key, std::span<const unsigned char> iv);

    /** Pads and encrypts; the output is the plaintext length rounded up to the next multiple of
     *  16 (a whole block more when it already is one; empty for an empty plaintext). False
     *  without a key. */
    [[nodiscard]] bool EncryptBytes(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    /** Decrypts and checks the padding. False without a key, for an empty ciphertext, one that
     *  is not a multiple of 16 bytes, or bad padding; the output is then meaningless. */
    [[nodiscard]] bool DecryptBytes(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const;

    bool IsKeySet() const { return m_key_set; }

private:
    CKeyingMaterial m_key;
    CKeyingMaterial m_iv;
    bool m_key_set{false};

    void Wipe();
};

/** Encrypts `plaintext` under the 32-byte master key with the IV taken from `iv_source`. */
[[nodiscard]] bool EncryptWalletSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                                       const uint256& iv_source, std::vector<unsigned char>& ciphertext);
/** The reverse of EncryptWalletSecret. */
[[nodiscard]] bool DecryptWalletSecret(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                                       const uint256& iv_source, CKeyingMaterial& plaintext);
/** Decrypts a private key stored under the IV of `pubkey` and checks that it belongs to it: false
 *  for a decryption failure, a secret that is not 32 bytes or not valid, or a mismatched key.
 *  The key takes the public key's compression. */
[[nodiscard]] bool DecryptWalletKey(const CKeyingMaterial& master_key, std::span<const unsigned char> encrypted_secret,
                                    const CPubKey& pubkey, CKey& key);

/** The IV source of a private key's ciphertext: the double SHA-256 of the public key's bytes. */
uint256 WalletKeyIvSource(const CPubKey& pubkey);

} // namespace wallet

#endif // HALMIRET_WALLET_CRYPTER_H
