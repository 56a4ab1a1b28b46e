"""The base of the interface's functional tests: halmiret-qt on the offscreen platform, with its
Qt settings in an INI file inside the test folder and a home, configuration and runtime folder of
its own, so that parallel tests and the user's desktop never share a setting."""

import os
import shutil
import subprocess
import time

from .framework import HalmiretTestFramework
from .util import TestFailure, scaled, wait_until


def default_gui_binary():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "build", "bin", "halmiret-qt"))


class GuiTestFramework(HalmiretTestFramework):
    def main(self):
        os.environ["HALMIRET_TEST_BIN"] = os.environ.get("HALMIRET_GUI_BIN", default_gui_binary())
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
        super().main()

    def setup_nodes(self):
        home = os.path.join(self.tmpdir, "home")
        runtime = os.path.join(self.tmpdir, "runtime")
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.environ.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime)
        super().setup_nodes()

    @staticmethod
    def settings_dir(node):
        return os.path.join(node.datadir, "gui")

    def gui_args(self, node):
        """The arguments every start of the interface gets beside -datadir."""
        return ["-regtest", "-server", f"-guisettingsdir={self.settings_dir(node)}"]

    def ini_path(self, node):
        """The regtest interface settings of the node's settings folder."""
        return os.path.join(self.settings_dir(node), "Halmiret", "Halmiret-Qt-regtest.ini")


class WindowDriver:
    """Drives a real window on a virtual X display of the test's own (Xvfb, keys typed with
    xdotool), for the tests that end the display under it."""

    def start_display(self):
        """A virtual X display of its own; its number is put into DISPLAY."""
        read_end, write_end = os.pipe()
        display = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                   pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise TestFailure("Xvfb gave no display number")
        os.environ["DISPLAY"] = f":{number}"
        return display

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=scaled(20)).stdout.split()

    def press_until(self, window, keys, title, attempts=4):
        """Types `keys` into `window` until a window titled `title` shows (the first may come
        before the page has taken its payment); returns that window's id. Every wait here and
        below is stretched by TIMEOUT_FACTOR (wait_until)."""
        for attempt in range(attempts):
            self.keys(window, *keys)
            try:
                return self.wait_for_window(title, timeout=8)
            except TestFailure:
                if attempt == attempts - 1:
                    self.show_display()
                    raise
        return None

    def show_display(self):
        """What the display shows, for the one who reads a failure: a picture and the windows."""
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(self.tmpdir, "display.png")], timeout=scaled(20))
        if shutil.which("xwininfo"):
            self.log(subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=scaled(20)).stdout)

    def wait_for_window(self, title, timeout=30, process=None):
        """The id of a visible window whose title contains `title`. A `process` (the program
        that is to show it) that ends first fails the wait at once, with its exit status."""
        found = []

        def shown():
            found[:] = self.xdotool("search", "--onlyvisible", "--name", title)
            if not found and process is not None and process.poll() is not None:
                raise TestFailure(f"the program ended with status {process.returncode} before a window titled "
                                  f"{title!r} showed")
            return bool(found)

        wait_until(shown, timeout=timeout, what=f"a window titled {title!r}", interval=0.2)
        return found[-1]

    def keys(self, window, *keys):
        self.xdotool("windowfocus", "--sync", window)
        for key in keys:
            self.xdotool("key", "--clearmodifiers", key)
            time.sleep(0.2)

    def start_window(self, node):
        os.environ["QT_QPA_PLATFORM"] = "xcb"
        try:
            node.start(self.gui_args(node) + ["-splash=0"])
        finally:
            os.environ["QT_QPA_PLATFORM"] = "offscreen"
        # The title names the wallet once it is loaded; the pages take a moment more to be
        # wired to it.
        window = self.wait_for_window("Halmiret - w ")
        time.sleep(scaled(3))
        return window
