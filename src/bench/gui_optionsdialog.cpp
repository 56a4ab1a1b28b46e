// Opening the settings window as the main window does: building the dialog with its three policy
// tabs, attaching the settings model and filling every mapped widget, over an in-process node
// whose pool the model reads.

#include <bench/gui_app.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <node/context.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <QSettings>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

void Open(benchmark::State& state)
{
    EnsureGuiApplication();
    RegisterVorlaneUnitMetaType();
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();

    test::TempDir dir;
    g_args.WithSettingsLocked([](common::Settings& settings) {
        settings.forced_settings.clear();
        settings.rw_settings.clear();
    });
    g_args.ForceSetValue("-datadir", fs::PathToString(dir.path()));
    g_args.ForceSetValue("-chain", "regtest");
    g_args.ForgetCachedPaths();
    std::string error;
    if (!g_args.ReadConfigFiles(error)) throw std::runtime_error(error);
    fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
    Assert(g_args.ReadSettingsFile());
    QSettings().clear();

    test::NodeFixture fixture;
    node::NodeContext context;
    context.args = &g_args;
    context.mempool.reset(fixture.Chain().Mempool());
    context.chainman.reset(&fixture.Chainman());
    context.connman.reset(&fixture.Connman());
    context.peerman.reset(&fixture.Peerman());
    {
        const auto node = interfaces::MakeNodeInterface(context);
        OptionsModel model{*node};
        bilingual_str init_error;
        if (!model.initSettings(init_error)) state.SkipWithError(init_error.original.c_str());
        for (auto _ : state) {
            OptionsDialog dialog(nullptr, /*enableWallet=*/true);
            dialog.setCurrentTab(OptionsDialog::TAB_MAIN);
            dialog.setModel(&model); // maps every widget and moves the mapper to its first row
            benchmark::DoNotOptimize(&dialog);
        }
    }
    (void)context.mempool.release();
    (void)context.chainman.release();
    (void)context.connman.release();
    (void)context.peerman.release();
    QSettings().clear();
}

} // namespace

BENCHMARK(Open)->Name("OptionsDialog/open")->Unit(benchmark::kMillisecond);
