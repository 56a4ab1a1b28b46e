"""The base of the interface's functional tests: halmiret-qt on the offscreen platform, with its
Qt settings in an INI file inside the test folder and a home, configuration and runtime folder of
its own, so that parallel tests and the user's desktop never share a setting."""

import os

from .framework import HalmiretTestFramework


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
