#ifndef HALMIRET_CONSENSUS_AMOUNT_H
#define HALMIRET_CONSENSUS_AMOUNT_H

// The money-range rule: every amount a consensus check accepts, and every running sum of amounts,
// lies in [0, MAX_MONEY]. Header-only, so the transaction types can apply it without linking the
// consensus library.

#include <util/amount.h>

constexpr bool MoneyRange(CAmount value) { return value >= 0 && value <= MAX_MONEY; }

#endif
