#ifndef HALMIRET_BENCH_ECC_H
#define HALMIRET_BENCH_ECC_H

// The signing context for benchmarks: started once, on first use, by whichever benchmark needs it
// first (starting it twice is a fatal error). The test chain builders the two-node benchmarks use
// start it through the same once-only call.

#include <script/key.h>
#include <test/util/ecc.h>

inline void EnsureBenchEccStarted() { EnsureEccStarted(); }

#endif // HALMIRET_BENCH_ECC_H
