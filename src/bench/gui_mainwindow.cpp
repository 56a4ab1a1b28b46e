// Building the main window without wallets: the node window as central widget, the overlay,
// the actions and menus, the notificator and the status bar. Start-up pays it once, between the
// node's basic initialisation and the splash screen's last message.

#include <bench/gui_app.h>
#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <node/context.h>
#include <qt/networkstyle.h>
#include <qt/platformstyle.h>
#include <qt/vorlanegui.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <QSettings>

#include <memory>

namespace {
void ConstructNodeOnly(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    node::NodeContext context;
    const auto node = interfaces::MakeNodeInterface(context);
    const std::unique_ptr<PlatformStyle> platform_style{PlatformStyle::forPlatform(QStringLiteral("other"))};
    const std::unique_ptr<NetworkStyle> network_style{NetworkStyle::forChain(ChainType::REGTEST)};
    for (auto _ : state) {
        VorlaneGUI window(*node, platform_style.get(), network_style.get());
        benchmark::DoNotOptimize(window.centralWidget());
    }
    // The window saves its geometry in the benchmark's own settings store; leave none behind.
    QSettings().remove(QStringLiteral("MainWindowGeometry"));
}
} // namespace

BENCHMARK(ConstructNodeOnly)->Name("MainWindow/construct_node_only")->Unit(benchmark::kMillisecond);
