// The fp8gym work hash: a 256 x 256 matrix product in eight-bit floating point (E4M3) whose
// accumulation is defined down to the last bit, so every node derives the same digest.
//
// Nothing here uses the processor's floating point: decoding, the 32-term block sums with their
// truncating alignment, the rounding toward zero to single precision and the round-to-nearest-even
// requantisation are all integer code, so the results cannot depend on compiler flags, FMA
// contraction or the SIMD width. Single-precision values travel as their IEEE 754 binary32 bit
// patterns (uint32_t) for the same reason. A vector kernel chosen at run time computes the matrix
// product on processors with AVX2; it reproduces the portable result bit for bit.
//
// All functions are pure and may run on many threads at once. Failure (a not-a-number operand,
// a wrong length) is reported as an empty optional, never thrown. Broken internal invariants are
// fatal assertions.
#ifndef HALMIRET_CONSENSUS_WORK_FP8GYM_H
#define HALMIRET_CONSENSUS_WORK_FP8GYM_H

#include <util/span.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class CBlockHeader;

//! Rows and columns of A, B, C and Q.
inline constexpr std::size_t FP8_MATRIX_DIM = 256;
//! Bytes (or values) of one matrix.
inline constexpr std::size_t FP8_MATRIX_SIZE = FP8_MATRIX_DIM * FP8_MATRIX_DIM;
//! Products per accumulation block.
inline constexpr std::size_t FP8_BLOCK_TERMS = 32;
//! Bound of one aligned term, and of the sum of 32 products and one accumulator.
inline constexpr uint64_t kTermMax = uint64_t{1} << 27;
inline constexpr uint64_t kSumMax = 33 * (uint64_t{1} << 27);

//! The two operand matrices of one header, by rows, free of not-a-number codes.
struct Fp8Matrices {
    std::vector<unsigned char> a;
    std::vector<unsigned char> b;
};

/** A and B of a version-2 header: BLAKE2b expansion of a seed over the 166-byte header form.
 *  The header must be a version-2 header (fatal assertion otherwise). */
Fp8Matrices Fp8ExpandAB(const CBlockHeader& header);
/** The same from the 166-byte header form itself; any other length is a fatal assertion. */
Fp8Matrices Fp8ExpandAB(Span<const unsigned char> header_v2_bytes);

/** C = A x B with eight rounding steps per entry (one per block of 32 products). Empty when A or
 *  B is not 65,536 bytes or holds a not-a-number code. */
std::optional<std::vector<uint32_t>> Fp8MatMul(Span<const unsigned char> a, Span<const unsigned char> b);

/** acc + sum of a[j] * b[j] for 32 pairs, aligned to the largest exponent with truncation and
 *  rounded toward zero to single precision (bit patterns in and out). Empty when a or b is not 32
 *  bytes long or holds a not-a-number code. A not-a-number acc yields 0x7FC00000 and an infinite
 *  one itself, whatever the products. */
std::optional<uint32_t> Fp8DotRz(Span<const unsigned char> a, Span<const unsigned char> b, uint32_t acc);

/** Rounds one single-precision value (bit pattern) to E4M3: nearest, ties to the even code,
 *  saturating to +-448; not-a-number maps to 0x7F with its sign. */
unsigned char Fp8RequantizeValue(uint32_t x);
/** Q: every value of C through Fp8RequantizeValue. Empty unless C has 65,536 values. */
std::optional<std::vector<unsigned char>> Fp8Requantize(Span<const uint32_t> c);

/** BLAKE2b-256 of the tag "ghlm-fp8-gym-out-v2" followed by Q (65,536 bytes, else a fatal
 *  assertion). */
uint256 Fp8PackedCDigest(Span<const unsigned char> q);

/** The fp8gym work hash of a version-2 header, its 32 digest bytes as they come. Empty when a
 *  step fails; an empty result is never a valid proof of work. */
std::optional<uint256> Fp8GymHash(const CBlockHeader& header);
/** The same from the 166-byte header form. */
std::optional<uint256> Fp8GymHash(Span<const unsigned char> header_v2_bytes);

#endif // HALMIRET_CONSENSUS_WORK_FP8GYM_H
