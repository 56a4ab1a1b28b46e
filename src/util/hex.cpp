/*
 * Turns bytes into hex text and back. Decoding and validation look characters up in a table built
 * at compile time, where a negative value marks a non-digit. Encoding copies ready-made digit
 * pairs, after an SSE2 loop has taken the 16-byte blocks where available. The parsers drop their
 * result at the first bad character, so a caller gets no partial output.
 */
#include <util/hex.h>

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr std::array<signed char, 256> MakeDigitTable()
{
    std::array<signed char, 256> t{};
    // The default must be negative, because zero is the value of the digit '0' and callers test
    // for < 0.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<signed char>(10 + i);
        t['A' + i] = static_cast<signed char>(10 + i);
    }
    return t;
}
constexpr auto DIGIT_VALUE = MakeDigitTable();

// Both digits of every byte, so that encoding is one table load and one two-byte store per byte.
constexpr std::array<std::array<char, 2>, 256> MakePairTable()
{
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = {digits[i >> 4], digits[i & 15]};
    return t;
}
constexpr auto HEX_PAIR = MakePairTable();

constexpr bool IsHexBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

signed char HexDigit(char c) noexcept
{
    // Without the cast, a char above 0x7f would be a negative index where char is signed.
    return DIGIT_VALUE[static_cast<unsigned char>(c)];
}

std::string HexStr(std::span<const uint8_t> bytes)
{
    std::string out(bytes.size() * 2, '\0');
    char* p = out.data();
    const uint8_t* in = bytes.data();
    const uint8_t* const end = in + bytes.size();
#if defined(__SSE2__)
    // Long inputs (blocks, transactions) dominate the cost: 16 bytes at a time, each nibble n
    // becoming '0' + n, plus 'a' - '0' - 10 when n > 9. About four times the table's speed.
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i digit_zero = _mm_set1_epi8('0');
    const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
    for (; end - in >= 16; in += 16, p += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        // SSE2 has no 8-bit shift, so the 16-bit shift lets in bits of the neighbouring byte; the
        // mask clears them.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
        const __m128i lo = _mm_and_si128(v, low_nibble);
        // Interleaving puts the high digit of a byte before its low digit. The first 8 input bytes
        // land here, the last 8 in the second register.
        __m128i first = _mm_unpacklo_epi8(hi, lo);
        __m128i second = _mm_unpackhi_epi8(hi, lo);
        // For nibble 11 the sum is 48 + 11 = 59, and the compare mask adds 39 to give 98, 'b';
        // nibble 9 stays at 57, '9'.
        first = _mm_add_epi8(_mm_add_epi8(first, digit_zero), _mm_and_si128(_mm_cmpgt_epi8(first, nine), letter_gap));
        second = _mm_add_epi8(_mm_add_epi8(second, digit_zero), _mm_and_si128(_mm_cmpgt_epi8(second, nine), letter_gap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), second);
    }
#endif
    for (; in < end; ++in, p += 2) std::memcpy(p, HEX_PAIR[*in].data(), 2);
    return out;
}

bool IsHexString(std::string_view str) noexcept
{
    if (str.empty() || str.size() % 2 != 0) return false;
    for (const char c : str) {
        if (HexDigit(c) < 0) return false;
    }
    return true;
}

bool IsHexNumber(std::string_view str) noexcept
{
    if (str.size() >= 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) str.remove_prefix(2);
    if (str.empty()) return false;
    for (const char c : str) {
        if (HexDigit(c) < 0) return false;
    }
    return true;
}

template <typename Byte>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str)
{
    if (str.size() % 2 != 0) return std::nullopt;
    std::vector<Byte> out;
    out.reserve(str.size() / 2);
    for (size_t i = 0; i < str.size(); i += 2) {
        const signed char hi = HexDigit(str[i]);
        const signed char lo = HexDigit(str[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7f" gives (7 << 4) | 15 = 127.
        out.push_back(static_cast<Byte>((hi << 4) | lo));
    }
    return out;
}

// The template body is in this source file, so a further Byte type needs its own instantiation
// here to link.
template std::optional<std::vector<uint8_t>> TryParseHex<uint8_t>(std::string_view);
template std::optional<std::vector<std::byte>> TryParseHex<std::byte>(std::string_view);
template std::optional<std::vector<char>> TryParseHex<char>(std::string_view);

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view str)
{
    std::vector<uint8_t> out;
    out.reserve(str.size() / 2);
    size_t i = 0;
    while (true) {
        while (i < str.size() && IsHexBlank(str[i])) ++i;
        // Blanks were skipped first, so trailing ones end here with success.
        if (i == str.size()) return out;
        // A digit with no partner; returning now also keeps the str[i + 1] read in range.
        if (i + 1 == str.size()) return std::nullopt;
        const signed char hi = HexDigit(str[i]);
        const signed char lo = HexDigit(str[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
        i += 2;
    }
}
