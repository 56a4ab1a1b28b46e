#!/usr/bin/env python3
"""importdescriptors cut by a crash: six private descriptors with timestamp 0 go into a blank
wallet, and the process is killed (SIGKILL, through the test-only -testscancrashafter) half-way
through the import's rescan, and once after only two of the six requests were stored. After each
restart the wallet, loaded at start-up and never rescanned by hand, holds what a scan of the
descriptors it stores finds on chain (scantxoutset)."""

import signal

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import coins_on_chain, payout_address, wallet_coins
from test_framework.util import TestFailure, assert_equal

ARGS = ["-keypool=5"]
ADDRESS_TYPES = ("mldsa87", "mldsa44", "bech32")
REQUESTS = 6


def crash_wait(node, call):
    """Runs `call`, which the node must not answer: it stops itself with SIGKILL meanwhile."""
    try:
        call()
    except (ConnectionError, OSError):
        pass
    else:
        raise TestFailure("the call was answered; the node was to stop during it")
    assert_equal(node.reap(timeout=60), -signal.SIGKILL, "exit by SIGKILL")


class WalletImportCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        foreign = payout_address(node)
        node.rpc("createwallet", "src")

        self.log("coins of every receive descriptor, spread over 200 blocks")
        funded_heights = []
        for i in range(12):
            address = node.rpc("getnewaddress", "", ADDRESS_TYPES[i % 3], wallet="src")
            node.rpc("generatetoaddress", 1, address, 1000000)
            funded_heights.append(node.rpc("getblockcount"))
            node.rpc("generatetoaddress", 16, foreign, 1000000, timeout=120)
        listing = node.rpc("listdescriptors", True, wallet="src")["descriptors"]
        # The receive descriptors first: the first two requests hold coins.
        listing.sort(key=lambda d: d["internal"])
        requests = [{key: d[key] for key in ("desc", "active", "internal", "range", "next_index")} | {"timestamp": 0}
                    for d in listing]
        assert_equal(len(requests), REQUESTS, "requests")
        node.stop()

        # Blocks 0 .. middle are scanned before the crash: half of the coins.
        middle = funded_heights[len(funded_heights) // 2]
        for name, crash_after, stored in (("mid_scan", REQUESTS + middle + 1, REQUESTS), ("two_stored", 2, 2)):
            self.log(f"{name}: the process stops after {crash_after} steps of the import")
            node.start(ARGS + [f"-testscancrashafter={crash_after}"])
            node.rpc("createwallet", named={"wallet_name": name, "blank": True, "load_on_startup": True})
            crash_wait(node, lambda: node.rpc("importdescriptors", requests, wallet=name, timeout=120))

            node.start(ARGS)
            info = node.rpc("getwalletinfo", wallet=name)
            assert_equal(info["scanning"], False, f"{name}: no scan left running")
            found, descriptors = coins_on_chain(node, name)
            assert_equal(descriptors, stored, f"{name}: descriptors stored")
            if found == 0:
                raise TestFailure(f"{name}: the stored descriptors hold no coins; the case shows nothing")
            assert_equal(wallet_coins(node, name), found, f"{name}: balance against scantxoutset")
            node.stop()


if __name__ == "__main__":
    WalletImportCrashTest().main()
