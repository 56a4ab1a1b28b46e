#ifndef HALMIRET_UTIL_MONEYSTR_H
#define HALMIRET_UTIL_MONEYSTR_H

// Amounts as text, for the GUI, RPC help and logs. Formatting and parsing agree: the text of any
// amount in the money range parses back to that amount. Pure and thread-safe; nothing throws.

#include <util/amount.h>

#include <optional>
#include <string>
#include <string_view>

/**
 * Whole coins, ".", then the remainder in eight digits ("%d.%08d" of the magnitude), trailing
 * zeros of the fraction cut while at least two decimals remain, "-" in front of a negative
 * amount: 0 gives "0.00", 1000 "0.00001", 100000000 "1.00". Every CAmount, INT64_MIN included,
 * has a text.
 */
std::string FormatCoinAmount(CAmount amount);

/**
 * An amount from a decimal number of coins: digits with at most one "." and at most eight
 * decimals, at least one digit, surrounding " \f\n\r\t\v" ignored. No value for any other text
 * (a sign, inner blanks, a NUL byte, an exponent) or for an amount outside 0 to MAX_MONEY.
 */
std::optional<CAmount> ParseCoinAmount(std::string_view text);

#endif
