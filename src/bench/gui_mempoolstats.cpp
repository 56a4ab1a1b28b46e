// The memory-pool statistics window's redraw: all of 327,680 samples (what the default 10 MiB
// target holds), and the last hour of them, in a window of the form's size; and the chart's
// geometry alone over all samples, the part of the redraw that does not touch the scene.

// The node headers name members "signals"; Qt must not define it as a keyword macro.
#ifndef QT_NO_KEYWORDS
#define QT_NO_KEYWORDS
#endif

#include <bench/bench_quick.h>
#include <bench/gui_app.h>
#include <node/context.h>
#include <node/mempool_stats.h>
#include <qt/clientmodel.h>
#include <qt/mempoolchart.h>
#include <qt/mempoolstats.h>
#include <qt/test/forwardingnode.h>
#include <util/time.h>

#include <QDateTime>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const int SAMPLES{bench::Scaled(327'680, 2'000)};

/** Fills the process-wide recorder once, three seconds apart, ending now. */
void FillRecorder()
{
    static const bool filled = [] {
        MempoolStatsRecorder& recorder = MempoolStatsRecorder::Instance();
        // Room for every sample: the thinning would otherwise drop the oldest while filling.
        recorder.SetMemoryTarget(2 * DEFAULT_STATS_MAX_MEMORY_TARGET);
        const int64_t start = QDateTime::currentSecsSinceEpoch() - int64_t{3} * SAMPLES;
        for (int i = 0; i < SAMPLES; ++i) {
            SetMockTimeSeconds(start + int64_t{3} * i);
            recorder.AddSample(1000 + (i % 700), 50'000'000 + (i % 9000) * 1000, 1000 + (i % 50));
        }
        SetMockTimeSeconds(0);
        return true;
    }();
    (void)filled;
}

void Draw(benchmark::State& state, int label)
{
    EnsureGuiApplication();
    FillRecorder();
    node::NodeContext context;
    ForwardingNode iface{context};
    ClientModel client{iface, nullptr, nullptr};
    MempoolStats window;
    window.attachClientModel(&client);
    window.show();
    QCoreApplication::processEvents();
    window.objectClicked(window.rangeLabel(label));
    for (auto _ : state) window.drawChart();
}

void DrawAll(benchmark::State& state) { Draw(state, 3); }

/** The peer of DrawAll: the chart's geometry over the same samples, without the scene. */
void GeometryAll(benchmark::State& state)
{
    FillRecorder();
    uint64_t from{0};
    uint64_t to{0};
    const std::vector<MempoolStatsSample> samples = MempoolStatsRecorder::Instance().Samples(from, to);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(from));
    const QDateTime end = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(to));
    for (auto _ : state) {
        MempoolChart chart = BuildMempoolChart(samples, start, end, 480, 380);
        benchmark::DoNotOptimize(chart);
    }
}
void DrawHour(benchmark::State& state) { Draw(state, 1); }

} // namespace

BENCHMARK(DrawAll)->Name("GuiMempoolStats/DrawAll")->Unit(benchmark::kMillisecond);
BENCHMARK(GeometryAll)->Name("GuiMempoolStats/GeometryAll")->Unit(benchmark::kMillisecond);
BENCHMARK(DrawHour)->Name("GuiMempoolStats/DrawHour")->Unit(benchmark::kMillisecond);
