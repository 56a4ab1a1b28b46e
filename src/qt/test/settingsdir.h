#ifndef HALMIRET_QT_TEST_SETTINGSDIR_H
#define HALMIRET_QT_TEST_SETTINGSDIR_H

// Points the process's arguments at a fresh regtest data directory for the settings-model tests:
// the forced and stored settings of earlier cases are dropped, the directory's configuration
// file and settings file are read, and the network's folder (where settings.json and the
// read-write configuration file live) exists.

#include <common/args.h>
#include <test/util/tempdir.h>
#include <util/fs.h>

#include <string>

/** Empty on success, else why the configuration or settings file could not be read. Clears the
 *  command-line values too when `clear_command_line` is set. */
inline std::string UseFreshSettingsDir(const test::TempDir& dir, bool clear_command_line)
{
    g_args.WithSettingsLocked([&](common::Settings& settings) {
        settings.forced_settings.clear();
        if (clear_command_line) settings.command_line_settings.clear();
        settings.rw_settings.clear();
    });
    g_args.ForceSetValue("-datadir", fs::PathToString(dir.path()));
    g_args.ForceSetValue("-chain", "regtest");
    g_args.ForgetCachedPaths();
    std::string error;
    if (!g_args.ReadConfigFiles(error)) return error;
    fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
    if (!g_args.ReadSettingsFile()) return "settings file could not be read";
    return {};
}

#endif
