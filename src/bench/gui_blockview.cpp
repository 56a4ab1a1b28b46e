// The block view's packing for blocks of 1,000 and 4,000 transactions of typical sizes (most
// between 150 and 750 bytes, one in twenty between 2 and 42 kB), in a band sized by the block as
// the window sizes it. The larger block must cost near four times the smaller, not sixteen.

#include <qt/blockviewlayout.h>

#include <util/random.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {
void Layout(benchmark::State& state, int count)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<double> radii;
    double block_size = 166 + 3;
    for (int i = 0; i < count; ++i) {
        const double size = rng.randrange(20) == 0 ? 2'000 + rng.randrange(40'000) : 150 + rng.randrange(600);
        radii.push_back(std::sqrt(size / std::numbers::pi));
        block_size += size;
    }
    const double half_width = std::sqrt(block_size) * 1.5 * 0.5;
    for (auto _ : state) {
        std::vector<CirclePosition> pos = PackCircles(radii, half_width);
        benchmark::DoNotOptimize(pos.data());
    }
}
void Layout1000(benchmark::State& state) { Layout(state, 1000); }
void Layout4000(benchmark::State& state) { Layout(state, 4000); }
} // namespace

BENCHMARK(Layout1000)->Name("BlockView/layout_1000tx")->Unit(benchmark::kMillisecond);
BENCHMARK(Layout4000)->Name("BlockView/layout_4000tx")->Unit(benchmark::kMillisecond);
