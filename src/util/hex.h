#ifndef HALMIRET_UTIL_HEX_H
#define HALMIRET_UTIL_HEX_H

// Hexadecimal text of bytes, and the parsers for it.
//
// Encoding is lower case, two digits per byte, in byte order. Parsers accept digits of either
// case. They take outside text (RPC, configuration, the GUI) and fail by value: false, an empty
// vector or no value, never an exception. All functions are pure and thread-safe.

#include <util/span.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** The value of a hex digit of either case, or -1 for any other character. */
signed char HexDigit(char c) noexcept;

/** Lower-case hex of the bytes, two digits per byte; "" for no bytes. */
std::string HexStr(std::span<const uint8_t> bytes);
inline std::string HexStr(std::span<const char> bytes) { return HexStr(UCharSpanCast(bytes)); }
inline std::string HexStr(std::span<const std::byte> bytes) { return HexStr(UCharSpanCast(bytes)); }

/** Non-empty, of even length and made only of hex digits. */
bool IsHexString(std::string_view str) noexcept;

/** An optional "0x" then at least one hex digit, and nothing else (any length). */
bool IsHexNumber(std::string_view str) noexcept;

/** The bytes of a text made only of pairs of hex digits ("" gives an empty vector); else no value. */
template <typename Byte = uint8_t>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str);

/** As TryParseHex, with an empty vector for text that is not such pairs. */
template <typename Byte = uint8_t>
std::vector<Byte> ParseHex(std::string_view str)
{
    return TryParseHex<Byte>(str).value_or(std::vector<Byte>{});
}

/**
 * The bytes of a text of hex digit pairs, where any run of " \t\n\v\f\r" may come before each
 * pair and at the end. An empty or all-blank text gives an empty vector; a lone final digit, a
 * blank inside a pair or any other character gives no value.
 */
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view str);

extern template std::optional<std::vector<uint8_t>> TryParseHex<uint8_t>(std::string_view);
extern template std::optional<std::vector<std::byte>> TryParseHex<std::byte>(std::string_view);
extern template std::optional<std::vector<char>> TryParseHex<char>(std::string_view);

#endif
