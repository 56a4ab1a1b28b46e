#!/usr/bin/env python3
"""halmiret-qt lets a wallet creation or migration end when its display is lost under it. In a
real window on a virtual X display, File > Create Wallet... creates a wallet, and the X server is
killed at moments from just after Create to after the creation's own pause: the program ends with
status 1 only after the creation ended (every line the creation logged comes before the
shutdown's end), and at the next start the wallet loads whole whenever the creation began; when it
had not begun, there is no folder of it at all. The same for File > Migrate Wallet on a legacy
wallet file, the display killed 0.5 to 1.5 s after the migration was confirmed: after the restart
the name holds the whole migrated wallet with its key, or, when the migration had not begun, the
untouched legacy file. And for File > Restore Wallet... of a backup of a keyed wallet, the
display killed 0.1 to 1.5 s after the wallet's name was confirmed: after the restart the name loads
with its descriptors whenever the restore began, and there is no folder of it when it had not
begun. Then a folder that a creation cut short before its first commit left (an
empty data file and its journal) is refused by loadwallet as no wallet file, and createwallet of
its name makes a wallet there. --part runs one of the three kinds of work (the cut creation's
folder goes with the creations) and --share a share of its cases, so that they run side by side as
entries of their own."""

import os
import shutil
import time

from test_framework.gui import GuiTestFramework, WindowDriver
from test_framework.keys import public_key, test_secret
from test_framework.legacy_wallet import LegacyWallet
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

# Seconds from Create to the display's end: before the creation's pause has run out, while the
# creation writes, and after.
KILL_DELAYS = (0.3, 0.7, 1.0, 1.3)
# Seconds from the migration's confirmation to the display's end.
MIGRATION_KILL_DELAYS = tuple(0.5 + n / 9 for n in range(10))
# Keys of the legacy wallet beside the funded one: enough that its migration is still under way
# when the display ends.
MIGRATED_KEYS = 400
# Keys cached in the backed-up wallet: enough that its restore is still under way when the
# display ends.
RESTORED_KEYS = 6000
# Seconds from the restored wallet's name to the display's end.
RESTORE_KILL_DELAYS = (0.1, 0.3, 0.6, 0.9, 1.2, 1.5)
RPC_WALLET_NOT_FOUND = -18
PARTS = ("create", "migrate", "restore")


class GuiLostDisplayWalletsTest(WindowDriver, GuiTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--part", choices=PARTS, action="append",
                            help="the work to lose the display under (repeatable; default: all of it)")

    def run_test(self):
        parts = self.options.part or PARTS
        node = self.nodes[0]
        node.start(self.gui_args(node))
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        self.genesis = node.rpc("getblockhash", 0)
        descriptor = f"wpkh({public_key(test_secret(21)).hex()})"
        checksum = node.rpc("getdescriptorinfo", descriptor)["checksum"]
        self.own = node.rpc("deriveaddresses", f"{descriptor}#{checksum}")[0]
        if "restore" in parts:
            node.rpc("createwallet", "keyed")
            node.rpc("keypoolrefill", RESTORED_KEYS, wallet="keyed")
            self.backup = node.path("keyed-backup.dat")
            node.rpc("backupwallet", self.backup, wallet="keyed")
            node.rpc("unloadwallet", "keyed")
        node.stop()
        if "migrate" in parts:
            self.legacy = LegacyWallet()
            self.legacy.set_best_block([self.genesis])
            self.legacy.add_key(test_secret(21))
            self.legacy.set_label(self.own, "own")
            for n in range(MIGRATED_KEYS):
                self.legacy.add_key(test_secret(100 + n))
        if shutil.which("Xvfb") and shutil.which("xdotool"):
            if "create" in parts:
                for n, delay in enumerate(KILL_DELAYS):
                    if self.in_share(n):
                        self.creation_under_a_lost_display(node, f"cw{n}", delay)
            if "migrate" in parts:
                outcomes = [self.migration_under_a_lost_display(node, f"mw{n}", delay)
                            for n, delay in enumerate(MIGRATION_KILL_DELAYS) if self.in_share(n)]
                self.log(f"migrations under a lost display: {outcomes.count(True)} begun and finished, "
                         f"{outcomes.count(False)} not begun, of {len(outcomes)}")
            if "restore" in parts:
                outcomes = [self.restore_under_a_lost_display(node, f"rw{n}", delay)
                            for n, delay in enumerate(RESTORE_KILL_DELAYS) if self.in_share(n)]
                self.log(f"restores under a lost display: {outcomes.count(True)} begun and finished, "
                         f"{outcomes.count(False)} not begun, of {len(outcomes)}")
        else:
            self.log("no Xvfb or xdotool: the lost displays are not tried")
        if "create" in parts and self.in_share(len(KILL_DELAYS)):
            self.cut_creation_folder(node)

    def wallet_dir(self, node, name):
        return node.path("wallets", name)

    def answer(self, title, text):
        """Types `text` into the dialog titled `title` once it shows, and confirms it."""
        dialog = self.wait_for_window(title, timeout=10)
        self.xdotool("windowfocus", "--sync", dialog)
        self.xdotool("type", "--delay", "20", text)
        self.xdotool("key", "Return")

    def lose_display(self, node, name, what, delay, begin):
        """Starts the window on a display of its own, has `begin` start the work on wallet `name`
        in it, and ends the display `delay` s later: the program ends with status 1, and only after
        the work ended (no line of the wallet's after the shutdown's end). Answers whether the work
        had begun."""
        log_start = len(node.debug_log())
        display = self.start_display()
        try:
            begin(self.start_window(node))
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
            raise TestFailure(f"no end of the shutdown after the display was lost {delay:.2f} s after {what}")
        began = f"[{name}]" in log
        if log.rfind(f"[{name}]") > done:
            raise TestFailure(f"the work on {name} still logged after the shutdown's end")
        self.log(f"display lost {delay:.2f} s after {what}: {'began' if began else 'not begun'}, "
                 f"exit after {node.last_stop_seconds:.2f} s")
        return began

    def creation_under_a_lost_display(self, node, name, delay):
        def create(window):
            self.keys(window, "alt+f", "Return")
            self.answer("Create Wallet", name)

        began = self.lose_display(node, name, "Create", delay, create)
        self.check_whole_or_absent(node, name, began, f"created under the lost display ({delay} s)")

    def check_whole_or_absent(self, node, name, began, what):
        """After a restart: wallet `name` loads with its descriptors when its work began or left a
        folder; otherwise there is no folder of it."""
        node.start(self.gui_args(node))
        exists = os.path.exists(self.wallet_dir(node, name))
        if began or exists:
            # The window asked for the wallet to load at each start.
            if name not in node.rpc("listwallets"):
                assert_equal(node.rpc("loadwallet", name)["name"], name, f"the wallet {what}")
            if not node.rpc("listdescriptors", wallet=name)["descriptors"]:
                raise TestFailure(f"{name} loaded without its descriptors")
        node.stop()

    def migration_under_a_lost_display(self, node, name, delay):
        """Migrates a fresh legacy wallet from the window and ends the display `delay` s after the
        confirmation; answers whether the migration had begun."""
        legacy_file = self.legacy.write(node.path("wallets"), name)
        with open(legacy_file, "rb") as f:
            original = f.read()

        def migrate(window):
            # File, past Create, Open, Close and Close All to Migrate Wallet; its menu lists the
            # one legacy file.
            self.keys(window, "alt+f", "Down", "Down", "Down", "Down", "Right", "Return")
            box = self.wait_for_window("Migrate wallet", timeout=10)
            self.xdotool("windowfocus", "--sync", box)
            self.xdotool("key", "Return")

        began = self.lose_display(node, name, "Migrate", delay, migrate)
        node.start(self.gui_args(node))
        formats = {w["name"]: w.get("format") for w in node.rpc("listwalletdir")["wallets"]}
        if formats.get(name) == "bdb":
            if began:
                raise TestFailure(f"{name}: the migration began but the legacy wallet is back")
            with open(legacy_file, "rb") as f:
                assert_equal(f.read(), original, f"{name}: the legacy file the migration never touched")
        else:
            if name not in node.rpc("listwallets"):
                assert_equal(node.rpc("loadwallet", name)["name"], name, "the wallet migrated under the lost display")
            assert_equal(node.rpc("getwalletinfo", wallet=name)["descriptors"], True, f"{name}: a descriptor wallet")
            assert_equal(node.rpc("getaddressinfo", self.own, wallet=name)["ismine"], True, f"{name}: its key")
            node.rpc("getnewaddress", wallet=name)
            node.rpc("unloadwallet", name)
        node.stop()
        return began

    def restore_under_a_lost_display(self, node, name, delay):
        """Restores the backup as wallet `name` from the window and ends the display `delay` s
        after the name was confirmed; answers whether the restore had begun."""
        def restore(window):
            # File, past Create, Open, Close, Close All, Migrate and Backup to Restore Wallet.
            self.keys(window, "alt+f", *["Down"] * 6, "Return")
            self.answer("Load Wallet Backup", self.backup)
            self.answer("Restore Wallet", name)

        began = self.lose_display(node, name, "the restored wallet's name", delay, restore)
        self.check_whole_or_absent(node, name, began, f"restored under the lost display ({delay} s)")
        return began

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
