#ifndef HALMIRET_SCRIPT_EXTPUBKEY_H
#define HALMIRET_SCRIPT_EXTPUBKEY_H

// BIP 32 extended public keys: version (used only by the 78-byte form), depth, parent
// fingerprint, child number, chain code and a compressed public key, with the 74-byte payload
// form of the key text and the 78-byte form that carries the version in front.
//
// Decoding outside data never fails loudly: a payload that is not a valid extended key leaves an
// invalid public key. Public derivation takes only child numbers below 2^31 (callers check;
// asking for a hardened child is a fatal assertion). Plain values, no shared state.

#include <script/pubkey.h>

#include <cstdint>

struct CExtPubKey {
    static constexpr unsigned int ENCODED_SIZE = 74;
    static constexpr unsigned int ENCODED_WITH_VERSION_SIZE = 78;

    unsigned char version[4]{};
    unsigned char nDepth{0};
    unsigned char vchFingerprint[4]{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CPubKey pubkey;

    /** 74 bytes: depth, fingerprint, child number (big-endian), chain code, 33-byte key. */
    void Encode(unsigned char code[ENCODED_SIZE]) const;
    /** Reads the 74-byte form; the key is invalid unless it is a fully valid compressed key and
     *  either the depth is not 0 or both fingerprint and child number are 0. */
    void Decode(const unsigned char code[ENCODED_SIZE]);
    void EncodeWithVersion(unsigned char code[ENCODED_WITH_VERSION_SIZE]) const;
    void DecodeWithVersion(const unsigned char code[ENCODED_WITH_VERSION_SIZE]);
    /** False at depth 255 or for the rare child without a valid key. */
    [[nodiscard]] bool DeriveChild(CExtPubKey& out, unsigned int n_child) const;

    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b);
    /** By public key, then chain code; version, depth, fingerprint and child number take no part. */
    friend bool operator<(const CExtPubKey& a, const CExtPubKey& b)
    {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        return a.chaincode < b.chaincode;
    }
};

#endif // HALMIRET_SCRIPT_EXTPUBKEY_H
