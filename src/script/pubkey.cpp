/*
 * Checks, recovers, derives and tweaks secp256k1 public keys by converting between stored bytes
 * and libsecp256k1's own structures. Operations that need a curve point parse the bytes anew, so
 * no parsed form is cached and a bad key shows up as a failed parse. DER signatures pass through
 * one lax parser, while Schnorr and compact signatures have fixed sizes and go to the library
 * directly. The taproot methods share one prepared hash state, which they copy. Creating and
 * checking a tweak use the same hash, so the two agree on an output key.
 */
#include <script/pubkey.h>

#include <util/check.h>

#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

namespace {

// The static context is enough for parsing, verification and public tweaks. Signing, or computing
// a public key from a secret one, would need a context made with secp256k1_context_create.
const secp256k1_context* Ctx() { return secp256k1_context_static; }

// The self-test must run before the static context is used; running it while this unit's other
// statics are built puts it ahead of every caller that reaches the keys through this file.
HashWriter BuildTapTweakHasher()
{
    secp256k1_selftest();
    return MakeTaggedHashWriter("TapTweak");
}

} // namespace

// Initialising this constant is what triggers the self-test. As a function-local static it would
// delay the test until the first tweak, after other library calls may have run.
const HashWriter TAPTWEAK_HASHER = BuildTapTweakHasher();

bool ParseDerSignatureLax(secp256k1_ecdsa_signature* sig, std::span<const unsigned char> input)
{
    const unsigned char zero64[64] = {};
    // A zero R and S parse but never verify: the fallback for values out of range.
    secp256k1_ecdsa_signature_parse_compact(Ctx(), sig, zero64);

    const size_t inputlen = input.size();
    size_t pos = 0;

    // Sequence tag and its length, which is skipped without being trusted.
    if (pos == inputlen || input[pos] != 0x30) return false;
    pos++;
    if (pos == inputlen) return false;
    size_t lenbyte = input[pos++];
    // A set high bit marks the long form, where the low seven bits count the length bytes that
    // follow: 0x81 skips one more byte, 0x45 skips none.
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    // Reads one INTEGER header, leaving `pos` at its first content byte.
    auto read_integer = [&](size_t& out_pos, size_t& out_len) -> bool {
        if (pos == inputlen || input[pos] != 0x02) return false;
        pos++;
        if (pos == inputlen) return false;
        size_t lb = input[pos++];
        size_t len;
        if (lb & 0x80) {
            lb -= 0x80;
            if (lb > inputlen - pos) return false;
            // Zero padding is dropped before the limit below is applied. The length 85 00 00 00 00
            // 21 leaves one significant byte and gives 33.
            while (lb > 0 && input[pos] == 0) {
                pos++;
                lb--;
            }
            // Lengths needing four or more bytes cannot describe a real signature.
            if (lb >= 4) return false;
            len = 0;
            while (lb > 0) {
                // Length bytes are big-endian: 01 02 gives 258. With at most three of them the
                // result stays below 2^24.
                len = (len << 8) + input[pos];
                pos++;
                lb--;
            }
        } else {
            len = lb;
        }
        // `pos` never exceeds `inputlen`, so the subtraction cannot wrap. Passing this test keeps
        // the later reads and copies of the integer inside the input.
        if (len > inputlen - pos) return false;
        out_pos = pos;
        out_len = len;
        pos += len;
        return true;
    };

    size_t rpos, rlen, spos, slen;
    // R must be read before S, because both calls advance the shared `pos`. Bytes left over after
    // S are ignored.
    if (!read_integer(rpos, rlen)) return false;
    if (!read_integer(spos, slen)) return false;

    // DER puts a zero byte before an integer whose top bit is set, so a 33-byte R starting with 00
    // becomes 32 bytes here and still fits.
    while (rlen > 0 && input[rpos] == 0) {
        rlen--;
        rpos++;
    }
    while (slen > 0 && input[spos] == 0) {
        slen--;
        spos++;
    }
    unsigned char tmpsig[64] = {};
    bool overflow = rlen > 32 || slen > 32;
    if (!overflow) {
        // Both numbers are right-aligned in their 32-byte halves: a 31-byte R starts at offset 1,
        // a 32-byte S at offset 32. The zeroed buffer supplies the padding.
        std::memcpy(tmpsig + 32 - rlen, input.data() + rpos, rlen);
        std::memcpy(tmpsig + 64 - slen, input.data() + spos, slen);
        // The compact parser refuses an R or S at or above the group order, which the length test
        // alone cannot detect.
        overflow = !secp256k1_ecdsa_signature_parse_compact(Ctx(), sig, tmpsig);
    }
    if (overflow) secp256k1_ecdsa_signature_parse_compact(Ctx(), sig, zero64);
    return true;
}

bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    // Parsing checks that the point is on the curve, and for the hybrid headers 6 and 7 also that
    // the header matches the parity of y.
    return secp256k1_ec_pubkey_parse(Ctx(), &pubkey, m_vch, size());
}

bool CPubKey::VerifySignature(const uint256& hash, std::span<const unsigned char> sig) const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_signature parsed;
    if (!secp256k1_ec_pubkey_parse(Ctx(), &pubkey, m_vch, size())) return false;
    if (!ParseDerSignatureLax(&parsed, sig)) return false;
    // The library verifies only low-S signatures; consensus accepts both halves.
    secp256k1_ecdsa_signature_normalize(Ctx(), &parsed, &parsed);
    return secp256k1_ecdsa_verify(Ctx(), &parsed, hash.data(), &pubkey);
}

bool CPubKey::IsLowSSignature(std::span<const unsigned char> sig)
{
    secp256k1_ecdsa_signature parsed;
    if (!ParseDerSignatureLax(&parsed, sig)) return false;
    // With a null output the library only reports whether S was high. Out-of-range values were
    // replaced by zeros, which count as low, so it is verification that rejects them.
    return !secp256k1_ecdsa_signature_normalize(Ctx(), nullptr, &parsed);
}

bool CPubKey::RecoverCompact(const uint256& hash, std::span<const unsigned char> sig)
{
    if (sig.size() != COMPACT_SIGNATURE_SIZE) return false;
    // The header is 27 plus the recovery id, plus 4 for a compressed key. For 32 the difference is
    // 5: recovery id 1, compressed.
    const int recid = (sig[0] - 27) & 3;
    const bool compressed = ((sig[0] - 27) & 4) != 0;
    secp256k1_ecdsa_recoverable_signature rsig;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &rsig, sig.data() + 1, recid)) return false;
    // Recovery finds whichever key fits the hash and signature, so success proves nothing until
    // the caller compares the result with an expected key.
    if (!secp256k1_ecdsa_recover(Ctx(), &pubkey, &rsig, hash.data())) return false;
    unsigned char pub[SIZE];
    // In and out: the buffer's capacity going in, the number of bytes written coming back.
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(Ctx(), pub, &publen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Set(std::span<const unsigned char>{pub, publen});
    return true;
}

bool CPubKey::Uncompress()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(Ctx(), &pubkey, m_vch, size())) return false;
    unsigned char pub[SIZE];
    size_t publen = SIZE;
    // A key already 65 bytes long is rewritten too, so a hybrid header becomes 4.
    secp256k1_ec_pubkey_serialize(Ctx(), pub, &publen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(std::span<const unsigned char>{pub, publen});
    return true;
}

bool CPubKey::Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const
{
    Assert(IsValid());
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    Bip32ChildHash(cc, nChild, m_vch[0], m_vch + 1, out);
    // The first half of the hash is the tweak, the second the child chain code. The chain code is
    // written before the steps that can fail, so after false `ccChild` has changed but
    // `pubkeyChild` has not.
    std::memcpy(ccChild.data(), out + 32, 32);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(Ctx(), &pubkey, m_vch, size())) return false;
    // Fails when the tweak is not below the group order or the sum is the point at infinity. BIP
    // 32 treats such an index as having no key, and the next one is used.
    if (!secp256k1_ec_pubkey_tweak_add(Ctx(), &pubkey, out)) return false;
    unsigned char pub[COMPRESSED_SIZE];
    size_t publen = COMPRESSED_SIZE;
    secp256k1_ec_pubkey_serialize(Ctx(), pub, &publen, &pubkey, SECP256K1_EC_COMPRESSED);
    pubkeyChild.Set(std::span<const unsigned char>{pub, publen});
    return true;
}

bool XOnlyPubKey::IsFullyValid() const
{
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(Ctx(), &pubkey, m_keydata.data());
}

bool XOnlyPubKey::VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const
{
    // A wrong size aborts instead of returning false, so a caller holding a 65-byte taproot
    // signature must remove the hash type byte first.
    Assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(Ctx(), &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(Ctx(), sigbytes.data(), msg.data(), 32, &pubkey);
}

uint256 XOnlyPubKey::TapTweakHash(const uint256* merkle_root) const
{
    // The copy resumes after the tag prefix and leaves the shared state untouched for other
    // threads.
    HashWriter hasher = TAPTWEAK_HASHER;
    hasher.write(std::as_bytes(std::span{m_keydata.data(), 32}));
    if (merkle_root) hasher.write(std::as_bytes(std::span{merkle_root->data(), 32}));
    return hasher.GetSHA256();
}

bool XOnlyPubKey::VerifyTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(Ctx(), &internal_key, internal.data())) return false;
    const uint256 tweak = internal.TapTweakHash(&merkle_root);
    // The library recomputes the tweaked point and compares both its x coordinate and its parity,
    // so the right key with the wrong parity fails.
    return secp256k1_xonly_pubkey_tweak_add_check(Ctx(), m_keydata.data(), parity, &internal_key, tweak.data());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::CreateTapTweak(const uint256* merkle_root) const
{
    secp256k1_xonly_pubkey base_point;
    if (!secp256k1_xonly_pubkey_parse(Ctx(), &base_point, m_keydata.data())) return std::nullopt;
    const uint256 tweak = TapTweakHash(merkle_root);
    secp256k1_pubkey out;
    if (!secp256k1_xonly_pubkey_tweak_add(Ctx(), &out, &base_point, tweak.data())) return std::nullopt;
    // Starts outside the valid range so that the assertion below would notice if the library had
    // not set it.
    int parity = -1;
    secp256k1_xonly_pubkey out_xonly;
    if (!secp256k1_xonly_pubkey_from_pubkey(Ctx(), &out_xonly, &parity, &out)) return std::nullopt;
    Assert(parity == 0 || parity == 1);
    unsigned char ser[32];
    secp256k1_xonly_pubkey_serialize(Ctx(), ser, &out_xonly);
    // The real parity: a control block carries it, and a constant would break every script-path
    // spend of an output whose key happens to have the other parity.
    return std::make_pair(XOnlyPubKey(std::span<const unsigned char>{ser, 32}), parity == 1);
}

CPubKey XOnlyPubKey::EvenYFullKey() const
{
    unsigned char full[33];
    full[0] = 0x02;
    std::memcpy(full + 1, m_keydata.data(), 32);
    // The x coordinate is not checked, so the result passes IsValid even when no curve point has
    // that x; IsFullyValid tells.
    return CPubKey(std::span<const unsigned char>{full, 33});
}

// An x-only key does not say which of the two full keys was hashed into an id, so a lookup by key
// id has to try both.
std::pair<CKeyID, CKeyID> XOnlyPubKey::CandidateKeyIds() const
{
    unsigned char full[33];
    std::memcpy(full + 1, m_keydata.data(), 32);
    full[0] = 0x02;
    const CKeyID even(Hash160(std::span<const unsigned char>{full, 33}));
    full[0] = 0x03;
    const CKeyID odd(Hash160(std::span<const unsigned char>{full, 33}));
    return {even, odd};
}
