// Eight-way double SHA-256 of 64-byte blocks with AVX2. Compiled with -mavx2; reached only when
// CPUID and XGETBV report it.
#include <crypto/sha256_multiway.h>

#include <cstring>
#include <immintrin.h>

namespace {

// Supplies the eight-lane vector operations in which D64 is written and exposes the instantiated
// result as one batch function. A vector holds the same word of eight different blocks, so loading
// gathers across blocks and storing transposes back to one digest per block.
struct Avx2 {
    using T = __m256i;
    static T Add(T a, T b) { return _mm256_add_epi32(a, b); }
    static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
    static T Or(T a, T b) { return _mm256_or_si256(a, b); }
    static T And(T a, T b) { return _mm256_and_si256(a, b); }
    template <int n>
    static T Shr(T x) { return _mm256_srli_epi32(x, n); }
    template <int n>
    static T Shl(T x) { return _mm256_slli_epi32(x, n); }
    static T Set1(uint32_t x) { return _mm256_set1_epi32(int(x)); }
    static T BSwap(T x)
    {
        // The byte shuffle works within each 128-bit half, so the pattern that reverses every
        // 32-bit word is given twice.
        const __m256i mask = _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL,
                                               0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        return _mm256_shuffle_epi8(x, mask);
    }
    static int Word(const unsigned char* p)
    {
        int x;
        // memcpy because the input may be unaligned.
        std::memcpy(&x, p, 4);
        return x;
    }
    static T LoadWord(const unsigned char* in, int i)
    {
        const unsigned char* p = in + 4 * i;
        // The intrinsic takes its highest element first, so block 7 (offset 448) is listed first
        // and block 0 ends in lane 0.
        return BSwap(_mm256_set_epi32(Word(p + 448), Word(p + 384), Word(p + 320), Word(p + 256),
                                      Word(p + 192), Word(p + 128), Word(p + 64), Word(p)));
    }
    static void StoreWords(unsigned char* out, T (&s)[8])
    {
        // lanes[i][j] is word i of digest j; the aligned store below needs the 32-byte alignment.
        alignas(32) uint32_t lanes[8][8];
        for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[i]), BSwap(s[i]));
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 8; ++i) std::memcpy(out + 32 * j + 4 * i, &lanes[i][j], 4);
        }
    }
};

} // namespace

namespace sha256_avx2 {

void TransformD64_8way(unsigned char* out, const unsigned char* in)
{
    sha256_multiway::D64<Avx2>(out, in);
}

} // namespace sha256_avx2
