/*
 * Encrypts and decrypts 16-byte blocks with a 256-bit key, and chains such blocks in CBC mode with
 * optional padding. A constructor expands the key into fifteen round keys, and each block call
 * then takes either the processor's AES instructions or the portable byte-sliced code, by a choice
 * made once per process. Both paths encrypt from the same schedule, but hardware decryption needs
 * a second one derived from it. The CBC classes keep a copy of the IV and hand single blocks to
 * the block ciphers, so every call starts a fresh chain from that IV.
 */
#include <crypto/aes.h>

#include <crypto/aes_internal.h>
#include <crypto/cpuid.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HALMIRET_HAVE_AESNI 1
#endif

namespace {

// The portable cipher computes the S-box as the GF(2^8) inverse (x^254) followed by the affine
// map, on eight bytes at a time packed in a 64-bit word. It uses no lookup tables and no
// data-dependent branches, so its timing and memory accesses reveal nothing about key or data.

constexpr uint64_t BYTES_01 = 0x0101010101010101ULL;

// b must fit in one byte, or the product carries into the neighbouring lanes.
constexpr uint64_t Replicate(unsigned b) { return BYTES_01 * b; }

inline uint64_t XTime(uint64_t a) noexcept
{
    // The top bit of each byte is masked off before the shift so that it cannot spill into the
    // next lane; it comes back as the reduction 0x1b. A byte 0x80 becomes 0x00 ^ 0x1b = 0x1b,
    // while 0x41 simply becomes 0x82.
    return ((a & Replicate(0x7f)) << 1) ^ (((a >> 7) & BYTES_01) * 0x1b);
}

inline uint64_t GMul(uint64_t a, uint64_t b) noexcept
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Multiplying the isolated bit by 0xff turns it into a full-byte mask, so a is added or
        // skipped per lane without a branch.
        r ^= a & (((b >> i) & BYTES_01) * 0xff);
        a = XTime(a);
    }
    return r;
}

//! x^254 per byte: the multiplicative inverse, with 0 mapped to 0.
inline uint64_t GInv(uint64_t x) noexcept
{
    // The exponents add up along the chain: 12 + 3 = 15, four doublings give 240, and 240 + 12 + 2
    // = 254.
    const uint64_t x2 = GMul(x, x);
    const uint64_t x3 = GMul(x2, x);
    const uint64_t x6 = GMul(x3, x3);
    const uint64_t x12 = GMul(x6, x6);
    const uint64_t x15 = GMul(x12, x3);
    const uint64_t x30 = GMul(x15, x15);
    const uint64_t x60 = GMul(x30, x30);
    const uint64_t x120 = GMul(x60, x60);
    const uint64_t x240 = GMul(x120, x120);
    return GMul(GMul(x240, x12), x2);
}

template <int K>
inline uint64_t RotlBytes(uint64_t b) noexcept
{
    // The masks drop the bits that crossed a lane boundary. With K = 1 they are 0xfe and 0x01, so
    // 0x80 turns into 0x01 within its own byte.
    return ((b << K) & Replicate((0xff << K) & 0xff)) | ((b >> (8 - K)) & Replicate((1 << K) - 1));
}

inline uint64_t SubBytes8(uint64_t x) noexcept
{
    const uint64_t b = GInv(x);
    // A zero byte has inverse 0, so only the constant remains and the result is 0x63.
    return b ^ RotlBytes<1>(b) ^ RotlBytes<2>(b) ^ RotlBytes<3>(b) ^ RotlBytes<4>(b) ^ Replicate(0x63);
}

inline uint64_t InvSubBytes8(uint64_t x) noexcept
{
    // The affine map is undone before inverting, the reverse of SubBytes8. For 0x63 the rotations
    // are 0xc6, 0x1b and 0xd8, which xor to 0x05; the constant cancels that and the result is 0.
    return GInv(RotlBytes<1>(x) ^ RotlBytes<3>(x) ^ RotlBytes<6>(x) ^ Replicate(0x05));
}

// The state is 16 bytes in FIPS 197 order: byte 4c + r is row r of column c.

inline void SubBytes(unsigned char s[16]) noexcept
{
    WriteLE64(s, SubBytes8(ReadLE64(s)));
    WriteLE64(s + 8, SubBytes8(ReadLE64(s + 8)));
}

inline void InvSubBytes(unsigned char s[16]) noexcept
{
    WriteLE64(s, InvSubBytes8(ReadLE64(s)));
    WriteLE64(s + 8, InvSubBytes8(ReadLE64(s + 8)));
}

inline void ShiftRows(unsigned char s[16]) noexcept
{
    unsigned char t[16];
    for (int c = 0; c < 4; ++c) {
        // Row r moves left by r columns, so t[1] comes from s[5] and t[13] from s[1]. The separate
        // buffer is needed because writing in place would overwrite bytes still to be read.
        for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) % 4) + r];
    }
    std::memcpy(s, t, 16);
}

inline void InvShiftRows(unsigned char s[16]) noexcept
{
    unsigned char t[16];
    for (int c = 0; c < 4; ++c) {
        // The same index pairs as ShiftRows with source and destination swapped: s[1] goes back to
        // t[5].
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = s[4 * c + r];
    }
    std::memcpy(s, t, 16);
}

// n must be 1 to 31, since a shift by 32 is undefined; the callers use 8, 16 and 24.
inline uint32_t Rotr32(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline uint32_t XTime32(uint32_t a) noexcept
{
    return ((a & 0x7f7f7f7fU) << 1) ^ (((a >> 7) & 0x01010101U) * 0x1b);
}

//! One column as a little-endian word (row r at bits 8r): a_r' = a_r ^ t ^ xtime(a_r ^ a_r+1).
inline uint32_t MixColumn(uint32_t col) noexcept
{
    // Rotating right by 8 brings row r+1 into the place of row r, with row 0 wrapping round to row
    // 3.
    const uint32_t next = Rotr32(col, 8);
    const uint32_t all = col ^ next ^ Rotr32(col, 16) ^ Rotr32(col, 24);
    // For rows db 13 53 45, all is de in each row and row 0 gives db ^ de ^ xtime(c8) = 05 ^ 8b =
    // 8e.
    return col ^ all ^ XTime32(col ^ next);
}

inline void MixColumns(unsigned char s[16]) noexcept
{
    for (int c = 0; c < 4; ++c) WriteLE32(s + 4 * c, MixColumn(ReadLE32(s + 4 * c)));
}

inline void InvMixColumns(unsigned char s[16]) noexcept
{
    // InvMixColumns = MixColumns after adding xtime^2(a_r ^ a_r+2) to each row.
    for (int c = 0; c < 4; ++c) {
        uint32_t col = ReadLE32(s + 4 * c);
        // This makes each row 5·a_r ^ 4·a_r+2, and MixColumn then yields the inverse coefficients
        // 0e, 0b, 0d, 09.
        col ^= XTime32(XTime32(col ^ Rotr32(col, 16)));
        WriteLE32(s + 4 * c, MixColumn(col));
    }
}

inline void AddRoundKey(unsigned char s[16], const unsigned char rk[16]) noexcept
{
    for (int i = 0; i < 16; ++i) s[i] ^= rk[i];
}

#ifdef HALMIRET_HAVE_AESNI
// The target attribute enables these instructions for this function alone, so it may run only
// after UseAesNi() has returned true.
__attribute__((target("aes,sse2"))) void EncryptAesNi(const unsigned char rk[15][16], unsigned char out[16],
                                                      const unsigned char in[16]) noexcept
{
    // The aligned load requires rk on a 16-byte boundary, which alignas(16) on the member arrays
    // provides. The data blocks may lie anywhere and use unaligned loads and stores.
    const auto key = [&](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(rk[i])); };
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), key(0));
    for (int i = 1; i < 14; ++i) x = _mm_aesenc_si128(x, key(i));
    x = _mm_aesenclast_si128(x, key(14));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

__attribute__((target("aes,sse2"))) void DecryptAesNi(const unsigned char drk[15][16], unsigned char out[16],
                                                      const unsigned char in[16]) noexcept
{
    const auto key = [&](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(drk[i])); };
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), key(0));
    // aesdec applies InvMixColumns before it xors the key, so drk must come from
    // DecryptionKeysAesNi; the plain schedule would give wrong plaintext.
    for (int i = 1; i < 14; ++i) x = _mm_aesdec_si128(x, key(i));
    x = _mm_aesdeclast_si128(x, key(14));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

//! The equivalent inverse cipher's schedule: reversed, with InvMixColumns on the middle keys.
__attribute__((target("aes,sse2"))) void DecryptionKeysAesNi(const unsigned char rk[15][16], unsigned char drk[15][16]) noexcept
{
    std::memcpy(drk[0], rk[14], 16);
    // drk[1] is made from rk[13] and drk[13] from rk[1]. The two outer keys are copied unchanged
    // because no InvMixColumns step stands next to them.
    for (int i = 1; i < 14; ++i) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(rk[14 - i]));
        _mm_store_si128(reinterpret_cast<__m128i*>(drk[i]), _mm_aesimc_si128(k));
    }
    std::memcpy(drk[14], rk[0], 16);
}
#endif

bool UseAesNi() noexcept
{
#ifdef HALMIRET_HAVE_AESNI
    // Evaluated once, so the AES256Decrypt constructor and later Decrypt calls agree on whether
    // m_drk holds a real schedule.
    static const bool aesni = GetCpuFeatures().aesni;
    return aesni;
#else
    return false;
#endif
}

//! XORs 16 bytes.
inline void Xor16(unsigned char* out, const unsigned char* a, const unsigned char* b) noexcept
{
    for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
}

} // namespace

namespace aes_internal {

void ExpandKey256(const unsigned char key[32], unsigned char rk[15][16]) noexcept
{
    // The 240 bytes are handled as 60 four-byte words; the key itself is words 0 to 7.
    unsigned char* w = &rk[0][0];
    std::memcpy(w, key, 32);
    unsigned char rcon = 1;
    for (int i = 8; i < 60; ++i) {
        unsigned char t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        // Every fourth word passes through the S-box; those at multiples of 8 are also rotated by
        // one byte first and take the round constant afterwards.
        if (i % 8 == 0 || i % 8 == 4) {
            if (i % 8 == 0) {
                const unsigned char first = t[0];
                t[0] = t[1];
                t[1] = t[2];
                t[2] = t[3];
                t[3] = first;
            }
            // Only the low four lanes carry data. The upper four are zero, turn into 0x63, and are
            // dropped by the cast.
            const uint64_t sub = SubBytes8(ReadLE32(t));
            WriteLE32(t, static_cast<uint32_t>(sub));
            if (i % 8 == 0) {
                t[0] ^= rcon;
                rcon = static_cast<unsigned char>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
            }
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - 8) + j] ^ t[j];
    }
}

void EncryptPortable(const unsigned char rk[15][16], unsigned char out[16], const unsigned char in[16]) noexcept
{
    // Working on a local copy lets in and out be the same buffer; the copy is wiped before
    // returning.
    unsigned char s[16];
    std::memcpy(s, in, 16);
    AddRoundKey(s, rk[0]);
    for (int round = 1; round < 14; ++round) {
        SubBytes(s);
        ShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, rk[round]);
    }
    // The last round has no MixColumns, which is why it stands outside the loop.
    SubBytes(s);
    ShiftRows(s);
    AddRoundKey(s, rk[14]);
    std::memcpy(out, s, 16);
    SecureWipe(s, sizeof(s));
}

void DecryptPortable(const unsigned char rk[15][16], unsigned char out[16], const unsigned char in[16]) noexcept
{
    unsigned char s[16];
    std::memcpy(s, in, 16);
    AddRoundKey(s, rk[14]);
    for (int round = 13; round > 0; --round) {
        InvShiftRows(s);
        InvSubBytes(s);
        // The key is xored before InvMixColumns, the exact reverse of encryption, so the
        // unmodified encryption schedule serves here, read from rk[14] down to rk[0].
        AddRoundKey(s, rk[round]);
        InvMixColumns(s);
    }
    InvShiftRows(s);
    InvSubBytes(s);
    AddRoundKey(s, rk[0]);
    std::memcpy(out, s, 16);
    SecureWipe(s, sizeof(s));
}

} // namespace aes_internal

AES256Encrypt::AES256Encrypt(const unsigned char key[AES256_KEYSIZE]) noexcept
{
    aes_internal::ExpandKey256(key, m_rk);
}

AES256Encrypt::~AES256Encrypt()
{
    SecureWipe(m_rk, sizeof(m_rk));
}

void AES256Encrypt::Encrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const noexcept
{
#ifdef HALMIRET_HAVE_AESNI
    if (UseAesNi()) return EncryptAesNi(m_rk, out, in);
#endif
    aes_internal::EncryptPortable(m_rk, out, in);
}

AES256Decrypt::AES256Decrypt(const unsigned char key[AES256_KEYSIZE]) noexcept
{
    aes_internal::ExpandKey256(key, m_rk);
#ifdef HALMIRET_HAVE_AESNI
    if (UseAesNi()) {
        // m_rk must be expanded first, since m_drk is computed from it.
        DecryptionKeysAesNi(m_rk, m_drk);
        return;
    }
#endif
    // The portable path decrypts from m_rk and never reads m_drk.
    std::memset(m_drk, 0, sizeof(m_drk));
}

AES256Decrypt::~AES256Decrypt()
{
    SecureWipe(m_rk, sizeof(m_rk));
    SecureWipe(m_drk, sizeof(m_drk));
}

void AES256Decrypt::Decrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const noexcept
{
#ifdef HALMIRET_HAVE_AESNI
    if (UseAesNi()) return DecryptAesNi(m_drk, out, in);
#endif
    aes_internal::DecryptPortable(m_rk, out, in);
}

AES256CBCEncryptor::AES256CBCEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE],
                                       bool pad) noexcept
    : m_enc{key}, m_pad{pad}
{
    std::memcpy(m_iv, iv, AES_BLOCKSIZE);
}

AES256CBCEncryptor::~AES256CBCEncryptor()
{
    SecureWipe(m_iv, sizeof(m_iv));
}

std::size_t AES256CBCEncryptor::Encrypt(const unsigned char* data, std::size_t len, unsigned char* out) const noexcept
{
    if (!data || !out || len == 0) return 0;
    if (!m_pad && len % AES_BLOCKSIZE) return 0;
    unsigned char block[AES_BLOCKSIZE];
    // prev points at the previous ciphertext block in out, so the caller must not alter out during
    // the call. m_iv itself never changes, so two calls do not continue one chain.
    const unsigned char* prev = m_iv;
    std::size_t written = 0;
    for (; len - written >= AES_BLOCKSIZE; written += AES_BLOCKSIZE) {
        // The input block is read into block before out is written, so data and out may be the
        // same buffer.
        Xor16(block, data + written, prev);
        m_enc.Encrypt(out + written, block);
        prev = out + written;
    }
    if (m_pad) {
        // PKCS #7: 1 to 16 bytes, each holding the pad length; a whole block when aligned.
        const std::size_t rest = len - written;
        // For len = 20 one full block is done, rest is 4 and padding is 12, giving 32 bytes in
        // total. For len = 16, rest is 0 and a block of sixteen 16s follows, again 32.
        const unsigned char padding = static_cast<unsigned char>(AES_BLOCKSIZE - rest);
        std::memcpy(block, data + written, rest);
        std::memset(block + rest, padding, padding);
        Xor16(block, block, prev);
        m_enc.Encrypt(out + written, block);
        written += AES_BLOCKSIZE;
    }
    SecureWipe(block, sizeof(block));
    return written;
}

AES256CBCDecryptor::AES256CBCDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE],
                                       bool pad) noexcept
    : m_dec{key}, m_pad{pad}
{
    std::memcpy(m_iv, iv, AES_BLOCKSIZE);
}

AES256CBCDecryptor::~AES256CBCDecryptor()
{
    SecureWipe(m_iv, sizeof(m_iv));
}

std::size_t AES256CBCDecryptor::Decrypt(const unsigned char* data, std::size_t len, unsigned char* out) const noexcept
{
    if (!data || !out || len == 0 || len % AES_BLOCKSIZE) return 0;
    unsigned char prev[AES_BLOCKSIZE], cur[AES_BLOCKSIZE], block[AES_BLOCKSIZE];
    // The chain value is a local copy, which leaves m_iv intact for the next call.
    std::memcpy(prev, m_iv, AES_BLOCKSIZE);
    for (std::size_t pos = 0; pos < len; pos += AES_BLOCKSIZE) {
        // Keep the ciphertext block first: out may overwrite data.
        std::memcpy(cur, data + pos, AES_BLOCKSIZE);
        m_dec.Decrypt(block, cur);
        Xor16(out + pos, block, prev);
        std::memcpy(prev, cur, AES_BLOCKSIZE);
    }
    SecureWipe(block, sizeof(block));
    if (!m_pad) return len;

    // Valid iff 1 <= p <= 16 and the last p bytes all equal p. Every one of the last 16 bytes
    // is looked at and the verdict is built with masks, so the time is the same for any bytes.
    const unsigned p = out[len - 1];
    // The unsigned subtraction wraps below zero and so sets high bits: p = 0 trips the first term
    // and p = 17 the second, while p = 16 gives 15 >> 8 and 0 >> 8, both 0.
    unsigned bad = ((p - 1) >> 8) | ((16 - p) >> 8); // nonzero when p == 0 or p > 16
    for (unsigned i = 0; i < AES_BLOCKSIZE; ++i) {
        // With p = 4, i = 3 wraps to 0xffffffff and gives 1, while i = 4 gives 0. Bytes outside
        // the padding are still read, but their difference is multiplied by 0. len is at least 16
        // here, so the index stays within out.
        const unsigned in_pad = (i - p) >> 8 & 1; // 1 when i < p
        bad |= in_pad * (out[len - 1 - i] ^ p);
    }
    if (bad) {
        // The whole output is cleared, not just the last block, because all blocks were already
        // written before the padding could be checked.
        SecureWipe(out, len);
        return 0;
    }
    return len - p;
}
