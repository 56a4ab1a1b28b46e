/*
 * Packs and unpacks extended public keys as fixed byte layouts and derives their children. The
 * forms with a version copy four bytes and hand the rest, from offset 4, to the plain forms, so
 * the field offsets are written once per direction. Decoding has no return value: a caller learns
 * of a bad payload from the key being invalid afterwards.
 */
#include <script/extpubkey.h>

#include <util/check.h>
#include <util/endian.h>

#include <cstring>

void CExtPubKey::Encode(unsigned char code[ENCODED_SIZE]) const
{
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.begin(), 32);
    Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.begin(), CPubKey::COMPRESSED_SIZE);
}

void CExtPubKey::Decode(const unsigned char code[ENCODED_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    pubkey.Set(std::span<const unsigned char>{code + 41, CPubKey::COMPRESSED_SIZE});
    // A master key (depth 0) has no parent, so a parent fingerprint or child number there marks
    // a forged or corrupted payload.
    if ((nDepth == 0 && (nChild != 0 || ReadLE32(vchFingerprint) != 0)) || !pubkey.IsFullyValid()) pubkey = CPubKey();
}

void CExtPubKey::EncodeWithVersion(unsigned char code[ENCODED_WITH_VERSION_SIZE]) const
{
    std::memcpy(code, version, 4);
    Encode(code + 4);
}

void CExtPubKey::DecodeWithVersion(const unsigned char code[ENCODED_WITH_VERSION_SIZE])
{
    std::memcpy(version, code, 4);
    Decode(code + 4);
}

bool CExtPubKey::DeriveChild(CExtPubKey& out, unsigned int n_child) const
{
    // The depth is a single byte, so 255 + 1 would wrap to 0 and the child would pass for a master
    // key.
    if (nDepth == 255) return false;
    out.nDepth = static_cast<unsigned char>(nDepth + 1);
    const CKeyID id = pubkey.GetID();
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = n_child;
    return pubkey.Derive(out.pubkey, out.chaincode, n_child, chaincode);
}

// The version bytes take no part, so two keys that differ only in version are equal.
bool operator==(const CExtPubKey& a, const CExtPubKey& b)
{
    return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, 4) == 0 && a.nChild == b.nChild &&
           a.chaincode == b.chaincode && a.pubkey == b.pubkey;
}
