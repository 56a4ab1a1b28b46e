#include <util/translation.h>

#include <benchmark/benchmark.h>

// Benchmarks format messages untranslated.
const TranslateFn G_TRANSLATION_FUN{nullptr};

BENCHMARK_MAIN();
