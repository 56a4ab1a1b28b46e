#ifndef HALMIRET_BENCH_GUI_APP_H
#define HALMIRET_BENCH_GUI_APP_H

// The interface's benchmarks need a QApplication (pixmaps, the palette) and the embedded
// resources. One is made on first use, on the offscreen platform unless the caller chose
// another, and lives until the process ends.

#include <qt/guiresources.h>
#include <util/uint256.h>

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
