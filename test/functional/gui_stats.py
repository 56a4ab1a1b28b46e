#!/usr/bin/env python3
"""The interface switches the memory-pool statistics on by default: getmempoolstats has samples
after a transaction enters the pool; with -statsenable=0 it records none."""

from test_framework.gui import GuiTestFramework
from test_framework.keys import Wallet
from test_framework.util import TestFailure, assert_equal

EMPTY = {"time_from": 0, "time_to": 0, "samples": []}


class GuiStatsTest(GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node))
        wallet = Wallet(node)
        wallet.fund(2)
        wallet.send(fee=2000)
        stats = node.rpc("getmempoolstats")
        if not stats["samples"]:
            raise TestFailure(f"no samples by default: {stats}")

        node.restart(self.gui_args(node) + ["-statsenable=0"])
        wallet.send(fee=2000)
        assert_equal(node.rpc("getmempoolstats"), EMPTY, "statistics with -statsenable=0")
        node.stop()


if __name__ == "__main__":
    GuiStatsTest().main()
