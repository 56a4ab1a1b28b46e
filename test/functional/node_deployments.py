#!/usr/bin/env python3
"""getdeploymentinfo follows a version-bits deployment through its states on regtest (signalling
periods of 120 blocks, threshold 90): started with its statistics and signalling string, locked
in without a threshold, active from its height; and one whose timeout has passed fails."""

from test_framework.blocks import block_from_template
from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal

PERIOD = 120


class NodeDeploymentsTest(HalmiretTestFramework):
    num_nodes = 2

    def testdummy(self, node, blockhash=None):
        args = [blockhash] if blockhash else []
        return node.rpc("getdeploymentinfo", *args)["deployments"]["testdummy"]

    def run_test(self):
        node, failing = self.nodes
        node.start()
        address = payout_address(node)

        # States move at period boundaries: the first period is "defined" although the start time
        # has long passed.
        entry = self.testdummy(node)
        assert_equal(entry["bip9"]["status"], "defined", "status at genesis")
        node.rpc("generatetoaddress", PERIOD - 1, address)
        entry = self.testdummy(node)
        assert_equal(entry["bip9"]["status"], "defined", "status at the end of the first period")
        assert_equal(entry["bip9"]["status_next"], "started", "next status after the first period")
        if "statistics" in entry["bip9"]:
            raise TestFailure("a defined deployment shows statistics")

        # Half of the second period: the miner signals while the deployment is started.
        node.rpc("generatetoaddress", PERIOD // 2, address)
        entry = self.testdummy(node)
        stats = entry["bip9"]["statistics"]
        assert_equal(entry["bip9"]["bit"], 28, "signalling bit")
        assert_equal((stats["period"], stats["threshold"], stats["elapsed"], stats["count"], stats["possible"]),
                     (PERIOD, 90, PERIOD // 2, PERIOD // 2, True), "statistics mid-period")
        assert_equal(entry["bip9"]["signalling"], "#" * (PERIOD // 2), "signalling string")
        assert_equal(entry["active"], False, "not active while started")

        # The rest of the period: locked in, without a threshold or a verdict on possibility.
        node.rpc("generatetoaddress", PERIOD // 2, address)
        entry = self.testdummy(node)
        assert_equal(entry["bip9"]["status_next"], "locked_in", "next status at the end of the signalling period")
        node.rpc("generatetoaddress", 1, address)
        entry = self.testdummy(node)
        assert_equal(entry["bip9"]["status"], "locked_in", "status in the locked-in period")
        stats = entry["bip9"]["statistics"]
        if "threshold" in stats or "possible" in stats:
            raise TestFailure(f"locked-in statistics carry a threshold: {stats}")
        assert_equal(entry["bip9"]["bit"], 28, "bit while locked in")

        # Active from the first block of the next period.
        height = node.rpc("getblockcount")
        node.rpc("generatetoaddress", 3 * PERIOD - 1 - height, address)
        entry = self.testdummy(node)
        assert_equal(entry["bip9"]["status_next"], "active", "next status at the end of the locked-in period")
        node.rpc("generatetoaddress", 1, address)
        entry = self.testdummy(node)
        assert_equal((entry["bip9"]["status"], entry["active"], entry["height"]), ("active", True, 3 * PERIOD),
                     "active with its height")
        for absent in ("bit", "statistics", "signalling"):
            if absent in entry["bip9"]:
                raise TestFailure(f"an active deployment shows {absent}")
        if "height_end" in entry:
            raise TestFailure("a deployment without an active duration shows height_end")
        # Earlier blocks still report the state they had.
        early = node.rpc("getblockhash", PERIOD + 10)
        assert_equal(self.testdummy(node, early)["bip9"]["status"], "started", "state at an earlier block")
        node.stop()

        # A timeout long past: the deployment starts, then fails at the end of a period without
        # enough signals (blocks built from templates with the deployment's bit cleared).
        failing.start(["-vbparams=testdummy:1:2"])
        address = payout_address(failing)
        script = failing.rpc("validateaddress", address)["scriptPubKey"]
        failing.rpc("generatetoaddress", PERIOD - 1, address)
        for _ in range(PERIOD):
            template = failing.rpc("getblocktemplate", {"rules": ["segwit", "blake2b"]})
            template["version"] &= ~(1 << 28)
            block, _ = block_from_template(template, script)
            assert_equal(failing.rpc("submitblock", block), None, "a block without the signal")
        entry = self.testdummy(failing)
        assert_equal(entry["bip9"]["status_next"], "failed", "next status after a period without signals")
        failing.rpc("generatetoaddress", 1, address)
        entry = self.testdummy(failing)
        assert_equal((entry["bip9"]["status"], entry["active"]), ("failed", False), "a timed-out deployment")
        if "statistics" in entry["bip9"]:
            raise TestFailure("a failed deployment shows statistics")
        failing.stop()


if __name__ == "__main__":
    NodeDeploymentsTest().main()
