#ifndef HALMIRET_UTIL_UINT256_H
#define HALMIRET_UTIL_UINT256_H

// Opaque fixed-size byte values: `uint256` (hashes, transaction and block ids, targets) and
// `uint160` (key and script ids).
//
// A value is its raw bytes: copied, compared and ordered byte by byte from the first stored byte;
// all zero is the null value. It serializes as its raw bytes. Its text is hexadecimal with the
// stored bytes in reverse order, the display order of ids (the stored bytes being little-endian,
// this is "most significant byte first"). For arithmetic use arith_uint256.
//
// Construction from a span of the wrong length is a fatal assertion: such a span is always a bug
// of the caller, never outside input (outside input arrives through a stream or FromHex). Values
// are plain data; concurrent reads are safe.

#include <util/check.h>
#include <util/endian.h>
#include <util/span.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

template <unsigned BITS>
class base_blob
{
    static_assert(BITS % 8 == 0, "base_blob holds whole bytes");

protected:
    static constexpr int WIDTH = BITS / 8;
    std::array<uint8_t, WIDTH> m_data{};

public:
    /** The null value. */
    constexpr base_blob() = default;

    /** The given bytes, which must be exactly WIDTH long. */
    constexpr explicit base_blob(std::span<const unsigned char> vch)
    {
        Assert(vch.size() == WIDTH);
        std::copy(vch.begin(), vch.end(), m_data.begin());
    }

    constexpr bool IsNull() const
    {
        for (const uint8_t b : m_data) {
            if (b != 0) return false;
        }
        return true;
    }
    constexpr void SetNull() { m_data.fill(0); }

    /** Byte-wise three-way comparison from the first stored byte. */
    constexpr int Compare(const base_blob& other) const
    {
        for (int i = 0; i < WIDTH; ++i) {
            if (m_data[i] != other.m_data[i]) return m_data[i] < other.m_data[i] ? -1 : 1;
        }
        return 0;
    }
    friend constexpr bool operator==(const base_blob& a, const base_blob& b) { return a.m_data == b.m_data; }
    friend constexpr std::strong_ordering operator<=>(const base_blob& a, const base_blob& b)
    {
        return a.Compare(b) <=> 0;
    }

    /** Lower-case hex, last stored byte first: 2 * WIDTH digits. */
    std::string GetHex() const;
    std::string ToHex() const { return GetHex(); }
    std::string ToString() const { return GetHex(); }

    /**
     * Lenient parse of hex written as GetHex writes it. Leading and trailing blanks and a leading
     * "0x" are ignored; the value is the leading run of hex digits, read most significant digit
     * first; missing high digits are zero; digits beyond 2 * WIDTH are dropped from the front.
     * Anything after the run is ignored. Never fails: text with no digits gives the null value.
     */
    void SetFromHex(std::string_view str);

    constexpr const unsigned char* data() const { return m_data.data(); }
    constexpr unsigned char* data() { return m_data.data(); }
    constexpr const unsigned char* begin() const { return m_data.data(); }
    constexpr const unsigned char* end() const { return m_data.data() + WIDTH; }
    constexpr unsigned char* begin() { return m_data.data(); }
    constexpr unsigned char* end() { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    /** The pos-th little-endian 64-bit word of the bytes (for hashing). */
    uint64_t GetUint64(int pos) const { return ReadLE64(m_data.data() + pos * 8); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(MakeByteSpan(m_data));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(MakeWritableByteSpan(m_data));
    }

protected:
    /** Exactly 2 * WIDTH hex digits of either case and nothing else, or no value. */
    static std::optional<base_blob> FromHexStrict(std::string_view str);
};

/** 160-bit opaque value. */
class uint160 : public base_blob<160>
{
public:
    constexpr uint160() = default;
    constexpr explicit uint160(std::span<const unsigned char> vch) : base_blob<160>(vch) {}
    constexpr uint160(const base_blob<160>& b) : base_blob<160>(b) {}

    /** Exactly 40 hex digits, or no value. */
    static std::optional<uint160> FromHex(std::string_view str);
};

/** 256-bit opaque value. */
class uint256 : public base_blob<256>
{
public:
    constexpr uint256() = default;
    constexpr explicit uint256(std::span<const unsigned char> vch) : base_blob<256>(vch) {}
    constexpr uint256(const base_blob<256>& b) : base_blob<256>(b) {}

    /** Exactly 64 hex digits, or no value. */
    static std::optional<uint256> FromHex(std::string_view str);
};

extern template class base_blob<160>;
extern template class base_blob<256>;

#endif
