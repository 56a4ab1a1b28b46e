#ifndef HALMIRET_SCRIPT_PUBKEY_H
#define HALMIRET_SCRIPT_PUBKEY_H

// secp256k1 public keys: full keys (CPubKey) with ECDSA verification, recovery from compact
// signatures and public BIP 32 derivation; x-only keys (XOnlyPubKey) with BIP 340 verification and
// the taproot tweak.
//
// Every library call here uses libsecp256k1's static context, which holds no secrets and is
// read-only, so all of this is safe on any number of threads at once. The library's self-test and
// the "TapTweak" tagged-hash prefix run during static initialisation of this file's translation
// unit, before main. Keys and signatures come from outside: anything unparsable gives false or an
// empty result, never a read past the end. Assertions guard only callers' own contracts (a
// hardened child asked of a public key, a Schnorr signature of the wrong size).

#include <crypto/hash.h>
#include <util/uint256.h>

#include <secp256k1.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

using ChainCode = uint256;

/** Hash160 of a public key's bytes. Its first four bytes are the BIP 32 fingerprint. */
class CKeyID : public uint160
{
public:
    CKeyID() = default;
    explicit CKeyID(const uint160& in) : uint160(in) {}
};

class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    /** The key length a header byte announces: 33, 65 (including the hybrid 6 and 7) or 0. */
    static constexpr unsigned int GetLen(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    CPubKey() { Invalidate(); }
    explicit CPubKey(std::span<const unsigned char> bytes) { Set(bytes); }

    /** Copies `bytes` when their number is exactly the length their first byte announces;
     *  otherwise the key becomes invalid. */
    void Set(std::span<const unsigned char> bytes)
    {
        const unsigned int len = bytes.empty() ? 0 : GetLen(bytes[0]);
        if (len != 0 && len == bytes.size()) {
            std::memcpy(m_vch, bytes.data(), len);
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return GetLen(m_vch[0]); }
    const unsigned char* data() const { return m_vch; }
    const unsigned char* begin() const { return m_vch; }
    const unsigned char* end() const { return m_vch + size(); }
    unsigned char operator[](unsigned int pos) const { return m_vch[pos]; }

    /** Syntactic validity only: the header byte announces a length. */
    bool IsValid() const { return size() > 0; }
    /** Valid and accepted by the library as a curve point. */
    bool IsFullyValid() const;
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    CKeyID GetID() const { return CKeyID(Hash160(std::span<const unsigned char>{m_vch, size()})); }

    /** ECDSA check of a DER signature (parsed laxly, S normalised to low before verifying). */
    bool VerifySignature(const uint256& hash, std::span<const unsigned char> sig) const;
    /** Whether a DER signature (without hash type) parses laxly and already has a low S. */
    static bool IsLowSSignature(std::span<const unsigned char> sig);
    /** Sets this key from a 65-byte compact signature of `hash`; false when recovery fails. */
    [[nodiscard]] bool RecoverCompact(const uint256& hash, std::span<const unsigned char> sig);
    /** Rewrites a fully valid key in its 65-byte form. */
    bool Uncompress();
    /** Public BIP 32 child `nChild` (below 2^31) of this compressed key. */
    [[nodiscard]] bool Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const;

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.m_vch[0] == b.m_vch[0] && std::memcmp(a.m_vch, b.m_vch, a.size()) == 0;
    }
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.m_vch[0] < b.m_vch[0] || (a.m_vch[0] == b.m_vch[0] && std::memcmp(a.m_vch, b.m_vch, a.size()) < 0);
    }

private:
    unsigned char m_vch[SIZE];

    void Invalidate() { m_vch[0] = 0xFF; }
};

/** A 32-byte BIP 340 public key: the x coordinate of a point with even y. */
class XOnlyPubKey
{
public:
    XOnlyPubKey() = default;
    /** From exactly 32 bytes (a fatal assertion otherwise: callers check sizes of outside data). */
    explicit XOnlyPubKey(std::span<const unsigned char> bytes) : m_keydata(bytes) {}
    /** The x coordinate of a full key, whatever its parity. */
    explicit XOnlyPubKey(const CPubKey& pubkey) : m_keydata(std::span<const unsigned char>{pubkey.begin() + 1, 32}) {}

    bool IsFullyValid() const;
    bool IsNull() const { return m_keydata.IsNull(); }

    /** BIP 340 verification of a 64-byte signature over a 32-byte message. */
    bool VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const;

    /** The taproot tweak of this (internal) key: the "TapTweak" tagged hash of the key and, when
     *  given, the merkle root. A pointer to 32 zero bytes is hashed as a root; pass null for an
     *  output without scripts. */
    uint256 TapTweakHash(const uint256* merkle_root) const;
    /** Whether this output key is `internal` tweaked with `merkle_root` and has parity `parity`. */
    bool VerifyTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const;
    /** The output key of this internal key and the parity of its full point (true = odd y). */
    std::optional<std::pair<XOnlyPubKey, bool>> CreateTapTweak(const uint256* merkle_root) const;

    /** 0x02 followed by the 32 bytes. */
    CPubKey EvenYFullKey() const;
    /** The key ids of 0x02 ‖ x and of 0x03 ‖ x, in that order. */
    std::pair<CKeyID, CKeyID> CandidateKeyIds() const;

    static constexpr unsigned int size() { return 32; }
    const unsigned char* data() const { return m_keydata.data(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }

    friend bool operator==(const XOnlyPubKey&, const XOnlyPubKey&) = default;
    friend auto operator<=>(const XOnlyPubKey&, const XOnlyPubKey&) = default;

private:
    uint256 m_keydata;
};

/** "TapTweak" tagged-hash prefix, built during static initialisation; copy before use. */
extern const HashWriter TAPTWEAK_HASHER;

/**
 * Lax DER parsing: accepts the BER-like encodings that strict DER refuses. `sig` is first set to a
 * well-formed signature that never verifies; it keeps that value when R or S is out of range.
 * False only for a structural fault (missing tags, lengths running past the end).
 */
bool ParseDerSignatureLax(secp256k1_ecdsa_signature* sig, std::span<const unsigned char> input);

#endif // HALMIRET_SCRIPT_PUBKEY_H
