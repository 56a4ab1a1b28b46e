// Internal to SHA-512: the compression function, included by the portable translation unit and
// by the BMI one (compiled with -mbmi -mbmi2, where rotations become RORX and Ch becomes ANDN). Its
// definitions have internal linkage, so the two compiled forms can never be merged by the linker.
#ifndef HALMIRET_CRYPTO_SHA512_TRANSFORM_H
#define HALMIRET_CRYPTO_SHA512_TRANSFORM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sha512 {

//! Compresses `blocks` consecutive 128-byte blocks into the state `s`.
using TransformFn = void (*)(uint64_t* s, const unsigned char* chunk, std::size_t blocks);

void TransformGeneric(uint64_t* s, const unsigned char* chunk, std::size_t blocks);
// Defined out of line on purpose: with the constants unknown here, each round adds K[i] straight
// from memory instead of first materialising a 64-bit immediate (measured about 5% faster).
extern const uint64_t K[80];
void TransformBmi2(uint64_t* s, const unsigned char* chunk, std::size_t blocks);

namespace {


// Local rather than util/endian.h: an inline function shared with other translation units could be
// emitted from this one with its instruction set and picked by the linker for all of them.
inline uint64_t LoadBE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    return __builtin_bswap64(x);
}

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// The two terms have no bits in common, so they may be added: that folds Ch into the addition
// chain of the round (and compiles to ANDN with BMI2).
inline uint64_t Ch(uint64_t x, uint64_t y, uint64_t z) { return (x & y) + (~x & z); }
inline uint64_t Sigma0(uint64_t x) { return Rotr(x, 28) ^ Rotr(x, 34) ^ Rotr(x, 39); }
inline uint64_t Sigma1(uint64_t x) { return Rotr(x, 14) ^ Rotr(x, 18) ^ Rotr(x, 41); }
inline uint64_t sigma0(uint64_t x) { return Rotr(x, 1) ^ Rotr(x, 8) ^ (x >> 7); }
inline uint64_t sigma1(uint64_t x) { return Rotr(x, 19) ^ Rotr(x, 61) ^ (x >> 6); }

// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's b ^ c is the previous round's a ^ b,
// carried in `bc`: one operation fewer per round on the critical path.
inline void Round(uint64_t a, uint64_t b, uint64_t& d, uint64_t e, uint64_t f, uint64_t g, uint64_t& h,
                  uint64_t& bc, uint64_t kw)
{
    const uint64_t ab = a ^ b;
    const uint64_t t1 = h + kw + Sigma1(e) + Ch(e, f, g);
    const uint64_t t2 = Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

inline void TransformBlocks(uint64_t* s, const unsigned char* chunk, std::size_t blocks)
{
    while (blocks--) {
        uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        uint64_t bc = b ^ c;
        uint64_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
        // Fully unrolled with named schedule words, so that everything stays in registers.
        Round(a, b, d, e, f, g, h, bc, K[0] + (w0 = LoadBE64(chunk + 0)));
        Round(h, a, c, d, e, f, g, bc, K[1] + (w1 = LoadBE64(chunk + 8)));
        Round(g, h, b, c, d, e, f, bc, K[2] + (w2 = LoadBE64(chunk + 16)));
        Round(f, g, a, b, c, d, e, bc, K[3] + (w3 = LoadBE64(chunk + 24)));
        Round(e, f, h, a, b, c, d, bc, K[4] + (w4 = LoadBE64(chunk + 32)));
        Round(d, e, g, h, a, b, c, bc, K[5] + (w5 = LoadBE64(chunk + 40)));
        Round(c, d, f, g, h, a, b, bc, K[6] + (w6 = LoadBE64(chunk + 48)));
        Round(b, c, e, f, g, h, a, bc, K[7] + (w7 = LoadBE64(chunk + 56)));
        Round(a, b, d, e, f, g, h, bc, K[8] + (w8 = LoadBE64(chunk + 64)));
        Round(h, a, c, d, e, f, g, bc, K[9] + (w9 = LoadBE64(chunk + 72)));
        Round(g, h, b, c, d, e, f, bc, K[10] + (w10 = LoadBE64(chunk + 80)));
        Round(f, g, a, b, c, d, e, bc, K[11] + (w11 = LoadBE64(chunk + 88)));
        Round(e, f, h, a, b, c, d, bc, K[12] + (w12 = LoadBE64(chunk + 96)));
        Round(d, e, g, h, a, b, c, bc, K[13] + (w13 = LoadBE64(chunk + 104)));
        Round(c, d, f, g, h, a, b, bc, K[14] + (w14 = LoadBE64(chunk + 112)));
        Round(b, c, e, f, g, h, a, bc, K[15] + (w15 = LoadBE64(chunk + 120)));
        Round(a, b, d, e, f, g, h, bc, K[16] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, c, d, e, f, g, bc, K[17] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, b, c, d, e, f, bc, K[18] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, a, b, c, d, e, bc, K[19] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, h, a, b, c, d, bc, K[20] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, g, h, a, b, c, bc, K[21] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, f, g, h, a, b, bc, K[22] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, e, f, g, h, a, bc, K[23] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, d, e, f, g, h, bc, K[24] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, c, d, e, f, g, bc, K[25] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, b, c, d, e, f, bc, K[26] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, a, b, c, d, e, bc, K[27] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, h, a, b, c, d, bc, K[28] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, g, h, a, b, c, bc, K[29] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, f, g, h, a, b, bc, K[30] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, e, f, g, h, a, bc, K[31] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        Round(a, b, d, e, f, g, h, bc, K[32] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, c, d, e, f, g, bc, K[33] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, b, c, d, e, f, bc, K[34] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, a, b, c, d, e, bc, K[35] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, h, a, b, c, d, bc, K[36] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, g, h, a, b, c, bc, K[37] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, f, g, h, a, b, bc, K[38] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, e, f, g, h, a, bc, K[39] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, d, e, f, g, h, bc, K[40] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, c, d, e, f, g, bc, K[41] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, b, c, d, e, f, bc, K[42] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, a, b, c, d, e, bc, K[43] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, h, a, b, c, d, bc, K[44] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, g, h, a, b, c, bc, K[45] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, f, g, h, a, b, bc, K[46] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, e, f, g, h, a, bc, K[47] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        Round(a, b, d, e, f, g, h, bc, K[48] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, c, d, e, f, g, bc, K[49] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, b, c, d, e, f, bc, K[50] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, a, b, c, d, e, bc, K[51] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, h, a, b, c, d, bc, K[52] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, g, h, a, b, c, bc, K[53] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, f, g, h, a, b, bc, K[54] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, e, f, g, h, a, bc, K[55] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, d, e, f, g, h, bc, K[56] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, c, d, e, f, g, bc, K[57] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, b, c, d, e, f, bc, K[58] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, a, b, c, d, e, bc, K[59] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, h, a, b, c, d, bc, K[60] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, g, h, a, b, c, bc, K[61] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, f, g, h, a, b, bc, K[62] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, e, f, g, h, a, bc, K[63] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        Round(a, b, d, e, f, g, h, bc, K[64] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, c, d, e, f, g, bc, K[65] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, b, c, d, e, f, bc, K[66] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, a, b, c, d, e, bc, K[67] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, h, a, b, c, d, bc, K[68] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, g, h, a, b, c, bc, K[69] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, f, g, h, a, b, bc, K[70] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, e, f, g, h, a, bc, K[71] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, d, e, f, g, h, bc, K[72] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, c, d, e, f, g, bc, K[73] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, b, c, d, e, f, bc, K[74] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, a, b, c, d, e, bc, K[75] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, h, a, b, c, d, bc, K[76] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, g, h, a, b, c, bc, K[77] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, f, g, h, a, b, bc, K[78] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, e, f, g, h, a, bc, K[79] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
        chunk += 128;
    }
}

} // namespace
} // namespace sha512

#endif // HALMIRET_CRYPTO_SHA512_TRANSFORM_H
