// The validation notification hub: raising and delivering 100,000 queued events through the
// scheduler thread (the cost every block and pool transaction pays), and one round trip of
// SyncWithValidationInterfaceQueue on an idle queue (what waiting RPC calls pay).

#include <node/validation_signals.h>
#include <util/scheduler.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

class Counting : public CValidationInterface
{
public:
    std::atomic<uint64_t> count{0};

protected:
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { count.fetch_add(1, std::memory_order_relaxed); }
};

/** A running scheduler thread with a hub on it, torn down in the safe order. */
struct Hub {
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals{std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler))};
    Counting subscriber;

    Hub()
    {
        scheduler.m_service_thread = std::thread{[this] { scheduler.ServiceQueue(); }};
        signals->RegisterValidationInterface(&subscriber);
    }
    ~Hub()
    {
        signals->UnregisterAll();
        scheduler.Stop();
        signals.reset();
    }
};

void BenchQueue100k(benchmark::State& state)
{
    Hub hub;
    for (auto _ : state) {
        for (int i = 0; i < 100'000; ++i) hub.signals->UpdatedBlockTip(nullptr, nullptr, false);
        hub.signals->SyncWithValidationInterfaceQueue();
    }
    benchmark::DoNotOptimize(hub.subscriber.count.load());
    state.SetItemsProcessed(state.iterations() * 100'000);
}

void BenchSync(benchmark::State& state)
{
    Hub hub;
    for (auto _ : state) hub.signals->SyncWithValidationInterfaceQueue();
}

} // namespace

BENCHMARK(BenchQueue100k)->Name("ValidationSignals/queue100k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BenchSync)->Name("ValidationSignals/sync")->Unit(benchmark::kMicrosecond)->UseRealTime();
