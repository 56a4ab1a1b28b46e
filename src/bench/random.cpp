// The fast generator's draws and the coin cache's outpoint hash: both sit on hot paths (address
// selection, shuffles, every coin lookup).

#include <util/hasher.h>
#include <util/random.h>
#include <util/uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void FastRandomRand64(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state) benchmark::DoNotOptimize(rng.rand64());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8);
}

void FastRandomRandrange(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    // Just above a power of two: the worst case for rejection, nearly half the draws retried.
    const uint64_t range = (uint64_t{1} << 20) + 1;
    for (auto _ : state) benchmark::DoNotOptimize(rng.randrange(range));
}

void SaltedOutpointHasher(benchmark::State& state)
{
    const OutPointSaltedHasher hasher;
    uint256 txid;
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hasher(txid, n++));
}

} // namespace

BENCHMARK(FastRandomRand64)->Name("FastRandom/rand64");
BENCHMARK(FastRandomRandrange)->Name("FastRandom/randrange");
BENCHMARK(SaltedOutpointHasher)->Name("SaltedOutpointHasher");
