#ifndef HALMIRET_UTIL_ARITH_UINT256_H
#define HALMIRET_UTIL_ARITH_UINT256_H

// 256-bit unsigned integer arithmetic: proof-of-work targets and chain work.
//
// Eight 32-bit limbs, least significant first. Addition, subtraction, multiplication and shifts
// wrap modulo 2^256, as chain-work sums rely on. Division by zero throws `uint_error` "Division by
// zero". The compact form is the 32-bit "nBits" encoding of a target in block headers:
// exponent = the top byte, mantissa = the low 23 bits, sign = bit 0x00800000,
// value = mantissa * 256^(exponent - 3). Values are plain data; concurrent reads are safe.
//
// `uint256` is the opaque byte form of the same value (its 32 bytes are the little-endian 32-bit
// limbs); `ArithUint256ToBlob` and `BlobToArithUint256` convert between the two.

#include <compare>
#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>

class uint256;

/** Arithmetic error of arith_uint256 (division by zero). */
class uint_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class arith_uint256
{
    static constexpr int WIDTH = 8;
    uint32_t m_limb[WIDTH]{};

    arith_uint256& MulSmall(uint32_t b);

public:
    constexpr arith_uint256() = default;
    constexpr arith_uint256(uint64_t v)
    {
        m_limb[0] = static_cast<uint32_t>(v);
        m_limb[1] = static_cast<uint32_t>(v >> 32);
    }

    arith_uint256 operator~() const;
    arith_uint256 operator-() const;

    arith_uint256& operator^=(const arith_uint256& b);
    arith_uint256& operator&=(const arith_uint256& b);
    arith_uint256& operator|=(const arith_uint256& b);
    arith_uint256& operator<<=(unsigned int shift);
    arith_uint256& operator>>=(unsigned int shift);
    arith_uint256& operator+=(const arith_uint256& b);
    arith_uint256& operator-=(const arith_uint256& b);
    /** Multiplication by a value of at most 32 bits. Wider factors use the 256-bit product: a
     * 64-bit argument must never be narrowed silently, so this takes only narrow unsigned types. */
    template <std::unsigned_integral U>
        requires(sizeof(U) <= sizeof(uint32_t))
    arith_uint256& operator*=(U b)
    {
        return MulSmall(b);
    }
    arith_uint256& operator*=(const arith_uint256& b);
    /** Integer division; throws uint_error "Division by zero" when b is zero. */
    arith_uint256& operator/=(const arith_uint256& b);
    arith_uint256& operator++();
    arith_uint256 operator++(int);
    arith_uint256& operator--();
    arith_uint256 operator--(int);

    /** Three-way comparison from the most significant limb: negative, zero or positive. */
    int Compare(const arith_uint256& b) const;
    bool EqualTo(uint64_t b) const;

    friend arith_uint256 operator+(arith_uint256 a, const arith_uint256& b) { return a += b; }
    friend arith_uint256 operator-(arith_uint256 a, const arith_uint256& b) { return a -= b; }
    friend arith_uint256 operator*(arith_uint256 a, const arith_uint256& b) { return a *= b; }
    template <std::unsigned_integral U>
        requires(sizeof(U) <= sizeof(uint32_t))
    friend arith_uint256 operator*(arith_uint256 a, U b)
    {
        return a.MulSmall(b);
    }
    friend arith_uint256 operator/(arith_uint256 a, const arith_uint256& b) { return a /= b; }
    friend arith_uint256 operator|(arith_uint256 a, const arith_uint256& b) { return a |= b; }
    friend arith_uint256 operator&(arith_uint256 a, const arith_uint256& b) { return a &= b; }
    friend arith_uint256 operator^(arith_uint256 a, const arith_uint256& b) { return a ^= b; }
    friend arith_uint256 operator<<(arith_uint256 a, unsigned int shift) { return a <<= shift; }
    friend arith_uint256 operator>>(arith_uint256 a, unsigned int shift) { return a >>= shift; }
    friend bool operator==(const arith_uint256& a, const arith_uint256& b) { return a.Compare(b) == 0; }
    friend bool operator==(const arith_uint256& a, uint64_t b) { return a.EqualTo(b); }
    friend std::strong_ordering operator<=>(const arith_uint256& a, const arith_uint256& b) { return a.Compare(b) <=> 0; }

    /** Index of the highest set bit plus one; 0 for zero. */
    unsigned int BitLength() const;
    uint64_t GetLow64() const { return m_limb[0] | (uint64_t{m_limb[1]} << 32); }
    /** Sum of limb[k] * 2^(32k), in double arithmetic (approximate above 2^53). */
    double ToDouble() const;

    /** 64 lower-case hex digits, most significant first. */
    std::string GetHex() const;
    std::string ToHex() const { return GetHex(); }
    std::string ToString() const { return GetHex(); }

    /**
     * Sets the value of a compact target. *negative (when given) is set when the sign bit is set
     * and the value is not zero; *overflow (when given) when the value does not fit in 256 bits,
     * in which case the value kept is the encoding's low 256 bits.
     */
    arith_uint256& DecodeCompact(uint32_t compact, bool* negative = nullptr, bool* overflow = nullptr);
    arith_uint256& SetCompact(uint32_t compact, bool* negative = nullptr, bool* overflow = nullptr)
    {
        return DecodeCompact(compact, negative, overflow);
    }
    /** The shortest compact form of the value, with the sign bit when `negative` and the value is not zero. */
    uint32_t GetCompact(bool negative = false) const;

    friend uint256 ArithUint256ToBlob(const arith_uint256& a);
    friend arith_uint256 BlobToArithUint256(const uint256& b);
};

/** The 32 bytes of the little-endian limbs. */
uint256 ArithUint256ToBlob(const arith_uint256& a);
/** The value whose little-endian limbs are the 32 bytes. */
arith_uint256 BlobToArithUint256(const uint256& b);

#endif
