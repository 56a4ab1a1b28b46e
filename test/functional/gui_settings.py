#!/usr/bin/env python3
"""The interface's settings store: a first run writes the INI defaults; an INI of an older release
is migrated, its node settings moving into settings.json ("dbcache" as a string, the proxy with an
unfilled port replaced by the default, the prune size converted from GB to MiB) and its old keys
removed; -resetguisettings leaves a backup of the INI beside the node's files."""

import json
import os

from test_framework.gui import GuiTestFramework
from test_framework.util import TestFailure, assert_equal

OLD_INI = """[General]
nSettingsVersion=120000
nDatabaseCache=300
addrProxy=127.0.0.1:%2
fUseProxy=true
bPrune=true
nPruneSize=2
"""


def read_ini(path):
    values = {}
    with open(path, encoding="utf8") as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("["):
                key, value = line.split("=", 1)
                values[key] = value
    return values


class GuiSettingsTest(GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        ini = self.ini_path(node)

        self.log("a first run writes the defaults")
        node.start(self.gui_args(node))
        node.stop()
        values = read_ini(ini)
        assert_equal(values.get("nSettingsVersion"), "290601", "layout version")
        for key, value in (("fHideTrayIcon", "false"), ("fMinimizeToTray", "false"), ("fMinimizeOnClose", "false")):
            assert_equal(values.get(key), value, key)

        self.log("an old INI migrates into settings.json")
        with open(ini, "w", encoding="utf8") as f:
            f.write(OLD_INI)
        settings_json = node.path("settings.json")
        if os.path.exists(settings_json):
            os.remove(settings_json)
        node.start(self.gui_args(node))
        node.stop()
        with open(settings_json, encoding="utf8") as f:
            stored = json.load(f)
        assert_equal(stored.get("dbcache"), "300", "the migrated cache size, as a string")
        assert_equal(stored.get("proxy"), "127.0.0.1:9050", "the migrated proxy")
        assert_equal(stored.get("prune"), "1907", "the migrated prune size in MiB")
        values = read_ini(ini)
        for key in ("nDatabaseCache", "addrProxy", "fUseProxy", "bPrune", "nPruneSize"):
            if key in values:
                raise TestFailure(f"the old key {key} is still in the INI")
        assert_equal(values.get("nSettingsVersion"), "290601", "layout version after the migration")

        self.log("-resetguisettings keeps a backup")
        node.start(self.gui_args(node) + ["-resetguisettings"])
        node.stop()
        if not os.path.exists(node.path("guisettings.ini.bak")):
            raise TestFailure("no guisettings.ini.bak after -resetguisettings")


if __name__ == "__main__":
    GuiSettingsTest().main()
