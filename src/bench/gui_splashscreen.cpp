// Start-up latency of the splash screen: drawing its image (gradient, logo scaled from 960
// pixels, wordmark, version, suffix) and setting up the window, on the test network so that the
// suffix is drawn too.

#include <bench/gui_app.h>
#include <qt/guiutil_desktop.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>

#include <benchmark/benchmark.h>

#include <QFontDatabase>

#include <memory>

namespace {
void Construct(benchmark::State& state)
{
    EnsureGuiApplication();
    if (!QFontDatabase().families().contains(QStringLiteral("OCR-Vorlane"))) GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));
    const std::unique_ptr<NetworkStyle> style{NetworkStyle::forChain(ChainType::TESTNET)};
    for (auto _ : state) {
        SplashScreen splash(style.get());
        benchmark::DoNotOptimize(splash.pixmap().cacheKey());
    }
}
} // namespace

BENCHMARK(Construct)->Name("Splash/construct")->Unit(benchmark::kMillisecond);
