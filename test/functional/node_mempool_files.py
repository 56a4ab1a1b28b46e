#!/usr/bin/env python3
"""savemempool and savefeeestimates write their files in the network directory, importmempool
reads a saved file back and refuses a missing one, and the estimate and size commands answer a
fresh node with their documented errors. An import runs beside calls that use the chain state's
coin cache (gettxout, mining): each side holds the chain lock while it reads or fills the cache,
which a run under ThreadSanitizer checks."""

import os
import threading
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal, wait_until


class NodeMempoolFilesTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        address = payout_address(node)
        node.rpc("generatetoaddress", 1, address, 1000000, timeout=120)

        saved = node.rpc("savemempool")["filename"]
        assert_equal(os.path.realpath(saved), os.path.realpath(node.path("mempool.dat")), "savemempool path")
        if not os.path.isfile(saved):
            raise TestFailure("savemempool wrote no file")

        estimates = node.path("fee_estimates.dat")
        if os.path.exists(estimates):
            os.remove(estimates)
        assert_equal(node.rpc("savefeeestimates"), None, "savefeeestimates result")
        if not os.path.isfile(estimates):
            raise TestFailure("savefeeestimates wrote no file")

        assert_equal(node.rpc("importmempool", saved), {}, "importmempool of the saved file")
        assert_equal(node.rpc("importmempool", saved, {"use_current_time": False}), {}, "importmempool keeping times")
        message = expect_error(-1, node.rpc, "importmempool", node.path("absent.dat"))
        assert_equal(message, "Unable to import mempool file, see debug log for details.", "missing file message")

        self.import_beside_coin_lookups(node, address)

        answer = node.rpc("estimatesmartfee", 6)
        assert_equal(answer["errors"], ["Insufficient data or no feerate found"], "estimate without data")
        expect_error(-8, node.rpc, "estimatesmartfee", 0)
        expect_error(-8, node.rpc, "maxmempool", 0)
        assert_equal(node.rpc("getorphantxs"), [], "empty orphanage")
        node.stop()

        # What a dump killed midway leaves is removed by the next start, before the load.
        leftovers = [node.path("mempool.dat.new"), node.path("mempool-tivol.dat.new")]
        for path in leftovers:
            with open(path, "wb") as f:
                f.write(b"half a dump")
        node.start()
        wait_until(lambda: node.rpc("getmempoolinfo")["loaded"], timeout=30, what="the mempool load")
        for path in leftovers:
            if os.path.exists(path):
                raise TestFailure(f"{os.path.basename(path)} is still there after a start")
        node.stop()

    def import_beside_coin_lookups(self, node, address):
        node.rpc("createwallet", "w")
        node.rpc("generatetoaddress", 101, node.rpc("getnewaddress", wallet="w"), 1000000, timeout=120)
        txids = [node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet="w"), 1, wallet="w") for _ in range(20)]
        saved = node.rpc("savemempool")["filename"]
        # Confirmed, so every import looks each one's coins up in the cache and refuses it.
        node.rpc("generatetoaddress", 1, address, 1000000, timeout=120)
        deadline = time.monotonic() + 3
        failures = []

        def loop(step):
            try:
                while time.monotonic() < deadline:
                    step()
            except Exception as e:  # a dead node, an error answer
                failures.append(f"{type(e).__name__}: {e}")

        def lookups():
            for txid in txids:
                for n in (0, 1):
                    node.rpc("gettxout", txid, n, False)
            node.rpc("generatetoaddress", 1, address, 1000000)

        threads = [threading.Thread(target=loop, args=(step,)) for step in
                   (lambda: node.rpc("importmempool", saved), lookups)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            raise TestFailure("; ".join(failures))
        assert_equal(node.rpc("getmempoolinfo")["size"], 0, "pool after importing confirmed transactions")


if __name__ == "__main__":
    NodeMempoolFilesTest().main()
