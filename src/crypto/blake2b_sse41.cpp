// BLAKE2b compression with 128-bit vectors (SSSE3 shuffles, SSE4.1 compiled): each row of the 4×4
// state is two registers, each half-round runs two independent G pairs, and the diagonal
// half-round realigns rows with in-register ALIGNR instead of cross-lane permutes. Compiled with
// -msse4.1; reached only when CPUID reports it.
#include <crypto/blake2b_kernels.h>

#include <immintrin.h>

namespace blake2b {
namespace {

inline __m128i Ror32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
inline __m128i Ror24(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
inline __m128i Ror16(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
inline __m128i Ror63(__m128i x) { return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }

struct Half {
    __m128i lo, hi;
};

// G on both lanes of both halves of a row set: (a, b, c, d) rows, x and y message pairs.
inline void G(Half& a, Half& b, Half& c, Half& d, Half x, Half y)
{
    // a + x first: a is ready before b, which shortens the dependency chain by one addition.
    a.lo = _mm_add_epi64(_mm_add_epi64(a.lo, x.lo), b.lo);
    a.hi = _mm_add_epi64(_mm_add_epi64(a.hi, x.hi), b.hi);
    d.lo = Ror32(_mm_xor_si128(d.lo, a.lo));
    d.hi = Ror32(_mm_xor_si128(d.hi, a.hi));
    c.lo = _mm_add_epi64(c.lo, d.lo);
    c.hi = _mm_add_epi64(c.hi, d.hi);
    b.lo = Ror24(_mm_xor_si128(b.lo, c.lo));
    b.hi = Ror24(_mm_xor_si128(b.hi, c.hi));
    a.lo = _mm_add_epi64(_mm_add_epi64(a.lo, y.lo), b.lo);
    a.hi = _mm_add_epi64(_mm_add_epi64(a.hi, y.hi), b.hi);
    d.lo = Ror16(_mm_xor_si128(d.lo, a.lo));
    d.hi = Ror16(_mm_xor_si128(d.hi, a.hi));
    c.lo = _mm_add_epi64(c.lo, d.lo);
    c.hi = _mm_add_epi64(c.hi, d.hi);
    b.lo = Ror63(_mm_xor_si128(b.lo, c.lo));
    b.hi = Ror63(_mm_xor_si128(b.hi, c.hi));
}

// (m[I], m[J]) from the block's word pairs M[k] = (m[2k], m[2k+1]): at most one instruction each.
template <int I, int J>
inline __m128i Pair(const __m128i* M)
{
    if constexpr (I % 2 == 0 && J == I + 1) {
        return M[I / 2];
    } else if constexpr (I % 2 == 0 && J % 2 == 0) {
        return _mm_unpacklo_epi64(M[I / 2], M[J / 2]);
    } else if constexpr (I % 2 == 1 && J % 2 == 1) {
        return _mm_unpackhi_epi64(M[I / 2], M[J / 2]);
    } else if constexpr (I % 2 == 0) {
        return _mm_blend_epi16(M[I / 2], M[J / 2], 0xF0);
    } else {
        return _mm_alignr_epi8(M[J / 2], M[I / 2], 8);
    }
}

template <int R>
inline void Round(Half& a, Half& b, Half& c, Half& d, const __m128i* m)
{
    constexpr const uint8_t* s = SIGMA[R];
    G(a, b, c, d, {Pair<s[0], s[2]>(m), Pair<s[4], s[6]>(m)}, {Pair<s[1], s[3]>(m), Pair<s[5], s[7]>(m)});
    // Diagonals become columns: b = (v5, v6 | v7, v4), c = (v10, v11 | v8, v9), d = (v15, v12 | v13, v14).
    Half t;
    t.lo = _mm_alignr_epi8(b.hi, b.lo, 8);
    t.hi = _mm_alignr_epi8(b.lo, b.hi, 8);
    b = t;
    t = {c.hi, c.lo};
    c = t;
    t.lo = _mm_alignr_epi8(d.lo, d.hi, 8);
    t.hi = _mm_alignr_epi8(d.hi, d.lo, 8);
    d = t;
    G(a, b, c, d, {Pair<s[8], s[10]>(m), Pair<s[12], s[14]>(m)}, {Pair<s[9], s[11]>(m), Pair<s[13], s[15]>(m)});
    t.lo = _mm_alignr_epi8(b.lo, b.hi, 8);
    t.hi = _mm_alignr_epi8(b.hi, b.lo, 8);
    b = t;
    t = {c.hi, c.lo};
    c = t;
    t.lo = _mm_alignr_epi8(d.hi, d.lo, 8);
    t.hi = _mm_alignr_epi8(d.lo, d.hi, 8);
    d = t;
}

inline __m128i Load(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

} // namespace

void CompressSse41(uint64_t h[8], const unsigned char* data, std::size_t blocks, uint64_t t, bool last)
{
    Half h0{Load(h), Load(h + 2)}, h1{Load(h + 4), Load(h + 6)};
    const Half iv0{Load(IV), Load(IV + 2)};
    const Half iv1{Load(IV + 4), Load(IV + 6)};
    for (; blocks; --blocks, data += 128, t += 128) {
        // Little-endian host: the block's words are its bytes as they lie (x86 only).
        __m128i m[8];
        for (int i = 0; i < 8; ++i) m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
        Half a = h0, b = h1, c = iv0;
        Half d{_mm_xor_si128(iv1.lo, _mm_set_epi64x(0, static_cast<long long>(t))),
               _mm_xor_si128(iv1.hi, _mm_set_epi64x(0, last ? -1 : 0))};
        Round<0>(a, b, c, d, m);
        Round<1>(a, b, c, d, m);
        Round<2>(a, b, c, d, m);
        Round<3>(a, b, c, d, m);
        Round<4>(a, b, c, d, m);
        Round<5>(a, b, c, d, m);
        Round<6>(a, b, c, d, m);
        Round<7>(a, b, c, d, m);
        Round<8>(a, b, c, d, m);
        Round<9>(a, b, c, d, m);
        Round<10>(a, b, c, d, m);
        Round<11>(a, b, c, d, m);
        h0.lo = _mm_xor_si128(h0.lo, _mm_xor_si128(a.lo, c.lo));
        h0.hi = _mm_xor_si128(h0.hi, _mm_xor_si128(a.hi, c.hi));
        h1.lo = _mm_xor_si128(h1.lo, _mm_xor_si128(b.lo, d.lo));
        h1.hi = _mm_xor_si128(h1.hi, _mm_xor_si128(b.hi, d.hi));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), h0.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 2), h0.hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), h1.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 6), h1.hi);
}

} // namespace blake2b
