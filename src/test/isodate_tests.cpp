/*
 * Checks the conversion between Unix seconds and ISO date-time text in both directions. The first
 * test runs a table of seconds through the three formatters, taking the expected date and time
 * from the two halves of one full text. The second gives the parser real dates, impossible dates
 * and misshapen texts, then feeds formatted times back through it to show that the two directions
 * agree.
 */
#include <util/isodate.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

TEST(IsoDateTest, Format)
{
    struct Case {
        int64_t seconds;
        std::string_view date_time;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1234567890, "2009-02-13T23:31:30Z"},
        {1317425777, "2011-09-30T23:36:17Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},          // before the epoch rounds down, not toward zero
        {-62167219200, "0000-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
        {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIsoDateTime(c.seconds), c.date_time);
        // The split is at the 'T' rather than at a fixed offset because years may exceed four
        // digits: in "10000-01-01T00:00:00Z" the 'T' is at index 11, not 10.
        EXPECT_EQ(FormatIsoDate(c.seconds), c.date_time.substr(0, c.date_time.find('T')));
        EXPECT_EQ(FormatIsoTime(c.seconds), c.date_time.substr(c.date_time.find('T') + 1));
    }
    // The most negative input has a text too (no overflow on the way).
    const std::string min = FormatIsoDateTime(std::numeric_limits<int64_t>::min());
    // Only the sign and the closing 'Z' are pinned: the year is far below zero, so the text starts
    // with '-'.
    EXPECT_EQ(min.front(), '-');
    EXPECT_EQ(min.back(), 'Z');
}

TEST(IsoDateTest, ParseExactFormAndRealDates)
{
    struct Case {
        std::string_view text;
        // Empty means that the parser must refuse the text.
        std::optional<int64_t> seconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2009-02-13T23:31:30Z", 1234567890},
        {"1969-12-31T23:59:59Z", -1},
        {"2000-02-29T00:00:00Z", 951782400}, // divisible by 400: leap
        {"2024-02-29T12:00:00Z", 1709208000},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59Z", 253402300799},
        // Dates and times that do not exist.
        {"1900-02-29T00:00:00Z", {}}, // divisible by 100 only: not leap
        {"2023-02-29T00:00:00Z", {}},
        {"2021-04-31T00:00:00Z", {}},
        {"2021-13-01T00:00:00Z", {}},
        {"2021-00-01T00:00:00Z", {}},
        {"2021-01-00T00:00:00Z", {}},
        {"2021-01-32T00:00:00Z", {}},
        {"2021-01-01T24:00:00Z", {}},
        {"2021-01-01T23:60:00Z", {}},
        {"2021-01-01T23:59:60Z", {}},
        // Not the exact form.
        {"2021-01-01 00:00:00Z", {}},
        {"2021-01-01T00:00:00", {}},
        {"2021-01-01T00:00:00ZZ", {}},
        {"2021-01-01T00:00:00z", {}},
        {"+021-01-01T00:00:00Z", {}},
        {"2021-1a-01T00:00:00Z", {}},
        {"2021-01-01T00:00:0 Z", {}},
        {"21-01-01T00:00:00Z", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIsoDateTime(c.text), c.seconds) << c.text;
    }
    // Round trips over the last second of the first day, a time before the epoch and the last
    // second that has a four-digit year.
    for (const int64_t t : {int64_t{0}, int64_t{86399}, int64_t{1700000000}, int64_t{-1000000000}, int64_t{253402300799}}) {
        EXPECT_EQ(ParseIsoDateTime(FormatIsoDateTime(t)), t);
    }
}

} // namespace
