// Four-way double SHA-256 of 64-byte blocks with SSE4.1. Compiled with -msse4.1; reached only
// when CPUID reports it.
#include <crypto/sha256_multiway.h>

#include <cstring>
#include <immintrin.h>

namespace {

// Vector operations handed to the multiway template as its lane type. One __m128i holds the same
// 32-bit word position of four independent messages, with the first message in lane 0.
struct Sse41 {
    using T = __m128i;
    static T Add(T a, T b) { return _mm_add_epi32(a, b); }
    static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
    static T Or(T a, T b) { return _mm_or_si128(a, b); }
    static T And(T a, T b) { return _mm_and_si128(a, b); }
    template <int n>
    static T Shr(T x) { return _mm_srli_epi32(x, n); }
    template <int n>
    static T Shl(T x) { return _mm_slli_epi32(x, n); }
    static T Set1(uint32_t x) { return _mm_set1_epi32(int(x)); }
    // Reverses the bytes inside each 32-bit lane, because SHA-256 words are big-endian: result
    // byte 0 comes from source byte 3.
    static T BSwap(T x) { return _mm_shuffle_epi8(x, _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL)); }
    static int Word(const unsigned char* p)
    {
        int x;
        std::memcpy(&x, p, 4);
        return x;
    }
    static T LoadWord(const unsigned char* in, int i)
    {
        // The intrinsic takes the highest lane first, so the block at offset 192 lands in lane 3.
        // For i = 1 the words start at bytes 4, 68, 132 and 196.
        return BSwap(_mm_set_epi32(Word(in + 192 + 4 * i), Word(in + 128 + 4 * i), Word(in + 64 + 4 * i), Word(in + 4 * i)));
    }
    static void StoreWords(unsigned char* out, T (&s)[8])
    {
        for (int i = 0; i < 8; ++i) {
            const T x = BSwap(s[i]);
            const int w0 = _mm_extract_epi32(x, 0), w1 = _mm_extract_epi32(x, 1);
            const int w2 = _mm_extract_epi32(x, 2), w3 = _mm_extract_epi32(x, 3);
            // Digests lie 32 bytes apart: word 2 of lane 1 goes to out + 40.
            std::memcpy(out + 4 * i, &w0, 4);
            std::memcpy(out + 32 + 4 * i, &w1, 4);
            std::memcpy(out + 64 + 4 * i, &w2, 4);
            std::memcpy(out + 96 + 4 * i, &w3, 4);
        }
    }
};

} // namespace

namespace sha256_sse41 {

void TransformD64_4way(unsigned char* out, const unsigned char* in)
{
    sha256_multiway::D64<Sse41>(out, in);
}

} // namespace sha256_sse41
