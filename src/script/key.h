#ifndef HALMIRET_SCRIPT_KEY_H
#define HALMIRET_SCRIPT_KEY_H

// secp256k1 private keys and BIP 32 extended private keys.
//
// CKey holds a 32-byte secret (always in 1 .. n-1) in locked memory that is wiped when the key
// is destroyed or replaced; it signs ECDSA (DER with low-R grinding, and compact recoverable
// signatures for messages), exports and imports the legacy DER private-key form and derives
// BIP 32 children. KeyPair is the library's 96-byte keypair record, also in locked memory, for
// BIP 340 Schnorr signing with an optional taproot tweak. CExtKey is depth, fingerprint, child
// number, chain code and key, with its 74-byte form.
//
// Every operation with a secret uses the one process-wide signing context, which ECC_Start
// creates (randomised against side channels) before any key is used and ECC_Stop destroys
// after the last; in between, any number of threads may sign at once without locking. Key
// objects themselves carry no lock. Programming errors (using an invalid key where a valid one
// is required, a library failure that a valid key cannot produce) end the process by
// assertion; ordinary failures return false. An exhausted locked pool throws std::bad_alloc.

#include <script/ellswift_pubkey.h>
#include <script/extpubkey.h>
#include <script/pubkey.h>
#include <util/secure.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

/** A DER private key in wiped memory: 214 bytes (compressed form) or 279. */
using CPrivKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** The 32-byte BIP 324 shared secret. */
using ECDHSecret = std::array<std::byte, 32>;

namespace key_detail {
template <typename T>
struct SecureDeleter {
    void operator()(T* p) const noexcept
    {
        if (p == nullptr) return;
        p->~T();
        secure_allocator<T>().deallocate(p, 1);
    }
};
template <typename T>
using SecureUniquePtr = std::unique_ptr<T, SecureDeleter<T>>;
template <typename T>
SecureUniquePtr<T> MakeSecureUnique()
{
    T* p = secure_allocator<T>().allocate(1);
    new (p) T();
    return SecureUniquePtr<T>(p);
}
} // namespace key_detail

class KeyPair;

class CKey
{
public:
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    CKey() noexcept = default;
    CKey(const CKey& other) { *this = other; }
    CKey& operator=(const CKey& other);
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;

    /** Whether the 32 bytes are a valid secret (1 .. n-1). */
    static bool IsValidSecret(std::span<const unsigned char> secret);

    /** Takes the 32 bytes when they are a valid secret; otherwise the key becomes invalid and
     *  the compression flag is left as it was. */
    void SetSecret(std::span<const unsigned char> secret, bool compressed);
    /** A fresh random secret from the strong random source. */
    void GenerateRandom(bool compressed);

    bool IsValid() const { return m_keydata != nullptr; }
    bool IsCompressed() const { return m_compressed; }
    unsigned int size() const { return IsValid() ? 32 : 0; }
    const std::byte* data() const { return m_keydata ? reinterpret_cast<const std::byte*>(m_keydata->data()) : nullptr; }
    const unsigned char* begin() const { return m_keydata ? m_keydata->data() : nullptr; }
    const unsigned char* end() const { return m_keydata ? m_keydata->data() + 32 : nullptr; }

    CPubKey GetPubKey() const;
    /** The SEC 1 DER form with explicit curve parameters. */
    CPrivKey GetPrivKey() const;
    /** Reads a DER private key; with `skip_check` false the key must match `pubkey`. */
    [[nodiscard]] bool LoadPrivKey(const CPrivKey& privkey, const CPubKey& pubkey, bool skip_check = false);

    /** DER ECDSA signature with RFC 6979 nonces; with `grind`, retried with extra entropy until R
     *  encodes in 32 bytes. `test_case` gives an alternative nonce (only without grinding).
     *  The signature is verified against this key's own public key before it is returned; with
     *  `checked_pubkey` that public key (in this key's compression) is handed out too.
     *  False only for an invalid key. */
    [[nodiscard]] bool Sign(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true,
                            uint32_t test_case = 0, CPubKey* checked_pubkey = nullptr) const;
    /** 65-byte recoverable signature: header 27 + recovery id (+4 when compressed), R, S. */
    [[nodiscard]] bool SignCompact(const uint256& hash, std::vector<unsigned char>& sig) const;
    /** Whether `pubkey` (in the right compression) belongs to this key, by a test signature. */
    bool VerifyPubKey(const CPubKey& pubkey) const;

    /** BIP 340 signature with the key tweaked by `merkle_root` (null: no tweak; 32 zero bytes:
     *  the key-only taproot tweak). */
    [[nodiscard]] bool SignSchnorrTweaked(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                                          const uint256& aux) const;

    /** BIP 32 child of this compressed key; false for the rare tweak that gives no valid key. */
    [[nodiscard]] bool Derive(CKey& key_child, ChainCode& cc_child, unsigned int n_child, const ChainCode& cc) const;
    /** As Derive, with this key's own public key given: a normal child's hash needs it, and a
     *  caller that derives several children of one key computes it once. A hardened child
     *  ignores it. */
    [[nodiscard]] bool Derive(CKey& key_child, ChainCode& cc_child, unsigned int n_child, const ChainCode& cc,
                              const CPubKey& own_pubkey) const;

    /** The ElligatorSwift encoding of this key's public key, randomised by `ent32`. */
    EllSwiftPubKey EllSwiftCreate(std::span<const std::byte> ent32) const;
    /** The BIP 324 shared secret with the peer's encoding (`initiating`: we sent first). */
    ECDHSecret ComputeBIP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift,
                                       bool initiating) const;

    friend bool operator==(const CKey& a, const CKey& b);

private:
    using KeyType = std::array<unsigned char, 32>;

    bool m_compressed{false};
    key_detail::SecureUniquePtr<KeyType> m_keydata;

    void MakeKeyData()
    {
        if (!m_keydata) m_keydata = key_detail::MakeSecureUnique<KeyType>();
    }
    void ClearKeyData() { m_keydata.reset(); }
};

/** A libsecp256k1 keypair in locked memory, optionally taproot-tweaked; invalid when its
 *  construction failed. */
class KeyPair
{
public:
    KeyPair() noexcept = default;
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    /** The keypair of `key`, tweaked by `merkle_root` as in CKey::SignSchnorrTweaked; invalid when
     *  the key is invalid or the tweak fails. */
    KeyPair(const CKey& key, const uint256* merkle_root);

    /** BIP 340 signature into 64 bytes, self-verified; false (output wiped) on any failure. */
    [[nodiscard]] bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;
    bool IsValid() const { return m_keypair != nullptr; }

private:
    using KeyType = std::array<unsigned char, 96>;
    key_detail::SecureUniquePtr<KeyType> m_keypair;
};

/** A BIP 32 extended private key. */
struct CExtKey {
    static constexpr unsigned int ENCODED_SIZE = 74;

    unsigned char nDepth{0};
    unsigned char vchFingerprint[4]{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CKey key;

    /** 74 bytes: depth, fingerprint, child number (big-endian), chain code, 0x00, secret. */
    void Encode(unsigned char code[ENCODED_SIZE]) const;
    /** Reads the 74-byte form; the key is invalid when the secret is, when byte 41 is not zero,
     *  or when depth 0 carries a fingerprint or child number. */
    void Decode(const unsigned char code[ENCODED_SIZE]);
    /** False at depth 255 or for the rare child without a valid key. */
    [[nodiscard]] bool DeriveChild(CExtKey& out, unsigned int n_child) const;
    CExtPubKey ToExtPubKey() const;
    /** The master key of a seed (HMAC-SHA512 keyed with "Vorlane seed"). */
    void SetMasterSeed(std::span<const std::byte> seed);

    friend bool operator==(const CExtKey& a, const CExtKey& b);
};

/** A fresh random key. */
CKey GenerateRandomKey(bool compressed = true);

/** Creates and randomises the signing context; once, at start-up. */
void ECC_Start();
/** Destroys the signing context; at shutdown, after the last key operation. */
void ECC_Stop();
/** Whether a fresh key signs and verifies with its own public key. */
[[nodiscard]] bool CheckKeyEngineSanity();

#endif // HALMIRET_SCRIPT_KEY_H
