#ifndef HALMIRET_UTIL_STRENCODINGS_H
#define HALMIRET_UTIL_STRENCODINGS_H

// Text encodings and number parsing for text that comes from outside the process: RPC arguments,
// configuration files, the GUI, peers and wallet files.
//
// Every parser here is total: malformed, overlong or out-of-range text gives its documented
// failure value (false, an empty optional, 0 or a saturated value) and never throws, asserts or
// allocates more than a small multiple of its input. Outputs passed by pointer are written only
// on success. All functions are pure and thread-safe. None depends on the C locale, so "1,000"
// is never a number and digits are always "0" to "9".
//
// The hexadecimal family lives in util/hex.h and is included here so that callers get both.

#include <util/hex.h>
#include <util/span.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Base64 (RFC 4648, standard alphabet) and base32 (RFC 4648 bit order, lower-case alphabet).

/** Base64 text with "=" padding to a multiple of four characters. */
std::string Base64Encode(Span<const unsigned char> input);
std::string Base64Encode(std::string_view input);

/**
 * The bytes of a strict base64 text: length a multiple of four, "=" only as the last one or two
 * characters, every other character in the alphabet (no whitespace), and the unused low bits of
 * the last data character zero, so each byte string has exactly one accepted text. The empty text
 * gives an empty vector; anything else gives no value.
 */
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text);

/** Base32 with the alphabet "abcdefghijklmnopqrstuvwxyz234567"; `pad` appends "=" to a multiple of 8. */
std::string Base32Encode(Span<const unsigned char> input, bool pad = true);
std::string Base32Encode(std::string_view input, bool pad = true);

/**
 * The bytes of a base32 text whose length is a multiple of 8 (so unpadded texts of other lengths
 * are refused): letters of either case, "=" only at the end, the unused low bits of the last data
 * character zero and no data character that carries only unused bits. No value otherwise.
 */
std::optional<std::vector<unsigned char>> Base32Decode(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Integer parsing.

/**
 * A whole base-10 integer of type T: one optional leading "+" (refused when a "-" follows it), a
 * "-" only for signed types, then one or more digits and nothing else (no blanks); leading zeros
 * are allowed; a value outside T's range is refused. Stores the value in *out (when out is not
 * null) and returns true on success; returns false and leaves *out alone otherwise.
 */
template <std::integral T>
[[nodiscard]] bool ParseDecimalInteger(std::string_view text, T* out)
{
    if (!text.empty() && text[0] == '+') {
        if (text.size() > 1 && text[1] == '-') return false;
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    if constexpr (std::is_unsigned_v<T>) {
        if (text[0] == '-') return false;
    }
    // from_chars takes a "-" itself and refuses blanks, a second sign and out-of-range values.
    T value{};
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc{} || ptr != end) return false;
    if (out) *out = value;
    return true;
}

template <std::integral T>
[[nodiscard]] bool ParseDecimalInteger(Span<const char> text, T* out)
{
    return ParseDecimalInteger(std::string_view{text.data(), text.size()}, out);
}

// Exact matches for strings and literals, which would otherwise convert to both views above.
template <std::integral T>
[[nodiscard]] bool ParseDecimalInteger(const std::string& text, T* out)
{
    return ParseDecimalInteger(std::string_view{text}, out);
}
template <std::integral T>
[[nodiscard]] bool ParseDecimalInteger(const char* text, T* out)
{
    return ParseDecimalInteger(std::string_view{text}, out);
}

/** The same rules, as an optional: ParseDecimalInteger<int32_t>("-12"). */
template <std::integral T>
[[nodiscard]] std::optional<T> ParseDecimalInteger(std::string_view text)
{
    T value{};
    if (!ParseDecimalInteger(text, &value)) return std::nullopt;
    return value;
}

/** ParseDecimalInteger for uint32_t under the name some callers use; `out` may be null. */
[[nodiscard]] bool ParseDecimalUInt32(std::string_view text, uint32_t* out);

/**
 * An optional "-" followed by one or more digits and nothing else, within the signed 64-bit
 * range. A "+", blanks, a lone "-" or an empty text give no value.
 */
std::optional<int64_t> ParseSignedDecimal64(std::string_view text);
std::optional<int64_t> ParseSignedDecimal64(Span<const char> text);
std::optional<int64_t> ParseSignedDecimal64(const std::string& text);
std::optional<int64_t> ParseSignedDecimal64(const char* text);

/** The whole text as one or more digits (no sign, no blanks) fitting in 64 bits, else no value. */
[[nodiscard]] std::optional<uint64_t> ParseUnsignedDecimal(std::string_view text);

/**
 * Accumulating digit reader for hand-written parsers: while `cursor` points at a digit of `base`
 * (2 to 10), folds it into `acc` (acc = acc * base + digit) and advances. Stops at the first other
 * character or at `end`. On overflow it returns false with `cursor` moved past the remaining
 * digits and `acc` unspecified; otherwise true. Callers decide whether consuming nothing, or
 * stopping before `end`, is an error.
 */
[[nodiscard]] bool ParseUnsignedDecimal(const char*& cursor, const char* end, uint64_t& acc, unsigned base = 10);

/** Same rules as ParseUnsignedDecimal(text). */
std::optional<uint64_t> ReadDecimalU64(std::string_view text);

/**
 * atoi-like reading that never fails and ignores the locale: surrounding " \f\n\r\t\v" are
 * skipped; one "+" is dropped unless a "-" follows it (then the result is 0); an optional "-";
 * then the digits up to the first other character, which ends the number. No digits give 0; a
 * value beyond the range saturates to the nearest limit.
 */
int64_t ParseTrimmedInt64(std::string_view text);
int32_t ParseTrimmedInt32(std::string_view text);

/**
 * A JSON number (optional "-", an integer part without superfluous leading zeros, an optional
 * "." with at least one digit, an optional exponent "e"/"E" with optional sign) multiplied by
 * 10^decimals. Returns false on any other syntax, when the scaled value is not a whole number
 * (more precision than `decimals` holds) or when its magnitude is 10^18 or more; trailing zeros
 * never count as precision. On success stores the value in *out when out is not null.
 */
[[nodiscard]] bool ParseDecimalFixedPoint(std::string_view text, int decimals, int64_t* out);

/**
 * A byte count: a decimal number (as ParseDecimalInteger<uint64_t>) optionally followed by one
 * unit letter, k/m/g/t for powers of 1000 or K/M/G/T for powers of 1024, which replaces
 * `default_multiplier`. No value for an empty text, a text that is not such a number, or a
 * product that does not fit in 64 bits.
 */
std::optional<uint64_t> ParseSizeWithUnit(std::string_view text, uint64_t default_multiplier);

/** Decimal text of an integer: "-" for negatives, no grouping, no padding, whatever the locale. */
template <std::integral T>
std::string ToString(T value)
{
    char buf[24]; // the longest 64-bit value, "-9223372036854775808", is 20 characters
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------------------------
// Sanitising and splitting of network-style text.

/** The character sets SanitizeText keeps, in addition to ASCII letters and digits. */
enum SafeChars : int {
    SAFE_CHARS_DEFAULT = 0,    //!< " .,;-_/:?@()": log lines, message types
    SAFE_CHARS_UA_COMMENT = 1, //!< " .,;-_?@": user-agent comments
    SAFE_CHARS_FILENAME = 2,   //!< ".-_"
    SAFE_CHARS_URI = 3,        //!< "!*'();:@&=+$,/?#[]-_.~%"
    SAFE_CHARS_PRINTABLE = 4,  //!< every printable ASCII character, 0x20 to 0x7E
};

/**
 * A copy of `text` with only letters, digits and the rule's safe characters. Every other byte is
 * dropped or, with `escape`, written as "%" and two upper-case hex digits. An unknown rule keeps
 * only letters and digits.
 */
std::string SanitizeText(std::string_view text, int rule = SAFE_CHARS_DEFAULT, bool escape = false);

/**
 * Splits "host:port" at the last ':' when the text has only that colon, when it is the first
 * character, or when the text starts with '[' and the colon follows a ']'; any other text with
 * several colons (a bare IPv6 address) is all host. A port part that is a decimal number fitting
 * 16 bits (an optional "+", not "+-") sets `port` and makes the part before the colon the host;
 * the result is then true unless the port is 0. A port part that is not such a number leaves
 * `port` alone, makes the whole text the host and gives false. A text without a port gives true
 * with `port` unchanged. Finally one pair of square brackets around the host is removed.
 */
[[nodiscard]] bool SplitHostAndPort(std::string_view in, uint16_t& port, std::string& host);

#endif
