#ifndef HALMIRET_UTIL_TINYFORMAT_H
#define HALMIRET_UTIL_TINYFORMAT_H

// Type-safe printf-style formatting.
//
// The format language is printf's: "%[N$][flags][width][.precision][length]conversion" with the
// flags "-+ #0", a width or precision of digits or "*" (taken from the next argument, which must
// be an integer), the length modifiers hh h l ll j z t L q (accepted and ignored: every argument
// carries its own type) and the conversions d i u o x X f F e E g G a A c s p and "%%".
// Arguments are formatted by their type, not by the conversion letter: "%d" of a text prints the
// text, "%s" of an integer prints its decimal digits, a bool prints 1 or 0, a floating-point value
// under "%s" or "%d" prints in the shortest general form ("3.0" prints "3"). The conversion only
// selects a base (x, X, o), a floating-point style (f, e, g, a), a character (c) or an address (p).
//
// Arguments are either all taken in order or all named by position ("%2$s %1$s", numbered from
// 1); in positional form an argument may be used several times or not at all.
//
// "%n" is never supported. Every mismatch between format and arguments (a conversion without an
// argument, an argument without a conversion in the sequential form, a malformed or unterminated
// conversion, a "*" whose argument is not an integer, a width or precision above 65,535) throws
// `tinyformat::format_error`; nothing is written to a stream in that case. The functions are
// reentrant and keep no state.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tinyformat {

/** A format text that does not match its arguments. */
class format_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

/** One parsed conversion. */
struct FormatSpec {
    int width{0};
    int precision{-1}; // -1: none given
    bool left{false};
    bool plus{false};
    bool space{false};
    bool alt{false};
    bool zero{false};
    char conversion{'s'};
};

void AppendText(std::string& out, const FormatSpec& spec, std::string_view text);
void AppendChar(std::string& out, const FormatSpec& spec, char c);
void AppendInteger(std::string& out, const FormatSpec& spec, bool is_signed, bool negative,
                   unsigned long long magnitude, unsigned long long bits);
void AppendDouble(std::string& out, const FormatSpec& spec, double value);
void AppendPointer(std::string& out, const FormatSpec& spec, const void* p);
[[noreturn]] void ThrowNotAnInteger();

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <typename T>
concept CharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <typename T>
void AppendIntegral(std::string& out, const FormatSpec& spec, T value)
{
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    if constexpr (std::is_signed_v<T>) {
        const bool negative = value < 0;
        // Negate in the unsigned type: the magnitude of the most negative value does not fit T.
        const U magnitude = negative ? static_cast<U>(U{0} - bits) : bits;
        AppendInteger(out, spec, true, negative, magnitude, bits);
    } else {
        AppendInteger(out, spec, false, false, bits, bits);
    }
}

template <typename T>
void FormatValue(std::string& out, const FormatSpec& spec, const T& value)
{
    const char conv = spec.conversion;
    if constexpr (std::is_same_v<T, bool>) {
        AppendInteger(out, spec, false, false, value ? 1 : 0, value ? 1 : 0);
    } else if constexpr (CharType<T>) {
        // Bytes are numbers under the integer conversions and characters otherwise.
        if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X') {
            AppendIntegral(out, spec, value);
        } else {
            AppendChar(out, spec, static_cast<char>(value));
        }
    } else if constexpr (std::is_integral_v<T>) {
        if (conv == 'c') {
            AppendChar(out, spec, static_cast<char>(value));
        } else {
            AppendIntegral(out, spec, value);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        AppendDouble(out, spec, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, const char*>) {
        const char* s = value;
        if (conv == 'p') {
            AppendPointer(out, spec, s);
        } else {
            AppendText(out, spec, s ? std::string_view{s} : std::string_view{"(null)"});
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        AppendText(out, spec, std::string_view{value});
    } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        AppendPointer(out, spec, static_cast<const void*>(value));
    } else if constexpr (Streamable<T>) {
        std::ostringstream os;
        os << value;
        AppendText(out, spec, os.view());
    } else if constexpr (std::is_enum_v<T>) {
        AppendIntegral(out, spec, static_cast<std::underlying_type_t<T>>(value));
    } else {
        static_assert(Streamable<T>, "tinyformat: argument type cannot be formatted");
    }
}

template <typename T>
int ToInt(const T& value)
{
    if constexpr (std::is_integral_v<T> || (std::is_enum_v<T> && std::is_convertible_v<T, long long>)) {
        // Out-of-range values become the extreme the formatter then refuses or clamps.
        const long long v = static_cast<long long>(value);
        if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(v);
    } else {
        ThrowNotAnInteger();
    }
}

/** A type-erased reference to one argument; valid only while the call that made it runs. */
class FormatArg
{
public:
    FormatArg() = default;
    template <typename T>
    explicit FormatArg(const T& value)
        : m_value{static_cast<const void*>(&value)},
          m_format{[](std::string& out, const FormatSpec& spec, const void* v) { FormatValue(out, spec, *static_cast<const T*>(v)); }},
          m_to_int{[](const void* v) { return ToInt(*static_cast<const T*>(v)); }}
    {
    }
    void Format(std::string& out, const FormatSpec& spec) const { m_format(out, spec, m_value); }
    int AsInt() const { return m_to_int(m_value); }

private:
    const void* m_value{nullptr};
    void (*m_format)(std::string&, const FormatSpec&, const void*){nullptr};
    int (*m_to_int)(const void*){nullptr};
};

/** Appends fmt formatted with args to out; on format_error out may hold a partial result. */
void FormatArgsToString(std::string& out, std::string_view fmt, const FormatArg* args, std::size_t count);

template <typename... Args>
void FormatInto(std::string& out, std::string_view fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        FormatArgsToString(out, fmt, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        FormatArgsToString(out, fmt, list, sizeof...(Args));
    }
}

/** Formats into a stream; the stream receives nothing when the format is refused. */
template <typename... Args>
void FormatArgsToStream(std::ostream& out, std::string_view fmt, const Args&... args)
{
    std::string text;
    FormatInto(text, fmt, args...);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace detail

/** The formatted text. Throws format_error on a mismatch. */
template <typename... Args>
std::string FormatToString(std::string_view fmt, const Args&... args)
{
    std::string out;
    detail::FormatInto(out, fmt, args...);
    return out;
}

/** Same as FormatToString. */
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args)
{
    return FormatToString(fmt, args...);
}

/** Writes the formatted text to a stream. Throws format_error on a mismatch. */
template <typename... Args>
void format(std::ostream& out, std::string_view fmt, const Args&... args)
{
    detail::FormatArgsToStream(out, fmt, args...);
}

} // namespace tinyformat

#endif
