#ifndef HALMIRET_BENCH_GUI_APP_H
#define HALMIRET_BENCH_GUI_APP_H

// The interface's benchmarks need a QApplication (pixmaps, the palette) and the embedded
// resources. One is made on first use, on the offscreen platform unless the caller chose
// another, and lives until the process ends.

#include <qt/guiresources.h>

#include <QApplication>

#include <cstdlib>

inline void EnsureGuiApplication()
{
    static int argc = 1;
    static char name[] = "bench_halmiret";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
        auto* made = new QApplication(argc, argv);
        RegisterGuiResources();
        return made;
    }();
    (void)app;
}

#endif
