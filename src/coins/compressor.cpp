/*
 * Shrinks standard output scripts to a kind byte plus a 20-byte hash or 32-byte x coordinate, and
 * folds an amount's trailing decimal zeros into one digit. Scripts are recognised by exact length
 * and opcode positions; whatever fails to match is left for the caller to store whole. Each
 * decoder must stay the exact inverse of its encoder.
 */
#include <coins/compressor.h>

#include <script/pubkey.h>

#include <cassert>
#include <cstring>

namespace {
bool IsToKeyID(const CScript& s)
{
    return s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 20 && s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG;
}

bool IsToScriptID(const CScript& s)
{
    return s.size() == 23 && s[0] == OP_HASH160 && s[1] == 20 && s[22] == OP_EQUAL;
}

// Only the key's header byte is looked at for compressed keys: checking the curve here would
// cost a point decompression per stored coin and change nothing about what the script means.
bool IsToPubKey(const CScript& s, CPubKey& pubkey)
{
    if (s.size() == 35 && s[0] == 33 && s[34] == OP_CHECKSIG && (s[1] == 0x02 || s[1] == 0x03)) {
        pubkey = CPubKey(std::span{s.data() + 1, 33});
        return true;
    }
    if (s.size() == 67 && s[0] == 65 && s[66] == OP_CHECKSIG && s[1] == 0x04) {
        pubkey = CPubKey(std::span{s.data() + 1, 65});
        // An invalid uncompressed key could not be rebuilt from its x coordinate.
        return pubkey.IsFullyValid();
    }
    return false;
}
} // namespace

// Puts the kind byte first in out, whereas DecompressScript takes the kind apart from the payload.
// On false, out is untouched.
bool CompressScript(const CScript& script, CompressedScript& out)
{
    if (IsToKeyID(script)) {
        out.resize(21);
        out[0] = 0x00;
        std::memcpy(out.data() + 1, script.data() + 3, 20);
        return true;
    }
    if (IsToScriptID(script)) {
        out.resize(21);
        out[0] = 0x01;
        std::memcpy(out.data() + 1, script.data() + 2, 20);
        return true;
    }
    CPubKey pubkey;
    if (IsToPubKey(script, pubkey)) {
        out.resize(33);
        std::memcpy(out.data() + 1, pubkey.data() + 1, 32);
        if (pubkey[0] == 0x02 || pubkey[0] == 0x03) {
            out[0] = pubkey[0];
        } else {
            // The last byte of y gives its parity: even makes kind 4, odd kind 5. The rest of y is
            // dropped.
            out[0] = 0x04 | (pubkey[64] & 0x01);
        }
        return true;
    }
    return false;
}

unsigned int SpecialScriptSizeOf(unsigned int kind)
{
    if (kind == 0 || kind == 1) return 20;
    if (kind >= 2 && kind <= 5) return 32;
    return 0;
}

bool DecompressScript(CScript& script, unsigned int kind, const CompressedScript& in)
{
    // Guards the fixed-size copies below. An unknown kind has size 0, so empty input passes here
    // and the default case refuses it.
    if (in.size() != SpecialScriptSizeOf(kind)) return false;
    unsigned char buf[67];
    size_t len = 0;
    switch (kind) {
    case 0x00:
        buf[0] = OP_DUP;
        buf[1] = OP_HASH160;
        buf[2] = 20;
        std::memcpy(buf + 3, in.data(), 20);
        buf[23] = OP_EQUALVERIFY;
        buf[24] = OP_CHECKSIG;
        len = 25;
        break;
    case 0x01:
        buf[0] = OP_HASH160;
        buf[1] = 20;
        std::memcpy(buf + 2, in.data(), 20);
        buf[22] = OP_EQUAL;
        len = 23;
        break;
    case 0x02:
    case 0x03:
        buf[0] = 33;
        buf[1] = static_cast<unsigned char>(kind);
        std::memcpy(buf + 2, in.data(), 32);
        buf[34] = OP_CHECKSIG;
        len = 35;
        break;
    case 0x04:
    case 0x05: {
        unsigned char vch[33];
        // Kinds 4 and 5 become compressed-key headers 2 and 3, from which Uncompress recovers y;
        // it fails if x is not on the curve.
        vch[0] = static_cast<unsigned char>(kind - 2);
        std::memcpy(vch + 1, in.data(), 32);
        CPubKey pubkey{std::span<const unsigned char>{vch, 33}};
        if (!pubkey.Uncompress()) return false;
        assert(pubkey.size() == 65);
        buf[0] = 65;
        std::memcpy(buf + 1, pubkey.data(), 65);
        buf[66] = OP_CHECKSIG;
        len = 67;
        break;
    }
    default:
        return false;
    }
    script = CScript(buf, buf + len);
    return true;
}

uint64_t EncodeCompressedAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e = 0;
    while ((n % 10) == 0 && e < 9) {
        n /= 10;
        ++e;
    }
    if (e < 9) {
        const int d = static_cast<int>(n % 10);
        n /= 10;
        // The loop stopped at a nonzero digit, so d - 1 fits base 9. For 1200, e = 2, d = 2 and n
        // = 1 give 1 + (9 + 2 - 1) * 10 + 2 = 103.
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    // With e capped at 9 the last digit may be zero, so none is split off: 5000000000 gives 1 + 4
    // * 10 + 9 = 50.
    return 1 + (n - 1) * 10 + 9;
}

uint64_t DecodeCompressedAmount(uint64_t x)
{
    if (x == 0) return 0;
    // Reverses the encoding: 103 becomes 102, so e = 2 and x = 10; then d = 2 and x = 1 give 12,
    // and two zeros restore 1200.
    --x;
    int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n = 0;
    if (e < 9) {
        const int d = static_cast<int>(x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    while (e) {
        n *= 10;
        --e;
    }
    return n;
}
