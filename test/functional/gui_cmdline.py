#!/usr/bin/env python3
"""halmiret-qt's informational options: -version prints the version and licence and exits 0
before any data directory exists; -help lists the interface's options under "UI Options:" without
the debug-only -uiplatform, which -help-debug adds; the help heading is there for every help
spelling. Help and version need no display: without one, and without a chosen Qt platform, they
print the same text and exit 0."""

import os
import subprocess

from test_framework.gui import GuiTestFramework
from test_framework.util import TestFailure, assert_equal, scaled

UI_OPTIONS = ("-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash")


class GuiCmdlineTest(GuiTestFramework):
    num_nodes = 0

    def run(self, *args, env=None):
        result = subprocess.run([self.options.node, *args], capture_output=True, text=True, timeout=scaled(60),
                                stdin=subprocess.DEVNULL, env=env)
        return result.returncode, result.stdout

    def run_test(self):
        datadir = os.path.join(self.tmpdir, "never-made")

        code, out = self.run(f"-datadir={datadir}", "-version")
        assert_equal(code, 0, "exit status of -version")
        if not out.startswith("Halmiret version "):
            raise TestFailure(f"-version printed {out[:200]!r}")
        if "MIT" not in out and "licen" not in out.lower():
            raise TestFailure("-version printed no licence")
        assert_equal(os.path.exists(datadir), False, "a data directory made by -version")

        code, out = self.run(f"-datadir={datadir}", "-help")
        assert_equal(code, 0, "exit status of -help")
        if "UI Options:" not in out:
            raise TestFailure("-help has no UI Options heading")
        ui_part = out[out.index("UI Options:"):]
        for option in UI_OPTIONS:
            if option not in ui_part:
                raise TestFailure(f"-help lists no {option} under UI Options")
        assert_equal("-uiplatform" in out, False, "-uiplatform in -help")
        assert_equal(os.path.exists(datadir), False, "a data directory made by -help")

        code, out = self.run(f"-datadir={datadir}", "-help-debug")
        assert_equal(code, 0, "exit status of -help-debug")
        assert_equal("-uiplatform" in out, True, "-uiplatform in -help-debug")

        for spelling in ("-?", "-h"):
            code, out = self.run(f"-datadir={datadir}", spelling)
            assert_equal((code, "UI Options:" in out), (0, True), f"{spelling}")

        # A server or an ssh session: no display of any kind and no platform chosen.
        headless = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        for option, expected in (("-version", "Halmiret version "), ("-help", "Halmiret version "), ("-h", "Halmiret version ")):
            code, out = self.run(f"-datadir={datadir}", option, env=headless)
            assert_equal(code, 0, f"exit status of {option} without a display")
            if not out.startswith(expected):
                raise TestFailure(f"{option} without a display printed {out[:200]!r}")
        code, out = self.run(f"-datadir={datadir}", "-help", env=headless)
        assert_equal("UI Options:" in out, True, "-help without a display lists the UI options")
        assert_equal(os.path.exists(datadir), False, "a data directory made without a display")


if __name__ == "__main__":
    GuiCmdlineTest().main()
