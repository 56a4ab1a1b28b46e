#!/usr/bin/env python3
"""savemempool and savefeeestimates write their files in the network directory, importmempool
reads a saved file back and refuses a missing one, and the estimate and size commands answer a
fresh node with their documented errors."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal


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

        answer = node.rpc("estimatesmartfee", 6)
        assert_equal(answer["errors"], ["Insufficient data or no feerate found"], "estimate without data")
        expect_error(-8, node.rpc, "estimatesmartfee", 0)
        expect_error(-8, node.rpc, "maxmempool", 0)
        assert_equal(node.rpc("getorphantxs"), [], "empty orphanage")
        node.stop()


if __name__ == "__main__":
    NodeMempoolFilesTest().main()
