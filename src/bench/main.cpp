#include <bench/bench_quick.h>
#include <crypto/sha256.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string_view>
#include <vector>

// Benchmarks format messages untranslated.
const TranslateFn G_TRANSLATION_FUN{nullptr};

int main(int argc, char** argv)
{
    // Measure with the SHA-256 kernel the node itself selects at start-up.
    SHA256AutoDetect();
    // The quick run takes one iteration of the benchmarks that set no count of their own, unless
    // the caller asks for a minimum time.
    std::vector<char*> args(argv, argv + argc);
    char quick_min_time[] = "--benchmark_min_time=0.000000001";
    if (bench::Quick() && std::none_of(args.begin() + 1, args.end(), [](const char* a) {
            return std::string_view{a}.starts_with("--benchmark_min_time");
        })) {
        args.push_back(quick_min_time);
    }
    int args_count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&args_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
