// Coin cache: the lookup of a cached coin (the hot path of input checks), an add followed by a
// spend (what connecting a block does per output), and a sync of a large, mostly clean cache,
// whose cost must follow the dirty entries only.

#include <bench/bench_quick.h>
#include <coins/coins.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

class NullView : public CCoinsView
{
public:
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256&) override
    {
        for (auto* it = cursor.FirstEntry(); it != cursor.EndEntry(); it = cursor.AdvanceAndMaybeErase(*it)) {}
        return true;
    }
};

COutPoint Outpoint(uint32_t i)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) h.data()[b] = static_cast<unsigned char>(i >> (8 * b));
    h.data()[31] = 0x5a;
    return COutPoint{Txid::FromUint256(h), i & 3};
}

Coin SmallCoin()
{
    const std::vector<unsigned char> script(25, 0x51);
    return Coin{CTxOut{1000, CScript(script.begin(), script.end())}, 100, false};
}

void BenchHit(benchmark::State& state)
{
    NullView base;
    CCoinsViewCache cache{&base};
    const uint32_t N = static_cast<uint32_t>(state.range(0));
    std::vector<COutPoint> keys;
    for (uint32_t i = 0; i < N; ++i) {
        keys.push_back(Outpoint(i));
        cache.AddCoin(keys.back(), SmallCoin(), false);
    }
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.HaveCoin(keys[i]));
        if (++i == N) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BenchAddSpend(benchmark::State& state)
{
    NullView base;
    CCoinsViewCache cache{&base};
    uint32_t i = 0;
    for (auto _ : state) {
        const COutPoint o = Outpoint(i++);
        cache.AddCoin(o, SmallCoin(), false);
        benchmark::DoNotOptimize(cache.SpendOutput(o));
    }
    state.SetItemsProcessed(state.iterations());
}

void BenchSyncMostlyClean(benchmark::State& state)
{
    NullView base;
    CCoinsViewCache cache{&base};
    const uint32_t entries = bench::Scaled<uint32_t>(1'000'000, 10'000);
    for (uint32_t i = 0; i < entries; ++i) cache.EmplaceSnapshotCoin(Outpoint(i), SmallCoin());
    cache.SyncToBase(); // now 1 M clean entries
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t i = 0; i < 1'000; ++i) cache.AddCoin(Outpoint((round * 1'000 + i) % entries), SmallCoin(), true);
        ++round;
        state.ResumeTiming();
        cache.SyncToBase();
    }
}

} // namespace

BENCHMARK(BenchHit)->Name("CoinsCache/hit")->Apply(bench::Sizes<10'000, 100'000>);
BENCHMARK(BenchAddSpend)->Name("CoinsCache/addspend");
BENCHMARK(BenchSyncMostlyClean)->Name("CoinsCache/SyncToBase1M_1k")->Unit(benchmark::kMillisecond);
