#!/usr/bin/env python3
"""A wallet whose file can no longer be written at all, as when the disk turns read-only or dies
while encryptwallet rewrites the file after its commit: the rewrite fails after its journal is
written, the journal cannot be rolled back, and no new statement can be prepared on the file. The
encryption answers success and the new passphrase unlocks the wallet; then the wallet is still
unloaded (unloadwallet answers success, with a warning naming the write failure), and the node
still stops: the process exits with status 0, never by a signal, after the chain state's shutdown
flush, so that the next start is at the same tip. Once the fault is gone the wallet loads, the
passphrase unlocks it and its balance equals a scan. The fault is the test node's own:
HALMIRET_TEST_WALLET_FAULT_FILE names a file that, while it exists, fails the n-th write to a
wallet's database file and every one after it (n its text)."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import coins_on_chain, payout_address, wallet_coins
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, wait_until

FAULT_FILE = "HALMIRET_TEST_WALLET_FAULT_FILE"
ARGS = ["-keypool=5"]
PASSPHRASE = "new pass"
REWRITE_FAILED = "Rewriting the wallet file after encryption failed"
UNUSABLE = "Failed to setup SQL statements"
UNLOAD_WARNING = "could not write its last processed block while unloading"


class WalletUnwritableFileTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        self.control = os.path.join(self.tmpdir, "wallet-fault")
        self.made = 0
        os.environ[FAULT_FILE] = self.control
        try:
            node.start(ARGS)
            self.foreign = payout_address(node)
            node.rpc("createwallet", "funder")
            node.rpc("generatetoaddress", 101, node.rpc("getnewaddress", wallet="funder"), 1000000, timeout=120)
            self.unload(node, self.failed_for_good(node))
            self.stop(node, self.failed_for_good(node))
        finally:
            del os.environ[FAULT_FILE]

    def synced(self, node, name):
        height = node.rpc("getblockcount")
        wait_until(lambda: node.rpc("getwalletinfo", wallet=name)["lastprocessedblock"]["height"] == height,
                   what=f"{name} at height {height}")

    def encrypt_failing_at(self, node, nth):
        """Encrypts a new wallet with history while its file fails from the nth write on; answers
        its name and whether the encryption failed, the rewrite after it failed, or nothing did.
        The fault stays in place after a failed rewrite only."""
        self.made += 1
        name = f"w{self.made}"
        node.rpc("createwallet", named={"wallet_name": name, "load_on_startup": True})
        node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet=name), 7, wallet="funder")
        node.rpc("generatetoaddress", 1, node.rpc("getnewaddress", wallet=name), 1000000)
        self.synced(node, name)
        log_start = len(node.debug_log())
        with open(self.control, "w", encoding="utf8") as control:
            control.write(str(nth))
        try:
            node.rpc("encryptwallet", PASSPHRASE, wallet=name, timeout=120)
            outcome = "rewrite" if REWRITE_FAILED in node.debug_log()[log_start:] else "nothing"
        except RPCError:
            outcome = "encryption"
        if outcome != "rewrite":
            os.remove(self.control)
            node.rpc("unloadwallet", name, False)
        return name, outcome

    def failed_for_good(self, node):
        """A wallet whose rewrite after its encryption failed, with the fault left in place: the
        write it fails at is sought, doubling and then halving."""
        low, high = 1, None
        while True:
            nth = low * 2 if high is None else (low + high) // 2
            if nth > 1 << 16 or (high is not None and nth in (low, high)):
                raise TestFailure(f"no write between {low} and {high} fails the rewrite alone")
            name, outcome = self.encrypt_failing_at(node, nth)
            if outcome == "rewrite":
                break
            if outcome == "encryption":
                low = nth
            else:
                high = nth
        self.log(f"{name}: its file fails from write {nth} on, in the rewrite after the encryption")
        # As the user meets it: the new passphrase unlocks the wallet, and the file takes nothing.
        log_start = len(node.debug_log())
        node.rpc("walletpassphrase", PASSPHRASE, 30, wallet=name)
        try:
            node.rpc("setlabel", node.rpc("getnewaddress", wallet=name), "gift", wallet=name)
        except RPCError:
            pass  # the write fails; what it answers is another test's
        if UNUSABLE not in node.debug_log()[log_start:]:
            raise TestFailure(f"{name}: its file still takes new statements\n{node.tails()}")
        # Blocks connected meanwhile: the wallet cannot write their records.
        node.rpc("generatetoaddress", 3, self.foreign, 1000000)
        self.synced(node, name)
        return name

    def check_whole(self, node, name):
        node.rpc("walletpassphrase", PASSPHRASE, 30, wallet=name)
        on_chain, _ = coins_on_chain(node, name)
        assert_equal(wallet_coins(node, name), on_chain, f"{name}: its coins against scantxoutset")

    def unload(self, node, name):
        self.log(f"{name}: unloadwallet while its file can no longer be written")
        reply = node.rpc("unloadwallet", wallet=name)
        warnings = reply.get("warnings", [])
        if not any(UNLOAD_WARNING in text and "disk I/O error" in text for text in warnings):
            raise TestFailure(f"unloadwallet answered {reply}")
        if name in node.rpc("listwallets"):
            raise TestFailure(f"{name} is still loaded")

        self.log(f"{name}: the fault gone, it loads, unlocks and holds every coin")
        os.remove(self.control)
        node.rpc("loadwallet", name)
        self.synced(node, name)
        self.check_whole(node, name)

    def stop(self, node, name):
        self.log(f"{name}: stop while its file can no longer be written")
        tip = node.rpc("getbestblockhash")
        # Exit status 0 and a finished shutdown, or a failure naming what happened instead.
        node.stop()

        self.log(f"{name}: the next start is at the same tip; it loads, unlocks and holds every coin")
        os.remove(self.control)
        node.start(ARGS)
        assert_equal(node.rpc("getbestblockhash"), tip, "the tip after the stop")
        self.synced(node, name)
        self.check_whole(node, name)
        node.stop()


if __name__ == "__main__":
    WalletUnwritableFileTest().main()
