#!/usr/bin/env python3
"""The tip waits of a running node: a timeout answers the current tip, mined blocks wake the
waiters, and a node asked to stop while calls still wait ends them and exits."""

import threading
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal


class Waiter:
    """One RPC call on a thread of its own; `outcome` is its result or the exception it raised."""

    def __init__(self, node, method, *params):
        self.outcome = None
        self.thread = threading.Thread(target=self._run, args=(node, method, params), daemon=True)
        self.thread.start()

    def _run(self, node, method, params):
        try:
            self.outcome = node.rpc(method, *params, timeout=120)
        except Exception as e:  # noqa: BLE001 - the test inspects whatever ended the call
            self.outcome = e

    def result(self, timeout=60):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise TestFailure("a wait did not return")
        return self.outcome


class NodeTipWaitTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        address = payout_address(node)
        node.rpc("generatetoaddress", 1, address, 1000000)

        def tip():
            best = node.rpc("getbestblockhash")
            return {"hash": best, "height": node.rpc("getblockheader", best)["height"]}

        first = tip()
        assert_equal(node.rpc("waitfornewblock", 100), first, "waitfornewblock after its timeout")
        assert_equal(node.rpc("waitforblockheight", first["height"] + 5, 100), first, "waitforblockheight after its timeout")
        assert_equal(node.rpc("waitforblockheight", 0), first, "waitforblockheight below the tip")
        expect_error(-1, node.rpc, "waitforblock", first["hash"], -1)

        # Waiters without a time limit, each woken by the block it waits for.
        new_block = Waiter(node, "waitfornewblock")
        by_height = Waiter(node, "waitforblockheight", first["height"] + 2)
        time.sleep(0.5)
        mined = node.rpc("generatetoaddress", 1, address, 1000000)
        assert_equal(new_block.result(), {"hash": mined[0], "height": first["height"] + 1}, "waitfornewblock")
        by_hash = Waiter(node, "waitforblock", "00" * 32, 0)
        mined += node.rpc("generatetoaddress", 1, address, 1000000)
        assert_equal(by_height.result(), {"hash": mined[1], "height": first["height"] + 2}, "waitforblockheight")

        # A hash that never becomes the tip: only the shutdown ends the wait, which answers the
        # last tip seen, and the node still exits in good order.
        time.sleep(0.5)
        node.stop()
        outcome = by_hash.result()
        if isinstance(outcome, Exception):
            raise TestFailure(f"waitforblock failed at shutdown: {outcome}")
        assert_equal(outcome, {"hash": mined[1], "height": first["height"] + 2}, "waitforblock at shutdown")


if __name__ == "__main__":
    NodeTipWaitTest().main()
