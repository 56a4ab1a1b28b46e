// Internal to the SIMD batch kernels: double SHA-256 of one 64-byte block per vector lane.
//
// Each kernel translation unit defines its own vector-operations type `V` in an anonymous
// namespace and instantiates D64<V>. Everything here is a template over `V`, so every
// instantiation has internal linkage and code compiled with one instruction set can never be
// merged by the linker into a translation unit compiled for another.
//
// V provides: type T; LANES; Add, Xor, Or, And; Shr<n>, Shl<n>; Set1(uint32_t);
// LoadWord(in, i) = word i of every lane, lane j's block starting at in + 64 j (big-endian);
// StoreWords(out, s) = lane j's eight words to out + 32 j (big-endian).
#ifndef HALMIRET_CRYPTO_SHA256_MULTIWAY_H
#define HALMIRET_CRYPTO_SHA256_MULTIWAY_H

#include <crypto/sha256_kernels.h>

#include <cstdint>

namespace sha256_multiway {

// Schedule plus round constants of the padding block of a 64-byte message; being the same for
// every input, it costs nothing at run time. Aligned for the vector kernels' aligned loads.
struct alignas(16) PaddingSchedule {
    // Computes SHA-256 twice over one 64-byte message per lane, all lanes in step. D64 loads the
    // messages, runs Compress on them and CompressPadding64 on the fixed padding block, then
    // places the eight state words in a second message and runs Compress once more. The state
    // array passes from one step to the next and must be reset between the two hashes, but not
    // between the two blocks of the first. The constants in this table are worked out at compile
    // time with scalar code, while the rounds on live data go through Ops, so both must follow the
    // same schedule formulas.
    uint32_t kw[64];
};

// n must lie between 1 and 31, since 0 would shift by 32, which is undefined for a 32-bit value.
// Rotr(1, 7) gives 0x02000000: the low bit leaves on the right and returns at bit 25.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Runs the standard message expansion on a block whose content is known in advance. The sums rely
// on unsigned arithmetic wrapping modulo 2^32, as SHA-256 requires.
constexpr PaddingSchedule MakePaddingSchedule()
{
    PaddingSchedule p{};
    uint32_t w[64] = {};
    // The mandatory 1 bit right after the message, seen as the first byte 0x80 of a big-endian
    // word.
    w[0] = 0x80000000u;
    // The message length in bits: 64 bytes times 8. The upper half of the 64-bit length, w[14],
    // stays zero.
    w[15] = 512;
    // Ascending order matters, as w[i] uses words up to w[i - 2]. For example w[16] is just w[0] =
    // 0x80000000, because w[1], w[9] and w[14] are zero, and w[17] is s1 of 512 = 0x01400000.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Adding the round constant here leaves one addend per round. kw[0] is 0x428a2f98 + 0x80000000
    // = 0xc28a2f98, and kw[1] equals K[1] because w[1] is zero.
    for (int i = 0; i < 64; ++i) p.kw[i] = sha256::K[i] + w[i];
    return p;
}

// Being constexpr, the table exists before any dynamic initialisation runs, so hashing from a
// static constructor finds it complete.
inline constexpr PaddingSchedule PADDING64 = MakePaddingSchedule();

// The SHA-256 round and schedule functions expressed through V. Every operation acts on 32-bit
// lanes separately, so one lane's data never influences another's.
template <typename V>
struct Ops {
    using T = typename V::T;
    // V offers no rotate, so two shifts are joined. The shifted parts share no bits, and n must be
    // 1 to 31 so that both shift counts stay within the word.
    template <int n>
    static T Ror(T x) { return V::Or(V::template Shr<n>(x), V::template Shl<32 - n>(x)); }
    // Picks y's bit where x is 1 and z's bit where x is 0: with x = 1 the result is z ^ y ^ z = y.
    // This form needs no NOT, which V does not provide.
    static T Ch(T x, T y, T z) { return V::Xor(z, V::And(x, V::Xor(y, z))); }
    // Bitwise majority. Either x and y are both set, or z is set together with at least one of
    // them: x = 1, y = 0, z = 1 gives 0 | (1 & 1) = 1.
    static T Maj(T x, T y, T z) { return V::Or(V::And(x, y), V::And(z, V::Or(x, y))); }
    // Case distinguishes two families: the capital Sigma functions mix the state in Round, the
    // lower-case ones expand the message schedule. Swapping them compiles but yields wrong
    // digests.
    static T Sigma0(T x) { return V::Xor(V::Xor(Ror<2>(x), Ror<13>(x)), Ror<22>(x)); }
    static T Sigma1(T x) { return V::Xor(V::Xor(Ror<6>(x), Ror<11>(x)), Ror<25>(x)); }
    // The last term is a plain shift, not a rotate, in both schedule functions. They must agree
    // with s0 and s1 in MakePaddingSchedule.
    static T sigma0(T x) { return V::Xor(V::Xor(Ror<7>(x), Ror<18>(x)), V::template Shr<3>(x)); }
    static T sigma1(T x) { return V::Xor(V::Xor(Ror<17>(x), Ror<19>(x)), V::template Shr<10>(x)); }

    // One round without moving the eight variables. Only d and h change, so they are references;
    // the caller renames the rest by shifting the argument list one place per round. kw is the
    // round constant already added to the schedule word.
    static void Round(T a, T b, T c, T& d, T e, T f, T g, T& h, T kw)
    {
        // t1 takes in the old h, so it must be computed before h is overwritten below.
        const T t1 = V::Add(V::Add(h, Sigma1(e)), V::Add(Ch(e, f, g), kw));
        const T t2 = V::Add(Sigma0(a), Maj(a, b, c));
        // The updated d serves as e in the next round, and the new h serves as a.
        d = V::Add(d, t1);
        h = V::Add(t1, t2);
    }
};

// Fully unrolled with named values, so that the state and schedule stay in registers (or, with
// eight-lane vectors, spill predictably) instead of round-tripping through arrays.
template <typename V>
inline void Compress(typename V::T (&s)[8], const typename V::T (&W)[16])
{
    using O = Ops<V>;
    using T = typename V::T;
    // Working copies: s keeps the incoming state untouched until it is added back after the last
    // round.
    T a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // A sliding window over the 64-word schedule: w0 to w15 hold the latest sixteen words, word t
    // living in variable t mod 16. The caller's W is left unmodified.
    T w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
    // Rounds 0 to 15 take the message words as they are. The assignment inside the argument also
    // records each word for the expansion that starts at round 16.
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[0]), (w0 = W[0])));
    // The arguments have moved one place: h, just written, is now in the position of a, and d is
    // in the position of e.
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[1]), (w1 = W[1])));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[2]), (w2 = W[2])));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[3]), (w3 = W[3])));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[4]), (w4 = W[4])));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[5]), (w5 = W[5])));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[6]), (w6 = W[6])));
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[7]), (w7 = W[7])));
    // After eight rounds the names are back in their first positions, so the argument pattern
    // repeats with period 8.
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[8]), (w8 = W[8])));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[9]), (w9 = W[9])));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[10]), (w10 = W[10])));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[11]), (w11 = W[11])));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[12]), (w12 = W[12])));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[13]), (w13 = W[13])));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[14]), (w14 = W[14])));
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[15]), (w15 = W[15])));
    // From here each word is expanded in place just before use: word 16 = word 0 + sigma1(word 14)
    // + word 9 + sigma0(word 1). The old w0 is no longer needed afterwards, so the new word takes
    // its variable.
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[16]), (w0 = V::Add(V::Add(w0, O::sigma1(w14)), V::Add(w9, O::sigma0(w1))))));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[17]), (w1 = V::Add(V::Add(w1, O::sigma1(w15)), V::Add(w10, O::sigma0(w2))))));
    // The first step that depends on an expanded word: word 18 needs word 16, which w0 now holds.
    // The statements therefore cannot be reordered.
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[18]), (w2 = V::Add(V::Add(w2, O::sigma1(w0)), V::Add(w11, O::sigma0(w3))))));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[19]), (w3 = V::Add(V::Add(w3, O::sigma1(w1)), V::Add(w12, O::sigma0(w4))))));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[20]), (w4 = V::Add(V::Add(w4, O::sigma1(w2)), V::Add(w13, O::sigma0(w5))))));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[21]), (w5 = V::Add(V::Add(w5, O::sigma1(w3)), V::Add(w14, O::sigma0(w6))))));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[22]), (w6 = V::Add(V::Add(w6, O::sigma1(w4)), V::Add(w15, O::sigma0(w7))))));
    // From word 23 on, the term seven places back is an expanded word too; here it is word 16 in
    // w0.
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[23]), (w7 = V::Add(V::Add(w7, O::sigma1(w5)), V::Add(w0, O::sigma0(w8))))));
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[24]), (w8 = V::Add(V::Add(w8, O::sigma1(w6)), V::Add(w1, O::sigma0(w9))))));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[25]), (w9 = V::Add(V::Add(w9, O::sigma1(w7)), V::Add(w2, O::sigma0(w10))))));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[26]), (w10 = V::Add(V::Add(w10, O::sigma1(w8)), V::Add(w3, O::sigma0(w11))))));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[27]), (w11 = V::Add(V::Add(w11, O::sigma1(w9)), V::Add(w4, O::sigma0(w12))))));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[28]), (w12 = V::Add(V::Add(w12, O::sigma1(w10)), V::Add(w5, O::sigma0(w13))))));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[29]), (w13 = V::Add(V::Add(w13, O::sigma1(w11)), V::Add(w6, O::sigma0(w14))))));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[30]), (w14 = V::Add(V::Add(w14, O::sigma1(w12)), V::Add(w7, O::sigma0(w15))))));
    // Word 31 reads word 16 through sigma0, the furthest back that w0 is needed before round 32
    // replaces it.
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[31]), (w15 = V::Add(V::Add(w15, O::sigma1(w13)), V::Add(w8, O::sigma0(w0))))));
    // The second pass of sixteen uses the same variable pattern as rounds 16 to 31; only the
    // constants advance. w0 goes from word 16 to word 32.
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[32]), (w0 = V::Add(V::Add(w0, O::sigma1(w14)), V::Add(w9, O::sigma0(w1))))));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[33]), (w1 = V::Add(V::Add(w1, O::sigma1(w15)), V::Add(w10, O::sigma0(w2))))));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[34]), (w2 = V::Add(V::Add(w2, O::sigma1(w0)), V::Add(w11, O::sigma0(w3))))));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[35]), (w3 = V::Add(V::Add(w3, O::sigma1(w1)), V::Add(w12, O::sigma0(w4))))));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[36]), (w4 = V::Add(V::Add(w4, O::sigma1(w2)), V::Add(w13, O::sigma0(w5))))));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[37]), (w5 = V::Add(V::Add(w5, O::sigma1(w3)), V::Add(w14, O::sigma0(w6))))));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[38]), (w6 = V::Add(V::Add(w6, O::sigma1(w4)), V::Add(w15, O::sigma0(w7))))));
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[39]), (w7 = V::Add(V::Add(w7, O::sigma1(w5)), V::Add(w0, O::sigma0(w8))))));
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[40]), (w8 = V::Add(V::Add(w8, O::sigma1(w6)), V::Add(w1, O::sigma0(w9))))));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[41]), (w9 = V::Add(V::Add(w9, O::sigma1(w7)), V::Add(w2, O::sigma0(w10))))));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[42]), (w10 = V::Add(V::Add(w10, O::sigma1(w8)), V::Add(w3, O::sigma0(w11))))));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[43]), (w11 = V::Add(V::Add(w11, O::sigma1(w9)), V::Add(w4, O::sigma0(w12))))));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[44]), (w12 = V::Add(V::Add(w12, O::sigma1(w10)), V::Add(w5, O::sigma0(w13))))));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[45]), (w13 = V::Add(V::Add(w13, O::sigma1(w11)), V::Add(w6, O::sigma0(w14))))));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[46]), (w14 = V::Add(V::Add(w14, O::sigma1(w12)), V::Add(w7, O::sigma0(w15))))));
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[47]), (w15 = V::Add(V::Add(w15, O::sigma1(w13)), V::Add(w8, O::sigma0(w0))))));
    // The last pass produces words 48 to 63. The final values left in the window are not used
    // after the rounds end.
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[48]), (w0 = V::Add(V::Add(w0, O::sigma1(w14)), V::Add(w9, O::sigma0(w1))))));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[49]), (w1 = V::Add(V::Add(w1, O::sigma1(w15)), V::Add(w10, O::sigma0(w2))))));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[50]), (w2 = V::Add(V::Add(w2, O::sigma1(w0)), V::Add(w11, O::sigma0(w3))))));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[51]), (w3 = V::Add(V::Add(w3, O::sigma1(w1)), V::Add(w12, O::sigma0(w4))))));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[52]), (w4 = V::Add(V::Add(w4, O::sigma1(w2)), V::Add(w13, O::sigma0(w5))))));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[53]), (w5 = V::Add(V::Add(w5, O::sigma1(w3)), V::Add(w14, O::sigma0(w6))))));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[54]), (w6 = V::Add(V::Add(w6, O::sigma1(w4)), V::Add(w15, O::sigma0(w7))))));
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[55]), (w7 = V::Add(V::Add(w7, O::sigma1(w5)), V::Add(w0, O::sigma0(w8))))));
    O::Round(a, b, c, d, e, f, g, h, V::Add(V::Set1(sha256::K[56]), (w8 = V::Add(V::Add(w8, O::sigma1(w6)), V::Add(w1, O::sigma0(w9))))));
    O::Round(h, a, b, c, d, e, f, g, V::Add(V::Set1(sha256::K[57]), (w9 = V::Add(V::Add(w9, O::sigma1(w7)), V::Add(w2, O::sigma0(w10))))));
    O::Round(g, h, a, b, c, d, e, f, V::Add(V::Set1(sha256::K[58]), (w10 = V::Add(V::Add(w10, O::sigma1(w8)), V::Add(w3, O::sigma0(w11))))));
    O::Round(f, g, h, a, b, c, d, e, V::Add(V::Set1(sha256::K[59]), (w11 = V::Add(V::Add(w11, O::sigma1(w9)), V::Add(w4, O::sigma0(w12))))));
    O::Round(e, f, g, h, a, b, c, d, V::Add(V::Set1(sha256::K[60]), (w12 = V::Add(V::Add(w12, O::sigma1(w10)), V::Add(w5, O::sigma0(w13))))));
    O::Round(d, e, f, g, h, a, b, c, V::Add(V::Set1(sha256::K[61]), (w13 = V::Add(V::Add(w13, O::sigma1(w11)), V::Add(w6, O::sigma0(w14))))));
    O::Round(c, d, e, f, g, h, a, b, V::Add(V::Set1(sha256::K[62]), (w14 = V::Add(V::Add(w14, O::sigma1(w12)), V::Add(w7, O::sigma0(w15))))));
    O::Round(b, c, d, e, f, g, h, a, V::Add(V::Set1(sha256::K[63]), (w15 = V::Add(V::Add(w15, O::sigma1(w13)), V::Add(w8, O::sigma0(w0))))));
    // 64 rounds are a multiple of eight, so a again corresponds to s[0] and h to s[7]. Adding the
    // incoming state, modulo 2^32 per lane, completes the compression; without it the result is
    // not SHA-256.
    s[0] = V::Add(s[0], a); s[1] = V::Add(s[1], b); s[2] = V::Add(s[2], c); s[3] = V::Add(s[3], d);
    s[4] = V::Add(s[4], e); s[5] = V::Add(s[5], f); s[6] = V::Add(s[6], g); s[7] = V::Add(s[7], h);
}

// The padding block of a 64-byte message: only round constants, no schedule.
template <typename V>
inline void CompressPadding64(typename V::T (&s)[8])
{
    using O = Ops<V>;
    using T = typename V::T;
    // s must hold the state left by the message block, as this block follows it in the same hash.
    T a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // Every lane gets the same broadcast value. K is already included in the table, so adding it
    // here as Compress does would count it twice.
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[0]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[1]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[2]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[3]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[4]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[5]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[6]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[7]));
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[8]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[9]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[10]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[11]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[12]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[13]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[14]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[15]));
    // Nothing changes at round 16, unlike in Compress, since the table already holds the expanded
    // words: kw[16] is 0xe49b69c1 + 0x80000000, which wraps to 0x649b69c1.
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[16]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[17]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[18]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[19]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[20]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[21]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[22]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[23]));
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[24]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[25]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[26]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[27]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[28]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[29]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[30]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[31]));
    // The name rotation is the same as in Compress and must stay in step with the index: an index
    // divisible by 8 goes with the order a to h.
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[32]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[33]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[34]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[35]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[36]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[37]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[38]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[39]));
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[40]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[41]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[42]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[43]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[44]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[45]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[46]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[47]));
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[48]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[49]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[50]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[51]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[52]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[53]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[54]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[55]));
    O::Round(a, b, c, d, e, f, g, h, V::Set1(PADDING64.kw[56]));
    O::Round(h, a, b, c, d, e, f, g, V::Set1(PADDING64.kw[57]));
    O::Round(g, h, a, b, c, d, e, f, V::Set1(PADDING64.kw[58]));
    O::Round(f, g, h, a, b, c, d, e, V::Set1(PADDING64.kw[59]));
    O::Round(e, f, g, h, a, b, c, d, V::Set1(PADDING64.kw[60]));
    O::Round(d, e, f, g, h, a, b, c, V::Set1(PADDING64.kw[61]));
    O::Round(c, d, e, f, g, h, a, b, V::Set1(PADDING64.kw[62]));
    O::Round(b, c, d, e, f, g, h, a, V::Set1(PADDING64.kw[63]));
    // The state is added back just as in Compress, and s then holds the finished first digest as
    // words.
    s[0] = V::Add(s[0], a); s[1] = V::Add(s[1], b); s[2] = V::Add(s[2], c); s[3] = V::Add(s[3], d);
    s[4] = V::Add(s[4], e); s[5] = V::Add(s[5], f); s[6] = V::Add(s[6], g); s[7] = V::Add(s[7], h);
}

// The lane count comes entirely from V: with eight lanes this reads 512 bytes at in and writes 256
// at out. Both lengths are the caller's duty, as nothing here checks them.
template <typename V>
inline void D64(unsigned char* out, const unsigned char* in)
{
    using T = typename V::T;
    // Holds the message words for the first hash and is refilled below for the second.
    T w[16];
    // All input is read here, before any output is written: out may be in.
    for (int i = 0; i < 16; ++i) w[i] = V::LoadWord(in, i);
    T s[8];
    // Every lane starts from the same standard state; the lanes differ only through their message
    // words.
    for (int i = 0; i < 8; ++i) s[i] = V::Set1(sha256::INITIAL_STATE[i]);
    Compress<V>(s, w);
    // A 64-byte message fills its block completely, so the padding needs a block of its own. This
    // must run after Compress, on the same s.
    CompressPadding64<V>(s);
    // The first digest becomes the second message. The words stay in vector form, so no byte
    // swapping is needed between the hashes.
    for (int i = 0; i < 8; ++i) w[i] = s[i];
    // Padding for a 32-byte message fits in the same block: the 1 bit comes directly after digest
    // words 0 to 7.
    w[8] = V::Set1(0x80000000u);
    // These entries still hold words of the input block and must be cleared. Word 14, the upper
    // half of the length, is among them.
    for (int i = 9; i < 15; ++i) w[i] = V::Set1(0);
    // The second message is 32 bytes, so its length is 32 times 8 = 256 bits, not the 512 used in
    // PADDING64.
    w[15] = V::Set1(256);
    // The second hash is independent of the first, so the state starts afresh. This has to come
    // after s was copied to w, or the first digest would be lost.
    for (int i = 0; i < 8; ++i) s[i] = V::Set1(sha256::INITIAL_STATE[i]);
    // The full Compress is needed because the digest words differ between lanes and inputs, so
    // this schedule cannot be prepared in advance.
    Compress<V>(s, w);
    V::StoreWords(out, s);
}

} // namespace sha256_multiway

#endif // HALMIRET_CRYPTO_SHA256_MULTIWAY_H
