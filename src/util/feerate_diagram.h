#ifndef HALMIRET_UTIL_FEERATE_DIAGRAM_H
#define HALMIRET_UTIL_FEERATE_DIAGRAM_H

// Comparison of fee-rate diagrams, the test that decides whether replacing memory-pool
// transactions makes the pool better for miners. A diagram is given as its chunks (fee, size),
// best first; its curve runs from (0, 0) through the cumulative (size, fee) after each chunk,
// straight between those points, and flat after the last one. Pure and thread-safe.

#include <util/feefrac.h>
#include <util/span.h>

#include <compare>

/**
 * The partial order of diagram `a` against diagram `b`: greater ("better") when a's curve lies
 * above b's at some size and below it nowhere, less ("worse") for the reverse, equivalent when
 * neither lies above the other anywhere, unordered when each lies above the other somewhere.
 *
 * Chunk sizes must not be negative. Cumulative fees and sizes are summed in 64 bits and compared
 * through 128-bit products, exact for any diagram whose totals fit in 64 bits.
 */
std::partial_ordering CompareFeerateDiagrams(Span<const FeeFrac> a, Span<const FeeFrac> b);

#endif
