#include <util/moneystr.h>

#include <util/string.h>

#include <cstdint>
#include <cstdio>

std::string FormatCoinAmount(CAmount amount)
{
    // The magnitude is taken in unsigned arithmetic: negating INT64_MIN as a signed value is
    // undefined, and its magnitude does not fit in CAmount.
    const uint64_t magnitude = amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    const uint64_t coin = static_cast<uint64_t>(COIN);
    char buf[40];
    int len = std::snprintf(buf, sizeof(buf), "%s%llu.%08llu", amount < 0 ? "-" : "",
                            static_cast<unsigned long long>(magnitude / coin),
                            static_cast<unsigned long long>(magnitude % coin));
    // Keep two decimals: the character two places before the last must stay a digit.
    while (len > 3 && buf[len - 1] == '0' && buf[len - 3] != '.') --len;
    return std::string(buf, static_cast<size_t>(len));
}

std::optional<CAmount> ParseCoinAmount(std::string_view text)
{
    text = TrimStringView(text);
    constexpr int MAX_DECIMALS = 8;
    // 21,000,000 has eight digits; more significant integer digits cannot be in range, and the
    // bound keeps the arithmetic below from overflowing.
    constexpr int MAX_INTEGER_DIGITS = 8;

    CAmount whole = 0;
    CAmount fraction = 0;
    int integer_digits = 0; // significant ones, after leading zeros
    int decimals = 0;
    bool any_digit = false;
    size_t pos = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        any_digit = true;
        if (whole == 0 && text[pos] == '0') continue;
        if (++integer_digits > MAX_INTEGER_DIGITS) return std::nullopt;
        whole = whole * 10 + (text[pos] - '0');
    }
    if (pos < text.size() && text[pos] == '.') {
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            any_digit = true;
            if (++decimals > MAX_DECIMALS) return std::nullopt;
            fraction = fraction * 10 + (text[pos] - '0');
        }
    }
    if (!any_digit || pos != text.size()) return std::nullopt;
    for (; decimals < MAX_DECIMALS; ++decimals) fraction *= 10;
    const CAmount amount = whole * COIN + fraction;
    if (amount > MAX_MONEY) return std::nullopt;
    return amount;
}
