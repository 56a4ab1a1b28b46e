// Start-up and palette-change costs of the looks: building the regtest network look (a hue
// shift of every pixel of the 256 x 256 icon) and recolouring one 32-pixel icon (a palette
// change recolours about forty).

#include <bench/gui_app.h>
#include <qt/networkstyle.h>
#include <qt/platformstyle.h>

#include <benchmark/benchmark.h>

#include <QIcon>
#include <QPixmap>

#include <memory>

namespace {
void BuildRegtest(benchmark::State& state)
{
    EnsureGuiApplication();
    for (auto _ : state) {
        std::unique_ptr<NetworkStyle> style{NetworkStyle::forChain(ChainType::REGTEST)};
        benchmark::DoNotOptimize(style.get());
    }
}

void RecolorIcon32(benchmark::State& state)
{
    EnsureGuiApplication();
    const QIcon icon(QPixmap(QStringLiteral(":/icons/add")).scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    const QColor colour(40, 90, 200);
    for (auto _ : state) {
        QIcon recoloured = PlatformStyle::RecolorIcon(icon, colour);
        benchmark::DoNotOptimize(recoloured);
    }
}
} // namespace

BENCHMARK(BuildRegtest)->Name("NetworkStyle/build_regtest")->Unit(benchmark::kMillisecond);
BENCHMARK(RecolorIcon32)->Name("PlatformStyle/recolor_icon_32")->Unit(benchmark::kMicrosecond);
