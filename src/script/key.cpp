/*
 * Turns 32-byte secp256k1 secrets into public keys, signatures, BIP 32 children and DER or 74-byte
 * encodings, and reads those encodings back. ECC_Start has to run first, since even accepting a
 * secret is checked through the shared signing context. Secrets enter through a range check, so
 * later operations treat a library failure on a held key as a programming error and assert. ECDSA
 * and Schnorr signatures are checked against the public key before success is reported. A batch
 * helper does the equivalent for many public keys at once, by comparing the sum of the secrets
 * with the sum of the points.
 */
#include <script/key.h>
#include <script/key_batch.h>

#include <crypto/ellswift.h>
#include <crypto/hash.h>
#include <crypto/hmac_sha512.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/random.h>
#include <util/secure_wipe.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Written only by ECC_Start and ECC_Stop, before and after every other use.
secp256k1_context* secp256k1_context_sign = nullptr;

// These four tables are only copied into the exported private-key form; the curve arithmetic uses
// the library's own constants. CURVE_GY is needed just for the uncompressed form.
const unsigned char CURVE_P[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
const unsigned char CURVE_N[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
const unsigned char CURVE_GX[32] = {
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
const unsigned char CURVE_GY[32] = {
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};

// Both overloads write at p and advance it, so successive calls lay fields end to end. Neither
// knows the buffer's end: the caller must have reserved room for the whole form.
void Append(unsigned char*& p, std::initializer_list<unsigned char> bytes)
{
    for (const unsigned char b : bytes) *p++ = b;
}
void Append(unsigned char*& p, const unsigned char* data, size_t len)
{
    std::memcpy(p, data, len);
    p += len;
}

/** SEC 1 ECPrivateKey with the explicit SEC 2 parameters of secp256k1, as legacy wallets store it,
 *  around the secret and its serialized public key (33 or 65 bytes, as `compressed` says). */
void WritePrivKeyForm(unsigned char* seckey, size_t* seckeylen, const unsigned char* key32, const unsigned char* pub,
                      bool compressed)
{
    // The larger size is demanded for both forms, so a caller passes a 279-byte buffer and trims
    // it afterwards even when only 214 bytes get written.
    Assert(*seckeylen >= CKey::SIZE);
    const size_t publen = compressed ? 33 : 65;
    unsigned char* p = seckey;
    if (compressed) {
        // The DER lengths here are fixed numbers that must agree with everything appended below.
        // 0x81 0xD3 announces 211 bytes, plus the 3 header bytes gives 214; the long form's 0x82
        // 0x01 0x13 announces 275, plus 4 gives 279. Changing any later field means changing these
        // too.
        Append(p, {0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20});
    } else {
        Append(p, {0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20});
    }
    Append(p, key32, 32);
    if (compressed) {
        Append(p, {0xA0, 0x81, 0x85, 0x30, 0x81, 0x82});
    } else {
        Append(p, {0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2});
    }
    Append(p, {0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00});
    Append(p, CURVE_P, 32);
    Append(p, {0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07});
    if (compressed) {
        // An octet string of 0x21 = 33 bytes: the prefix 0x02 for an even Y, then X alone. The
        // other branch announces 0x41 = 65 bytes: prefix 0x04, X and Y.
        Append(p, {0x04, 0x21, 0x02});
        Append(p, CURVE_GX, 32);
    } else {
        Append(p, {0x04, 0x41, 0x04});
        Append(p, CURVE_GX, 32);
        Append(p, CURVE_GY, 32);
    }
    // The integer is 33 bytes long because DER integers are signed: without the leading zero, a
    // top byte of 0xFF would read as a negative number.
    Append(p, {0x02, 0x21, 0x00});
    Append(p, CURVE_N, 32);
    Append(p, {0x02, 0x01, 0x01});
    if (compressed) {
        // Nested lengths: 0x22 = 34 is the zero count of unused bits plus the 33 key bytes, and
        // 0x24 = 36 adds the bit string's own two header bytes. The long form counts 66 and 68 for
        // a 65-byte key.
        Append(p, {0xA1, 0x24, 0x03, 0x22, 0x00});
    } else {
        Append(p, {0xA1, 0x44, 0x03, 0x42, 0x00});
    }
    Append(p, pub, publen);
    *seckeylen = static_cast<size_t>(p - seckey);
    // The end pointer is compared with the exact expected size, which catches a template edit that
    // changes the number of bytes written.
    if (compressed) {
        Assert(*seckeylen == CKey::COMPRESSED_SIZE);
    } else {
        Assert(*seckeylen == CKey::SIZE);
    }
}

/** The form above for a secret, with its public key computed here. */
int ec_seckey_export_der(const secp256k1_context* ctx, unsigned char* seckey, size_t* seckeylen,
                         const unsigned char* key32, bool compressed)
{
    Assert(*seckeylen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    // Fails for a secret outside 1 .. n-1; the zero length then tells the caller that nothing was
    // written.
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, key32)) {
        *seckeylen = 0;
        return 0;
    }
    unsigned char pub[65];
    size_t len = compressed ? 33 : 65;
    secp256k1_ec_pubkey_serialize(ctx, pub, &len, &pubkey, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    WritePrivKeyForm(seckey, seckeylen, key32, pub, compressed);
    return 1;
}

/** Lenient reader of the form above: only the version and the secret are read, and every length
 *  is checked against what remains. */
int ec_seckey_parse_der(const secp256k1_context* ctx, unsigned char* out32, const unsigned char* seckey, size_t seckeylen)
{
    // Each check below compares the bytes left before end with what is about to be read, so the
    // order of check, read and advance must be kept.
    const unsigned char* end = seckey + seckeylen;
    // The output starts as zeros so that a secret stored in fewer than 32 bytes ends up
    // left-padded.
    std::memset(out32, 0, 32);
    // Clears the output again, because a failure after the copy would otherwise leave rejected
    // secret bytes behind.
    auto fail = [&] {
        std::memset(out32, 0, 32);
        return 0;
    };
    if (end - seckey < 1 || *seckey != 0x30) return fail();
    ++seckey;
    // Only the long form of a DER length is accepted. The low seven bits give the number of length
    // bytes that follow, here one or two.
    if (end - seckey < 1 || !(*seckey & 0x80)) return fail();
    const size_t lenb = *seckey & ~0x80u;
    ++seckey;
    if (lenb < 1 || lenb > 2) return fail();
    if (end - seckey < static_cast<ptrdiff_t>(lenb)) return fail();
    // Big-endian length: bytes 0x01 0x13 give 0x13 | 0x01 << 8 = 275, and a single 0xD3 gives 211.
    // The value only has to fit in what remains; bytes past the sequence are tolerated.
    const size_t len = seckey[lenb - 1] | (lenb > 1 ? static_cast<size_t>(seckey[lenb - 2]) << 8 : 0);
    seckey += lenb;
    if (end - seckey < static_cast<ptrdiff_t>(len)) return fail();
    if (end - seckey < 3 || seckey[0] != 0x02 || seckey[1] != 0x01 || seckey[2] != 0x01) return fail();
    seckey += 3;
    if (end - seckey < 2 || seckey[0] != 0x04) return fail();
    const size_t oslen = seckey[1];
    seckey += 2;
    // The length is read as a single byte, so the limit of 32 also refuses long-form lengths,
    // which start at 0x80, and keeps the copy below inside out32.
    if (oslen > 32 || end - seckey < static_cast<ptrdiff_t>(oslen)) return fail();
    // Right-aligns the big-endian secret: one stored byte 0x05 lands in out32[31], with zeros
    // before it.
    std::memcpy(out32 + (32 - oslen), seckey, oslen);
    if (!secp256k1_ec_seckey_verify(ctx, out32)) return fail();
    return 1;
}

// The compact form starts with R in big-endian order, so its first byte shows the top bit. When
// that bit is set, DER has to put a zero byte in front of R, making it 33 bytes long.
bool SigHasLowR(const secp256k1_ecdsa_signature* sig)
{
    unsigned char compact[64];
    // Serialisation with the static context cannot fail.
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, sig);
    return compact[0] < 0x80;
}

} // namespace

// A copy gets its own locked buffer, reusing the one already held if there is one. The compression
// flag is copied even from an invalid key, so that copies compare equal.
CKey& CKey::operator=(const CKey& other)
{
    if (this != &other) {
        if (other.m_keydata) {
            MakeKeyData();
            *m_keydata = *other.m_keydata;
        } else {
            ClearKeyData();
        }
        m_compressed = other.m_compressed;
    }
    return *this;
}

bool operator==(const CKey& a, const CKey& b)
{
    // The size test ahead of memcmp matters because begin() is null for an invalid key. Two
    // invalid keys are equal when their compression flags match.
    return a.m_compressed == b.m_compressed && a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.begin(), b.begin(), 32) == 0);
}

bool CKey::IsValidSecret(std::span<const unsigned char> secret)
{
    // The length is tested first because the library call reads 32 bytes whatever the span's size.
    return secret.size() == 32 && secp256k1_ec_seckey_verify(secp256k1_context_sign, secret.data());
}

void CKey::SetSecret(std::span<const unsigned char> secret, bool compressed)
{
    if (!IsValidSecret(secret)) {
        ClearKeyData();
        return;
    }
    MakeKeyData();
    // Reached only after the range check, which upholds the rule that a non-null m_keydata holds a
    // usable secret.
    std::copy(secret.begin(), secret.end(), m_keydata->begin());
    m_compressed = compressed;
}

void CKey::GenerateRandom(bool compressed)
{
    MakeKeyData();
    // Draws again when the bytes are zero or not below the group order. Reducing them instead
    // would favour some secrets; a second round is vanishingly rare.
    do {
        FillStrongRandomBytes(std::span<unsigned char>{m_keydata->data(), 32});
    } while (!IsValidSecret(*m_keydata));
    m_compressed = compressed;
}

CPubKey CKey::GetPubKey() const
{
    Assert(m_keydata);
    secp256k1_pubkey pubkey;
    // Cannot fail for a secret in range, so the result is asserted. An invalid key has already
    // stopped at the assertion above.
    const int ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &pubkey, begin());
    Assert(ret);
    unsigned char pub[CPubKey::SIZE];
    size_t clen = m_compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &clen, &pubkey,
                                  m_compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey result(std::span<const unsigned char>{pub, clen});
    Assert(result.size() == clen);
    Assert(result.IsValid());
    return result;
}

CPrivKey CKey::GetPrivKey() const
{
    Assert(m_keydata);
    CPrivKey seckey(CKey::SIZE);
    size_t seckeylen = CKey::SIZE;
    const int ret = ec_seckey_export_der(secp256k1_context_sign, seckey.data(), &seckeylen, begin(), m_compressed);
    Assert(ret);
    // Trims the 279-byte buffer to the length actually written, 214 for a compressed key.
    seckey.resize(seckeylen);
    return seckey;
}

bool CKey::LoadPrivKey(const CPrivKey& privkey, const CPubKey& pubkey, bool skip_check)
{
    MakeKeyData();
    if (!ec_seckey_parse_der(secp256k1_context_sign, m_keydata->data(), privkey.data(), privkey.size())) {
        // The parser has zeroed the buffer by now, and a zero secret must not count as valid, so
        // the buffer is dropped.
        ClearKeyData();
        return false;
    }
    // The parser does not report which form it read, so the compression comes from the supplied
    // public key. It must be set before VerifyPubKey, which compares the flags first.
    m_compressed = pubkey.IsCompressed();
    if (skip_check) return true;
    // A mismatch returns false but leaves the parsed secret in the key, so callers have to go by
    // the return value and not by IsValid().
    return VerifyPubKey(pubkey);
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case,
               CPubKey* checked_pubkey) const
{
    if (!m_keydata) return false;
    sig.resize(CPubKey::SIGNATURE_SIZE);
    size_t sig_len = CPubKey::SIGNATURE_SIZE;
    unsigned char extra_entropy[32] = {};
    // test_case fills the first four bytes, little-endian, and the other 28 stay zero. It reaches
    // the nonce function only when grinding is off and it is nonzero.
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature signature;
    uint32_t counter = 0;
    // The first attempt with grinding passes no extra entropy, giving the plain RFC 6979 nonce.
    // Retries then use counter values 1, 2 and so on, so the same key and hash give the same
    // signature every time.
    int ret = secp256k1_ecdsa_sign(secp256k1_context_sign, &signature, hash.data(), begin(),
                                   secp256k1_nonce_function_rfc6979, (!grind && test_case) ? extra_entropy : nullptr);
    // A low R saves a byte in every signature; each retry succeeds with probability 1/2.
    while (ret && !SigHasLowR(&signature) && grind) {
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(secp256k1_context_sign, &signature, hash.data(), begin(),
                                   secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    Assert(ret);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, sig.data(), &sig_len, &signature);
    // DER length varies with the leading bytes of R and S, so the buffer is sized for the largest
    // signature first and cut to the real length here.
    sig.resize(sig_len);
    // Guards against a faulty computation leaking the key through a bad signature.
    secp256k1_pubkey pk;
    ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &pk, begin());
    Assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &signature, hash.data(), &pk);
    Assert(ret);
    // Reuses the point computed for the check above, which spares a caller who needs both
    // signature and public key a second multiplication.
    if (checked_pubkey) {
        unsigned char pub[CPubKey::SIZE];
        size_t pub_len = m_compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &pub_len, &pk,
                                      m_compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
        *checked_pubkey = CPubKey(std::span<const unsigned char>{pub, pub_len});
    }
    return true;
}

bool CKey::VerifyPubKey(const CPubKey& pubkey) const
{
    // Compared explicitly because a signature check depends only on the point and would accept the
    // same key in the other encoding.
    if (pubkey.IsCompressed() != m_compressed) return false;
    unsigned char rnd[8];
    // Random bytes make the signed message differ from call to call. The fixed text in front keeps
    // it distinct from hashes signed for other purposes.
    FillRandomBytes(std::span<unsigned char>{rnd});
    static constexpr std::string_view STR = "Vorlane key verification\n";
    uint256 hash;
    CHash256().Write(std::span{reinterpret_cast<const unsigned char*>(STR.data()), STR.size()}).Write(rnd).Finalize(hash);
    std::vector<unsigned char> sig;
    // An invalid key makes Sign return false, so the answer is false and not an assertion.
    return Sign(hash, sig) && pubkey.VerifySignature(hash, sig);
}

bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& sig) const
{
    if (!m_keydata) return false;
    sig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(secp256k1_context_sign, &rsig, hash.data(), begin(),
                                               secp256k1_nonce_function_rfc6979, nullptr);
    Assert(ret);
    // Writes R and S from index 1, leaving sig[0] for the header, and sets the recovery id to a
    // value from 0 to 3.
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &sig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec != -1);
    // The header lies between 27 and 34: recovery id 1 with a compressed key gives 27 + 1 + 4 =
    // 32. A verifier needs the flag to rebuild the public key in the right encoding.
    sig[0] = static_cast<unsigned char>(27 + rec + (m_compressed ? 4 : 0));
    secp256k1_pubkey epk, rpk;
    ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &epk, begin());
    Assert(ret);
    // Recovers the public key from the finished signature and compares it with the key's own,
    // which checks the recovery id as well as R and S.
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &rpk, &rsig, hash.data());
    Assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &epk, &rpk);
    Assert(ret == 0);
    return true;
}

bool CKey::SignSchnorrTweaked(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                              const uint256& aux) const
{
    // An invalid key or a failed tweak produces an invalid pair, which SignSchnorr reports as
    // false.
    const KeyPair kp(*this, merkle_root);
    return kp.SignSchnorr(hash, sig, aux);
}

bool CKey::Derive(CKey& key_child, ChainCode& cc_child, unsigned int n_child, const ChainCode& cc) const
{
    // The top bit of n_child marks a hardened child. 0x80000000 shifts to 1, so the public key is
    // not computed and an empty one is passed; 5 shifts to 0 and needs it.
    return Derive(key_child, cc_child, n_child, cc, (n_child >> 31) == 0 ? GetPubKey() : CPubKey{});
}

bool CKey::Derive(CKey& key_child, ChainCode& cc_child, unsigned int n_child, const ChainCode& cc,
                  const CPubKey& own_pubkey) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    // The 64-byte hash lives in wiped memory because its first half, together with the parent
    // secret, yields the child secret.
    std::vector<unsigned char, secure_allocator<unsigned char>> vout(64);
    if ((n_child >> 31) == 0) {
        Assert(own_pubkey.size() == CPubKey::COMPRESSED_SIZE);
        // The compressed key is split into its prefix byte and 32-byte X. The hardened branch has
        // the same 33-byte shape, with a zero byte ahead of the secret.
        Bip32ChildHash(cc, n_child, own_pubkey[0], own_pubkey.begin() + 1, vout.data());
    } else {
        Assert(size() == 32);
        Bip32ChildHash(cc, n_child, 0, begin(), vout.data());
    }
    std::memcpy(cc_child.begin(), vout.data() + 32, 32);
    // The child begins as a copy of the parent secret, and the first half of the hash is then
    // added to it modulo the group order.
    key_child.SetSecret(std::span<const unsigned char>{begin(), 32}, true);
    const bool ret = secp256k1_ec_seckey_tweak_add(secp256k1_context_sign, key_child.m_keydata->data(), vout.data());
    // The addition fails when the tweak is not below the group order or the sum is zero. The child
    // key is cleared, while cc_child has already been written and should be ignored.
    if (!ret) key_child.ClearKeyData();
    return ret;
}

EllSwiftPubKey CKey::EllSwiftCreate(std::span<const std::byte> ent32) const
{
    Assert(m_keydata);
    Assert(ent32.size() == 32);
    std::array<std::byte, EllSwiftPubKey::SIZE> encoded_pubkey;
    const int success = ellswift::Create(secp256k1_context_sign, reinterpret_cast<unsigned char*>(encoded_pubkey.data()),
                                         begin(), reinterpret_cast<const unsigned char*>(ent32.data()));
    Assert(success);
    return EllSwiftPubKey(encoded_pubkey);
}

ECDHSecret CKey::ComputeBIP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift,
                                         bool initiating) const
{
    Assert(m_keydata);
    ECDHSecret output;
    const auto* ours = reinterpret_cast<const unsigned char*>(our_ellswift.data());
    const auto* theirs = reinterpret_cast<const unsigned char*>(their_ellswift.data());
    // Both peers must pass the encodings in the same order, initiator's first, or their hashes
    // would differ. The 0 or 1 tells which of the two encodings belongs to this secret.
    const int success = ellswift::Xdh(secp256k1_context_sign, reinterpret_cast<unsigned char*>(output.data()),
                                      initiating ? ours : theirs, initiating ? theirs : ours, begin(),
                                      initiating ? 0 : 1, ellswift::XdhHashBip324, nullptr);
    Assert(success);
    return output;
}

KeyPair::KeyPair(const CKey& key, const uint256* merkle_root)
{
    // The byte array is reinterpreted as the library's struct, so the sizes have to match exactly.
    static_assert(std::tuple_size<KeyType>() == sizeof(secp256k1_keypair));
    if (!key.IsValid()) return;
    m_keypair = key_detail::MakeSecureUnique<KeyType>();
    auto* keypair = reinterpret_cast<secp256k1_keypair*>(m_keypair->data());
    bool success = secp256k1_keypair_create(secp256k1_context_sign, keypair, key.begin());
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        unsigned char pubkey_bytes[32];
        Assert(secp256k1_keypair_xonly_pub(secp256k1_context_sign, &pubkey, nullptr, keypair));
        Assert(secp256k1_xonly_pubkey_serialize(secp256k1_context_sign, pubkey_bytes, &pubkey));
        // Two kinds of empty are told apart: a null pointer never gets here and leaves the key
        // untweaked, while an all-zero root is turned into a null argument and the tweak commits
        // to the key alone.
        const uint256 tweak = XOnlyPubKey(pubkey_bytes).TapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // Frees the record so that IsValid() is true only for a fully built pair, never for one whose
    // tweak failed.
    if (!success) m_keypair.reset();
}

bool KeyPair::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    // A wrong output size asserts even for an invalid pair, which itself returns false without
    // touching sig.
    Assert(sig.size() == 64);
    if (!IsValid()) return false;
    const auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    bool ret = secp256k1_schnorrsig_sign32(secp256k1_context_sign, sig.data(), hash.data(), keypair, aux.data());
    if (ret) {
        secp256k1_xonly_pubkey pubkey_verify;
        // The public key is taken from the same pair that signed, so for a tweaked pair the check
        // runs against the tweaked key.
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey_verify, nullptr, keypair);
        ret = ret && secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.begin(), 32, &pubkey_verify);
    }
    // Erases a signature that failed its own check, since one produced by a faulty computation
    // could reveal the secret.
    if (!ret) SecureWipe(sig.data(), sig.size());
    return ret;
}

void CExtKey::Encode(unsigned char code[ENCODED_SIZE]) const
{
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.begin(), 32);
    // The zero byte pads the secret to 33 bytes, the length of a compressed public key. The layout
    // adds up to 1 + 4 + 4 + 32 + 1 + 32 = 74.
    code[41] = 0;
    Assert(key.size() == 32);
    std::memcpy(code + 42, key.begin(), 32);
}

void CExtKey::Decode(const unsigned char code[ENCODED_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    key.SetSecret(std::span<const unsigned char>{code + 42, 32}, true);
    // A master key has no parent, so depth 0 with child number 5, say, is refused. The
    // fingerprint's byte order is irrelevant as it is only compared with zero. Refusal clears just
    // the key; the other fields keep what was read, so callers check key.IsValid().
    if (code[41] != 0 || (nDepth == 0 && (nChild != 0 || ReadLE32(vchFingerprint) != 0))) key = CKey();
}

bool CExtKey::DeriveChild(CExtKey& out, unsigned int n_child) const
{
    // The depth is a single byte, and one more than 255 would wrap to 0 and look like a master
    // key.
    if (nDepth == 255) return false;
    out.nDepth = static_cast<unsigned char>(nDepth + 1);
    // The fingerprint and a normal child's hash both need the parent's public key: computed once.
    const CPubKey pubkey = key.GetPubKey();
    // The first four bytes of the parent's key id become the child's fingerprint.
    const CKeyID id = pubkey.GetID();
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = n_child;
    // On false, out already holds the new depth, fingerprint and child number, but its key is
    // invalid. The parent must hold a valid compressed key, as the calls here assert it.
    return key.Derive(out.key, out.chaincode, n_child, chaincode, pubkey);
}

CExtPubKey CExtKey::ToExtPubKey() const
{
    CExtPubKey ret;
    ret.nDepth = nDepth;
    std::memcpy(ret.vchFingerprint, vchFingerprint, 4);
    ret.nChild = nChild;
    // Only the key changes kind. The chain code is carried over unchanged, so normal children can
    // also be derived from the public side.
    ret.pubkey = key.GetPubKey();
    ret.chaincode = chaincode;
    return ret;
}

void CExtKey::SetMasterSeed(std::span<const std::byte> seed)
{
    static constexpr std::string_view HASHKEY = "Vorlane seed";
    std::vector<unsigned char, secure_allocator<unsigned char>> vout(64);
    // The fixed text is the HMAC key and the seed is the message. Changing the text would give
    // every seed a different master key.
    HMACSHA512(reinterpret_cast<const unsigned char*>(HASHKEY.data()), HASHKEY.size())
        .Write(reinterpret_cast<const unsigned char*>(seed.data()), seed.size())
        .Finalize(vout.data());
    // The first half becomes the secret and the second the chain code. If the first half is out of
    // range the key is left invalid, and as nothing is returned the caller has to check
    // key.IsValid().
    key.SetSecret(std::span<const unsigned char>{vout.data(), 32}, true);
    std::memcpy(chaincode.begin(), vout.data() + 32, 32);
    nDepth = 0;
    nChild = 0;
    std::memset(vchFingerprint, 0, sizeof(vchFingerprint));
}

bool operator==(const CExtKey& a, const CExtKey& b)
{
    return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, 4) == 0 && a.nChild == b.nChild &&
           a.chaincode == b.chaincode && a.key == b.key;
}

// Builds the same bytes as CKey::GetPrivKey without a point multiplication, for callers that
// already have the public key. Only its validity and compression are checked, so it must be the
// one belonging to this key.
CPrivKey PrivKeyForm(const CKey& key, const CPubKey& pubkey)
{
    Assert(key.IsValid());
    Assert(pubkey.IsValid() && pubkey.IsCompressed() == key.IsCompressed());
    CPrivKey seckey(CKey::SIZE);
    size_t seckeylen = CKey::SIZE;
    WritePrivKeyForm(seckey.data(), &seckeylen, key.begin(), pubkey.data(), key.IsCompressed());
    seckey.resize(seckeylen);
    return seckey;
}

KeyPairBatch::KeyPairBatch() : m_secret_sum(32) {}

// Returns the public key at once but leaves its check to Verify, so results should not be relied
// on until Verify returns true. Each call adds the secret to a running sum and queues the point.
CPubKey KeyPairBatch::PubKeyOf(const CKey& key)
{
    Assert(key.IsValid());
    secp256k1_pubkey point;
    const int ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &point, key.begin());
    Assert(ret);
    // The first secret is copied, because the running sum starts as zero and the library rejects
    // zero as a secret to add to.
    if (m_count == 0) {
        std::memcpy(m_secret_sum.data(), key.begin(), 32);
    } else if (!secp256k1_ec_seckey_tweak_add(secp256k1_context_sign, m_secret_sum.data(), key.begin())) {
        // The secrets summed to zero: the check can no longer tell anything apart.
        m_degenerate = true;
    }
    ++m_count;
    m_points.push_back(point);
    // Folding at a fixed count bounds the memory held for points, however many keys pass through.
    if (m_points.size() == FOLD_SIZE) Fold();
    unsigned char pub[CPubKey::SIZE];
    size_t len = key.IsCompressed() ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &len, &point,
                                  key.IsCompressed() ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    return CPubKey{std::span<const unsigned char>{pub, len}};
}

void KeyPairBatch::Fold()
{
    if (m_points.empty()) return;
    std::vector<const secp256k1_pubkey*> terms;
    terms.reserve(m_points.size() + 1);
    // The earlier total joins as one more term, so the sum covers the whole batch and not just the
    // points queued since the last fold.
    if (m_have_point_sum) terms.push_back(&m_point_sum);
    for (const secp256k1_pubkey& point : m_points) terms.push_back(&point);
    secp256k1_pubkey sum;
    if (secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, terms.data(), terms.size())) {
        m_point_sum = sum;
        m_have_point_sum = true;
    } else {
        // The points summed to infinity, as only secrets summing to zero can make them.
        m_degenerate = true;
    }
    m_points.clear();
}

// Relies on aG + bG = (a + b)G: for secrets 2 and 3 the points must add up to 5G. One extra
// multiplication thus checks the whole batch, though a failure does not tell which key was wrong.
bool KeyPairBatch::Verify()
{
    if (m_count == 0) return true;
    // Brings in points still queued below FOLD_SIZE; without this the point sum would lag behind
    // the secret sum.
    Fold();
    // A degenerate batch reports failure even if each key was right, because the sums can no
    // longer be compared.
    if (m_degenerate || !m_have_point_sum) return false;
    secp256k1_pubkey expected;
    if (!secp256k1_ec_pubkey_create(secp256k1_context_sign, &expected, m_secret_sum.data())) return false;
    return secp256k1_ec_pubkey_cmp(secp256k1_context_static, &expected, &m_point_sum) == 0;
}

void ECC_Start()
{
    // A second start without a stop in between would leak the first context, so it asserts.
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Assert(ctx != nullptr);
    {
        // Blinds the signing computations against timing and power side channels.
        std::vector<unsigned char, secure_allocator<unsigned char>> vseed(32);
        FillRandomBytes(std::span<unsigned char>{vseed.data(), vseed.size()});
        const bool ret = secp256k1_context_randomize(ctx, vseed.data());
        Assert(ret);
    }
    // Published only after randomisation succeeded, so no key operation can pick up an unblinded
    // context.
    secp256k1_context_sign = ctx;
}

void ECC_Stop()
{
    secp256k1_context* ctx = secp256k1_context_sign;
    // The pointer is cleared before the context is destroyed, which makes a repeated stop harmless
    // and allows a later ECC_Start.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

CKey GenerateRandomKey(bool compressed)
{
    CKey key;
    key.GenerateRandom(compressed);
    return key;
}

bool CheckKeyEngineSanity()
{
    CKey key;
    key.GenerateRandom(true);
    const CPubKey pubkey = key.GetPubKey();
    // Exercises random generation, public key creation, signing and verification in one pass. It
    // needs the signing context, so it belongs after ECC_Start.
    return key.VerifyPubKey(pubkey);
}
