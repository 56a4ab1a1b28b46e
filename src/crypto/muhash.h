// MuHash3072: a set hash in the multiplicative group modulo the prime p = 2^3072 - 1103717.
//
// Each byte string maps to a group element: the first 384 bytes of ChaCha20 keystream under the
// key SHA-256(bytes), nonce 0, block counter 0, read as a little-endian number. Insert multiplies
// the numerator by that element and Remove the denominator, so the digest of a set does not depend
// on the order of operations, and removing an inserted item restores the previous digest. Finalize
// divides the numerator by the denominator (one modular inverse), sets the denominator to 1 and
// returns SHA-256 of the fully reduced 384-byte little-endian quotient; it changes only the
// representation, never the set. The inverse is a variable-time Bernstein-Yang (safegcd)
// computation: all values here are public.
//
// Num3072 is a number of 48 little-endian 64-bit limbs. Arithmetic keeps it below 2^3072 but not
// necessarily below p; only the byte forms of the digest reduce fully.
//
// The stored form of an accumulator is 768 bytes: the numerator's limbs, then the denominator's,
// each 8 bytes little-endian, least significant first. Any 768 bytes are a valid accumulator.
// Objects are plain values; nothing fails (a zero element, which no input is known to produce,
// makes the digest that of zero rather than failing).
#ifndef HALMIRET_CRYPTO_MUHASH_H
#define HALMIRET_CRYPTO_MUHASH_H

#include <util/span.h>

#include <cstddef>
#include <cstdint>

class uint256;

class Num3072
{
public:
    static constexpr std::size_t BYTE_SIZE = 384;
    static constexpr int LIMBS = 48;

    //! 1.
    Num3072() noexcept { SetOne(); }
    //! From 384 little-endian bytes (any value below 2^3072).
    explicit Num3072(Span<const unsigned char, BYTE_SIZE> bytes) noexcept;

    void SetOne() noexcept;
    //! this = this * a mod p.
    void Multiply(const Num3072& a) noexcept;
    //! this = this / a mod p (this * 0 when a is 0 mod p).
    void Divide(const Num3072& a) noexcept;
    //! The inverse mod p, fully reduced; 0 for a value that is 0 mod p.
    Num3072 GetInverse() const noexcept;
    //! 384 little-endian bytes of the value reduced below p.
    void ToBytes(Span<unsigned char, BYTE_SIZE> out) const noexcept;

    uint64_t m_limbs[LIMBS];

private:
    bool IsOverflow() const noexcept;
    void FullReduce() noexcept;
};

class MuHash3072
{
public:
    static constexpr std::size_t SERIALIZED_SIZE = 2 * Num3072::BYTE_SIZE;

    //! The empty set.
    MuHash3072() noexcept = default;

    MuHash3072& Insert(Span<const unsigned char> in) noexcept;
    MuHash3072& Remove(Span<const unsigned char> in) noexcept;
    MuHash3072& Insert(Span<const std::byte> in) noexcept { return Insert(UCharSpanCast(in)); }
    MuHash3072& Remove(Span<const std::byte> in) noexcept { return Remove(UCharSpanCast(in)); }

    void Finalize(uint256& out) noexcept;

    void ToBytes(Span<std::byte, SERIALIZED_SIZE> out) const noexcept;
    void FromBytes(Span<const std::byte, SERIALIZED_SIZE> in) noexcept;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        std::byte buf[SERIALIZED_SIZE];
        ToBytes(buf);
        s.write(Span<const std::byte>{buf});
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::byte buf[SERIALIZED_SIZE];
        s.read(Span<std::byte>{buf});
        FromBytes(buf);
    }

private:
    static Num3072 ToNum3072(Span<const unsigned char> in) noexcept;

    Num3072 m_numerator;
    Num3072 m_denominator;
};

#endif // HALMIRET_CRYPTO_MUHASH_H
