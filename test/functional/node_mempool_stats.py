#!/usr/bin/env python3
"""getmempoolstats on the headless node: no samples unless -statsenable is given (and none with a
zero memory target), then one sample per pool change at least three seconds after the last, each
holding the pool's size, memory use and entry fee at that moment."""

import time

from test_framework.framework import HalmiretTestFramework
from test_framework.keys import Wallet, to_zelts
from test_framework.util import assert_equal

EMPTY = {"time_from": 0, "time_to": 0, "samples": []}


class NodeMempoolStatsTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        self.node = node
        self.wallet = Wallet(node)
        self.wallet.fund(4)

        self.log("the headless node records nothing by default")
        help_text = node.rpc("help")
        assert_equal("== Stats ==\ngetmempoolstats" in help_text, True, "the stats group in the command list")
        self.wallet.send(fee=2000)
        node.rpc("generatetoaddress", 1, self.wallet.key.address)
        assert_equal(node.rpc("getmempoolstats"), EMPTY, "statistics without -statsenable")

        self.log("-statsenable=1: a sample per pool change, at least three seconds apart, the newest holding the latest state")
        node.restart(["-statsenable=1"])
        assert_equal(node.rpc("getmempoolstats"), EMPTY, "statistics before any pool change")
        start = int(time.time()) + 100
        node.rpc("setmocktime", start)
        self.wallet.send(fee=2000)
        info = node.rpc("getmempoolinfo")
        stats = node.rpc("getmempoolstats")
        assert_equal(list(stats), ["time_from", "time_to", "samples"], "keys of the result")
        fee = max(to_zelts(info["mempoolminfee"]), to_zelts(info["minrelaytxfee"]))
        assert_equal(stats, {"time_from": start, "time_to": start, "samples": [[0, 1, info["usage"], fee]]},
                     "the first sample")
        node.rpc("setmocktime", start + 2)
        self.wallet.send(fee=2000)
        samples = node.rpc("getmempoolstats")["samples"]
        assert_equal([s[:2] for s in samples], [[0, 2]], "samples after a change two seconds later: the first takes it")
        node.rpc("setmocktime", start + 3)
        node.rpc("generatetoaddress", 1, self.wallet.key.address)
        stats = node.rpc("getmempoolstats")
        assert_equal((stats["time_from"], stats["time_to"]), (start, start + 3), "bounds after the block")
        assert_equal([s[:2] for s in stats["samples"]], [[0, 2], [3, 0]], "offsets and sizes after the block")

        self.log("-statsmaxmemorytarget=0 switches the recorder off again")
        node.restart(["-statsenable=1", "-statsmaxmemorytarget=0"])
        self.wallet.send(fee=2000)
        assert_equal(node.rpc("getmempoolstats"), EMPTY, "statistics with a zero memory target")
        node.stop()


if __name__ == "__main__":
    NodeMempoolStatsTest().main()
