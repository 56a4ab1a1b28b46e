/*
 * Hashes a byte stream into 20 bytes by carrying five 32-bit words from one 64-byte block to the
 * next. Write passes those words, the partial-block buffer and the running byte count to the
 * shared buffering helper, with Transform as the function that consumes full blocks. Finalize
 * sends padding and the bit length through the same Write, so it alters the state it then
 * serialises, and Reset has to come before the next message.
 */
#include <crypto/ripemd160.h>
#include <crypto/block_buffer.h>

#include <util/endian.h>

#include <cstring>

namespace {

constexpr uint32_t INITIAL_STATE[5] = {0x67452301ul, 0xEFCDAB89ul, 0x98BADCFEul, 0x10325476ul, 0xC3D2E1F0ul};

// Message word order and rotation amounts of the left and right lines, five rounds of 16 steps.
constexpr uint8_t RL[80] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                            7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
                            3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
                            1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
                            4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr uint8_t RR[80] = {5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
                            6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
                            15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
                            8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
                            12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr uint8_t SL[80] = {11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
                            7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
                            11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
                            11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
                            9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr uint8_t SR[80] = {8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
                            9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
                            9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
                            15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
                            8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
constexpr uint32_t KL[5] = {0x00000000ul, 0x5A827999ul, 0x6ED9EBA1ul, 0x8F1BBCDCul, 0xA953FD4Eul};
constexpr uint32_t KR[5] = {0x50A28BE6ul, 0x5C4DD124ul, 0x6D703EF3ul, 0x7A6D76E9ul, 0x00000000ul};

// n must lie in 1 to 31, since a shift by 32 is undefined; the amounts used here run from 5 to 15.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The five boolean functions; the right line uses them in reverse order.
inline uint32_t F(int j, uint32_t x, uint32_t y, uint32_t z)
{
    switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

void Transform(uint32_t* s, const unsigned char* chunk, std::size_t blocks)
{
    while (blocks--) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = ReadLE32(chunk + 4 * i);
        uint32_t al = s[0], bl = s[1], cl = s[2], dl = s[3], el = s[4];
        uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
        // Both lines start from the same state and never mix until the end of the block. At j =
        // 16, round is 1: the left line takes F(1), word x[7] and a rotation of 7, while the right
        // takes F(3), word x[6] and a rotation of 9.
        for (int j = 0; j < 80; ++j) {
            const int round = j / 16;
            uint32_t t = Rotl(al + F(round, bl, cl, dl) + x[RL[j]] + KL[round], SL[j]) + el;
            al = el;
            el = dl;
            dl = Rotl(cl, 10);
            cl = bl;
            bl = t;
            t = Rotl(ar + F(4 - round, br, cr, dr) + x[RR[j]] + KR[round], SR[j]) + er;
            ar = er;
            er = dr;
            dr = Rotl(cr, 10);
            cr = br;
            br = t;
        }
        // Each new word sums an old word, a left word and a right word, all at shifted positions.
        // The new s[0] waits in t because the old s[0] is still needed for s[4].
        const uint32_t t = s[1] + cl + dr;
        s[1] = s[2] + dl + er;
        s[2] = s[3] + el + ar;
        s[3] = s[4] + al + br;
        s[4] = s[0] + bl + cr;
        s[0] = t;
        chunk += 64;
    }
}

} // namespace

RIPEMD160Hasher::RIPEMD160Hasher() noexcept
{
    std::memcpy(m_s, INITIAL_STATE, sizeof(m_s));
}

RIPEMD160Hasher& RIPEMD160Hasher::Write(const unsigned char* data, std::size_t len) noexcept
{
    crypto_detail::WriteBlocks64(m_s, m_buf, m_bytes, data, len, Transform);
    return *this;
}

void RIPEMD160Hasher::Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept
{
    static constexpr unsigned char PAD[64] = {0x80};
    unsigned char length[8];
    // The bit count is taken before any padding goes in, because Write counts padding bytes as
    // well. A 3-byte message gives 24.
    WriteLE64(length, m_bytes << 3);
    Write(PAD, crypto_detail::PaddingLength64(m_bytes));
    Write(length, 8);
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, m_s[i]);
}

RIPEMD160Hasher& RIPEMD160Hasher::Reset() noexcept
{
    // A zero count marks the buffer as empty, so its old bytes need no clearing.
    m_bytes = 0;
    std::memcpy(m_s, INITIAL_STATE, sizeof(m_s));
    return *this;
}
