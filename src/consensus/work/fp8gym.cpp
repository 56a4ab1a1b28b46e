/*
 * Turns a 166-byte header into a digest through integer-only matrix arithmetic. Fp8GymHash runs
 * the stages in order: expansion into A and B, the matrix product, requantisation to one byte per
 * entry, and a final tagged BLAKE2b hash. MatMulWith checks the operands once and then drives a
 * block kernel eight times, with C carrying the accumulators from one call to the next. Fp8DotRz
 * defines the arithmetic of a single accumulation step, and the reference kernel applies it entry
 * by entry. Rounding happens at every step, so the order of blocks is part of the result.
 */
#include <consensus/work/fp8gym.h>

#include <consensus/work/fp8gym_kernels.h>
#include <crypto/blake2b.h>
#include <crypto/cpuid.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/endian.h>

#include <algorithm>
#include <cstring>

namespace fp8gym {
namespace {

constexpr std::size_t HEADER_V2_SIZE = BLOCK_HEADER_V2_SERIALIZED_SIZE;
constexpr std::size_t EXPANSION_BLOCKS = 2048;
constexpr unsigned char SEED_TAG[16] = {'g', 'h', 'l', 'm', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'v', '2', 0};
constexpr char OUT_TAG[] = "ghlm-fp8-gym-out-v2"; // 19 bytes, the terminator is not hashed

constexpr bool IsNaNCode(unsigned char code) { return (code & 0x7F) == 0x7F; }

//! One Fp8DotRz term: magnitude x 2^(exp - 25) with a sign.
struct Term {
    uint64_t mag;
    int32_t exp;
    bool neg;
};

Term ProductFromMagnitudes(const Decoded& x, const Decoded& y)
{
    const uint32_t sa = static_cast<uint32_t>(x.sig < 0 ? -x.sig : x.sig);
    const uint32_t sb = static_cast<uint32_t>(y.sig < 0 ? -y.sig : y.sig);
    // Significands are 1..15 and exponents -6..8, so the product is at most 225 and its
    // exponent lies in -12..16: the shifted magnitude stays below kTermMax.
    if (!(sa >= 1 && sa <= 15 && sb >= 1 && sb <= 15 && sa * sb <= 225 && x.exp >= -6 && x.exp <= 8 &&
          y.exp >= -6 && y.exp <= 8)) {
        ReportAssertionFailure(__FILE__, __LINE__, __func__, "ProductFromMagnitudes");
    }
    // The shift puts the product on Term's scale: 1.0 x 1.0 has significands 8 and 8 and exponents
    // 0, giving 64 << 19 = 2^25, which stands for 1 at exponent 0.
    return Term{uint64_t{sa * sb} << 19, x.exp + y.exp, (x.sig < 0) != (y.sig < 0)};
}

//! The 166-byte form's BLAKE2b expansion, NaN codes folded to the largest finite magnitude.
Fp8Matrices ExpandFromBytes(Span<const unsigned char> header)
{
    if (header.size() != HEADER_V2_SIZE) ReportAssertionFailure(__FILE__, __LINE__, __func__, "Fp8ExpandAB");
    unsigned char seed_input[sizeof(SEED_TAG) + HEADER_V2_SIZE];
    std::memcpy(seed_input, SEED_TAG, sizeof(SEED_TAG));
    std::memcpy(seed_input + sizeof(SEED_TAG), header.data(), HEADER_V2_SIZE);
    unsigned char block_input[40];
    if (blake2b_nokey(block_input, 32, seed_input, sizeof(seed_input)) != 0) {
        ReportAssertionFailure(__FILE__, __LINE__, __func__, "Fp8ExpandAB");
    }

    Fp8Matrices m;
    m.a.resize(FP8_MATRIX_SIZE);
    m.b.resize(FP8_MATRIX_SIZE);
    for (std::size_t i = 0; i < EXPANSION_BLOCKS; ++i) {
        // Each 64-byte output hashes the 32-byte seed followed by its own little-endian index.
        // Indices 0 to 1023 fill A, and 1024, at offset 65,536, begins B.
        WriteLE64(block_input + 32, i);
        const std::size_t offset = i * 64;
        unsigned char* out = offset < FP8_MATRIX_SIZE ? m.a.data() + offset : m.b.data() + (offset - FP8_MATRIX_SIZE);
        if (blake2b_nokey(out, 64, block_input, sizeof(block_input)) != 0) {
            ReportAssertionFailure(__FILE__, __LINE__, __func__, "Fp8ExpandAB");
        }
    }
    for (auto* matrix : {&m.a, &m.b}) {
        for (unsigned char& code : *matrix) {
            // The sign survives: 0x7F becomes 0x7E and 0xFF becomes 0xFE. MatMulWith rejects
            // not-a-number codes, so without this step some headers would have no hash.
            if (IsNaNCode(code)) code = (code & 0x80) | 0x7E;
        }
    }
    return m;
}

} // namespace

void NormalizeRzFp32Failed()
{
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "NormalizeRzFp32");
}

bool HasNaN(Span<const unsigned char> bytes) noexcept
{
    return std::any_of(bytes.begin(), bytes.end(), IsNaNCode);
}

std::optional<std::vector<uint32_t>> MatMulWith(BlockFn block, Span<const unsigned char> a, Span<const unsigned char> b)
{
    if (a.size() != FP8_MATRIX_SIZE || b.size() != FP8_MATRIX_SIZE) return std::nullopt;
    // Every byte of A and of B enters some block sum, so a NaN anywhere fails the product.
    if (HasNaN(a) || HasNaN(b)) return std::nullopt;
    std::vector<uint32_t> c(FP8_MATRIX_SIZE, 0);
    // C starts at zero and holds the running accumulators, so the blocks must run in ascending
    // order: each one rounds, and another order could change the final bits.
    for (unsigned kb = 0; kb < FP8_MATRIX_DIM / FP8_BLOCK_TERMS; ++kb) {
        block(a.data(), b.data(), c.data(), kb);
    }
    return c;
}

void MatMulBlockReference(const unsigned char* a, const unsigned char* b, uint32_t* c, unsigned kb)
{
    for (std::size_t r = 0; r < FP8_MATRIX_DIM; ++r) {
        for (std::size_t col = 0; col < FP8_MATRIX_DIM; ++col) {
            uint32_t& entry = c[r * FP8_MATRIX_DIM + col];
            entry = DotRzEntry(a, b, kb, r, col, entry);
        }
    }
}

uint32_t DotRzEntry(const unsigned char* a, const unsigned char* b, unsigned kb, std::size_t r, std::size_t col, uint32_t acc)
{
    unsigned char column[FP8_BLOCK_TERMS];
    // B is stored by rows, so a column has to be gathered with a stride of 256. For kb = 2 this
    // reads rows 64 to 95 of B, matching columns 64 to 95 of row r in A.
    for (std::size_t j = 0; j < FP8_BLOCK_TERMS; ++j) column[j] = b[(kb * FP8_BLOCK_TERMS + j) * FP8_MATRIX_DIM + col];
    // The Assert holds because MatMulWith has already refused operands with not-a-number codes.
    return *Assert(Fp8DotRz(std::span{a + r * FP8_MATRIX_DIM + kb * FP8_BLOCK_TERMS, FP8_BLOCK_TERMS}, std::span{column}, acc));
}

BlockFn SelectedBlock() noexcept
{
#if defined(__x86_64__) || defined(_M_X64)
    if (GetCpuFeatures().avx2) return MatMulBlockAvx2;
#endif
    return MatMulBlockPortable;
}

} // namespace fp8gym

using namespace fp8gym;

Fp8Matrices Fp8ExpandAB(Span<const unsigned char> header_v2_bytes)
{
    return ExpandFromBytes(header_v2_bytes);
}

Fp8Matrices Fp8ExpandAB(const CBlockHeader& header)
{
    return ExpandFromBytes(SerializeHeaderV2(header));
}

std::optional<uint32_t> Fp8DotRz(Span<const unsigned char> a, Span<const unsigned char> b, uint32_t acc)
{
    if (a.size() != FP8_BLOCK_TERMS || b.size() != FP8_BLOCK_TERMS) return std::nullopt;
    Term terms[FP8_BLOCK_TERMS + 1];
    std::size_t n = 0;
    for (std::size_t j = 0; j < FP8_BLOCK_TERMS; ++j) {
        // Tested before the zero skip and before acc is examined, so a not-a-number operand fails
        // even against a zero, or beside an infinite acc.
        if (IsNaNCode(a[j]) || IsNaNCode(b[j])) return std::nullopt;
        const Decoded& x = DECODED[a[j]];
        const Decoded& y = DECODED[b[j]];
        // A zero product must not help choose the largest exponent, where it could cost the other
        // terms low bits.
        if (x.sig == 0 || y.sig == 0) continue;
        terms[n++] = ProductFromMagnitudes(x, y);
    }

    const uint32_t acc_e = (acc >> 23) & 0xFF;
    const uint32_t acc_f = acc & 0x7FFFFF;
    if (acc_e == 0xFF) return acc_f != 0 ? 0x7FC00000u : acc;
    if ((acc & 0x7FFFFFFFu) != 0) {
        // Shifting the 24-bit significand by 2 matches the products' scale: 1.0 becomes 0x800000
        // << 2 = 2^25 at exponent 0. Subnormals lack the hidden bit and share exponent -126.
        terms[n++] = acc_e != 0 ? Term{uint64_t{acc_f | 0x800000u} << 2, int32_t(acc_e) - 127, bool(acc >> 31)}
                                : Term{uint64_t{acc_f} << 2, -126, bool(acc >> 31)};
    }
    // A negative-zero acc adds no term, so it comes back as positive zero when all products are
    // zero.
    if (n == 0) return 0;

    int32_t o = terms[0].exp;
    for (std::size_t i = 1; i < n; ++i) o = std::max(o, terms[i].exp);
    int64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t shift = o - terms[i].exp;
        // Each magnitude is truncated before its sign is applied, so the order of terms is
        // irrelevant. Adding 1.0 to an acc of -2^-30 shifts 2^25 right by 30, leaving 0, and the
        // sum stays 1.0. Exponents can lie more than 63 apart, where a 64-bit shift is undefined;
        // terms are below 2^27, so 0 is exact there.
        const uint64_t aligned = shift <= 62 ? terms[i].mag >> shift : 0;
        u += terms[i].neg ? -static_cast<int64_t>(aligned) : static_cast<int64_t>(aligned);
    }
    return NormalizeRzFp32(u, o);
}

std::optional<std::vector<uint32_t>> Fp8MatMul(Span<const unsigned char> a, Span<const unsigned char> b)
{
    return MatMulWith(SelectedBlock(), a, b);
}

unsigned char Fp8RequantizeValue(uint32_t x)
{
    const unsigned char sign = static_cast<unsigned char>((x >> 24) & 0x80);
    const uint32_t mag = x & 0x7FFFFFFFu;
    if (mag > 0x7F800000u) return sign | 0x7F;
    // Infinity and everything above 448 (0x43E00000) saturate.
    if (mag > 0x43E00000u) return sign | 0x7E;
    if (mag == 0) return sign;
    const uint32_t e = mag >> 23;
    const uint32_t f = mag & 0x7FFFFF;
    // Round to nearest, ties to even, on the integer code scale: codes are ordered like their
    // values and carrying out of the mantissa moves to the next exponent, so one increment of the
    // truncated code is exact round-up (at most to 126, since |x| <= 448).
    uint32_t code;
    uint32_t rem;
    uint32_t half;
    if (e >= 121) { // |x| >= 2^-6: a normal E4M3 value with 3 of the 23 fraction bits kept
        // Subtracting 120 moves the exponent bias from 127 to 7. 1.1875 (e = 127, f = 0x180000)
        // gives code 57 with a remainder of exactly half; 57 is odd, so it rounds up to 58, or
        // 1.25.
        code = ((e - 120) << 3) | (f >> 20);
        rem = f & 0xFFFFF;
        half = 0x80000;
    } else { // the subnormal grid of 2^-9: code = |x| / 2^-9 rounded
        const uint32_t m = e != 0 ? f | 0x800000 : f;
        // |x| is m x 2^(e - 150), so dividing by 2^-9 leaves a right shift of 141 - e. The exit
        // below also keeps the 32-bit shifts within their defined range.
        const uint32_t shift = 141 - std::max<uint32_t>(e, 1); // 21..140
        if (shift > 24) return sign; // |x| < 2^-10: below half of the smallest subnormal
        code = m >> shift;
        rem = m & ((uint32_t{1} << shift) - 1);
        half = uint32_t{1} << (shift - 1);
    }
    if (rem > half || (rem == half && (code & 1))) ++code;
    return sign | static_cast<unsigned char>(code);
}

std::optional<std::vector<unsigned char>> Fp8Requantize(Span<const uint32_t> c)
{
    if (c.size() != FP8_MATRIX_SIZE) return std::nullopt;
    std::vector<unsigned char> q(FP8_MATRIX_SIZE);
    std::transform(c.begin(), c.end(), q.begin(), Fp8RequantizeValue);
    return q;
}

uint256 Fp8PackedCDigest(Span<const unsigned char> q)
{
    if (q.size() != FP8_MATRIX_SIZE) ReportAssertionFailure(__FILE__, __LINE__, __func__, "Fp8PackedCDigest");
    constexpr std::size_t tag_len = sizeof(OUT_TAG) - 1;
    std::vector<unsigned char> input(tag_len + FP8_MATRIX_SIZE);
    std::memcpy(input.data(), OUT_TAG, tag_len);
    std::memcpy(input.data() + tag_len, q.data(), FP8_MATRIX_SIZE);
    uint256 digest;
    if (blake2b_nokey(digest.data(), 32, input.data(), input.size()) != 0) {
        ReportAssertionFailure(__FILE__, __LINE__, __func__, "Fp8PackedCDigest");
    }
    return digest;
}

std::optional<uint256> Fp8GymHash(Span<const unsigned char> header_v2_bytes)
{
    const Fp8Matrices ab = Fp8ExpandAB(header_v2_bytes);
    // Expansion yields full-sized matrices without not-a-number codes, which is what Fp8MatMul
    // requires to return a value.
    const auto c = Fp8MatMul(ab.a, ab.b);
    if (!c) return std::nullopt;
    const auto q = Fp8Requantize(*c);
    if (!q) return std::nullopt;
    return Fp8PackedCDigest(*q);
}

std::optional<uint256> Fp8GymHash(const CBlockHeader& header)
{
    return Fp8GymHash(SerializeHeaderV2(header));
}
