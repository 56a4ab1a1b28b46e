// Painting the node window's traffic graph with its full 800 samples of both directions, on the
// power scale with the fine rules, as every sample tick repaints it.

#include <bench/gui_app.h>
#include <qt/trafficgraphwidget.h>

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <cmath>

namespace {
void Paint800(benchmark::State& state)
{
    EnsureGuiApplication();
    TrafficGraphWidget graph;
    graph.resize(720, 300);
    for (int i = 0; i < TrafficGraphWidget::MAX_SAMPLES; ++i) {
        const float wave = 1.5f + std::sin(i * 0.05f);
        graph.addSample(1'750'000'000'000 + i * 2250, 2 * wave, wave * 0.7f);
    }
    QImage image{graph.size(), QImage::Format_ARGB32_Premultiplied};
    for (auto _ : state) {
        graph.render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
} // namespace

BENCHMARK(Paint800)->Name("GuiTrafficGraph/Paint800")->Unit(benchmark::kMillisecond);
