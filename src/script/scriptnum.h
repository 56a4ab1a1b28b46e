#ifndef HALMIRET_SCRIPT_SCRIPTNUM_H
#define HALMIRET_SCRIPT_SCRIPTNUM_H

// Script numbers: signed 64-bit values held on the stack as sign-and-magnitude little-endian
// bytes (the top bit of the last byte is the sign; the empty element is 0).
//
// Reading an element is where untrusted bytes enter: too long an element, or a non-minimal one
// when minimality is demanded, throws scriptnum_error, which the interpreter catches and reports.
// Arithmetic is only done on values read from at most 5 bytes, so it cannot overflow 64 bits.
// Plain values; thread-safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& str) : std::runtime_error(str) {}
};

class CScriptNum
{
public:
    static constexpr size_t DEFAULT_MAX_NUM_SIZE = 4;

    explicit CScriptNum(int64_t n) : m_value(n) {}

    /** Reads `vch`: more than `max_size` bytes throws "script number overflow"; under
     *  `require_minimal` a needless trailing zero (or sign-only) byte throws
     *  "non-minimally encoded script number". */
    CScriptNum(const std::vector<unsigned char>& vch, bool require_minimal, size_t max_size = DEFAULT_MAX_NUM_SIZE)
    {
        if (vch.size() > max_size) throw scriptnum_error("script number overflow");
        if (require_minimal && !vch.empty()) {
            // The last byte may only be all zero apart from the sign bit when the byte before it
            // needs its top bit for magnitude.
            if ((vch.back() & 0x7f) == 0 && (vch.size() <= 1 || (vch[vch.size() - 2] & 0x80) == 0)) {
                throw scriptnum_error("non-minimally encoded script number");
            }
        }
        m_value = Decode(vch);
    }

    int64_t GetInt64() const { return m_value; }
    /** The value clamped to the int range. */
    int getint() const
    {
        if (m_value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (m_value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(m_value);
    }
    std::vector<unsigned char> getvch() const { return serialize(m_value); }

    /** The stack form: empty for 0, else the magnitude little-endian with the sign in the top bit
     *  of the last byte (one extra byte when the magnitude needs that bit). */
    static std::vector<unsigned char> serialize(int64_t value)
    {
        std::vector<unsigned char> result;
        if (value == 0) return result;
        const bool neg = value < 0;
        // Through unsigned arithmetic so that the most negative value has a magnitude too.
        uint64_t absvalue = neg ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
        while (absvalue) {
            result.push_back(absvalue & 0xff);
            absvalue >>= 8;
        }
        if (result.back() & 0x80) {
            result.push_back(neg ? 0x80 : 0x00);
        } else if (neg) {
            result.back() |= 0x80;
        }
        return result;
    }

    CScriptNum operator+(int64_t rhs) const { return CScriptNum(m_value + rhs); }
    CScriptNum operator-(int64_t rhs) const { return CScriptNum(m_value - rhs); }
    CScriptNum operator+(const CScriptNum& rhs) const { return CScriptNum(m_value + rhs.m_value); }
    CScriptNum operator-(const CScriptNum& rhs) const { return CScriptNum(m_value - rhs.m_value); }
    CScriptNum operator-() const { return CScriptNum(-m_value); }
    CScriptNum operator&(int64_t rhs) const { return CScriptNum(m_value & rhs); }
    CScriptNum operator&(const CScriptNum& rhs) const { return CScriptNum(m_value & rhs.m_value); }
    CScriptNum& operator+=(const CScriptNum& rhs) { m_value += rhs.m_value; return *this; }
    CScriptNum& operator-=(const CScriptNum& rhs) { m_value -= rhs.m_value; return *this; }

    friend bool operator==(const CScriptNum& a, const CScriptNum& b) { return a.m_value == b.m_value; }
    friend auto operator<=>(const CScriptNum& a, const CScriptNum& b) { return a.m_value <=> b.m_value; }
    friend bool operator==(const CScriptNum& a, int64_t b) { return a.m_value == b; }
    friend auto operator<=>(const CScriptNum& a, int64_t b) { return a.m_value <=> b; }

private:
    static int64_t Decode(const std::vector<unsigned char>& vch)
    {
        if (vch.empty()) return 0;
        // Callers bound the size (at most 8 bytes in practice), so the shifts stay in range.
        uint64_t result = 0;
        for (size_t i = 0; i != vch.size() && i < 8; ++i) {
            result |= static_cast<uint64_t>(vch[i]) << (8 * i);
        }
        if (vch.back() & 0x80) {
            if (vch.size() <= 8) result &= ~(static_cast<uint64_t>(0x80) << (8 * (vch.size() - 1)));
            return static_cast<int64_t>(~result + 1);
        }
        return static_cast<int64_t>(result);
    }

    int64_t m_value;
};

#endif // HALMIRET_SCRIPT_SCRIPTNUM_H
