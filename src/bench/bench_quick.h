#ifndef HALMIRET_BENCH_BENCH_QUICK_H
#define HALMIRET_BENCH_BENCH_QUICK_H

// The quick run of the benchmarks: with HALMIRET_BENCH_QUICK set to anything but "0" or empty,
// every benchmark runs once, at the smallest of its registered sizes, over a fixture a few dozen
// times smaller than the one it is measured on. Its figures mean nothing; it shows in minutes that
// every benchmark still sets up, runs and cleans up without aborting or throwing. A normal run
// keeps every size and iteration count as written. Every choice between the two goes through
// these helpers, so that one rule decides it. Safe to call from any thread: the environment is
// read once, at the first call (during static registration).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace bench {

/** Whether this is the quick run (HALMIRET_BENCH_QUICK set, neither empty nor "0"). */
inline bool Quick()
{
    static const bool quick = [] {
        const char* value = std::getenv("HALMIRET_BENCH_QUICK");
        return value != nullptr && std::string_view{value} != "" && std::string_view{value} != "0";
    }();
    return quick;
}

/** `full` in a normal run, `quick` in the quick run: a fixture's size, a loop's length. */
template <typename T>
T Scaled(T full, T quick)
{
    return Quick() ? quick : full;
}

/** A fixed iteration count: `n`, or one in the quick run. */
inline benchmark::IterationCount Iterations(benchmark::IterationCount n)
{
    return Scaled<benchmark::IterationCount>(n, 1);
}

/** Registers each of `SIZES` as an argument of the benchmark, in their order; only the smallest
 *  in the quick run. For `->Apply(bench::Sizes<...>)`. */
template <int64_t... SIZES>
void Sizes(benchmark::internal::Benchmark* b)
{
    static_assert(sizeof...(SIZES) > 0);
    if (Quick()) {
        b->Arg(std::min({SIZES...}));
    } else {
        (b->Arg(SIZES), ...);
    }
}

} // namespace bench

#endif // HALMIRET_BENCH_BENCH_QUICK_H
