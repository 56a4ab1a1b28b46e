#include <consensus/work/fp8gym_kernels.h>

#include <algorithm>
#include <vector>

namespace fp8gym {

// Sixteen columns at a time with the operand index outermost, the same order as the vector
// kernel, so that compilers can vectorise the inner loops where the target allows.
//
// The block sum is split in two halves of 16 products so that each half fits in 32 bits: a half
// is at most 16 x 225 x 2^19 (< 2^31) even with the accumulator's term (< 2^26) added to it,
// while the whole block sum can exceed 2^31. Shifts are clamped to 31, where every magnitude
// (< 2^27) shifts out to zero, and signs are applied with masks, not branches.
void MatMulBlockPortable(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb)
{
    constexpr std::size_t N = FP8_MATRIX_DIM;
    constexpr std::size_t J = FP8_BLOCK_TERMS;
    constexpr std::size_t W = 16;
    std::vector<int32_t> eb(J * N), sb(J * N);
    for (std::size_t j = 0; j < J; ++j) {
        const unsigned char* brow = b + (kb * J + j) * N;
        for (std::size_t col = 0; col < N; ++col) {
            eb[j * N + col] = DECODED[brow[col]].exp;
            sb[j * N + col] = DECODED[brow[col]].sig;
        }
    }
    for (std::size_t r = 0; r < N; ++r) {
        const unsigned char* arow = a + r * N + kb * J;
        int32_t ea[J], sa[J];
        for (std::size_t j = 0; j < J; ++j) {
            ea[j] = DECODED[arow[j]].exp;
            sa[j] = DECODED[arow[j]].sig;
        }
        uint32_t* crow = c + r * N;
        for (std::size_t col0 = 0; col0 < N; col0 += W) {
            int32_t o[W], lo[W], hi[W];
            bool special = false;
            for (std::size_t i = 0; i < W; ++i) {
                const uint32_t acc = crow[col0 + i];
                const uint32_t e = (acc >> 23) & 0xFF;
                special |= e == 0xFF;
                const bool zero = (acc & 0x7FFFFFFFu) == 0;
                o[i] = zero ? ZERO_EXPONENT : e != 0 ? int32_t(e) - 127 : -126;
            }
            if (special) {
                // Cannot arise from earlier blocks (their sums are far below the range), but the
                // kernel keeps Fp8DotRz's meaning for every accumulator.
                for (std::size_t col = col0; col < col0 + W; ++col) crow[col] = DotRzEntry(a, b, kb, r, col, crow[col]);
                continue;
            }
            int32_t acc_exp[W];
            std::copy(o, o + W, acc_exp);
            for (std::size_t j = 0; j < J; ++j) {
                const int32_t* ebj = eb.data() + j * N + col0;
                for (std::size_t i = 0; i < W; ++i) o[i] = std::max(o[i], ea[j] + ebj[i]);
            }
            for (std::size_t i = 0; i < W; ++i) {
                const uint32_t acc = crow[col0 + i];
                const uint32_t e = (acc >> 23) & 0xFF;
                const uint32_t mag = ((acc & 0x7FFFFF) | (e != 0 ? 0x800000u : 0)) << 2;
                const int32_t neg = -static_cast<int32_t>(acc >> 31);
                const int32_t aligned = static_cast<int32_t>(mag >> std::min<uint32_t>(uint32_t(o[i] - acc_exp[i]), 31));
                lo[i] = (aligned ^ neg) - neg;
                hi[i] = 0;
            }
            for (std::size_t j = 0; j < J; ++j) {
                int32_t* sum = j < J / 2 ? lo : hi;
                const int32_t* ebj = eb.data() + j * N + col0;
                const int32_t* sbj = sb.data() + j * N + col0;
                for (std::size_t i = 0; i < W; ++i) {
                    const int32_t p = sa[j] * sbj[i];
                    const int32_t neg = p >> 31;
                    const uint32_t mag = static_cast<uint32_t>((p ^ neg) - neg) << 19;
                    const uint32_t shift = std::min<uint32_t>(static_cast<uint32_t>(o[i] - ea[j] - ebj[i]), 31);
                    const int32_t aligned = static_cast<int32_t>(mag >> shift);
                    sum[i] += (aligned ^ neg) - neg;
                }
            }
            for (std::size_t i = 0; i < W; ++i) crow[col0 + i] = NormalizeRzFp32(int64_t{lo[i]} + hi[i], o[i]);
        }
    }
}

} // namespace fp8gym
