#!/usr/bin/env python3
"""halmiret-qt's start-up errors where no one can answer a box, and a stop over a start-up box.

On the offscreen platform every start that cannot go on ends by itself with status 1 and its error
on standard error, without waiting for a box no one sees: a data directory another instance holds,
an option value the node refuses, a data directory that does not exist, and a settings file that
cannot be read (answered as Abort would be: the file stays as it was); and, with no data directory
named, the data-directory chooser that no one can answer (no default directory yet, -choosedatadir,
and a network selection that fails before it), which creates and remembers nothing. Then, in a real
window on a virtual X display, the node's error box of a refused option is shown and SIGTERM ends the
program."""

import os
import shutil
import signal
import subprocess
import time

from test_framework.gui import GuiTestFramework, WindowDriver
from test_framework.util import TestFailure, assert_equal

#: What a start may take to end by itself; a start that waits on a box never ends.
END_WITHIN_S = 30
UNREADABLE_SETTINGS = b'{"prune": 1000, '


class GuiStartupErrorsTest(WindowDriver, GuiTestFramework):
    num_nodes = 2

    def start_args(self, node, *extra):
        return [node.binary, f"-datadir={node.datadir}", *self.gui_args(node), "-splash=0", *extra]

    def chooser_args(self, home, *extra):
        """A start that names no data directory, with interface settings of its own (none yet),
        and its home folder, whose default data directory it would otherwise use."""
        settings = home + "-settings"
        return [self.nodes[1].binary, "-server", f"-guisettingsdir={settings}", "-splash=0", *extra], home

    def run_once(self, args, home=None):
        """The exit status and standard error of one start; None for a start that did not end."""
        env = {**os.environ, "HOME": home} if home else None
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=env)
        try:
            _, err = process.communicate(timeout=END_WITHIN_S * self.timeout_factor)
        except subprocess.TimeoutExpired:
            process.kill()
            _, err = process.communicate()
            return None, err.decode(errors="replace")
        return process.returncode, err.decode(errors="replace")

    def run_test(self):
        running, spare = self.nodes
        missing = os.path.join(self.tmpdir, "never-made")
        settings = spare.path("settings.json")
        os.makedirs(spare.netdir, exist_ok=True)

        # Home folders for the starts that name no data directory: empty, and with the default
        # data directory present.
        empty_home, default_home = (os.path.join(self.tmpdir, name) for name in ("empty-home", "default-home"))
        os.makedirs(empty_home)
        os.makedirs(os.path.join(default_home, ".halmiret"))
        no_chooser = "Error: Cannot ask for the data directory, since no window can be answered here ({}). " \
                     "Name it with -datadir=<dir>, or start on a display to choose it."

        running.start(self.gui_args(running))
        try:
            # Each start: its arguments (and home folder), the error it must print, and a file it
            # must leave as it was.
            cases = (
                ("a data directory in use", (self.start_args(running),), "Cannot obtain a lock on directory", None),
                ("an option the node refuses", (self.start_args(spare, "-prune=5"),),
                 "Prune configured below the minimum of 550 MiB.", None),
                ("a missing data directory", ([spare.binary, f"-datadir={missing}", *self.gui_args(spare)],),
                 f'Specified data directory "{missing}" does not exist.', None),
                ("a settings file that cannot be read", (self.start_args(spare),), "Settings file could not be read",
                 settings),
                ("no data directory yet", self.chooser_args(empty_home, "-regtest"),
                 no_chooser.format(f'the data directory "{empty_home}/.halmiret" does not exist'), None),
                ("-choosedatadir", self.chooser_args(default_home, "-regtest", "-choosedatadir"),
                 no_chooser.format("-choosedatadir asks for it"), None),
                ("a network selection that fails before the chooser", self.chooser_args(empty_home, "-chain=nowhere"),
                 "Error: Unknown chain nowhere.", None),
            )
            failures = []
            for what, args, error, kept in cases:
                if kept:
                    with open(kept, "wb") as f:
                        f.write(UNREADABLE_SETTINGS)
                code, err = self.run_once(*args)
                if code is None:
                    failures.append(f"with {what} the start still ran after {END_WITHIN_S} s (killed)")
                elif code != 1:
                    failures.append(f"with {what} the start ended with {code}, not 1")
                if error not in err:
                    failures.append(f"with {what} standard error lacks {error!r}: {err!r}")
                if kept:
                    with open(kept, "rb") as f:
                        if f.read() != UNREADABLE_SETTINGS:
                            failures.append(f"with {what} the settings file was changed")
                    os.remove(kept)
                self.log(f"{what}: status {code}")
            if failures:
                raise TestFailure("\n".join(failures))
        finally:
            running.stop()
        assert_equal(os.path.exists(missing), False, "a data directory made for a missing one")
        # Nothing chosen, so nothing made or remembered.
        assert_equal(os.listdir(empty_home), [], "what the starts without a chooser left in an empty home")
        assert_equal(os.listdir(default_home), [".halmiret"], "what -choosedatadir left in the home")
        assert_equal(os.listdir(os.path.join(default_home, ".halmiret")), [], "what -choosedatadir left in the default")
        for home in (empty_home, default_home):
            assert_equal(os.path.exists(home + "-settings"), False, f"interface settings written for {home}")

        if not shutil.which("Xvfb") or not shutil.which("xdotool"):
            self.log("no Xvfb or xdotool: the stop over a start-up box is not tried")
            return
        display = self.start_display()
        try:
            self.stop_over_start_box(spare)
        finally:
            display.terminate()
            display.wait()

    def stop_over_start_box(self, node):
        """The node's error box of a refused option, shown in a real window: SIGTERM ends the
        program as an exit would, not only the box."""
        env = {**os.environ, "QT_QPA_PLATFORM": "xcb"}
        with open(os.path.join(node.datadir, "box-stderr.txt"), "wb") as stderr:
            process = subprocess.Popen(self.start_args(node, "-prune=5"), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=stderr, env=env)
        try:
            # A window program's first box on a busy machine: longer than a node's start.
            self.wait_for_window("Halmiret - Error", timeout=60, process=process)
            started = time.monotonic()
            process.send_signal(signal.SIGTERM)
            try:
                code = process.wait(timeout=END_WITHIN_S * self.timeout_factor)
            except subprocess.TimeoutExpired:
                self.show_display()
                raise TestFailure(f"SIGTERM over the start-up error box: still running after {END_WITHIN_S} s")
            self.log(f"SIGTERM over the start-up error box to exit: {time.monotonic() - started:.2f} s, status {code}")
            assert_equal(code, 1, "exit status after SIGTERM over the start-up error box")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    GuiStartupErrorsTest().main()
