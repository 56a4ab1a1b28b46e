#!/usr/bin/env python3
"""The UTXO snapshot commands on a running node: a rollback dump equals the dump of the same
height and leaves tip and networking as they were, text dumps, and the loader's refusals of a
text table and of a snapshot the network lists no record for. (Regtest lists no snapshot, so a
successful load is covered by the unit tests, which build a network with one.)"""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal


class NodeUtxoSnapshotTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        address = payout_address(node)
        node.rpc("generatetoaddress", 110, address, 1000000, "blake2b", timeout=120)
        at_110 = node.rpc("dumptxoutset", "at110.dat", "latest")
        assert_equal(at_110["base_height"], 110, "base of the latest dump")
        assert_equal(at_110["path"], node.path("at110.dat"), "absolute path of the dump")

        node.rpc("generatetoaddress", 40, address, 1000000, "blake2b", timeout=120)
        tip = node.rpc("getbestblockhash")
        rolled = node.rpc("dumptxoutset", "rolled.dat", "rollback", {"rollback": 110}, timeout=120)
        assert_equal(rolled["txoutset_hash"], at_110["txoutset_hash"], "hash of the rollback dump")
        assert_equal(rolled["base_hash"], at_110["base_hash"], "base of the rollback dump")
        assert_equal(node.rpc("getbestblockhash"), tip, "tip after the rollback dump")
        assert_equal(node.rpc("getnetworkinfo")["networkactive"], True, "networking after the rollback dump")
        with open(node.path("rolled.dat"), "rb") as a, open(node.path("at110.dat"), "rb") as b:
            if a.read() != b.read():
                raise TestFailure("the rollback dump differs from the dump made at that height")
        for name in ("rolled.dat", "at110.dat"):
            if os.path.exists(node.path(name + ".incomplete")):
                raise TestFailure(f"{name}.incomplete was left behind")

        message = expect_error(-8, node.rpc, "dumptxoutset", "rolled.dat", "latest")
        if "already exists" not in message:
            raise TestFailure(f"unexpected refusal of an existing file: {message}")

        node.rpc("dumptxoutset", "pairs.txt", ["txid", "vout"], False, ":")
        with open(node.path("pairs.txt")) as f:
            lines = f.read().splitlines()
        if not lines or any(len(line) != 66 or line[64] != ":" for line in lines):
            raise TestFailure(f"unexpected text dump lines: {lines[:3]}")

        message = expect_error(-22, node.rpc, "loadtxoutset", node.path("pairs.txt"))
        if not message.startswith("Unable to parse metadata: Invalid UTXO set snapshot magic bytes."):
            raise TestFailure(f"unexpected refusal of a text dump: {message}")
        message = expect_error(-32603, node.rpc, "loadtxoutset", "rolled.dat")
        if "assumeutxo block hash in snapshot metadata not recognized" not in message:
            raise TestFailure(f"unexpected refusal of an unlisted snapshot: {message}")
        node.stop()


if __name__ == "__main__":
    NodeUtxoSnapshotTest().main()
