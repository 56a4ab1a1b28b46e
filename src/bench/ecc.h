#ifndef HALMIRET_BENCH_ECC_H
#define HALMIRET_BENCH_ECC_H

// The signing context for benchmarks: started once, on first use, by whichever benchmark needs it
// first (starting it twice is a fatal error).

#include <script/key.h>

#include <mutex>

inline void EnsureBenchEccStarted()
{
    static std::once_flag once;
    std::call_once(once, [] { ECC_Start(); });
}

#endif // HALMIRET_BENCH_ECC_H
