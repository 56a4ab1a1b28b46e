// Compiled with -mavx2 and reached only through SelectedBlock() after CPUID reports AVX2. The
// unit uses no library template or inline function that a portable unit could also instantiate
// (the linker would keep either copy), only intrinsics, plain arrays and out-of-line calls.
#include <consensus/work/fp8gym_kernels.h>

#include <immintrin.h>

namespace fp8gym {

namespace {

/** NormalizeRzFp32(lo + hi, o) for eight entries whose results are zero or normal; false (and
 *  `out` unusable) when some entry's result would be subnormal or infinite.
 *
 *  The double conversion is only an exact integer-to-binary conversion: two 32-bit integers
 *  convert exactly and their sum (below 2^34) adds exactly, so no rounding mode, contraction or
 *  denormal setting can touch it. Its exponent field is then the index t of the top bit of |u|
 *  and its fraction holds the bits below it; truncating that fraction to 23 bits is the rounding
 *  toward zero. */
bool NormalizeRz8(__m256i lo, __m256i hi, __m256i o, __m256i& out)
{
    const __m256i abs64 = _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll);
    const __m256i frac_mask = _mm256_set1_epi64x(0x7FFFFF);
    // Biased single-precision exponent = (o - 25 + t) + 127 with t = double exponent - 1023.
    const __m256i rebias = _mm256_set1_epi64x(1023 + 25 - 127);
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i max_biased = _mm256_set1_epi64x(254);
    __m256i half[2];
    __m256i bad = _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
        const __m128i lo4 = h == 0 ? _mm256_castsi256_si128(lo) : _mm256_extracti128_si256(lo, 1);
        const __m128i hi4 = h == 0 ? _mm256_castsi256_si128(hi) : _mm256_extracti128_si256(hi, 1);
        const __m128i o4 = h == 0 ? _mm256_castsi256_si128(o) : _mm256_extracti128_si256(o, 1);
        const __m256i d = _mm256_castpd_si256(_mm256_add_pd(_mm256_cvtepi32_pd(lo4), _mm256_cvtepi32_pd(hi4)));
        const __m256i sign = _mm256_slli_epi64(_mm256_srli_epi64(d, 63), 31);
        const __m256i mag = _mm256_and_si256(d, abs64);
        const __m256i is_zero = _mm256_cmpeq_epi64(mag, _mm256_setzero_si256());
        const __m256i biased = _mm256_sub_epi64(_mm256_add_epi64(_mm256_srli_epi64(mag, 52), _mm256_cvtepi32_epi64(o4)), rebias);
        const __m256i out_of_range = _mm256_or_si256(_mm256_cmpgt_epi64(one, biased), _mm256_cmpgt_epi64(biased, max_biased));
        bad = _mm256_or_si256(bad, _mm256_andnot_si256(is_zero, out_of_range));
        const __m256i bits = _mm256_or_si256(_mm256_or_si256(sign, _mm256_slli_epi64(biased, 23)),
                                             _mm256_and_si256(_mm256_srli_epi64(mag, 29), frac_mask));
        half[h] = _mm256_andnot_si256(is_zero, bits); // a sum of zero is +0.0 whatever cancelled
    }
    // Keep the low 32 bits of each 64-bit lane, in order.
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i a = _mm256_permutevar8x32_epi32(half[0], pick);
    const __m256i b = _mm256_permutevar8x32_epi32(half[1], pick);
    out = _mm256_permute2x128_si256(a, b, 0x20);
    return _mm256_testz_si256(bad, bad);
}

} // namespace

// The portable kernel's computation, sixteen columns per step in two registers: one pass over the
// block finds each entry's alignment exponent, a second aligns, truncates and sums. The split into
// two 32-bit half sums is the same as in the portable kernel and for the same reason.
void MatMulBlockAvx2(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb)
{
    constexpr std::size_t N = FP8_MATRIX_DIM;
    constexpr std::size_t J = FP8_BLOCK_TERMS;
    constexpr std::size_t W = 16; // columns per step
    // B's block decoded, [j][column]: exponents and signed significands, and the exponents again
    // as bytes for the first pass, with zero at EXP8_ZERO: sums of two stay in range, and any sum
    // involving a zero stays below every real product exponent (-12..16). About 72 KiB of stack,
    // far below any thread's.
    constexpr int8_t EXP8_ZERO = -64;
    alignas(32) int32_t eb[J * N];
    alignas(32) int32_t sb[J * N];
    alignas(16) int8_t eb8[J * N];
    for (std::size_t j = 0; j < J; ++j) {
        const unsigned char* brow = b + (kb * J + j) * N;
        for (std::size_t col = 0; col < N; ++col) {
            const Decoded d = DECODED[brow[col]];
            eb[j * N + col] = d.exp;
            sb[j * N + col] = d.sig;
            eb8[j * N + col] = d.sig != 0 ? static_cast<int8_t>(d.exp) : EXP8_ZERO;
        }
    }
    // Below this a byte maximum can only come from zero operands.
    const __m256i real_min = _mm256_set1_epi32(-13);
    alignas(32) int8_t ea8[J];
    alignas(32) int32_t ea[J];
    alignas(32) int32_t sa[J]; // significand x 2^19, so the product is the term's magnitude
    alignas(32) int32_t out_o[W];
    alignas(32) int32_t out_lo[W];
    alignas(32) int32_t out_hi[W];

    const __m256i exp_mask = _mm256_set1_epi32(0xFF);
    const __m256i frac_mask = _mm256_set1_epi32(0x7FFFFF);
    const __m256i hidden = _mm256_set1_epi32(0x800000);
    const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256i sub_exp = _mm256_set1_epi32(-126);
    const __m256i zero_exp = _mm256_set1_epi32(ZERO_EXPONENT);
    const __m256i zero = _mm256_setzero_si256();

    for (std::size_t r = 0; r < N; ++r) {
        const unsigned char* arow = a + r * N + kb * J;
        for (std::size_t j = 0; j < J; ++j) {
            const Decoded d = DECODED[arow[j]];
            ea[j] = d.exp;
            ea8[j] = d.sig != 0 ? static_cast<int8_t>(d.exp) : EXP8_ZERO;
            sa[j] = d.sig * (1 << 19);
        }
        uint32_t* crow = c + r * N;
        for (std::size_t col0 = 0; col0 < N; col0 += W) {
            __m256i acc[2], acc_exp[2], acc_mag[2], o[2];
            bool special = false;
            for (int h = 0; h < 2; ++h) {
                acc[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(crow + col0 + 8 * h));
                const __m256i e = _mm256_and_si256(_mm256_srli_epi32(acc[h], 23), exp_mask);
                special |= _mm256_movemask_epi8(_mm256_cmpeq_epi32(e, exp_mask)) != 0;
                const __m256i normal = _mm256_cmpgt_epi32(e, zero);
                acc_mag[h] = _mm256_slli_epi32(
                    _mm256_or_si256(_mm256_and_si256(acc[h], frac_mask), _mm256_and_si256(normal, hidden)), 2);
                acc_exp[h] = _mm256_blendv_epi8(sub_exp, _mm256_sub_epi32(e, bias), normal);
                acc_exp[h] = _mm256_blendv_epi8(acc_exp[h], zero_exp,
                                                _mm256_cmpeq_epi32(_mm256_and_si256(acc[h], abs_mask), zero));
                o[h] = acc_exp[h];
            }
            if (special) {
                // An infinite or not-a-number accumulator: leave these columns to Fp8DotRz.
                for (std::size_t col = col0; col < col0 + W; ++col) crow[col] = DotRzEntry(a, b, kb, r, col, crow[col]);
                continue;
            }

            // First pass on bytes, sixteen columns per register.
            __m128i o8 = _mm_set1_epi8(-128);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < J; ++j) {
                const __m128i e = _mm_add_epi8(_mm_set1_epi8(ea8[j]), _mm_load_si128(reinterpret_cast<const __m128i*>(eb8 + j * N + col0)));
                o8 = _mm_max_epi8(o8, e);
            }
            for (int h = 0; h < 2; ++h) {
                __m256i op = _mm256_cvtepi8_epi32(h == 0 ? o8 : _mm_srli_si128(o8, 8));
                // All products zero: the accumulator alone decides (or the sum is zero).
                op = _mm256_blendv_epi8(op, zero_exp, _mm256_cmpgt_epi32(real_min, op));
                o[h] = _mm256_max_epi32(o[h], op);
            }

            __m256i lo[2], hi[2];
            for (int h = 0; h < 2; ++h) {
                const __m256i aligned = _mm256_srlv_epi32(acc_mag[h], _mm256_sub_epi32(o[h], acc_exp[h]));
                const __m256i neg = _mm256_srai_epi32(acc[h], 31);
                lo[h] = _mm256_sub_epi32(_mm256_xor_si256(aligned, neg), neg);
                hi[h] = zero;
            }
            for (std::size_t half = 0; half < 2; ++half) {
                __m256i s0 = half == 0 ? lo[0] : zero;
                __m256i s1 = half == 0 ? lo[1] : zero;
#pragma GCC unroll 8
                for (std::size_t j = half * 16; j < half * 16 + 16; ++j) {
                    const __m256i ea_j = _mm256_set1_epi32(ea[j]);
                    const __m256i sa_j = _mm256_set1_epi32(sa[j]);
                    const int32_t* ebj = eb + j * N + col0;
                    const int32_t* sbj = sb + j * N + col0;
                    const __m256i sh0 = _mm256_sub_epi32(_mm256_sub_epi32(o[0], ea_j), _mm256_load_si256(reinterpret_cast<const __m256i*>(ebj)));
                    const __m256i sh1 = _mm256_sub_epi32(_mm256_sub_epi32(o[1], ea_j), _mm256_load_si256(reinterpret_cast<const __m256i*>(ebj + 8)));
                    const __m256i p0 = _mm256_mullo_epi32(sa_j, _mm256_load_si256(reinterpret_cast<const __m256i*>(sbj)));
                    const __m256i p1 = _mm256_mullo_epi32(sa_j, _mm256_load_si256(reinterpret_cast<const __m256i*>(sbj + 8)));
                    // Shift counts above 31 give zero, as truncation of a term shifted out must.
                    s0 = _mm256_add_epi32(s0, _mm256_sign_epi32(_mm256_srlv_epi32(_mm256_abs_epi32(p0), sh0), p0));
                    s1 = _mm256_add_epi32(s1, _mm256_sign_epi32(_mm256_srlv_epi32(_mm256_abs_epi32(p1), sh1), p1));
                }
                if (half == 0) {
                    lo[0] = s0;
                    lo[1] = s1;
                } else {
                    hi[0] = s0;
                    hi[1] = s1;
                }
            }
            bool normalized = true;
            for (int h = 0; h < 2; ++h) {
                __m256i bits;
                normalized &= NormalizeRz8(lo[h], hi[h], o[h], bits);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(crow + col0 + 8 * h), bits);
            }
            if (!normalized) {
                // A result outside the normal range (never from real blocks): the scalar rounding.
                for (int h = 0; h < 2; ++h) {
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out_o + 8 * h), o[h]);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out_lo + 8 * h), lo[h]);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out_hi + 8 * h), hi[h]);
                }
                for (std::size_t i = 0; i < W; ++i) {
                    crow[col0 + i] = NormalizeRzFp32(int64_t{out_lo[i]} + out_hi[i], out_o[i]);
                }
            }
        }
    }
}

} // namespace fp8gym
