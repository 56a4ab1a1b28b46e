// The synchronisation overlay's cost per tip update with a full sample window: the reference
// search walks every sample when all of them are recent (the worst case, right after start-up),
// and the five value labels are set each time.

#include <bench/gui_app.h>
#include <kernel/chainparams_select.h>
#include <qt/modaloverlay.h>
#include <qt/platformstyle.h>

#include <benchmark/benchmark.h>

#include <QDateTime>

#include <memory>

namespace {
void UpdateWithFullWindow(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::MAIN);
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
    ModalOverlay overlay(/*enable_wallet=*/false, style.get(), nullptr);
    const QDateTime block_time = QDateTime::currentDateTime();
    overlay.setBestHeaderHeight(200'000, block_time, false);
    double progress = 0.1;
    int height = 1;
    for (size_t i = 0; i < ModalOverlay::MAX_SAMPLES; ++i) overlay.updateSyncProgress(height++, block_time, progress += 1e-7);
    for (auto _ : state) {
        overlay.updateSyncProgress(height++, block_time, progress += 1e-7);
    }
}
} // namespace

BENCHMARK(UpdateWithFullWindow)->Name("ModalOverlay/update_5000_samples")->Unit(benchmark::kMicrosecond);
