/*
 * Tests the form of ECDSA signature elements and public keys from their bytes and the flags alone;
 * no signature is verified. CheckSigEncoding goes from DER shape to low S to hash type, and the
 * first rule broken decides the error.
 */
#include <script/sigencoding.h>

#include <script/pubkey.h>

namespace {

bool SetError(ScriptError* serror, ScriptError err)
{
    if (serror) *serror = err;
    return false;
}

bool IsCompressedOrUncompressed(std::span<const unsigned char> key)
{
    if (key.size() == CPubKey::COMPRESSED_SIZE) return key[0] == 0x02 || key[0] == 0x03;
    if (key.size() == CPubKey::SIZE) return key[0] == 0x04;
    return false;
}

bool IsCompressed(std::span<const unsigned char> key)
{
    return key.size() == CPubKey::COMPRESSED_SIZE && (key[0] == 0x02 || key[0] == 0x03);
}

bool IsDefinedBaseType(unsigned char t) { return t >= 1 && t <= 3; }

} // namespace

bool IsStrictDerSignature(std::span<const unsigned char> sig)
{
    // Layout: 0x30 len 0x02 rlen R 0x02 slen S hashtype, with R and S minimal positive integers.
    const size_t len = sig.size();
    // The shortest element is 30 06 02 01 R 02 01 S and the hash type, 9 bytes; the longest has R
    // and S of 33 bytes each, 2 + 35 + 35 + 1 = 73.
    if (len < 9 || len > 73) return false;
    if (sig[0] != 0x30) return false;
    if (sig[1] != len - 3) return false;
    const size_t rlen = sig[3];
    // 5 + rlen is the index of the S length byte, so it must lie inside the element before it is
    // read.
    if (5 + rlen >= len) return false;
    const size_t slen = sig[5 + rlen];
    // Seven bytes are neither R nor S: two tags with lengths, the outer tag and length, and the
    // hash type.
    if (rlen + slen + 7 != len) return false;

    if (sig[2] != 0x02) return false;
    if (rlen == 0) return false;
    if (sig[4] & 0x80) return false;
    // A leading zero is allowed only to keep the number positive: 00 80 passes, 00 7f does not.
    if (rlen > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;

    if (sig[rlen + 4] != 0x02) return false;
    if (slen == 0) return false;
    if (sig[rlen + 6] & 0x80) return false;
    if (slen > 1 && sig[rlen + 6] == 0x00 && !(sig[rlen + 7] & 0x80)) return false;
    return true;
}

bool CheckSigEncoding(std::span<const unsigned char> sig, uint32_t flags, ScriptError* serror)
{
    if (sig.empty()) return true;
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) && !IsStrictDerSignature(sig)) {
        return SetError(serror, SCRIPT_ERR_SIG_DER);
    }
    // The hash-type byte is cut off first; the empty element has already returned, so the size
    // cannot wrap.
    if ((flags & SCRIPT_VERIFY_LOW_S) && !CPubKey::IsLowSSignature(sig.first(sig.size() - 1))) {
        return SetError(serror, SCRIPT_ERR_SIG_HIGH_S);
    }
    if (flags & SCRIPT_VERIFY_STRICTENC) {
        const unsigned char c = sig.back();
        const bool unified_on = (flags & SCRIPT_VERIFY_UNIFIED_SIGHASH) != 0;
        // With the unified rule on, 0xa1 reduces to 1 and passes. With it off, 0x21 stays
        // undefined here and gets the not-active error below, while 0x24 gets the plain hash-type
        // error.
        const unsigned char base = c & ~(0x80 | (unified_on ? 0x20 : 0x00));
        if (!IsDefinedBaseType(base)) {
            // Tell a signer that opted in to the unified hash where it is not enabled apart from
            // a plainly undefined hash type.
            if ((c & 0x20) && !unified_on && IsDefinedBaseType(c & ~(0x80 | 0x20))) {
                return SetError(serror, SCRIPT_ERR_SIG_UNIFIED_NOT_ACTIVE);
            }
            return SetError(serror, SCRIPT_ERR_SIG_HASHTYPE);
        }
    }
    return true;
}

bool CheckPubKeyEncoding(std::span<const unsigned char> pubkey, uint32_t flags, SigVersion sigversion,
                         ScriptError* serror)
{
    if ((flags & SCRIPT_VERIFY_STRICTENC) && !IsCompressedOrUncompressed(pubkey)) {
        return SetError(serror, SCRIPT_ERR_PUBKEYTYPE);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) && sigversion == SigVersion::WITNESS_V0 && !IsCompressed(pubkey)) {
        return SetError(serror, SCRIPT_ERR_WITNESS_PUBKEYTYPE);
    }
    return true;
}
