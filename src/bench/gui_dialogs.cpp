// The two steps of the start-up dialogs that do not wait for the user: laying out the table of
// every option in the command-line options window, and one free-space answer of the data
// directory chooser for a typed path, against a bare query of the same file system.

#include <bench/gui_app.h>

#include <qt/guiinit.h>
#include <qt/intro.h>
#include <qt/utilitydialog.h>

#include <common/args.h>
#include <init/server_args.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>

namespace {

void RegisterAllOptions()
{
    if (!g_args.FlagsOfOption("-choosedatadir")) {
        AddServerArgs(g_args, /*can_listen_ipc=*/false);
        SetupUIArgs(g_args);
    }
}

void OptionsTable(benchmark::State& state)
{
    EnsureGuiApplication();
    RegisterAllOptions();
    for (auto _ : state) {
        HelpMessageDialog dialog(nullptr, /*about=*/false);
        benchmark::DoNotOptimize(&dialog);
    }
}

/** A directory that does not exist yet below a temporary one, as a user types a new one. */
const QTemporaryDir& BaseDir()
{
    static const QTemporaryDir dir;
    return dir;
}

void FreeSpaceCheck(benchmark::State& state)
{
    EnsureGuiApplication();
    Intro intro(nullptr, 1, 0);
    QPushButton* ok = intro.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    // Two texts in turn, so that every round is a change of the field and one answer.
    const QString paths[2]{QDir(BaseDir().path()).filePath(QStringLiteral("new_a")),
                           QDir(BaseDir().path()).filePath(QStringLiteral("new_b"))};
    size_t round{0};
    for (auto _ : state) {
        intro.selectDirectory(paths[round++ % 2]);
        while (!ok->isEnabled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void FsSpacePeer(benchmark::State& state)
{
    const fs::path base = fs::PathFromString(BaseDir().path().toStdString());
    for (auto _ : state) benchmark::DoNotOptimize(fs::space(base).available);
}

} // namespace

BENCHMARK(OptionsTable)->Name("HelpMessageDialog/options_table")->Unit(benchmark::kMillisecond);
BENCHMARK(FreeSpaceCheck)->Name("Intro/free_space_check")->Unit(benchmark::kMicrosecond);
BENCHMARK(FsSpacePeer)->Name("Intro/fs_space_peer")->Unit(benchmark::kMicrosecond);
