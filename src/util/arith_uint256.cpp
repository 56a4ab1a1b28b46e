/*
 * Implements 256-bit unsigned arithmetic in place on an array of 32-bit limbs, plus conversion to
 * and from the compact and byte forms. Sums and products run from the lowest limb up through a
 * 64-bit intermediate whose upper half is the carry. Long division is built from BitLength, the
 * shifts, comparison and subtraction, and the compact encoder reuses BitLength and the right
 * shift. The compound operators do the work that the header's by-value binary operators forward
 * to.
 */
#include <util/arith_uint256.h>

#include <util/endian.h>
#include <util/uint256.h>

#include <bit>

arith_uint256 arith_uint256::operator~() const
{
    arith_uint256 r;
    for (int i = 0; i < WIDTH; ++i) r.m_limb[i] = ~m_limb[i];
    return r;
}

arith_uint256 arith_uint256::operator-() const
{
    // Two's complement negation, so a + (-a) wraps to zero. For zero, the all-ones complement
    // wraps back to zero on the increment.
    arith_uint256 r = ~*this;
    ++r;
    return r;
}

arith_uint256& arith_uint256::operator^=(const arith_uint256& b)
{
    for (int i = 0; i < WIDTH; ++i) m_limb[i] ^= b.m_limb[i];
    return *this;
}

arith_uint256& arith_uint256::operator&=(const arith_uint256& b)
{
    for (int i = 0; i < WIDTH; ++i) m_limb[i] &= b.m_limb[i];
    return *this;
}

arith_uint256& arith_uint256::operator|=(const arith_uint256& b)
{
    for (int i = 0; i < WIDTH; ++i) m_limb[i] |= b.m_limb[i];
    return *this;
}

arith_uint256& arith_uint256::operator<<=(unsigned int shift)
{
    // The copy is needed because the object is cleared before its old limbs are read.
    const arith_uint256 a = *this;
    *this = arith_uint256{};
    if (shift >= 256) return *this;
    const unsigned int words = shift / 32;
    const unsigned int bits = shift % 32;
    for (int i = WIDTH - 1; i >= static_cast<int>(words); --i) {
        uint32_t v = a.m_limb[i - words] << bits;
        // The bits test also avoids a shift by 32, which is undefined for a 32-bit operand. With
        // shift 40, words is 1 and bits is 8, so limb 2 becomes a[1] << 8 | a[0] >> 24.
        if (bits && i - static_cast<int>(words) - 1 >= 0) v |= a.m_limb[i - words - 1] >> (32 - bits);
        m_limb[i] = v;
    }
    return *this;
}

arith_uint256& arith_uint256::operator>>=(unsigned int shift)
{
    const arith_uint256 a = *this;
    *this = arith_uint256{};
    if (shift >= 256) return *this;
    const unsigned int words = shift / 32;
    const unsigned int bits = shift % 32;
    for (int i = 0; i + static_cast<int>(words) < WIDTH; ++i) {
        uint32_t v = a.m_limb[i + words] >> bits;
        if (bits && i + words + 1 < WIDTH) v |= a.m_limb[i + words + 1] << (32 - bits);
        m_limb[i] = v;
    }
    return *this;
}

arith_uint256& arith_uint256::operator+=(const arith_uint256& b)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = carry + m_limb[i] + b.m_limb[i];
        m_limb[i] = static_cast<uint32_t>(n);
        // At most 1 here; the carry out of the top limb is dropped, which gives the wrap.
        carry = n >> 32;
    }
    return *this;
}

arith_uint256& arith_uint256::operator-=(const arith_uint256& b)
{
    uint64_t borrow = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = uint64_t{m_limb[i]} - b.m_limb[i] - borrow;
        m_limb[i] = static_cast<uint32_t>(n);
        // A negative difference wraps in 64 bits and sets bit 32. For 0 - 1 the limb becomes
        // 0xffffffff and the borrow 1.
        borrow = (n >> 32) & 1;
    }
    return *this;
}

arith_uint256& arith_uint256::MulSmall(uint32_t b)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = carry + uint64_t{b} * m_limb[i];
        m_limb[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

arith_uint256& arith_uint256::operator*=(const arith_uint256& b)
{
    // Built separately because each original limb is still needed as a multiplier in later rounds.
    arith_uint256 r;
    for (int j = 0; j < WIDTH; ++j) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; ++i) {
            // Cannot overflow: (2^32-1)^2 + 2*(2^32-1) is exactly 2^64-1. Partial products at limb
            // 8 and above are skipped by the loop bound.
            const uint64_t n = carry + r.m_limb[i + j] + uint64_t{m_limb[j]} * b.m_limb[i];
            r.m_limb[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = r;
    return *this;
}

arith_uint256& arith_uint256::operator/=(const arith_uint256& b)
{
    const unsigned int div_bits = b.BitLength();
    if (div_bits == 0) throw uint_error("Division by zero");
    arith_uint256 num = *this;
    *this = arith_uint256{};
    const unsigned int num_bits = num.BitLength();
    if (div_bits > num_bits) return *this;
    if (div_bits <= 32) {
        // A one-limb divisor (the work scales of easy chains): schoolbook division limb by limb,
        // where the remainder stays below the divisor, so each step fits in 64 bits.
        const uint64_t d = b.m_limb[0];
        uint64_t rem = 0;
        for (int i = WIDTH - 1; i >= 0; --i) {
            const uint64_t cur = (rem << 32) | num.m_limb[i];
            m_limb[i] = static_cast<uint32_t>(cur / d);
            rem = cur % d;
        }
        return *this;
    }
    // Shift-and-subtract long division: at most 256 steps, one quotient bit each.
    int shift = static_cast<int>(num_bits - div_bits);
    // Aligns the divisor's top bit with the numerator's, so no set bit is shifted out. Dividing
    // 2^40 by 2^32 starts at shift 8, subtracts once and sets bit 8, giving 256.
    arith_uint256 div = b << shift;
    for (; shift >= 0; --shift) {
        // The remainder stays below twice div at each step, so one subtraction is enough.
        if (num >= div) {
            num -= div;
            m_limb[shift / 32] |= uint32_t{1} << (shift & 31);
        }
        div >>= 1;
    }
    return *this;
}

arith_uint256& arith_uint256::operator++()
{
    // The carry moves on only while a limb wraps to zero.
    for (int i = 0; i < WIDTH && ++m_limb[i] == 0; ++i) {
    }
    return *this;
}

arith_uint256 arith_uint256::operator++(int)
{
    const arith_uint256 r = *this;
    ++*this;
    return r;
}

arith_uint256& arith_uint256::operator--()
{
    // Tests the value before the decrement: a limb that was zero becomes 0xffffffff and borrows
    // from the next.
    for (int i = 0; i < WIDTH && m_limb[i]-- == 0; ++i) {
    }
    return *this;
}

arith_uint256 arith_uint256::operator--(int)
{
    const arith_uint256 r = *this;
    --*this;
    return r;
}

int arith_uint256::Compare(const arith_uint256& b) const
{
    for (int i = WIDTH - 1; i >= 0; --i) {
        if (m_limb[i] != b.m_limb[i]) return m_limb[i] < b.m_limb[i] ? -1 : 1;
    }
    return 0;
}

bool arith_uint256::EqualTo(uint64_t b) const
{
    for (int i = 2; i < WIDTH; ++i) {
        if (m_limb[i]) return false;
    }
    return GetLow64() == b;
}

unsigned int arith_uint256::BitLength() const
{
    for (int i = WIDTH - 1; i >= 0; --i) {
        // For 2^32, limb 1 holds 1, so the result is 32 + 1 = 33.
        if (m_limb[i]) return 32 * i + std::bit_width(m_limb[i]);
    }
    return 0;
}

double arith_uint256::ToDouble() const
{
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; ++i) {
        ret += fact * m_limb[i];
        fact *= 4294967296.0;
    }
    return ret;
}

std::string arith_uint256::GetHex() const
{
    return ArithUint256ToBlob(*this).GetHex();
}

arith_uint256& arith_uint256::DecodeCompact(uint32_t compact, bool* negative, bool* overflow)
{
    const unsigned int size = compact >> 24;
    uint32_t word = compact & 0x007fffff;
    if (size <= 3) {
        // Small exponents drop low mantissa bytes: size 2 with word 0x123456 gives 0x1234.
        word >>= 8 * (3 - size);
        *this = word;
    } else {
        *this = word;
        *this <<= 8 * (size - 3);
    }
    // Uses word after the shift above, so a mantissa shifted away to zero is not reported as
    // negative.
    if (negative) *negative = word != 0 && (compact & 0x00800000) != 0;
    // word * 256^(size - 3) fits in 256 bits exactly when its top set byte is at most byte 31.
    if (overflow) *overflow = word != 0 && (size > 34 || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    return *this;
}

uint32_t arith_uint256::GetCompact(bool negative) const
{
    unsigned int size = (BitLength() + 7) / 8;
    uint32_t compact;
    if (size <= 3) {
        compact = static_cast<uint32_t>(GetLow64() << (8 * (3 - size)));
    } else {
        // Keeps only the three most significant bytes; lower ones are truncated, so encoding can
        // round the value down.
        compact = static_cast<uint32_t>((*this >> (8 * (size - 3))).GetLow64());
    }
    // The mantissa's top bit is the sign: move a set one out by growing the exponent.
    if (compact & 0x00800000) {
        // For 0x80 the mantissa 0x800000 becomes 0x008000 and size goes from 1 to 2, giving
        // 0x02008000.
        compact >>= 8;
        ++size;
    }
    compact |= size << 24;
    if (negative && (compact & 0x007fffff) != 0) compact |= 0x00800000;
    return compact;
}

uint256 ArithUint256ToBlob(const arith_uint256& a)
{
    uint256 b;
    for (int i = 0; i < arith_uint256::WIDTH; ++i) WriteLE32(b.data() + 4 * i, a.m_limb[i]);
    return b;
}

arith_uint256 BlobToArithUint256(const uint256& b)
{
    arith_uint256 a;
    for (int i = 0; i < arith_uint256::WIDTH; ++i) a.m_limb[i] = ReadLE32(b.data() + 4 * i);
    return a;
}
