#include <crypto/sha256.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

// Benchmarks format messages untranslated.
const TranslateFn G_TRANSLATION_FUN{nullptr};

int main(int argc, char** argv)
{
    // Measure with the SHA-256 kernel the node itself selects at start-up.
    SHA256AutoDetect();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
