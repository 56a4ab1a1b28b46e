#!/usr/bin/env python3
"""Indexes left behind by a stop at the wrong moment or by damage: a block filter index killed
after a reorganisation, before its locator moved, starts from the entries its rewind kept; an index
whose database cannot be opened stops the start with its name and the way out on standard error;
-reindex rebuilds it."""

import glob
import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal, wait_until

INDEX_ARGS = ["-txindex", "-blockfilterindex=basic"]
INDEX_NAMES = ["txindex", "basic block filter index"]
# The secp256k1 generator doubled, compressed: a second payout key.
OTHER_KEY = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"


class NodeIndexDamageTest(HalmiretTestFramework):
    num_nodes = 1

    def wait_synced(self, node):
        height = node.rpc("getblockcount")
        expected = {name: {"synced": True, "best_block_height": height} for name in INDEX_NAMES}
        wait_until(lambda: node.rpc("getindexinfo") == expected, timeout=60, what=f"indexes synced at {height}")

    def start_reindex(self, node):
        """Starts with -reindex and waits until the chain is rebuilt and the indexes have caught up."""
        before = len(node.debug_log())
        node.start(INDEX_ARGS + ["-reindex"])
        # The import thread ends once the rebuilt chain is active.
        wait_until(lambda: "initload thread exit" in node.debug_log()[before:], timeout=60, what="the reindex")
        self.wait_synced(node)

    def expect_start_failure(self, node, index, hint, cause):
        node.start(INDEX_ARGS, wait_for_rpc=False)
        node.wait_for_exit(expected_code=1)
        with open(os.path.join(node.datadir, "stderr.txt"), encoding="utf8") as f:
            stderr = f.read()
        start = f"Error: Index \"{index}\" cannot be started: {cause}"
        if start not in stderr:
            raise TestFailure(f"standard error does not say {start!r}:\n{stderr}")
        way_out = f".\nRestart with -reindex to rebuild it, or {hint} to disable it.\n"
        if way_out not in stderr:
            raise TestFailure(f"standard error does not give the way out {way_out!r}:\n{stderr}")

    def run_test(self):
        node = self.nodes[0]
        node.start(INDEX_ARGS)
        address = payout_address(node)
        node.rpc("generatetoaddress", 10, address, timeout=120)
        self.wait_synced(node)
        # The clean stop commits both indexes at height 10.
        node.stop()

        self.log("a filter index killed after a reorganisation, before its commit, starts again")
        node.start(INDEX_ARGS)
        node.rpc("invalidateblock", node.rpc("getbestblockhash"))
        # Another payout, or the first new block could be the invalidated one again.
        other = node.rpc("getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"]
        node.rpc("generatetodescriptor", 2, other, timeout=120)
        self.wait_synced(node)
        # The index rewound height 10 and appended the new branch's blocks; its locator still
        # names the old block 10, whose height entry now holds the new one.
        node.kill()
        node.start(INDEX_ARGS)
        # The answered invalidation holds: the start takes the tip back below the marked block.
        # An index goes back with the chain when the next block arrives.
        wait_until(lambda: node.rpc("getblockcount") == 9, timeout=60, what="the tip below the marked block")
        node.rpc("generatetodescriptor", 1, other, timeout=120)
        self.wait_synced(node)
        if "ReadFilterHeader: previous block header belongs to unexpected block" not in node.debug_log():
            raise TestFailure("the restart never met a height entry of the other branch")
        assert_equal(len(node.rpc("getblockfilter", node.rpc("getbestblockhash"))["header"]), 64, "filter header of the tip")
        node.stop()

        self.log("a filter index database that cannot be opened names the index and the way out")
        current = node.path("indexes", "blockfilter", "basic", "db", "CURRENT")
        with open(current, "w", encoding="utf8") as f:
            f.write("MANIFEST-999999\n")
        self.expect_start_failure(node, "basic block filter index", 'remove "basic" from -blockfilterindex',
                                  "its database cannot be opened (Fatal LevelDB error: ")
        self.start_reindex(node)
        node.stop()

        self.log("a transaction index whose log is damaged names the index and the way out")
        logs = [p for p in glob.glob(node.path("indexes", "txindex", "*.log")) if os.path.getsize(p) > 0]
        if not logs:
            raise TestFailure("the transaction index left no log to damage")
        for path in logs:
            # A byte of the first record's payload, behind its 7-byte header: the record's
            # checksum no longer matches (a damaged header would pass for a write cut short).
            with open(path, "r+b") as f:
                f.seek(8)
                byte = f.read(1)[0]
                f.seek(8)
                f.write(bytes([byte ^ 0x5A]))
        self.expect_start_failure(node, "txindex", "set -txindex=0",
                                  "its database cannot be opened (Fatal LevelDB error: Corruption: ")
        self.start_reindex(node)
        coinbase = node.rpc("getblock", node.rpc("getbestblockhash"))["tx"][0]
        assert_equal(node.rpc("getrawtransaction", coinbase, 1)["txid"], coinbase, "lookup after the rebuild")
        node.stop()


if __name__ == "__main__":
    NodeIndexDamageTest().main()
