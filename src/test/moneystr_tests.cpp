/*
 * Checks the conversion between amounts in the smallest unit and decimal coin text, in both
 * directions. Formatting has to work for the whole CAmount range, negative values included, while
 * parsing accepts nothing outside 0 to MAX_MONEY. The last test joins the two and expects the
 * starting amount back.
 */
#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

// Trailing zeros are dropped, but two decimals always remain: 250 becomes 0.0000025, while
// 10000000 becomes 0.10 and not 0.1.
TEST(CoinAmountTest, FormatKeepsTwoDecimals)
{
    struct Case {
        CAmount amount;
        std::string_view text;
    };
    const Case cases[] = {
        {0, "0.00"}, {1, "0.00000001"}, {250, "0.0000025"}, {1000, "0.00001"}, {10000, "0.0001"},
        {10000000, "0.10"}, {COIN, "1.00"}, {123456789, "1.23456789"}, {1010000000, "10.10"},
        {20 * COIN, "20.00"}, {MAX_MONEY, "21000000.00"},
        {-1, "-0.00000001"}, {-COIN, "-1.00"}, {-150000000, "-1.50"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
        // Its magnitude does not fit in CAmount.
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatCoinAmount(c.amount), c.text) << c.amount;
    }
}

// Whitespace around the number is ignored but not inside it, and digits may be missing on one side
// of the point but not on both. A ninth decimal is refused even when it is zero.
TEST(CoinAmountTest, ParseAcceptsPlainDecimalCoins)
{
    struct Case {
        std::string_view text;
        // Empty when the text must be rejected.
        std::optional<CAmount> amount;
    };
    const Case cases[] = {
        {"0", 0}, {"0.00", 0}, {"1", COIN}, {"1.", COIN}, {".5", 50000000}, {"0.00000001", 1},
        {" 1.5\t\n", 150000000}, {"00000000000000000001", COIN}, {"12345.6789", 1234567890000},
        {"21000000", MAX_MONEY}, {"21000000.00000000", MAX_MONEY},
        // Outside the money range.
        {"21000000.00000001", {}}, {"21000001", {}}, {"99999999999999999999", {}}, {"-1", {}}, {"-0", {}},
        // Too precise, or not a plain decimal number.
        {"0.000000001", {}}, {"0.100000000", {}}, {"+1", {}}, {"1e3", {}}, {"1 .5", {}}, {"1,5", {}},
        {"0x10", {}}, {"1.5 abc", {}}, {"1..5", {}}, {"", {}}, {".", {}}, {"   ", {}},
        {std::string_view{"1\0", 2}, {}}, {std::string_view{"\0" "1", 2}, {}},
        {"\xef\xbc\x91", {}}, // full-width digit one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseCoinAmount(c.text), c.amount) << c.text;
    }
}

TEST(CoinAmountTest, TextRoundTripsInMoneyRange)
{
    // Negative amounts are left out because the parser takes no sign. As an example, 123456789000
    // prints as 1234.56789 and must parse back to the same number.
    for (const CAmount v : {CAmount{0}, CAmount{1}, CAmount{250}, CAmount{10000000}, COIN, 123456789 * CAmount{1000}, MAX_MONEY - 1, MAX_MONEY}) {
        EXPECT_EQ(ParseCoinAmount(FormatCoinAmount(v)), v) << v;
    }
}

} // namespace
