#ifndef HALMIRET_BENCH_GUI_APP_H
#define HALMIRET_BENCH_GUI_APP_H

// The interface's benchmarks need a QApplication (pixmaps, the palette) and the embedded
// resources. One is made on first use, on the offscreen platform unless the caller chose
// another, and lives until the process ends. Its settings (what dialogs remember between
// openings) live in a directory of the process's own, removed at exit: a user's settings file,
// or one left by an earlier run, must not change what a benchmark measures.

#include <qt/guiresources.h>
#include <util/uint256.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>

inline void EnsureGuiApplication()
{
    static int argc = 1;
    static char name[] = "bench_halmiret";
    static char* argv[] = {name, nullptr};
    static QTemporaryDir settings_dir;
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
        if (!settings_dir.isValid()) std::abort();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir.path());
        auto* made = new QApplication(argc, argv);
        RegisterGuiResources();
        return made;
    }();
    (void)app;
}

/** A distinct key or script hash for each i below 2^24, for the benchmarks' made-up addresses. */
inline uint160 H160(int i)
{
    uint160 h;
    h.data()[0] = static_cast<unsigned char>(i);
    h.data()[1] = static_cast<unsigned char>(i >> 8);
    h.data()[2] = static_cast<unsigned char>(i >> 16);
    return h;
}

#endif
