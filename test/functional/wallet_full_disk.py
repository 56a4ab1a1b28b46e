#!/usr/bin/env python3
"""Payments mined while the wallets' filesystem is full (a small tmpfs of the test's own as
-walletdir, filled to the last byte), one of them reaching the pool only then: the node keeps
running, the wallet says that it could not store
them (a warning in debug.log, "warnings" in getwalletinfo, the node's warnings that the window's
warning bar shows), the node keeps running, and once space is back and the node restarted
cleanly every coin is in the wallet again with no manual rescan: its balance equals a scan of its
descriptors (scantxoutset), and the payments are listed. Needs root for the mount."""

import os
import subprocess

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import coins_on_chain, fill_disk, pay_from_coinbase, payout_address, wallet_coins
from test_framework.util import TestFailure, assert_equal, wait_until

ARGS = ["-keypool=5"]
UNWRITTEN = "could not write its records of block"


class WalletFullDiskTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        if os.geteuid() != 0:
            raise TestFailure("mounting the test's own tmpfs needs root")
        walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(walletdir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", walletdir], check=True)
        try:
            self.run_on(walletdir)
        finally:
            for node in self.nodes:
                node.kill_if_running()
            subprocess.run(["umount", walletdir], check=True)

    def run_on(self, walletdir):
        node = self.nodes[0]
        args = ARGS + [f"-walletdir={walletdir}"]
        node.start(args)
        foreign = payout_address(node)
        for name in ("funder", "w"):
            node.rpc("createwallet", named={"wallet_name": name, "load_on_startup": True})

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        def synced():
            height = node.rpc("getblockcount")
            for name in ("funder", "w"):
                wait_until(lambda: node.rpc("getwalletinfo", wallet=name)["lastprocessedblock"]["height"] == height,
                           what=f"{name} at height {height}")

        # A coin no wallet holds, to pay with while the wallets' disk is full.
        node.rpc("generatetoaddress", 1, foreign, 1000000)
        node.rpc("generatetoaddress", 101, node.rpc("getnewaddress", wallet="funder"), 1000000, timeout=120)
        node.rpc("generatetoaddress", 10, w("getnewaddress"), 1000000)
        synced()
        payments = [node.rpc("sendtoaddress", w("getnewaddress"), 3, wallet="funder") for _ in range(2)]
        synced()

        self.log("the disk fills; two payments and three coinbases are mined")
        # Asked for before the disk fills: on a full disk no new address is handed out, since its
        # position could not be stored.
        coinbase_address = w("getnewaddress")
        late_address = w("getnewaddress")
        filler = fill_disk(walletdir)
        # A payment the wallet first hears of from the pool, whose record it cannot write.
        payments.append(pay_from_coinbase(node, 1, late_address, 3))
        assert_equal(payments[-1] in node.rpc("getrawmempool"), True, "the late payment in the pool")
        node.rpc("generatetoaddress", 1, foreign, 1000000)
        node.rpc("generatetoaddress", 3, coinbase_address, 1000000)
        node.rpc("generatetoaddress", 150, foreign, 1000000, timeout=120)
        synced()
        # While the disk is full a record the file cannot take is not kept in memory either (memory
        # follows the file); what matters is that the blocks are scanned again once it can.

        self.log("the failure shows where a user looks")
        warnings = w("getwalletinfo").get("warnings", [])
        if not any(UNWRITTEN in text for text in warnings):
            raise TestFailure(f"getwalletinfo warnings: {warnings}")
        node_warnings = node.rpc("getblockchaininfo")["warnings"]
        if not any(UNWRITTEN in text for text in node_warnings):
            raise TestFailure(f"node warnings: {node_warnings}")
        log = [line for line in node.debug_log().splitlines() if UNWRITTEN in line]
        if not any("[warning]" in line for line in log):
            raise TestFailure(f"no warning line in debug.log: {log}")

        self.log("space returns; later blocks are stored again; a clean restart")
        os.remove(filler)
        node.rpc("sendtoaddress", w("getnewaddress"), 1, wallet="funder")
        node.rpc("generatetoaddress", 1, foreign, 1000000)
        synced()
        node.restart()
        synced()

        listed = {entry["txid"] for entry in w("listtransactions", "*", 1000)}
        for txid in payments:
            if txid not in listed:
                raise TestFailure(f"payment {txid} is gone after the restart")
        on_chain, _ = coins_on_chain(node, "w")
        assert_equal(wallet_coins(node, "w"), on_chain, "balance after the restart against scantxoutset")
        assert_equal(w("getwalletinfo").get("warnings"), None, "no warning once the blocks were scanned again")
        node.stop()


if __name__ == "__main__":
    WalletFullDiskTest().main()
