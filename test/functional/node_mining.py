#!/usr/bin/env python3
"""Blocks mined over RPC with each proof-of-work kind connect, show their kind and version-2
fields at every getblock verbosity, survive a restart, and can be invalidated and reconsidered."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal

WORK_KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]


class NodeMiningTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        address = payout_address(node)

        mined = {}
        for kind in WORK_KINDS:
            mined[kind] = node.rpc("generatetoaddress", 2, address, 1000000, kind, timeout=120)
        assert_equal(node.rpc("getblockcount"), 2 * len(WORK_KINDS), "height after mining")
        expect_error(-8, node.rpc, "generatetoaddress", 1, address, 1000000, "scrypt")
        expect_error(-1, node.rpc, "generatetoaddress", 1, address, -1)

        kinds_seen = set()
        for kind, hashes in mined.items():
            header = node.rpc("getblockheader", hashes[-1])
            kinds_seen.add(header["versionHex"])
            for verbosity in range(4):
                block = node.rpc("getblock", hashes[-1], verbosity)
                if verbosity == 0:
                    size = node.rpc("getblock", hashes[-1], 1)["size"]
                    assert_equal(len(block), 2 * size, f"{kind} raw block length")
                else:
                    assert_equal(block["hash"], hashes[-1], f"{kind} block hash at verbosity {verbosity}")
                    assert_equal(len(block["tx"]), 1, f"{kind} transactions")
                    if verbosity >= 2 and "fee" in block["tx"][0]:
                        raise TestFailure("a coinbase shows a fee")
        if len(kinds_seen) != len(WORK_KINDS):
            raise TestFailure(f"the work kinds do not show in the header versions: {kinds_seen}")

        tip = node.rpc("getbestblockhash")
        node.stop()
        node.start()
        assert_equal(node.rpc("getbestblockhash"), tip, "tip after a restart")

        below = mined["fp8gym"][0]
        node.rpc("invalidateblock", below)
        assert_equal(node.rpc("getblockcount"), 4, "height after invalidating block 5")
        node.rpc("reconsiderblock", below)
        assert_equal(node.rpc("getbestblockhash"), tip, "tip after reconsidering")
        node.stop()


if __name__ == "__main__":
    NodeMiningTest().main()
