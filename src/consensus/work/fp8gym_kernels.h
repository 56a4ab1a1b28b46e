// Internal to fp8gym and its tests and benchmarks: the decoded operand form shared by the
// matrix-product kernels, and the kernels themselves.
//
// Every kernel computes one accumulation block of Fp8MatMul (32 products per entry, entries of C
// updated in place) and must give exactly what Fp8DotRz gives for each entry; the tests hold them
// to that. Operands must be free of not-a-number codes (the caller checks). The AVX2 kernel may
// only be called when CPUID reports AVX2.
//
// This header is also compiled into the AVX2 kernel's unit, so it defines no function that the
// linker could share between units (every definition here is constexpr-evaluated or static), and
// what the kernels need from the library is declared here and defined out of line elsewhere.
#ifndef HALMIRET_CONSENSUS_WORK_FP8GYM_KERNELS_H
#define HALMIRET_CONSENSUS_WORK_FP8GYM_KERNELS_H

#include <consensus/work/fp8gym.h>

#include <cstdint>

namespace fp8gym {

//! Exponent given to a zero operand: far enough below every real exponent (products -12..16,
//! single-precision accumulators -149..127) that sums involving it never win the maximum, yet
//! small enough that two of them still fit easily in 32 bits.
inline constexpr int32_t ZERO_EXPONENT = -1024;

/** One E4M3 code decoded: sig is the signed significand (sign folded in, 0 for zero), exp the
 *  exponent of the Fp8DotRz term (ZERO_EXPONENT for zero). */
struct Decoded {
    int32_t sig;
    int32_t exp;
};

//! A plain array inside a struct, so that reading it calls no library function (see the AVX2
//! kernel's unit).
struct DecodedTable {
    Decoded v[256];
};

consteval DecodedTable MakeDecoded()
{
    DecodedTable t{};
    for (unsigned code = 0; code < 256; ++code) {
        const int32_t e = (code >> 3) & 0xF;
        const int32_t m = code & 7;
        const bool neg = code & 0x80;
        if ((code & 0x7F) == 0x7F || (e == 0 && m == 0)) {
            t.v[code] = {0, ZERO_EXPONENT};
        } else if (e == 0) {
            t.v[code] = {neg ? -m : m, -6};
        } else {
            t.v[code] = {neg ? -(8 + m) : 8 + m, e - 7};
        }
    }
    return t;
}

inline constexpr DecodedTable DECODED_TABLE = MakeDecoded();
//! The decoding of every code; not-a-number codes decode as zero and must be excluded first.
inline constexpr const Decoded (&DECODED)[256] = DECODED_TABLE.v;

//! True when some byte is a not-a-number code (0x7F, 0xFF).
bool HasNaN(Span<const unsigned char> bytes) noexcept;

//! Reports the broken bound of NormalizeRzFp32 (a fatal assertion), out of line.
[[noreturn]] void NormalizeRzFp32Failed();

/** Rounds u x 2^(o - 25) toward zero to single precision (bit pattern); |u| <= kSumMax.
 *  Inline, since the kernels call it once per entry and block, and static: the AVX2 kernel's
 *  copy is compiled with AVX2 enabled and must never be merged with the portable one. */
static inline uint32_t NormalizeRzFp32(int64_t u, int32_t o)
{
    if (u == 0) return 0;
    const uint32_t sign = u < 0 ? 0x80000000u : 0;
    const uint64_t v = u < 0 ? uint64_t(0) - static_cast<uint64_t>(u) : static_cast<uint64_t>(u);
    if (v > kSumMax) NormalizeRzFp32Failed();
    const int32_t t = 63 - __builtin_clzll(v); // v != 0
    const int32_t e = o - 25 + t;
    if (e > 127) return sign | 0x7F800000u;
    if (e >= -126) {
        const uint64_t aligned = t > 23 ? v >> (t - 23) : v << (23 - t);
        return sign | (static_cast<uint32_t>(e + 127) << 23) | (static_cast<uint32_t>(aligned) & 0x7FFFFFu);
    }
    // Subnormal: v x 2^(o + 124) truncated. The result is below 2^23 since e < -126.
    const int32_t shift = o + 124;
    uint64_t f;
    if (shift >= 0) {
        f = v << shift;
    } else {
        f = -shift > 63 ? 0 : v >> -shift;
    }
    return sign | static_cast<uint32_t>(f);
}

/** One accumulation block: for all r, c, C[r][c] = Fp8DotRz(A[r][32kb..], B[32kb..][c], C[r][c]).
 *  a, b: 65,536 NaN-free bytes; c: 65,536 values. */
using BlockFn = void (*)(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb);

//! Literal form: gathers each column and calls Fp8DotRz (the reference, slow).
void MatMulBlockReference(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb);
//! Portable form over decoded operands.
void MatMulBlockPortable(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb);
//! AVX2 form, sixteen columns at a time.
void MatMulBlockAvx2(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb);

/** Fp8DotRz of row r of A and column col of B in block kb, for the rare accumulator the kernels
 *  leave to it. Defined outside the vector kernel's translation unit, like every library call
 *  that unit makes, so no code compiled for AVX2 can be shared with portable callers. */
uint32_t DotRzEntry(const unsigned char* a, const unsigned char* b, unsigned kb, std::size_t r, std::size_t col, uint32_t acc);

//! The fastest form this processor runs.
BlockFn SelectedBlock() noexcept;

/** Fp8MatMul through a chosen kernel (same contract as Fp8MatMul). */
std::optional<std::vector<uint32_t>> MatMulWith(BlockFn block, Span<const unsigned char> a, Span<const unsigned char> b);

} // namespace fp8gym

#endif // HALMIRET_CONSENSUS_WORK_FP8GYM_KERNELS_H
