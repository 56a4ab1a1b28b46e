#ifndef HALMIRET_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define HALMIRET_PRIMITIVES_TRANSACTION_IDENTIFIER_H

// The two identifiers of a transaction as distinct types: `Txid` (double SHA-256 of the legacy
// form, what outpoints and merkle roots refer to) and `Wtxid` (double SHA-256 of the witness form,
// what witness commitments and relay refer to). Keeping them apart makes passing one where the
// other is meant a compile error; converting requires FromUint256/ToUint256 and says so at the
// call site.
//
// Values are 32 bytes held as the hash produced them; the text form is reversed (display order),
// like every uint256. Plain values: concurrent reads are safe.

#include <util/uint256.h>

#include <compare>
#include <optional>
#include <string>
#include <string_view>

template <bool HAS_WITNESS>
class transaction_identifier
{
    uint256 m_wrapped;

    explicit constexpr transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    constexpr transaction_identifier() = default;

    static constexpr transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }
    /** Exactly 64 hex digits in display order, or no value. */
    static std::optional<transaction_identifier> FromHex(std::string_view hex)
    {
        const auto id = uint256::FromHex(hex);
        if (!id) return std::nullopt;
        return FromUint256(*id);
    }

    constexpr const uint256& ToUint256() const { return m_wrapped; }

    constexpr bool IsNull() const { return m_wrapped.IsNull(); }
    constexpr void SetNull() { m_wrapped.SetNull(); }
    std::string GetHex() const { return m_wrapped.GetHex(); }
    std::string ToString() const { return m_wrapped.ToString(); }

    constexpr const unsigned char* data() const { return m_wrapped.data(); }
    constexpr const unsigned char* begin() const { return m_wrapped.begin(); }
    constexpr const unsigned char* end() const { return m_wrapped.end(); }
    static constexpr unsigned int size() { return uint256::size(); }
    uint64_t GetUint64(int pos) const { return m_wrapped.GetUint64(pos); }

    friend constexpr bool operator==(const transaction_identifier&, const transaction_identifier&) = default;
    friend constexpr std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.m_wrapped <=> b.m_wrapped;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        m_wrapped.Serialize(s);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_wrapped.Unserialize(s);
    }
};

using Txid = transaction_identifier<false>;
using Wtxid = transaction_identifier<true>;

#endif
