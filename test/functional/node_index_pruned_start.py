#!/usr/bin/env python3
"""An index that would need blocks a pruned node no longer has refuses the start: standard error
names the index, the cause and the way out, and nothing else (no fatal internal error), and the
process ends with 1."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure

ARGS = ["-prune=1", "-fastprune"]


class NodeIndexPrunedStartTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("generatetoaddress", 600, payout_address(node), 1000000, timeout=600)
        if node.rpc("pruneblockchain", node.rpc("getblockcount") - 300) <= 0:
            raise TestFailure("pruneblockchain pruned nothing")
        node.stop()

        self.log("a new coin statistics index on the pruned node refuses the start with its own error alone")
        node.start_until(lambda: False, ARGS + ["-coinstatsindex=1"], what="the refused start to end")
        node.wait_for_exit(expected_code=1)
        with open(os.path.join(node.datadir, "stderr.txt"), encoding="utf8") as f:
            stderr = f.read()
        expected = ("Error: Index \"coinstatsindex\" needs block data that has been pruned.\nRestart with -reindex "
                    "to rebuild (re-downloading the entire blockchain), or set -coinstatsindex=0 to disable.\n")
        if stderr != expected:
            raise TestFailure(f"standard error is not the index's error alone:\n{stderr!r}")


if __name__ == "__main__":
    NodeIndexPrunedStartTest().main()
