#include <util/tinyformat.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace tinyformat::detail {
namespace {

// Bounds every width and precision so that no format text (translations are data) can make one
// conversion allocate without limit.
constexpr int MAX_WIDTH_OR_PRECISION = 65535;

void AppendPadded(std::string& out, const FormatSpec& spec, std::string_view prefix, std::string_view body, bool zero_pad)
{
    const size_t len = prefix.size() + body.size();
    const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > len ? spec.width - len : 0;
    if (spec.left) {
        out.append(prefix).append(body).append(pad, ' ');
    } else if (zero_pad) {
        out.append(prefix).append(pad, '0').append(body);
    } else {
        out.append(pad, ' ').append(prefix).append(body);
    }
}

std::string_view SignPrefix(const FormatSpec& spec, bool negative)
{
    if (negative) return "-";
    if (spec.plus) return "+";
    if (spec.space) return " ";
    return {};
}

[[noreturn]] void Fail(const char* what) { throw format_error(what); }

// Parses a run of digits at fmt[i]; leaves i after them.
int ParseNumber(std::string_view fmt, size_t& i)
{
    long long v = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = v * 10 + (fmt[i] - '0');
        if (v > MAX_WIDTH_OR_PRECISION) Fail("tinyformat: Width, precision or argument position too large");
        ++i;
    }
    return static_cast<int>(v);
}

bool IsConversion(char c)
{
    return std::strchr("diuoxXfFeEgGaAcsp", c) != nullptr && c != '\0';
}

} // namespace

void ThrowNotAnInteger()
{
    Fail("tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
}

void AppendText(std::string& out, const FormatSpec& spec, std::string_view text)
{
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < text.size()) text = text.substr(0, spec.precision);
    if (spec.width == 0) {
        out.append(text);
        return;
    }
    AppendPadded(out, spec, {}, text, false);
}

void AppendChar(std::string& out, const FormatSpec& spec, char c)
{
    AppendPadded(out, spec, {}, std::string_view{&c, 1}, false);
}

void AppendInteger(std::string& out, const FormatSpec& spec, bool is_signed, bool negative,
                   unsigned long long magnitude, unsigned long long bits)
{
    char buf[32];
    char* end = buf;
    std::string_view prefix;
    const char conv = spec.conversion;
    if (conv == 'x' || conv == 'X' || conv == 'p') {
        // Hexadecimal shows the value's bits, as the C conversion does for a negative number.
        end = std::to_chars(buf, buf + sizeof(buf), bits, 16).ptr;
        if (conv == 'X') {
            for (char* p = buf; p < end; ++p) {
                if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
            }
        }
        if (conv == 'p' || (spec.alt && bits != 0)) prefix = conv == 'X' ? "0X" : "0x";
    } else if (conv == 'o') {
        end = std::to_chars(buf, buf + sizeof(buf), bits, 8).ptr;
        if (spec.alt && bits != 0) prefix = "0";
    } else {
        end = std::to_chars(buf, buf + sizeof(buf), magnitude).ptr;
        prefix = is_signed ? SignPrefix(spec, negative) : std::string_view{};
    }
    std::string_view digits{buf, static_cast<size_t>(end - buf)};
    if (spec.precision < 0) {
        if (spec.width == 0 && prefix.empty()) {
            out.append(digits);
            return;
        }
        AppendPadded(out, spec, prefix, digits, spec.zero);
        return;
    }
    // A precision is the minimum number of digits; "%.0d" of zero prints no digits.
    std::string body;
    if (digits == "0" && spec.precision == 0) digits = {};
    if (digits.size() < static_cast<size_t>(spec.precision)) body.assign(spec.precision - digits.size(), '0');
    body.append(digits);
    AppendPadded(out, spec, prefix, body, false);
}

void AppendDouble(std::string& out, const FormatSpec& spec, double value)
{
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    std::string_view prefix = SignPrefix(spec, negative && !std::isnan(value));
    // Fixed notation of the largest double has 309 integer digits; the precision adds to that.
    char stack_buf[512];
    std::string heap_buf;
    std::string_view body;
    if (!std::isfinite(magnitude)) {
        body = std::isnan(magnitude) ? "nan" : "inf";
    } else {
        const char conv = spec.conversion;
        std::chars_format style = std::chars_format::general;
        int precision = spec.precision < 0 ? 6 : spec.precision;
        switch (conv) {
        case 'f': case 'F': style = std::chars_format::fixed; break;
        case 'e': case 'E': style = std::chars_format::scientific; break;
        case 'a': case 'A': style = std::chars_format::hex; break;
        default:
            if (precision == 0) precision = 1;
            break;
        }
        const size_t need = 330 + static_cast<size_t>(precision);
        char* first = stack_buf;
        if (need > sizeof(stack_buf)) {
            heap_buf.resize(need);
            first = heap_buf.data();
        }
        std::to_chars_result r;
        if (style == std::chars_format::hex && spec.precision < 0) {
            r = std::to_chars(first, first + need, magnitude, style);
        } else {
            r = std::to_chars(first, first + need, magnitude, style, precision);
        }
        if (spec.conversion == 'E' || spec.conversion == 'G' || spec.conversion == 'F' || spec.conversion == 'A') {
            for (char* c = first; c < r.ptr; ++c) {
                if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
            }
        }
        body = std::string_view{first, static_cast<size_t>(r.ptr - first)};
        if (style == std::chars_format::hex) {
            const bool upper = conv == 'A';
            prefix = negative ? (upper ? "-0X" : "-0x") : spec.plus ? (upper ? "+0X" : "+0x") : spec.space ? (upper ? " 0X" : " 0x") : (upper ? "0X" : "0x");
        }
    }
    if (!std::isfinite(magnitude) && (spec.conversion == 'E' || spec.conversion == 'G' || spec.conversion == 'F' || spec.conversion == 'A')) {
        body = std::isnan(magnitude) ? "NAN" : "INF";
    }
    AppendPadded(out, spec, prefix, body, spec.zero && std::isfinite(value));
}

void AppendPointer(std::string& out, const FormatSpec& spec, const void* p)
{
    FormatSpec hex = spec;
    hex.conversion = 'p';
    hex.precision = -1;
    const auto bits = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
    AppendInteger(out, hex, false, false, bits, bits);
}

void FormatArgsToString(std::string& out, std::string_view fmt, const FormatArg* args, std::size_t count)
{
    out.reserve(out.size() + fmt.size() + 16 * count);
    enum class Mode { UNKNOWN, SEQUENTIAL, POSITIONAL };
    Mode mode = Mode::UNKNOWN;
    size_t next_arg = 0;
    size_t i = 0;
    const size_t n = fmt.size();
    auto take_sequential = [&]() -> const FormatArg& {
        if (mode == Mode::POSITIONAL) Fail("tinyformat: Non-positional argument used after a positional one");
        mode = Mode::SEQUENTIAL;
        if (next_arg >= count) Fail("tinyformat: Too many conversion specifiers in format string");
        return args[next_arg++];
    };
    auto unterminated = [] { Fail("tinyformat: Conversion spec incorrectly terminated by end of string"); };

    while (i < n) {
        const size_t pct = fmt.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(fmt.substr(i));
            break;
        }
        out.append(fmt.substr(i, pct - i));
        i = pct + 1;
        if (i >= n) unterminated();
        if (fmt[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }

        FormatSpec spec;
        const FormatArg* arg = nullptr;

        // "%N$": only a digit run that ends in '$' is a position; otherwise it is the width.
        if (fmt[i] >= '1' && fmt[i] <= '9') {
            size_t j = i;
            const int pos = ParseNumber(fmt, j);
            if (j < n && fmt[j] == '$') {
                if (mode == Mode::SEQUENTIAL) Fail("tinyformat: Positional argument used after a non-positional one");
                mode = Mode::POSITIONAL;
                if (static_cast<size_t>(pos) > count) Fail("tinyformat: Positional argument out of range");
                arg = &args[pos - 1];
                i = j + 1;
            }
        } else if (fmt[i] == '0' && i + 1 < n && fmt[i + 1] == '$') {
            Fail("tinyformat: Positional argument out of range");
        }

        for (; i < n; ++i) {
            const char c = fmt[i];
            if (c == '-') spec.left = true;
            else if (c == '+') spec.plus = true;
            else if (c == ' ') spec.space = true;
            else if (c == '#') spec.alt = true;
            else if (c == '0') spec.zero = true;
            else break;
        }
        if (i >= n) unterminated();

        if (fmt[i] == '*') {
            if (mode == Mode::POSITIONAL) Fail("tinyformat: '*' cannot be used with positional arguments");
            ++i;
            int w = take_sequential().AsInt();
            if (w < 0) {
                spec.left = true;
                w = w == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -w;
            }
            if (w > MAX_WIDTH_OR_PRECISION) Fail("tinyformat: Width, precision or argument position too large");
            spec.width = w;
        } else {
            spec.width = ParseNumber(fmt, i);
        }
        if (i >= n) unterminated();

        if (fmt[i] == '.') {
            ++i;
            if (i >= n) unterminated();
            if (fmt[i] == '*') {
                if (mode == Mode::POSITIONAL) Fail("tinyformat: '*' cannot be used with positional arguments");
                ++i;
                const int p = take_sequential().AsInt();
                if (p > MAX_WIDTH_OR_PRECISION) Fail("tinyformat: Width, precision or argument position too large");
                spec.precision = p < 0 ? -1 : p; // a negative precision counts as none
            } else {
                spec.precision = ParseNumber(fmt, i);
            }
        }
        while (i < n && std::strchr("hlLqjzt", fmt[i]) != nullptr) ++i;
        if (i >= n) unterminated();

        const char conv = fmt[i++];
        if (conv == 'n') Fail("tinyformat: %n conversion spec not supported");
        if (!IsConversion(conv)) Fail("tinyformat: Unknown conversion specifier");
        spec.conversion = conv;
        if (spec.left) spec.zero = false;
        if (!arg) arg = &take_sequential();
        arg->Format(out, spec);
    }
    if (mode != Mode::POSITIONAL && next_arg < count) {
        Fail("tinyformat: Not enough conversion specifiers in format string");
    }
}

} // namespace tinyformat::detail
