#ifndef HALMIRET_UTIL_AMOUNT_H
#define HALMIRET_UTIL_AMOUNT_H

// Amounts of the currency, counted in its smallest unit ("token"). The consensus layer adds the
// money-range rules on top of these two definitions.

#include <cstdint>

/** A signed count of the smallest unit. */
using CAmount = int64_t;

/** One whole coin, shown as "%d.%08d". */
static constexpr CAmount COIN = 100000000;

/** No amount anywhere may exceed this (21,000,000 coins). */
static constexpr CAmount MAX_MONEY = 21000000 * COIN;

/** The names of the two units in help texts and messages: the whole coin and the smallest unit. */
inline constexpr char CURRENCY_UNIT[]{"COIN"};
inline constexpr char CURRENCY_ATOM[]{"token"};

#endif
