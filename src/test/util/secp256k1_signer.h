#ifndef HALMIRET_TEST_UTIL_SECP256K1_SIGNER_H
#define HALMIRET_TEST_UTIL_SECP256K1_SIGNER_H

// Test-only signing straight through libsecp256k1, for tests of the verification side that must
// not depend on the node's own private-key code. One signing context per process, never freed.

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_signer {

inline const secp256k1_context* SignCtx()
{
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

/** A deterministic secret key: 31 zero bytes and `n` (n != 0). */
inline std::array<unsigned char, 32> SecretKey(unsigned char n)
{
    std::array<unsigned char, 32> key{};
    key[31] = n;
    key[0] = 0x5a;
    return key;
}

inline std::vector<unsigned char> PubKey(const std::array<unsigned char, 32>& sk, bool compressed = true)
{
    secp256k1_pubkey pk;
    if (!secp256k1_ec_pubkey_create(SignCtx(), &pk, sk.data())) throw std::runtime_error("bad key");
    std::vector<unsigned char> out(65);
    size_t len = out.size();
    secp256k1_ec_pubkey_serialize(SignCtx(), out.data(), &len, &pk,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    out.resize(len);
    return out;
}

/** A low-S DER signature of a 32-byte hash. */
inline std::vector<unsigned char> SignDer(const std::array<unsigned char, 32>& sk, const unsigned char* hash32)
{
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(SignCtx(), &sig, hash32, sk.data(), nullptr, nullptr)) throw std::runtime_error("sign");
    std::vector<unsigned char> der(72);
    size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(SignCtx(), der.data(), &len, &sig);
    der.resize(len);
    return der;
}

/** The same signature with S replaced by n - S (the high-S twin), DER encoded. */
inline std::vector<unsigned char> HighSTwin(const std::vector<unsigned char>& der)
{
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_der(SignCtx(), &sig, der.data(), der.size())) throw std::runtime_error("der");
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(SignCtx(), compact, &sig);
    static const unsigned char order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                            0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int v = order[i] - compact[32 + i] - borrow;
        borrow = v < 0;
        compact[32 + i] = static_cast<unsigned char>(v + (borrow ? 256 : 0));
    }
    secp256k1_ecdsa_signature_parse_compact(SignCtx(), &sig, compact);
    std::vector<unsigned char> out(72);
    size_t len = out.size();
    secp256k1_ecdsa_signature_serialize_der(SignCtx(), out.data(), &len, &sig);
    out.resize(len);
    return out;
}

/** A 65-byte compact recoverable signature with header 27 + recid (+ 4 when compressed). */
inline std::vector<unsigned char> SignCompact(const std::array<unsigned char, 32>& sk, const unsigned char* hash32,
                                              bool compressed)
{
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(SignCtx(), &sig, hash32, sk.data(), nullptr, nullptr)) {
        throw std::runtime_error("sign");
    }
    std::vector<unsigned char> out(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(SignCtx(), out.data() + 1, &recid, &sig);
    out[0] = static_cast<unsigned char>(27 + recid + (compressed ? 4 : 0));
    return out;
}

/** The BIP 340 x-only public key of a secret key. */
inline std::array<unsigned char, 32> XOnly(const std::array<unsigned char, 32>& sk)
{
    secp256k1_keypair kp;
    if (!secp256k1_keypair_create(SignCtx(), &kp, sk.data())) throw std::runtime_error("bad key");
    secp256k1_xonly_pubkey xpk;
    if (!secp256k1_keypair_xonly_pub(SignCtx(), &xpk, nullptr, &kp)) throw std::runtime_error("xonly");
    std::array<unsigned char, 32> out;
    secp256k1_xonly_pubkey_serialize(SignCtx(), out.data(), &xpk);
    return out;
}

/** A BIP 340 signature of a 32-byte message with zero auxiliary randomness. */
inline std::vector<unsigned char> SignSchnorr(const std::array<unsigned char, 32>& sk, const unsigned char* msg32)
{
    secp256k1_keypair kp;
    if (!secp256k1_keypair_create(SignCtx(), &kp, sk.data())) throw std::runtime_error("bad key");
    std::vector<unsigned char> sig(64);
    const unsigned char aux[32] = {};
    if (!secp256k1_schnorrsig_sign32(SignCtx(), sig.data(), msg32, &kp, aux)) throw std::runtime_error("sign");
    return sig;
}

} // namespace test_signer

#endif // HALMIRET_TEST_UTIL_SECP256K1_SIGNER_H
