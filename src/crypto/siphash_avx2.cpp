// Eight-way SipHash-2-4 with AVX2: one 64-bit lane per string, two registers of four lanes whose
// rounds interleave (one register's rounds alone wait on their own results). Compiled with -mavx2;
// reached only when CPUID and XGETBV report it.
#include <crypto/siphash_kernels.h>

#include <util/endian.h>

#include <immintrin.h>

namespace {

// AVX2 has no 64-bit rotate, so the bits shifted out at the top are brought back by the right
// shift of 64 - R and joined with OR.
template <int R>
__m256i Rotl(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi64(x, R), _mm256_srli_epi64(x, 64 - R));
}

// The rotations by whole bytes are single shuffles.
__m256i Rotl32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

__m256i Rotl16(__m256i x)
{
    // Result byte 0 comes from source byte 6 of its word, so the top two bytes move to the bottom:
    // 0x1122334455667788 becomes 0x3344556677881122. The shuffle works inside each 128-bit half,
    // hence the same 16 indices twice.
    const __m256i mask = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, //
                                          6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
    return _mm256_shuffle_epi8(x, mask);
}

struct State {
    __m256i v0, v1, v2, v3;

    void Round()
    {
        // The sum takes v1 before its rotation, and the XOR below takes the finished sum; swapping
        // these steps changes every hash.
        v0 = _mm256_add_epi64(v0, v1);
        v1 = Rotl<13>(v1);
        v1 = _mm256_xor_si256(v1, v0);
        v0 = Rotl32(v0);
        v2 = _mm256_add_epi64(v2, v3);
        v3 = Rotl16(v3);
        v3 = _mm256_xor_si256(v3, v2);
        v0 = _mm256_add_epi64(v0, v3);
        v3 = Rotl<21>(v3);
        v3 = _mm256_xor_si256(v3, v0);
        v2 = _mm256_add_epi64(v2, v1);
        v1 = Rotl<17>(v1);
        v1 = _mm256_xor_si256(v1, v2);
        v2 = Rotl32(v2);
    }

    // The word enters v3 before the two rounds and v0 after them, so both XORs must use the same
    // m.
    void Compress(__m256i m)
    {
        v3 = _mm256_xor_si256(v3, m);
        Round();
        Round();
        v0 = _mm256_xor_si256(v0, m);
    }
};

__m256i Word(const unsigned char* const data[4], std::size_t offset)
{
    // The intrinsic takes the highest lane first. Listing data[3] first puts string 0 in lane 0,
    // matching the order in which last is loaded and out is stored.
    return _mm256_set_epi64x(static_cast<long long>(ReadLE64(data[3] + offset)),
                             static_cast<long long>(ReadLE64(data[2] + offset)),
                             static_cast<long long>(ReadLE64(data[1] + offset)),
                             static_cast<long long>(ReadLE64(data[0] + offset)));
}

} // namespace

namespace siphash_avx2 {

void Hash8(uint64_t k0, uint64_t k1, const unsigned char* const data[8], std::size_t words, const uint64_t last[8],
           uint64_t out[8]) noexcept
{
    const __m256i key0 = _mm256_set1_epi64x(static_cast<long long>(k0));
    const __m256i key1 = _mm256_set1_epi64x(static_cast<long long>(k1));
    const State start{_mm256_xor_si256(key0, _mm256_set1_epi64x(0x736f6d6570736575LL)),
                      _mm256_xor_si256(key1, _mm256_set1_epi64x(0x646f72616e646f6dLL)),
                      _mm256_xor_si256(key0, _mm256_set1_epi64x(0x6c7967656e657261LL)),
                      _mm256_xor_si256(key1, _mm256_set1_epi64x(0x7465646279746573LL))};
    State a{start}, b{start};
    // All eight strings share this word count, though their lengths may differ: 16 to 23 bytes all
    // give words = 2. With words = 0 no data pointer is read.
    for (std::size_t w = 0; w < words; ++w) {
        a.Compress(Word(data, 8 * w));
        b.Compress(Word(data + 4, 8 * w));
    }
    // The final word goes through the same compression as the others. Unaligned loads are used
    // because a uint64_t array need not be 32-byte aligned.
    a.Compress(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)));
    b.Compress(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last + 4)));
    // Marks the end of input in every lane, before the four finishing rounds.
    const __m256i ff = _mm256_set1_epi64x(0xff);
    a.v2 = _mm256_xor_si256(a.v2, ff);
    b.v2 = _mm256_xor_si256(b.v2, ff);
    for (int r = 0; r < 4; ++r) {
        a.Round();
        b.Round();
    }
    // Folds the four state words into one hash per lane; lane 0 lands in out[0], and b fills
    // out[4] to out[7].
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_xor_si256(_mm256_xor_si256(a.v0, a.v1), _mm256_xor_si256(a.v2, a.v3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4),
                        _mm256_xor_si256(_mm256_xor_si256(b.v0, b.v1), _mm256_xor_si256(b.v2, b.v3)));
}

} // namespace siphash_avx2
