#ifndef HALMIRET_CRYPTO_ELLSWIFT_H
#define HALMIRET_CRYPTO_ELLSWIFT_H

// ElligatorSwift for secp256k1 (BIP 324): a 64-byte encoding u ‖ t of a public key that is
// indistinguishable from random bytes, and the x-only ECDH of the v2 transport over it.
//
// The field arithmetic here runs in variable time: every input it sees is public (the peer's
// bytes, our own published encoding) or a random draw that is discarded when it fails. Secrets
// touch only libsecp256k1's constant-time calls (public key creation, ECDH), made through the
// context the caller passes, and the hash that seeds the draws.
//
// Decoding is total: every 64-byte string, values of p and above included, decodes to a point,
// so peer bytes can never make Xdh fail. Create and Xdh fail only for an invalid secret key.
// Everything is reentrant; the contexts passed must be valid for the calls' duration.

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <optional>

namespace ellswift {

/** An element of the secp256k1 field, fully reduced: four little-endian 64-bit limbs. */
struct FE {
    std::array<uint64_t, 4> n{};

    /** Big-endian 32 bytes, reduced mod p (values of p and above wrap). */
    static FE FromBytes(const unsigned char in[32]);
    void ToBytes(unsigned char out[32]) const;
    bool IsZero() const { return (n[0] | n[1] | n[2] | n[3]) == 0; }
    bool IsOdd() const { return n[0] & 1; }
    friend bool operator==(const FE&, const FE&) = default;
};

FE Add(const FE& a, const FE& b);
FE Sub(const FE& a, const FE& b);
FE Neg(const FE& a);
FE Mul(const FE& a, const FE& b);
FE Sqr(const FE& a);
/** a^(p-2): the inverse, and 0 for 0. */
FE Inv(const FE& a);
/** a^((p+1)/4) when that squares back to a; no value for a non-square. */
std::optional<FE> Sqrt(const FE& a);

/** Whether x is the x coordinate of a curve point (x^3 + 7 is a square). */
bool IsValidX(const FE& x);

/** The x coordinate that (u, t) encodes. Total. */
FE XSwiftEC(const FE& u, const FE& t);
/** A t with XSwiftEC(u, t) = x under branch `c` (0..7), or none for that branch. */
std::optional<FE> XSwiftECInv(const FE& x, const FE& u, int c);

/** The x coordinate and the parity of t (which Decode takes as the parity of y). */
struct DecodedX {
    FE x;
    bool odd_y;
};
DecodedX DecodeToX(const unsigned char ell64[64]);

/** The point an encoding stands for: x from the maps, y of the parity of t. Total; returns 1. */
int Decode(const secp256k1_context* ctx, secp256k1_pubkey* pubkey, const unsigned char ell64[64]);

/** Encodes the public key of `seckey32` (computed with the signing context `ctx`); u and the
 *  branch are drawn from a tagged hash of the secret and `aux32`. 0 only for an invalid secret. */
int Create(const secp256k1_context* ctx, unsigned char ell64[64], const unsigned char seckey32[32],
           const unsigned char aux32[32]);

/** Hash of the shared x coordinate and both encodings (ell_a is the initiator's). Returns 1 on success. */
using XdhHashFn = int (*)(unsigned char* out32, const unsigned char* x32, const unsigned char* ell_a64,
                          const unsigned char* ell_b64, void* data);
/** TaggedHash("bip324_ellswift_xonly_ecdh", ell_a64 ‖ ell_b64 ‖ x32). */
extern const XdhHashFn XdhHashBip324;

/** x-only ECDH: decodes the other party's encoding (ell_b64 when `party` is 0, ell_a64 when 1),
 *  multiplies by `seckey32` and hashes. 0 only for an invalid secret or a failing hash. */
int Xdh(const secp256k1_context* ctx, unsigned char* output, const unsigned char* ell_a64,
        const unsigned char* ell_b64, const unsigned char* seckey32, int party, XdhHashFn hashfp, void* data);

} // namespace ellswift

#endif // HALMIRET_CRYPTO_ELLSWIFT_H
