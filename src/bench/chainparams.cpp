// Chain parameters and version bits: building all five networks (start-up and ChainTypeForMagic
// pay this), and a warm version-bits state query, which block validation and block assembly make
// for every block.

#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/versionbits.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void BenchBuildChainParams(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(MakeMainParams());
        benchmark::DoNotOptimize(MakeTestNetParams());
        benchmark::DoNotOptimize(MakeTestNet4Params());
        benchmark::DoNotOptimize(MakeSigNetParams({}));
        benchmark::DoNotOptimize(MakeRegTestParams({}));
    }
}

void BenchVersionBitsWarm(benchmark::State& state)
{
    // Regtest's testdummy starts at time 0, so the query walks a started deployment; 100,000
    // entries put the tip far from the genesis period.
    const auto params = MakeRegTestParams({});
    const Consensus::Params& consensus = params->GetConsensus();
    constexpr size_t N = 100'000;
    const std::unique_ptr<CBlockIndex[]> chain{new CBlockIndex[N]};
    for (size_t i = 0; i < N; ++i) {
        chain[i].nHeight = static_cast<int>(i);
        chain[i].pprev = i ? &chain[i - 1] : nullptr;
        chain[i].nTime = static_cast<uint32_t>(1'700'000'000 + 720 * i);
        chain[i].nVersion = 0x20000000;
        chain[i].LinkSkipAncestor();
    }
    VersionBitsCache cache;
    const CBlockIndex* tip = &chain[N - 1];
    cache.DeploymentState(tip, consensus, Consensus::TESTDUMMY);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.DeploymentState(tip, consensus, Consensus::TESTDUMMY));
    }
}

} // namespace

BENCHMARK(BenchBuildChainParams)->Name("ChainParams/build")->Unit(benchmark::kMicrosecond);
BENCHMARK(BenchVersionBitsWarm)->Name("VersionBitsCache/warm");
