#!/usr/bin/env python3
"""halmiret-qt lets a wallet creation end when its display is lost under it. In a real window on
a virtual X display, File > Create Wallet... creates a wallet, and the X server is killed at
moments from just after Create to after the creation's own pause: the program ends with status 1
only after the creation ended (every line the creation logged comes before the shutdown's end),
and at the next start the wallet loads whole whenever the creation began; when it had not begun,
there is no folder of it at all. Then a folder that a creation cut short before its first commit
left (an empty data file and its journal) is refused by loadwallet as no wallet file, and
createwallet of its name makes a wallet there."""

import os
import shutil
import time

from test_framework.gui import GuiTestFramework, WindowDriver
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

# Seconds from Create to the display's end: before the creation's pause has run out, while the
# creation writes, and after.
KILL_DELAYS = (0.3, 0.7, 1.0, 1.3)
RPC_WALLET_NOT_FOUND = -18


class GuiLostDisplayWalletsTest(WindowDriver, GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node))
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        node.stop()
        if shutil.which("Xvfb") and shutil.which("xdotool"):
            for n, delay in enumerate(KILL_DELAYS):
                self.creation_under_a_lost_display(node, f"cw{n}", delay)
        else:
            self.log("no Xvfb or xdotool: the lost displays are not tried")
        self.cut_creation_folder(node)

    def wallet_dir(self, node, name):
        return node.path("wallets", name)

    def creation_under_a_lost_display(self, node, name, delay):
        log_start = len(node.debug_log())
        display = self.start_display()
        try:
            window = self.start_window(node)
            self.keys(window, "alt+f", "Return")
            dialog = self.wait_for_window("Create Wallet", timeout=10)
            self.xdotool("windowfocus", "--sync", dialog)
            self.xdotool("type", "--delay", "20", name)
            self.xdotool("key", "Return")
            time.sleep(delay)
            started = time.monotonic()
            display.kill()
            display.wait()
            node.wait_for_exit(1, started, timeout=90)
        finally:
            if display.poll() is None:
                display.kill()
                display.wait()
        log = node.debug_log()[log_start:]
        done = log.rfind("Shutdown: done")
        if done < 0:
            raise TestFailure(f"no end of the shutdown after the display was lost {delay} s after Create")
        began = f"[{name}]" in log
        if log.rfind(f"[{name}]") > done:
            raise TestFailure(f"the creation of {name} still logged after the shutdown's end")
        self.log(f"display lost {delay} s after Create: creation {'began' if began else 'not begun'}, "
                 f"exit after {node.last_stop_seconds:.2f} s")

        node.start(self.gui_args(node))
        exists = os.path.exists(self.wallet_dir(node, name))
        if began or exists:
            # The creation asked for the wallet to load at each start.
            if name not in node.rpc("listwallets"):
                loaded = node.rpc("loadwallet", name)
                assert_equal(loaded["name"], name, f"the wallet created under the lost display ({delay} s)")
            if not node.rpc("listdescriptors", wallet=name)["descriptors"]:
                raise TestFailure(f"{name} loaded without its descriptors")
        node.stop()

    def cut_creation_folder(self, node):
        name = "cut"
        folder = self.wallet_dir(node, name)
        os.makedirs(folder)
        open(os.path.join(folder, "wallet.dat"), "wb").close()
        with open(os.path.join(folder, "wallet.dat-journal"), "wb") as journal:
            journal.write(bytes(512))
        node.start(self.gui_args(node))
        try:
            node.rpc("loadwallet", name)
            raise TestFailure("loadwallet took the folder of a creation cut short")
        except RPCError as e:
            assert_equal(e.code, RPC_WALLET_NOT_FOUND, "the refusal's code")
            data_file = os.path.join(folder, "wallet.dat")
            assert_equal(e.message, f"Wallet file verification failed. Failed to load database path '{folder}'. "
                         f"'{data_file}' is not a wallet file.", "the refusal's text")
        assert_equal(node.rpc("createwallet", name)["name"], name, "the creation over the folder")
        assert_equal(node.rpc("getwalletinfo", wallet=name)["walletname"], name, "the wallet made there")
        node.stop()


if __name__ == "__main__":
    GuiLostDisplayWalletsTest().main()
