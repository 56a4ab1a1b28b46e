/*
 * Converts between second counts and UTC text with integer arithmetic. A count is split into a day
 * number and a time of day, the day number becomes a calendar date, and the fields are printed.
 * Parsing runs the other way: form first, then field ranges, then the count is rebuilt. The two
 * day conversions are inverses that share the 719468-day shift and the 400-year era, so they must
 * change together.
 */
#include <util/isodate.h>

#include <cstdio>

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

struct CivilDate {
    int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Floor division, so that times before 1970 fall on the previous day rather than rounding up.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a date. The calendar repeats every 400 years (146097 days); counting
// years from 1 March puts the leap day at the end of the year, which keeps the month arithmetic
// free of special cases.
constexpr CivilDate CivilFromDays(int64_t days)
{
    // Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1 January
    // 1970.
    days += 719468; // 0000-03-01 to 1970-01-01
    const int64_t era = FloorDiv(days, 146097);
    const int64_t doe = days - era * 146097;                                // [0, 146096]
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // [0, 365]
    // March to July is 153 days, and the month lengths repeat in that five-month pattern.
    const int64_t mp = (5 * doy + 2) / 153;                                   // [0, 11], March = 0
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year that began in the previous calendar
    // year, hence the extra 1.
    return {yoe + era * 400 + (month <= 2), month, day};
}

constexpr int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yoe = year - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(CivilFromDays(-1).year == 1969 && CivilFromDays(-1).month == 12 && CivilFromDays(-1).day == 31);

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned DaysInMonth(int64_t year, unsigned month)
{
    constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

struct Split {
    CivilDate date;
    int hour, minute, second;
};

Split SplitSeconds(int64_t seconds)
{
    // Quotient and remainder separately: days * 86400 overflows for the most negative inputs.
    int64_t days = seconds / SECONDS_PER_DAY;
    int64_t of_day = seconds % SECONDS_PER_DAY;
    // Division truncates toward zero, so -1 gives day 0 and remainder -1; the correction makes it
    // day -1 and second 86399, which is 1969-12-31 23:59:59.
    if (of_day < 0) {
        of_day += SECONDS_PER_DAY;
        --days;
    }
    return {CivilFromDays(days), static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60)};
}

} // namespace

std::string FormatIsoDateTime(int64_t seconds)
{
    const Split t = SplitSeconds(seconds);
    // The widest year a 64-bit count reaches has 12 digits and a sign, so the text is at most 29
    // characters and len is never a truncated length.
    char buf[64];
    const int len = std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02uT%02i:%02i:%02iZ", static_cast<long long>(t.date.year),
                                  t.date.month, t.date.day, t.hour, t.minute, t.second);
    return std::string(buf, static_cast<size_t>(len));
}

std::string FormatIsoDate(int64_t seconds)
{
    const Split t = SplitSeconds(seconds);
    char buf[48];
    const int len = std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02u", static_cast<long long>(t.date.year), t.date.month, t.date.day);
    return std::string(buf, static_cast<size_t>(len));
}

std::string FormatIsoTime(int64_t seconds)
{
    const Split t = SplitSeconds(seconds);
    char buf[16];
    const int len = std::snprintf(buf, sizeof(buf), "%02i:%02i:%02iZ", t.hour, t.minute, t.second);
    return std::string(buf, static_cast<size_t>(len));
}

std::optional<int64_t> ParseIsoDateTime(std::string_view text)
{
    constexpr std::string_view FORM = "dddd-dd-ddTdd:dd:ddZ";
    // The size check comes first because the loop and the fixed positions below index without
    // further checks.
    if (text.size() != FORM.size()) return std::nullopt;
    for (size_t i = 0; i < FORM.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Four plain digits are required for the year, so negative or longer years that
        // FormatIsoDateTime can print do not parse back.
        if (FORM[i] == 'd' ? !digit : text[i] != FORM[i]) return std::nullopt;
    }
    const auto num = [&](size_t pos, size_t len) {
        unsigned v = 0;
        for (size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    const int64_t year = num(0, 4);
    const unsigned month = num(5, 2), day = num(8, 2);
    const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // The month is tested before DaysInMonth, which uses month - 1 as an array index.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return DaysFromCivil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
}
