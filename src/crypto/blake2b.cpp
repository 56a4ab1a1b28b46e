#include <crypto/blake2b.h>

#include <util/endian.h>
#include <util/secure_wipe.h>

#include <bit>
#include <cstdint>
#include <cstring>

// The compression function is scalar on every processor. One message's compression is a chain of
// dependent G steps (12 operations each, two per round on the chain), so its speed is the latency
// of that chain, not the width of the registers. Scalar adds, xors and rotates take one cycle;
// vector forms need the same chain plus row realignment, and on cores whose vector integer
// operations take two cycles they ran at less than half the scalar speed.

namespace {

constexpr uint64_t IV[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                            0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                            0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// Message word schedule of the twelve rounds (rounds 10 and 11 repeat 0 and 1).
constexpr uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The sixteen state words are named locals rather than an array: compilers keep them in registers
// more reliably, and the state has no memory home to leave behind.
struct State {
    uint64_t v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15;
};

[[gnu::always_inline]] inline void G(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, const unsigned char* block, int x, int y)
{
    // a + x first: a is ready before b, which shortens the dependency chain by one addition.
    a = a + ReadLE64(block + 8 * x) + b;
    d = Rotr(d ^ a, 32);
    c = c + d;
    b = Rotr(b ^ c, 24);
    a = a + ReadLE64(block + 8 * y) + b;
    d = Rotr(d ^ a, 16);
    c = c + d;
    b = Rotr(b ^ c, 63);
}

template <int R>
[[gnu::always_inline]] inline void Round(State& s, const unsigned char*& block)
{
    // Hides that every round reads the same block: otherwise the compiler loads the sixteen words
    // once and, short of registers, copies them to the stack, which costs time and leaves a copy
    // of the input behind. Read in place, each word is one memory operand of an addition. The
    // barrier acts on the caller's pointer itself; on a copy of it the compiler still hoists.
    __asm__("" : "+r"(block));
    constexpr const uint8_t* m = SIGMA[R];
    G(s.v0, s.v4, s.v8, s.v12, block, m[0], m[1]);
    G(s.v1, s.v5, s.v9, s.v13, block, m[2], m[3]);
    G(s.v2, s.v6, s.v10, s.v14, block, m[4], m[5]);
    G(s.v3, s.v7, s.v11, s.v15, block, m[6], m[7]);
    G(s.v0, s.v5, s.v10, s.v15, block, m[8], m[9]);
    G(s.v1, s.v6, s.v11, s.v12, block, m[10], m[11]);
    G(s.v2, s.v7, s.v8, s.v13, block, m[12], m[13]);
    G(s.v3, s.v4, s.v9, s.v14, block, m[14], m[15]);
}

//! Compresses `blocks` consecutive 128-byte blocks into `h`; `t` is the byte count after the
//! first, and `last` flags every block of the call (only used with one block). Kept out of line
//! so that its register spills lie in the stack area ScrubStack() overwrites afterwards.
[[gnu::noinline]] void Compress(uint64_t h[8], const unsigned char* data, std::size_t blocks, uint64_t t, bool last)
{
    const uint64_t final_flag = last ? ~uint64_t{0} : 0;
    for (; blocks; --blocks, data += 128, t += 128) {
        State s{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                IV[0], IV[1], IV[2], IV[3],
                IV[4] ^ t, // the counter's high word stays 0: inputs are far below 2^64 bytes
                IV[5], IV[6] ^ final_flag, IV[7]};
        Round<0>(s, data);
        Round<1>(s, data);
        Round<2>(s, data);
        Round<3>(s, data);
        Round<4>(s, data);
        Round<5>(s, data);
        Round<6>(s, data);
        Round<7>(s, data);
        Round<8>(s, data);
        Round<9>(s, data);
        Round<10>(s, data);
        Round<11>(s, data);
        h[0] ^= s.v0 ^ s.v8;
        h[1] ^= s.v1 ^ s.v9;
        h[2] ^= s.v2 ^ s.v10;
        h[3] ^= s.v3 ^ s.v11;
        h[4] ^= s.v4 ^ s.v12;
        h[5] ^= s.v5 ^ s.v13;
        h[6] ^= s.v6 ^ s.v14;
        h[7] ^= s.v7 ^ s.v15;
    }
}

//! Overwrites the stack just below the caller's frame, where Compress() spilled state words
//! (which reveal the chain value and so the input). Once per digest, not per block: every
//! Compress() call of a digest uses the same stack area.
[[gnu::noinline]] void ScrubStack()
{
    unsigned char area[512];
    SecureWipe(area, sizeof(area));
}

} // namespace

int blake2b_nokey(void* out, std::size_t outlen, const void* in, std::size_t inlen) noexcept
{
    if (!out || outlen < 1 || outlen > 64 || (!in && inlen != 0)) return -1;
    uint64_t h[8];
    std::memcpy(h, IV, sizeof(h));
    // Parameter block word 0: digest length, key length 0, fanout 1, depth 1.
    h[0] ^= 0x01010000ull ^ outlen;

    const unsigned char* p = static_cast<const unsigned char*>(in);
    // Every block but the last goes straight from the input; the last (possibly empty or partial)
    // one is padded with zeros and flagged.
    const std::size_t full = inlen ? (inlen - 1) / 128 : 0;
    if (full) Compress(h, p, full, 128, false);
    unsigned char last[128];
    const std::size_t rest = inlen - 128 * full;
    if (rest) std::memcpy(last, p + 128 * full, rest);
    std::memset(last + rest, 0, sizeof(last) - rest);
    Compress(h, last, 1, inlen, true);
    SecureWipe(last, rest);
    ScrubStack();

    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, h, outlen);
    } else {
        unsigned char digest[64];
        for (int i = 0; i < 8; ++i) WriteLE64(digest + 8 * i, h[i]);
        std::memcpy(out, digest, outlen);
        SecureWipe(digest, sizeof(digest));
    }
    SecureWipe(h, sizeof(h));
    return 0;
}
