#!/usr/bin/env python3
"""halmiret-qt stops cleanly with status 0: on SIGTERM once RPC is up, on SIGTERM while the node is
still warming up, and on the stop command sent from the first moment the RPC server takes
requests (it answers "in warm-up" until the node has started, then accepts). Then, in a real
window on a virtual X display (Xvfb, keys typed with xdotool), the stop command while a box or
dialog waits for the user: the already-paid box, the send confirmation while its Send button still
counts down, a save dialog, the encryption's question over its passphrase prompt, and, with the
wallet encrypted and locked, a send's passphrase prompt and the wrong-passphrase box over it.
Each time the stop is answered, the program ends with status 0 within 15 s, nothing was sent or
changed (the history, the pool and the encryption are as before after a restart), and the next
start is a clean one. Last, the X server is killed under the window just after blocks were mined
into the wallet: the program ends with status 1, not by a signal, and the restart has the tip and
the balance of before."""

import os
import shutil
import signal
import subprocess
import time

from test_framework.gui import GuiTestFramework, WindowDriver
from test_framework.node import RPC_IN_WARMUP, RPCError
from test_framework.util import TestFailure, assert_equal, scaled, wait_until


class GuiShutdownTest(WindowDriver, GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node))
        assert_equal(node.rpc("getblockcount"), 0, "height")
        node.signal(signal.SIGTERM)
        self.log(f"SIGTERM to exit: {node.last_stop_seconds:.2f} s")

        self.start_until_cookie(node)
        node.signal(signal.SIGTERM)
        self.log(f"SIGTERM in warm-up to exit: {node.last_stop_seconds:.2f} s")

        self.start_until_cookie(node)

        def stop_accepted():
            try:
                return node.rpc("stop") == "Halmiret stopping"
            except (ConnectionError, OSError):
                return False
            except RPCError as e:
                if e.code == RPC_IN_WARMUP:
                    return False
                raise TestFailure(f"stop refused: {e}")

        wait_until(stop_accepted, timeout=30, what="the stop command")
        node.wait_for_exit(0)

        if not shutil.which("Xvfb") or not shutil.which("xdotool"):
            self.log("no Xvfb or xdotool: the stops over open boxes are not tried")
            return
        display = self.start_display()
        try:
            self.stops_over_boxes(node, display)
        finally:
            display.terminate()
            display.wait()
        self.display_lost(node)

    def display_lost(self, node):
        """The X server dies under the window with blocks just mined into the wallet: the
        program ends by itself without a signal (the window toolkit exits with 1), having
        stopped the node first, so the next start has the tip and the balance it had."""
        display = self.start_display()
        try:
            self.start_window(node)
            node.rpc("walletpassphrase", "the passphrase", 600, wallet="w")
            node.rpc("generatetoaddress", 110, node.rpc("getnewaddress", wallet="w"))
            before = (node.rpc("getbestblockhash"), node.rpc("getbalances", wallet="w")["mine"])
            started = time.monotonic()
            display.kill()
            display.wait()
            node.wait_for_exit(1, started, timeout=30)
        finally:
            if display.poll() is None:
                display.kill()
                display.wait()
        self.log(f"display lost to exit: {node.last_stop_seconds:.2f} s")
        node.start(self.gui_args(node))
        assert_equal((node.rpc("getbestblockhash"), node.rpc("getbalances", wallet="w")["mine"]), before,
                     "the tip and the balance after the display was lost")
        node.stop()

    def hand_over(self, node, uri):
        """Puts a payment into the running window's send page the way a clicked link does."""
        env = {**os.environ, "QT_QPA_PLATFORM": "offscreen"}
        subprocess.run([node.binary, f"-datadir={node.datadir}", *self.gui_args(node), uri], env=env, timeout=scaled(30),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        time.sleep(scaled(1))

    def wallet_state(self, node):
        history = node.rpc("listtransactions", "*", 1000, wallet="w")
        return (sorted((t["txid"], t["category"]) for t in history), sorted(node.rpc("getrawmempool")),
                "unlocked_until" in node.rpc("getwalletinfo", wallet="w"))

    def stop_over(self, node, what, state, shown, within=None):
        """Sends stop while `what` is open (shown at `shown`, and to be stopped `within` seconds
        of it when given); the program must end with 0 within 15 s, unchanged."""
        started = time.monotonic()
        if within is not None and started - shown >= within:
            raise TestFailure(f"{what} was up {started - shown:.1f} s before the stop, not less than {within} s")
        assert_equal(node.rpc("stop"), "Halmiret stopping", f"the stop reply over {what}")
        try:
            node.wait_for_exit(0, started, timeout=15)
        except TestFailure:
            self.show_display()
            raise
        self.log(f"stop over {what} to exit: {node.last_stop_seconds:.2f} s")
        node.start(self.gui_args(node))
        if "Rescanning" in node.debug_log():
            raise TestFailure(f"the start after the stop over {what} rescanned the wallet")
        assert_equal(self.wallet_state(node), state, f"the wallet and the pool after the stop over {what}")
        node.stop()

    # Each stop over an open box: what is open, the payment handed to the send page first (to an
    # address paid before, or to a fresh one), the keys typed into the main window, the title of
    # the window that then shows, what is typed into that one and the title of the box it opens
    # over it, the seconds after showing within which the stop must come (the box's countdown),
    # and whether the wallet is encrypted and locked by then.
    CASES = (
        ("the already-paid box", "paid", ["alt+e"], "Already paid", None, None, 10, False),
        ("the send confirmation during its countdown", "fresh", ["alt+e"], "Confirm send coins", None, None, 3, False),
        ("the backup's save dialog", None, ["alt+f", "b"], "Backup Wallet", None, None, None, False),
        ("the encryption's question over its passphrase prompt", None, ["alt+s", "e"], "Encrypt wallet",
         [["type", "--delay", "20", "new words"], ["key", "Tab"], ["type", "--delay", "20", "new words"], ["key", "Return"]],
         "Confirm wallet encryption", None, False),
        ("a send's passphrase prompt", "fresh", ["alt+e"], "Unlock wallet", None, None, None, True),
        ("the wrong-passphrase box over a send's passphrase prompt", "fresh", ["alt+e"], "Unlock wallet",
         [["type", "--delay", "20", "not the passphrase"], ["key", "Return"]], "Wallet unlock failed", None, True),
    )

    def stops_over_boxes(self, node, display):
        node.start(self.gui_args(node))
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        node.rpc("generatetoaddress", 101, node.rpc("getnewaddress", wallet="w"))
        paid = node.rpc("getnewaddress", wallet="w")
        node.rpc("sendtoaddress", paid, 1, wallet="w")
        node.rpc("generatetoaddress", 1, node.rpc("getnewaddress", wallet="w"))
        # Taken now: a locked wallet derives no new addresses of some kinds.
        fresh = [node.rpc("getnewaddress", wallet="w") for _ in self.CASES]
        state = self.wallet_state(node)
        node.stop()

        encrypted = False
        for (what, payee, keys, title, then, inner, within, locked), address in zip(self.CASES, fresh):
            if locked and not encrypted:
                node.start(self.gui_args(node))
                node.rpc("encryptwallet", "the passphrase", wallet="w")
                state = self.wallet_state(node)
                node.stop()
                encrypted = True
            window = self.start_window(node)
            if payee:
                self.hand_over(node, f"halmiret:{paid if payee == 'paid' else address}?amount=0.5")
            shown_window = self.press_until(window, keys, title)
            shown = time.monotonic()
            if then:
                self.xdotool("windowfocus", "--sync", shown_window)
                for step in then:
                    self.xdotool(*step)
                    time.sleep(0.2)
                self.wait_for_window(inner, timeout=10)
            self.stop_over(node, what, state, shown, within)

    def start_until_cookie(self, node):
        """Starts the program and returns as soon as the RPC server takes requests."""
        if not node.start_until(lambda: os.path.exists(node.path(".cookie")), self.gui_args(node), what="the cookie"):
            raise TestFailure(f"exited early with {node.process.returncode}")
        with open(node.path(".cookie"), encoding="utf8") as f:
            node.cookie = f.read().strip()


if __name__ == "__main__":
    GuiShutdownTest().main()
