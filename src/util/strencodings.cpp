#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <limits>

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE32_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

// Reverse tables: -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable(const char* alphabet, int size, bool fold_case)
{
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        table[c] = static_cast<int8_t>(i);
        if (fold_case && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int8_t>(i);
    }
    return table;
}
constexpr auto BASE64_DECODE = MakeDecodeTable(BASE64_ALPHABET, 64, false);
constexpr auto BASE32_DECODE = MakeDecodeTable(BASE32_ALPHABET, 32, true);

// Regroups a bit stream of FROM-bit digits into TO-bit digits, most significant bit first. With
// `pad`, a final partial group is emitted shifted left; without it, leftover bits must be fewer
// than FROM and zero, which is what makes decoding canonical.
template <int FROM, int TO, bool PAD, typename In, typename Out>
bool RegroupBits(const In& in, Out&& emit)
{
    constexpr uint32_t MAX_OUT = (1u << TO) - 1;
    constexpr uint32_t MAX_ACC = (1u << (FROM + TO - 1)) - 1;
    uint32_t acc = 0;
    int bits = 0;
    for (const auto v : in) {
        acc = ((acc << FROM) | static_cast<uint32_t>(v)) & MAX_ACC;
        bits += FROM;
        while (bits >= TO) {
            bits -= TO;
            emit((acc >> bits) & MAX_OUT);
        }
    }
    if constexpr (PAD) {
        if (bits) emit((acc << (TO - bits)) & MAX_OUT);
        return true;
    } else {
        return bits < FROM && ((acc << (TO - bits)) & MAX_OUT) == 0;
    }
}

// Decodes `data_chars` alphabet characters into bytes through `table`; no value when a character
// is outside the alphabet or the leftover bits are not canonical.
template <int BITS>
std::optional<std::vector<unsigned char>> DecodeDigits(std::string_view data_chars, const std::array<int8_t, 256>& table)
{
    std::vector<uint8_t> digits;
    digits.reserve(data_chars.size());
    for (const char c : data_chars) {
        const int8_t d = table[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
        digits.push_back(static_cast<uint8_t>(d));
    }
    std::vector<unsigned char> out;
    out.reserve(data_chars.size() * BITS / 8);
    if (!RegroupBits<BITS, 8, false>(digits, [&](uint32_t v) { out.push_back(static_cast<unsigned char>(v)); })) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::string Base64Encode(Span<const unsigned char> input)
{
    // Three bytes give four digits, written in place: signed-message proofs run to kilobytes,
    // and the bit regrouping the other bases share costs several times as much per byte. A
    // last group of one or two bytes is completed with zero bits, then "=" to four digits.
    std::string out((input.size() + 2) / 3 * 4, '=');
    const auto digit = [](uint32_t group, int shift) { return BASE64_ALPHABET[(group >> shift) & 63]; };
    size_t i = 0;
    char* o = out.data();
    for (; i + 3 <= input.size(); i += 3, o += 4) {
        const uint32_t group = uint32_t{input[i]} << 16 | uint32_t{input[i + 1]} << 8 | input[i + 2];
        o[0] = digit(group, 18);
        o[1] = digit(group, 12);
        o[2] = digit(group, 6);
        o[3] = digit(group, 0);
    }
    const size_t left = input.size() - i;
    if (left > 0) {
        const uint32_t group = uint32_t{input[i]} << 16 | (left == 2 ? uint32_t{input[i + 1]} << 8 : 0);
        o[0] = digit(group, 18);
        o[1] = digit(group, 12);
        if (left == 2) o[2] = digit(group, 6);
    }
    return out;
}

std::string Base64Encode(std::string_view input)
{
    return Base64Encode(MakeUCharSpan(input));
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // A third "=" (or one elsewhere) is outside the alphabet and refused by DecodeDigits.
    return DecodeDigits<6>(text.substr(0, text.size() - pad), BASE64_DECODE);
}

std::string Base32Encode(Span<const unsigned char> input, bool pad)
{
    std::string out;
    out.reserve((input.size() + 4) / 5 * 8);
    RegroupBits<8, 5, true>(input, [&](uint32_t v) { out += BASE32_ALPHABET[v]; });
    if (pad) {
        while (out.size() % 8) out += '=';
    }
    return out;
}

std::string Base32Encode(std::string_view input, bool pad)
{
    return Base32Encode(MakeUCharSpan(input), pad);
}

std::optional<std::vector<unsigned char>> Base32Decode(std::string_view text)
{
    if (text.size() % 8 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 7 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Remaining "=" are refused as non-alphabet characters; a last group with 1, 3 or 6 data
    // characters is refused by the canonical-leftover rule.
    return DecodeDigits<5>(text.substr(0, text.size() - pad), BASE32_DECODE);
}

bool ParseDecimalUInt32(std::string_view text, uint32_t* out)
{
    return ParseDecimalInteger(text, out);
}

std::optional<int64_t> ParseSignedDecimal64(std::string_view text)
{
    if (text.empty() || text[0] == '+') return std::nullopt;
    return ParseDecimalInteger<int64_t>(text);
}
std::optional<int64_t> ParseSignedDecimal64(Span<const char> text)
{
    return ParseSignedDecimal64(std::string_view{text.data(), text.size()});
}
std::optional<int64_t> ParseSignedDecimal64(const std::string& text)
{
    return ParseSignedDecimal64(std::string_view{text});
}
std::optional<int64_t> ParseSignedDecimal64(const char* text)
{
    return ParseSignedDecimal64(std::string_view{text});
}

bool ParseUnsignedDecimal(const char*& cursor, const char* end, uint64_t& acc, unsigned base)
{
    if (base < 2 || base > 10) return false;
    const auto is_digit = [base](char c) { return c >= '0' && static_cast<unsigned>(c - '0') < base; };
    bool ok = true;
    for (; cursor != end && is_digit(*cursor); ++cursor) {
        const unsigned digit = static_cast<unsigned>(*cursor - '0');
        if (ok && (acc > (std::numeric_limits<uint64_t>::max() - digit) / base)) ok = false;
        if (ok) acc = acc * base + digit;
    }
    return ok;
}

std::optional<uint64_t> ParseUnsignedDecimal(std::string_view text)
{
    const char* cursor = text.data();
    const char* const end = cursor + text.size();
    uint64_t value = 0;
    if (!ParseUnsignedDecimal(cursor, end, value, 10) || cursor == text.data() || cursor != end) return std::nullopt;
    return value;
}

std::optional<uint64_t> ReadDecimalU64(std::string_view text)
{
    return ParseUnsignedDecimal(text);
}

namespace {
template <typename T>
T ParseTrimmed(std::string_view text)
{
    constexpr std::string_view BLANKS = " \f\n\r\t\v";
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return 0;
    text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
    if (text[0] == '+') {
        if (text.size() > 1 && text[1] == '-') return 0;
        text.remove_prefix(1);
    }
    const bool negative = !text.empty() && text[0] == '-';
    const size_t digits_begin = negative ? 1 : 0;
    size_t digits_end = digits_begin;
    while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
    if (digits_end == digits_begin) return 0;
    // from_chars over "-digits" reads the minimum exactly and reports anything larger as out of range.
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits_end, value, 10);
    if (ec == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    return value;
}
} // namespace

int64_t ParseTrimmedInt64(std::string_view text) { return ParseTrimmed<int64_t>(text); }
int32_t ParseTrimmedInt32(std::string_view text) { return ParseTrimmed<int32_t>(text); }

bool ParseDecimalFixedPoint(std::string_view text, int decimals, int64_t* out)
{
    // The value is (digits) * 10^scale, with the digits' leading zeros dropped; the number is
    // exact iff, after moving trailing zeros into the scale, the scale is not negative.
    constexpr int64_t MAX_DIGITS = 18; // |scaled| < 10^18
    constexpr int64_t EXPONENT_CAP = 1'000'000'000; // far beyond any meaningful scale, far from overflow
    size_t pos = 0;
    const auto at_digit = [&] { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; };

    const bool negative = pos < text.size() && text[pos] == '-';
    if (negative) ++pos;

    std::string significant; // digits without leading zeros; bounded before it can grow large
    int64_t scale = decimals;
    int64_t trailing_zeros = 0;
    bool overflow = false;
    const auto take_digit = [&](char c) {
        if (c == '0') {
            if (!significant.empty()) ++trailing_zeros;
            return;
        }
        // Flush pending zeros only in front of a non-zero digit, so "1.000000000" stays exact.
        if (static_cast<int64_t>(significant.size()) + trailing_zeros + 1 > MAX_DIGITS) {
            overflow = true; // more significant digits than any accepted value has
            return;
        }
        significant.append(static_cast<size_t>(trailing_zeros), '0');
        trailing_zeros = 0;
        significant += c;
    };

    // Integer part: "0" or a non-zero digit followed by digits.
    if (!at_digit()) return false;
    if (text[pos] == '0') {
        ++pos;
    } else {
        while (at_digit()) take_digit(text[pos++]);
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!at_digit()) return false;
        while (at_digit()) {
            take_digit(text[pos++]);
            --scale;
            if (scale < -EXPONENT_CAP) scale = -EXPONENT_CAP; // absurdly long fractions stay bounded
        }
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_negative = text[pos++] == '-';
        if (!at_digit()) return false;
        int64_t exponent = 0;
        while (at_digit()) {
            exponent = std::min<int64_t>(exponent * 10 + (text[pos++] - '0'), EXPONENT_CAP);
        }
        scale += exp_negative ? -exponent : exponent;
    }
    if (pos != text.size()) return false;
    if (overflow) return false;

    int64_t value = 0;
    if (!significant.empty()) {
        scale += trailing_zeros;
        if (scale < 0) return false; // more precision than `decimals` holds
        if (static_cast<int64_t>(significant.size()) + scale > MAX_DIGITS) return false;
        for (const char c : significant) value = value * 10 + (c - '0');
        for (int64_t i = 0; i < scale; ++i) value *= 10;
    }
    if (out) *out = negative ? -value : value;
    return true;
}

std::optional<uint64_t> ParseSizeWithUnit(std::string_view text, uint64_t default_multiplier)
{
    if (text.empty()) return std::nullopt;
    constexpr uint64_t K = 1000, KI = 1024;
    static constexpr struct { char letter; uint64_t multiplier; } UNITS[] = {
        {'k', K}, {'m', K * K}, {'g', K * K * K}, {'t', K * K * K * K},
        {'K', KI}, {'M', KI * KI}, {'G', KI * KI * KI}, {'T', KI * KI * KI * KI},
    };
    uint64_t multiplier = default_multiplier;
    for (const auto& unit : UNITS) {
        if (text.back() == unit.letter) {
            multiplier = unit.multiplier;
            text.remove_suffix(1);
            break;
        }
    }
    uint64_t number;
    if (!ParseDecimalInteger(text, &number)) return std::nullopt;
    uint64_t product;
    if (__builtin_mul_overflow(number, multiplier, &product)) return std::nullopt;
    return product;
}

std::string SanitizeText(std::string_view text, int rule, bool escape)
{
    static constexpr std::string_view SAFE_SETS[] = {
        " .,;-_/:?@()",
        " .,;-_?@",
        ".-_",
        "!*'();:@&=+$,/?#[]-_.~%",
        " .,;-_/:?@()!\"#$%&'*+<=>[\\]^`{|}~",
    };
    const std::string_view safe = (rule >= 0 && rule < static_cast<int>(std::size(SAFE_SETS))) ? SAFE_SETS[rule] : std::string_view{};
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || safe.find(c) != std::string_view::npos) {
            out += c;
        } else if (escape) {
            constexpr char HEX[] = "0123456789ABCDEF";
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 15];
        }
    }
    return out;
}

bool SplitHostAndPort(std::string_view in, uint16_t& port, std::string& host)
{
    bool valid = true;
    std::string_view host_part = in;
    const size_t colon = in.rfind(':');
    if (colon != std::string_view::npos) {
        const bool has_one_colon = in.find(':') == colon;
        const bool bracketed = colon > 0 && in[0] == '[' && in[colon - 1] == ']';
        if (has_one_colon || colon == 0 || bracketed) {
            uint16_t parsed;
            if (ParseDecimalInteger(in.substr(colon + 1), &parsed)) {
                host_part = in.substr(0, colon);
                port = parsed;
                valid = parsed != 0;
            } else {
                valid = false;
            }
        }
    }
    if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
        host_part = host_part.substr(1, host_part.size() - 2);
    }
    host.assign(host_part);
    return valid;
}
