/*
 * Hashes a byte stream into 20 bytes, with Write feeding full 64-byte blocks to Transform through
 * the shared buffering helper. Finalize pushes the padding and length through Write too, which
 * changes the state, so a hasher needs Reset before reuse.
 */
#include <crypto/sha1.h>
#include <crypto/block_buffer.h>

#include <util/endian.h>

#include <cstring>

namespace {

constexpr uint32_t INITIAL_STATE[5] = {0x67452301ul, 0xEFCDAB89ul, 0x98BADCFEul, 0x10325476ul, 0xC3D2E1F0ul};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t* s, const unsigned char* chunk, std::size_t blocks)
{
    while (blocks--) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = ReadBE32(chunk + 4 * i);
        // Runs in ascending order because later words depend on earlier expanded ones: w[19] reads
        // w[16].
        for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5A827999ul;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1ul;
            } else if (i < 60) {
                // Bitwise majority: a result bit is set when at least two of b, c and d have it
                // set.
                f = (b & c) | (d & (b | c));
                k = 0x8F1BBCDCul;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6ul;
            }
            const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = t;
        }
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e;
        chunk += 64;
    }
}

} // namespace

SHA1Hasher::SHA1Hasher() noexcept
{
    std::memcpy(m_s, INITIAL_STATE, sizeof(m_s));
}

SHA1Hasher& SHA1Hasher::Write(const unsigned char* data, std::size_t len) noexcept
{
    crypto_detail::WriteBlocks64(m_s, m_buf, m_bytes, data, len, Transform);
    return *this;
}

void SHA1Hasher::Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept
{
    // Sized for the longest padding, 64 bytes, needed when the message ends 56 bytes into a block.
    static constexpr unsigned char PAD[64] = {0x80};
    unsigned char length[8];
    // Must precede the padding writes, which advance m_bytes.
    WriteBE64(length, m_bytes << 3);
    Write(PAD, crypto_detail::PaddingLength64(m_bytes));
    Write(length, 8);
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, m_s[i]);
}

SHA1Hasher& SHA1Hasher::Reset() noexcept
{
    m_bytes = 0;
    std::memcpy(m_s, INITIAL_STATE, sizeof(m_s));
    return *this;
}
