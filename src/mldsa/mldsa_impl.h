// The ML-DSA algorithms (FIPS 204 KeyGen_internal, Sign_internal, Verify_internal and the key and
// signature encodings) as templates over a parameter set; mldsa44.cpp and mldsa87.cpp instantiate
// them behind the public entry points of mldsa.h. Internal to the module.
//
// All working data lives on the caller's stack (at most about 110 KiB, for an ML-DSA-87 signature)
// or in an expanded public key the caller passes in; nothing here allocates. Secret intermediates,
// the expanded secret key among them, are grouped in one struct per operation and wiped before
// return. The functions here cannot fail except Verify (malformed or wrong signature) and the
// expanded signature (a key of another pair).
#ifndef HALMIRET_MLDSA_MLDSA_IMPL_H
#define HALMIRET_MLDSA_MLDSA_IMPL_H

#include <mldsa/expanded.h>
#include <mldsa/mldsa.h>
#include <mldsa/params.h>
#include <mldsa/poly.h>
#include <mldsa/stream.h>
#include <util/secure_wipe.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mldsa {

//! Number of attempts of the rejection loop in this thread's last signature (a test aid).
unsigned LastSignAttempts();
void SetLastSignAttempts(unsigned attempts);

//! The pure-mode prefix of the signed message: domain byte 0x00 and the context length, then the
//! context itself (ctxlen <= 255 is the caller's check).
struct MessagePrefix {
    const uint8_t* ctx;
    size_t ctxlen;
};

//! The entries of Â in row order with their nonces ρ ‖ j ‖ i (the column index is the nonce's
//! low byte).
template <typename P>
void MatrixEntries(Poly (&a)[P::K][P::L], Poly* out[P::K * P::L], uint16_t nonces[P::K * P::L])
{
    for (int e = 0; e < P::K * P::L; ++e) {
        out[e] = &a[0][0] + e;
        nonces[e] = static_cast<uint16_t>((e / P::L) << 8 | e % P::L);
    }
}

template <typename P>
void ExpandMatrix(Poly (&a)[P::K][P::L], const uint8_t rho[SEED_BYTES])
{
    // K * L is a multiple of eight in both sets; batches of eight let an 8-way Keccak fill them.
    static_assert((P::K * P::L) % 8 == 0);
    Poly* out[P::K * P::L];
    uint16_t nonces[P::K * P::L];
    MatrixEntries<P>(a, out, nonces);
    for (int e = 0; e < P::K * P::L; e += 8) PolyUniform8(out + e, rho, nonces + e);
}

//! μ = SHAKE256(tr ‖ 0x00 ‖ ctxlen ‖ ctx ‖ M, 64).
inline void ComputeMu(uint8_t mu[CRH_BYTES], const uint8_t tr[TR_BYTES], MessagePrefix prefix, const uint8_t* m,
                      size_t mlen)
{
    Shake256Stream h;
    const uint8_t head[2] = {0x00, static_cast<uint8_t>(prefix.ctxlen)};
    h.Absorb(tr, TR_BYTES);
    h.Absorb(head, 2);
    h.Absorb(prefix.ctx, prefix.ctxlen);
    h.Absorb(m, mlen);
    h.Finalize();
    h.Squeeze(mu, CRH_BYTES);
}

template <typename P>
void PackW1(uint8_t* out, const Poly& w1)
{
    PackBits<Sizes<P>::W1_BITS>(out, w1.coeffs);
}

//! The key pair of ξ, with the matrix Â computed into `a`; with a null `sk` only the public key,
//! skipping the secret key's encoding and the hash tr of the public key that only the secret key
//! holds. With `expanded` (whose matrix `a` then is, and with `sk`) the rest of the public key's
//! expansion as well: key generation computes its matrix, t1 and tr anyway.
template <typename P>
void KeyPairWithMatrix(uint8_t* pk, uint8_t* sk, const uint8_t xi[SEED_BYTES], Poly (&a)[P::K][P::L],
                       ExpandedPublicKey<P>* expanded)
{
    constexpr int K = P::K, L = P::L;
    struct Secrets {
        uint8_t seeds[2 * SEED_BYTES + CRH_BYTES]; // ρ, ρ′, K
        Poly s1[L];
        Poly s1hat[L];
        Poly s2[K];
        Poly t0[K];
        Poly t1[K];
    } sec;

    {
        Shake256Stream h;
        const uint8_t kl[2] = {static_cast<uint8_t>(K), static_cast<uint8_t>(L)};
        h.Absorb(xi, SEED_BYTES);
        h.Absorb(kl, 2);
        h.Finalize();
        h.Squeeze(sec.seeds, sizeof(sec.seeds));
    }
    const uint8_t* rho = sec.seeds;
    const uint8_t* rhoprime = sec.seeds + SEED_BYTES;
    const uint8_t* key = sec.seeds + SEED_BYTES + CRH_BYTES;

    ExpandMatrix<P>(a, rho);
    {
        // s1 with nonces 0 .. L−1 and s2 with L .. L+K−1, eight streams at a time.
        Poly* polys[L + K];
        uint16_t nonces[L + K];
        for (int j = 0; j < L; ++j) polys[j] = &sec.s1[j];
        for (int i = 0; i < K; ++i) polys[L + i] = &sec.s2[i];
        for (int n = 0; n < L + K; ++n) nonces[n] = static_cast<uint16_t>(n);
        for (int n = 0; n < L + K; n += 8)
            PolyUniformEta2N(polys + n, L + K - n < 8 ? L + K - n : 8, rhoprime, nonces + n);
    }
    for (int j = 0; j < L; ++j) {
        sec.s1hat[j] = sec.s1[j];
        PolyNtt(sec.s1hat[j]);
    }

    std::memcpy(pk, rho, SEED_BYTES);
    for (int i = 0; i < K; ++i) {
        Poly& t = sec.t1[i];
        PolyDot(t, a[i], sec.s1hat, L);
        PolyInvNtt(t);
        for (int c = 0; c < N; ++c) {
            const int32_t v = Freeze(t.coeffs[c] + sec.s2[i].coeffs[c]);
            t.coeffs[c] = Power2Round(sec.t0[i].coeffs[c], v);
        }
        PolyT1Pack(pk + SEED_BYTES + i * POLYT1_PACKED_BYTES, t);
    }
    if (!sk) {
        SecureWipe(&sec, sizeof(sec));
        return;
    }

    uint8_t* out = sk;
    std::memcpy(out, rho, SEED_BYTES);
    out += SEED_BYTES;
    std::memcpy(out, key, SEED_BYTES);
    out += SEED_BYTES;
    {
        Shake256Stream h;
        h.Absorb(pk, Sizes<P>::PUBLIC_KEY_BYTES);
        h.Finalize();
        h.Squeeze(out, TR_BYTES);
    }
    out += TR_BYTES;
    for (int j = 0; j < L; ++j, out += POLYETA_PACKED_BYTES) PolyEtaPack(out, sec.s1[j]);
    for (int i = 0; i < K; ++i, out += POLYETA_PACKED_BYTES) PolyEtaPack(out, sec.s2[i]);
    for (int i = 0; i < K; ++i, out += POLYT0_PACKED_BYTES) PolyT0Pack(out, sec.t0[i]);

    if (expanded) {
        std::memcpy(expanded->rho, rho, SEED_BYTES);
        std::memcpy(expanded->tr, sk + 2 * SEED_BYTES, TR_BYTES);
        for (int i = 0; i < K; ++i) {
            for (int c = 0; c < N; ++c) expanded->t1_shifted[i].coeffs[c] = sec.t1[i].coeffs[c] << D;
        }
    }
    SecureWipe(&sec, sizeof(sec));
}

template <typename P>
void KeyPairInternal(uint8_t* pk, uint8_t* sk, const uint8_t xi[SEED_BYTES])
{
    Poly a[P::K][P::L];
    KeyPairWithMatrix<P>(pk, sk, xi, a, nullptr);
}

//! What signing derives from the encoded secret key: the seed K, tr and the unpacked s1, s2 and
//! t0 (in the normal domain: their products with the sparse challenge are taken exactly).
template <typename P>
struct ExpandedSecretKey {
    uint8_t rho[SEED_BYTES];
    uint8_t key[SEED_BYTES];
    uint8_t tr[TR_BYTES];
    Poly s1[P::L];
    Poly s2[P::K];
    Poly t0[P::K];
    //! Every coefficient of s1 and s2 lies in [−η, η], as in every key KeyPair makes.
    bool eta_keys;
};

template <typename P>
void ExpandSecretKey(ExpandedSecretKey<P>& esk, const uint8_t* sk)
{
    constexpr int K = P::K, L = P::L;
    std::memcpy(esk.rho, sk, SEED_BYTES);
    std::memcpy(esk.key, sk + SEED_BYTES, SEED_BYTES);
    std::memcpy(esk.tr, sk + 2 * SEED_BYTES, TR_BYTES);
    const uint8_t* in = sk + 2 * SEED_BYTES + TR_BYTES;
    for (int j = 0; j < L; ++j, in += POLYETA_PACKED_BYTES) PolyEtaUnpack(esk.s1[j], in);
    for (int i = 0; i < K; ++i, in += POLYETA_PACKED_BYTES) PolyEtaUnpack(esk.s2[i], in);
    for (int i = 0; i < K; ++i, in += POLYT0_PACKED_BYTES) PolyT0Unpack(esk.t0[i], in);
    // Keys from KeyPair have |s| <= η; a 3-bit field of a foreign key can decode to as low as −5,
    // and such a key still signs exactly as FIPS 204 says, through the wide product.
    int32_t eta_under = 0;
    for (int j = 0; j < L; ++j) {
        for (int c = 0; c < N; ++c) eta_under |= esk.s1[j].coeffs[c] + P::ETA;
    }
    for (int i = 0; i < K; ++i) {
        for (int c = 0; c < N; ++c) eta_under |= esk.s2[i].coeffs[c] + P::ETA;
    }
    esk.eta_keys = eta_under >= 0;
}

//! FIPS 204 Sign_internal with rnd = 0 over the expanded matrix `a` of the key's ρ.
template <typename P>
void SignInternal(uint8_t* sig, const uint8_t* m, size_t mlen, MessagePrefix prefix, const Poly (&a)[P::K][P::L],
                  const ExpandedSecretKey<P>& esk)
{
    constexpr int K = P::K, L = P::L;
    using S = Sizes<P>;
    struct Secrets {
        uint8_t rhoprime[CRH_BYTES];
        Poly y[L];
        Poly z[L];
        Poly w[K];
        Poly tmp;
        SparseChallenge c;
        uint8_t hint[P::OMEGA + K];
        uint8_t hint_flags[N];
    } sec;
    uint8_t mu[CRH_BYTES];
    uint8_t ctilde[P::CTILDE_BYTES];
    uint8_t w1buf[K * S::POLYW1_PACKED_BYTES];
    Poly cp;

    auto mul_eta = [&](Poly& r, const Poly& s) {
        esk.eta_keys ? PolyMulSparseEta(r, sec.c, s) : PolyMulSparse(r, sec.c, s);
    };

    ComputeMu(mu, esk.tr, prefix, m, mlen);
    {
        // Deterministic signing: rnd is fixed at 32 zero bytes rather than read from the seed source,
        // so a source left set by mistake can never change (or be spent by) a signature.
        const uint8_t rnd[RND_BYTES] = {};
        Shake256Stream h;
        h.Absorb(esk.key, SEED_BYTES);
        h.Absorb(rnd, RND_BYTES);
        h.Absorb(mu, CRH_BYTES);
        h.Finalize();
        h.Squeeze(sec.rhoprime, CRH_BYTES);
    }

    // The one attempt of the rejection loop; false means "reject and try the next κ". The products
    // with the sparse challenge are exact integers, so z, w − c·s2 and c·t0 need no NTT and no
    // reduction beyond bringing w − c·s2 back into [0, q).
    auto attempt = [&](uint16_t kappa) -> bool {
        {
            Poly* polys[L];
            uint16_t nonces[L];
            for (int j = 0; j < L; ++j) {
                polys[j] = &sec.y[j];
                nonces[j] = static_cast<uint16_t>(kappa + j);
            }
            static_assert(L <= 8);
            PolyUniformGamma1N<P::GAMMA1_BITS>(polys, L, sec.rhoprime, nonces);
        }
        for (int j = 0; j < L; ++j) {
            sec.z[j] = sec.y[j];
            PolyNtt(sec.z[j]);
        }
        for (int i = 0; i < K; ++i) {
            Poly& w = sec.w[i];
            PolyDot(w, a[i], sec.z, L);
            PolyInvNtt(w);
            PolyCaddq(w);
            PolyHighBits<P::GAMMA2>(sec.tmp.coeffs, w.coeffs);
            PackW1<P>(w1buf + i * S::POLYW1_PACKED_BYTES, sec.tmp);
        }
        {
            Shake256Stream h;
            h.Absorb(mu, CRH_BYTES);
            h.Absorb(w1buf, sizeof(w1buf));
            h.Finalize();
            h.Squeeze(ctilde, P::CTILDE_BYTES);
        }
        PolyChallenge<P::TAU>(cp, ctilde, P::CTILDE_BYTES);
        SparseFromChallenge(sec.c, cp);

        // z = y + c·s1, refused at ‖z‖∞ >= γ1 − β.
        for (int j = 0; j < L; ++j) {
            Poly& z = sec.z[j];
            mul_eta(z, esk.s1[j]);
            PolyAdd(z, z, sec.y[j]);
            if (PolyExceedsNorm(z, P::GAMMA1 - P::BETA)) return false;
        }
        // w − c·s2 replaces w; its low bits must stay below γ2 − β.
        for (int i = 0; i < K; ++i) {
            Poly& w = sec.w[i];
            mul_eta(sec.tmp, esk.s2[i]);
            if (PolySubLowBitsExceed<P::GAMMA2>(w.coeffs, sec.tmp.coeffs, P::GAMMA2 - P::BETA)) return false;
        }
        // c·t0 must stay below γ2; the hint marks where adding it back changes the high bits.
        int count = 0;
        std::memset(sec.hint, 0, sizeof(sec.hint));
        for (int i = 0; i < K; ++i) {
            Poly& ct0 = sec.tmp;
            PolyMulSparse(ct0, sec.c, esk.t0[i]);
            if (PolyExceedsNorm(ct0, P::GAMMA2)) return false;
            // Counted first, in a loop that vectorises; positions only for an attempt that keeps them.
            const int found = PolyMakeHint<P::GAMMA2>(sec.hint_flags, sec.w[i].coeffs, ct0.coeffs);
            if (count + found > P::OMEGA) return false;
            for (int c = 0; c < N; ++c) {
                if (sec.hint_flags[c]) sec.hint[count++] = static_cast<uint8_t>(c);
            }
            sec.hint[P::OMEGA + i] = static_cast<uint8_t>(count);
        }
        return true;
    };

    uint16_t kappa = 0;
    unsigned attempts = 1;
    while (!attempt(kappa)) {
        kappa = static_cast<uint16_t>(kappa + L);
        ++attempts;
    }
    SetLastSignAttempts(attempts);

    uint8_t* out = sig;
    std::memcpy(out, ctilde, P::CTILDE_BYTES);
    out += P::CTILDE_BYTES;
    for (int j = 0; j < L; ++j, out += S::POLYZ_PACKED_BYTES) PolyZPack<P::GAMMA1_BITS>(out, sec.z[j]);
    std::memcpy(out, sec.hint, sizeof(sec.hint));

    SecureWipe(&sec, sizeof(sec));
    SecureWipe(mu, sizeof(mu));
    SecureWipe(w1buf, sizeof(w1buf));
    SecureWipe(&cp, sizeof(cp));
}

//! FIPS 204 HintBitUnpack, strict: counts non-decreasing and at most ω, positions strictly
//! increasing within a polynomial, unused position bytes zero. Fills hint[i][c] with 0 or 1.
template <typename P>
bool UnpackHint(uint8_t (&hint)[P::K][N], const uint8_t* in)
{
    std::memset(hint, 0, sizeof(hint));
    unsigned idx = 0;
    for (int i = 0; i < P::K; ++i) {
        const unsigned count = in[P::OMEGA + i];
        if (count < idx || count > static_cast<unsigned>(P::OMEGA)) return false;
        const unsigned first = idx;
        for (; idx < count; ++idx) {
            if (idx > first && in[idx - 1] >= in[idx]) return false;
            hint[i][in[idx]] = 1;
        }
    }
    for (; idx < static_cast<unsigned>(P::OMEGA); ++idx) {
        if (in[idx] != 0) return false;
    }
    return true;
}

template <typename P>
void ExpandPublicKey(ExpandedPublicKey<P>& key, const uint8_t* pk)
{
    std::memcpy(key.rho, pk, SEED_BYTES);
    // Â and tr = H(pk) in one pass: a wide table hashes the key in lanes the matrix leaves free.
    static_assert((P::K * P::L) % 8 == 0);
    Poly* out[P::K * P::L];
    uint16_t nonces[P::K * P::L];
    MatrixEntries<P>(key.a, out, nonces);
    PolyUniformAndShake256(out, P::K * P::L, pk, nonces, pk, Sizes<P>::PUBLIC_KEY_BYTES, key.tr, TR_BYTES);
    for (int i = 0; i < P::K; ++i) {
        Poly& t1 = key.t1_shifted[i];
        PolyT1Unpack(t1, pk + SEED_BYTES + i * POLYT1_PACKED_BYTES);
        for (auto& x : t1.coeffs) x <<= D;
    }
}

//! A signature's z and hint, decoded and checked for shape and norm.
template <typename P>
struct DecodedSignature {
    Poly z[P::L];
    uint8_t hint[P::K][N];
};

//! The checks of verification that need no key: canonical hint and ‖z‖∞ < γ1 − β.
template <typename P>
bool DecodeSignature(DecodedSignature<P>& out, const uint8_t* sig)
{
    using S = Sizes<P>;
    const uint8_t* zin = sig + P::CTILDE_BYTES;
    if (!UnpackHint<P>(out.hint, zin + P::L * S::POLYZ_PACKED_BYTES)) return false;
    for (int j = 0; j < P::L; ++j) {
        PolyZUnpack<P::GAMMA1_BITS>(out.z[j], zin + j * S::POLYZ_PACKED_BYTES);
        if (PolyExceedsNorm(out.z[j], P::GAMMA1 - P::BETA)) return false;
    }
    return true;
}

//! The rest of verification, over a decoded signature (whose z it turns into the NTT domain) and
//! an expanded key; 0 or -1.
template <typename P>
int VerifyInternal(const uint8_t* sig, DecodedSignature<P>& dec, const uint8_t* m, size_t mlen, MessagePrefix prefix,
                   const ExpandedPublicKey<P>& key)
{
    constexpr int K = P::K, L = P::L;
    using S = Sizes<P>;
    Poly cp, w, ct1;
    uint8_t mu[CRH_BYTES];
    uint8_t w1buf[K * S::POLYW1_PACKED_BYTES];
    uint8_t ctilde2[P::CTILDE_BYTES];
    const uint8_t* ctilde = sig;

    ComputeMu(mu, key.tr, prefix, m, mlen);
    SparseChallenge sc;
    PolyChallenge<P::TAU>(cp, ctilde, P::CTILDE_BYTES);
    SparseFromChallenge(sc, cp);
    for (auto& p : dec.z) PolyNtt(p);

    for (int i = 0; i < K; ++i) {
        // w′ = A·z − c·t1·2^d, the second product taken exactly (|c·t1·2^d| < τ·2^23 < 2^29).
        PolyDot(w, key.a[i], dec.z, L);
        PolyInvNtt(w);
        PolyMulSparse(ct1, sc, key.t1_shifted[i]);
        for (int c = 0; c < N; ++c) {
            const int32_t v = Freeze(w.coeffs[c] - ct1.coeffs[c]);
            w.coeffs[c] = UseHint<P::GAMMA2>(v, dec.hint[i][c]);
        }
        PackW1<P>(w1buf + i * S::POLYW1_PACKED_BYTES, w);
    }

    Shake256Stream h;
    h.Absorb(mu, CRH_BYTES);
    h.Absorb(w1buf, sizeof(w1buf));
    h.Finalize();
    h.Squeeze(ctilde2, P::CTILDE_BYTES);
    return std::memcmp(ctilde, ctilde2, P::CTILDE_BYTES) == 0 ? 0 : -1;
}

// --- Entry points behind mldsa.h ------------------------------------------------------------------

template <typename P>
int KeyPair(uint8_t* pk, uint8_t* sk, ExpandedPublicKey<P>* expanded = nullptr)
{
    // However this function is left, the thread's seed source is gone afterwards: a seed that
    // outlived its key generation would be read by whatever asks for random bytes next.
    struct SourceGuard {
        ~SourceGuard() { SetMlDsaSeedSource(nullptr, 0); }
    } guard;
    uint8_t xi[SEED_BYTES];
    if (MlDsaRandombytes(xi, SEED_BYTES) != 0) {
        // Without a seed the zero ξ would give a fixed, publicly known key pair.
        SecureWipe(pk, Sizes<P>::PUBLIC_KEY_BYTES);
        SecureWipe(sk, Sizes<P>::SECRET_KEY_BYTES);
        return -1;
    }
    if (expanded) {
        KeyPairWithMatrix<P>(pk, sk, xi, expanded->a, expanded);
    } else {
        KeyPairInternal<P>(pk, sk, xi);
    }
    SecureWipe(xi, sizeof(xi));
    return 0;
}

template <typename P>
void PublicKeyFromSeed(uint8_t* pk, const uint8_t* seed)
{
    KeyPairInternal<P>(pk, nullptr, seed);
}

template <typename P>
int Signature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
              const uint8_t* sk)
{
    if (ctxlen > 255) return -1;
    ExpandedSecretKey<P> esk;
    ExpandSecretKey<P>(esk, sk);
    Poly a[P::K][P::L];
    ExpandMatrix<P>(a, esk.rho);
    SignInternal<P>(sig, m, mlen, MessagePrefix{ctx, ctxlen}, a, esk);
    SecureWipe(&esk, sizeof(esk));
    *siglen = Sizes<P>::SIGNATURE_BYTES;
    return 0;
}

template <typename P>
int SignatureExpanded(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                      const uint8_t* sk, const ExpandedPublicKey<P>& key)
{
    if (ctxlen > 255) return -1;
    // ρ alone decides Â; tr as well pins the whole public key, so a key of another pair that
    // happens to share ρ is refused too.
    if (std::memcmp(sk, key.rho, SEED_BYTES) != 0 || std::memcmp(sk + 2 * SEED_BYTES, key.tr, TR_BYTES) != 0) {
        return -1;
    }
    // A signer keeps many expanded keys and signs with each in turn, so this key's Â (56 KiB for
    // ML-DSA-87) has usually left the core's caches. Asked for now, it arrives in L2 while the
    // secret key is unpacked and y sampled, instead of stalling the first product Â·ŷ.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&key.a);
    for (size_t off = 0; off < sizeof(key.a); off += 64) __builtin_prefetch(bytes + off, 0, 2);
    ExpandedSecretKey<P> esk;
    ExpandSecretKey<P>(esk, sk);
    SignInternal<P>(sig, m, mlen, MessagePrefix{ctx, ctxlen}, key.a, esk);
    SecureWipe(&esk, sizeof(esk));
    *siglen = Sizes<P>::SIGNATURE_BYTES;
    return 0;
}

template <typename P>
int Verify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
           const uint8_t* pk)
{
    if (ctxlen > 255 || siglen != Sizes<P>::SIGNATURE_BYTES) return -1;
    // Decoded before the key is expanded, so a malformed signature costs no matrix.
    DecodedSignature<P> dec;
    if (!DecodeSignature<P>(dec, sig)) return -1;
    ExpandedPublicKey<P> key;
    ExpandPublicKey<P>(key, pk);
    return VerifyInternal<P>(sig, dec, m, mlen, MessagePrefix{ctx, ctxlen}, key);
}

template <typename P>
int VerifyExpanded(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                   size_t ctxlen, const ExpandedPublicKey<P>& key)
{
    if (ctxlen > 255 || siglen != Sizes<P>::SIGNATURE_BYTES) return -1;
    DecodedSignature<P> dec;
    if (!DecodeSignature<P>(dec, sig)) return -1;
    return VerifyInternal<P>(sig, dec, m, mlen, MessagePrefix{ctx, ctxlen}, key);
}

template <typename P>
int SignAttached(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                 const uint8_t* sk)
{
    constexpr size_t SIG = Sizes<P>::SIGNATURE_BYTES;
    if (ctxlen > 255) return -1;
    // Moved first so that the message may already sit inside the output buffer.
    if (mlen > 0) std::memmove(sm + SIG, m, mlen);
    size_t siglen;
    const int ret = Signature<P>(sm, &siglen, sm + SIG, mlen, ctx, ctxlen, sk);
    *smlen = SIG + mlen;
    return ret;
}

template <typename P>
int OpenAttached(uint8_t* m, size_t* mlen, size_t m_capacity, const uint8_t* sm, size_t smlen, const uint8_t* ctx,
                 size_t ctxlen, const uint8_t* pk)
{
    constexpr size_t SIG = Sizes<P>::SIGNATURE_BYTES;
    if (smlen >= SIG && smlen - SIG <= m_capacity && Verify<P>(sm, SIG, sm + SIG, smlen - SIG, ctx, ctxlen, pk) == 0) {
        if (smlen > SIG) std::memmove(m, sm + SIG, smlen - SIG);
        *mlen = smlen - SIG;
        return 0;
    }
    *mlen = 0;
    const size_t wipe = smlen < m_capacity ? smlen : m_capacity;
    if (wipe > 0) std::memset(m, 0, wipe);
    return -1;
}

} // namespace mldsa

#endif // HALMIRET_MLDSA_MLDSA_IMPL_H
