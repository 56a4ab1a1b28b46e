#include <util/uint256.h>

#include <util/hex.h>

template <unsigned BITS>
std::string base_blob<BITS>::GetHex() const
{
    uint8_t reversed[WIDTH];
    for (int i = 0; i < WIDTH; ++i) reversed[i] = m_data[WIDTH - 1 - i];
    return HexStr(std::span<const uint8_t>{reversed, static_cast<size_t>(WIDTH)});
}

template <unsigned BITS>
void base_blob<BITS>::SetFromHex(std::string_view str)
{
    SetNull();
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!str.empty() && is_blank(str.front())) str.remove_prefix(1);
    if (str.size() >= 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) str.remove_prefix(2);
    size_t digits = 0;
    while (digits < str.size() && HexDigit(str[digits]) >= 0) ++digits;
    // The last digit is the least significant nibble, which lives in the first stored byte.
    size_t pos = digits;
    for (int i = 0; i < WIDTH && pos > 0; ++i) {
        uint8_t b = static_cast<uint8_t>(HexDigit(str[--pos]));
        if (pos > 0) b |= static_cast<uint8_t>(HexDigit(str[--pos]) << 4);
        m_data[i] = b;
    }
}

template <unsigned BITS>
std::optional<base_blob<BITS>> base_blob<BITS>::FromHexStrict(std::string_view str)
{
    if (str.size() != 2 * WIDTH) return std::nullopt;
    base_blob<BITS> out;
    for (int i = 0; i < WIDTH; ++i) {
        const signed char hi = HexDigit(str[2 * i]);
        const signed char lo = HexDigit(str[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.m_data[WIDTH - 1 - i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::optional<uint160> uint160::FromHex(std::string_view str)
{
    const auto b = base_blob<160>::FromHexStrict(str);
    if (!b) return std::nullopt;
    return uint160{*b};
}

std::optional<uint256> uint256::FromHex(std::string_view str)
{
    const auto b = base_blob<256>::FromHexStrict(str);
    if (!b) return std::nullopt;
    return uint256{*b};
}

template class base_blob<160>;
template class base_blob<256>;
