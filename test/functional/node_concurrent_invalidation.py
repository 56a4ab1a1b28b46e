#!/usr/bin/env python3
"""invalidateblock, reconsiderblock and preciousblock from several clients at once, beside two
clients mining, keep the block index consistent: the node checks it after every step
(-checkblockindex=1) and must neither abort nor end with tips that disagree with its active
chain."""

import threading
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

RUN_SECONDS = 20
DEPTH = 3


class NodeConcurrentInvalidationTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(["-checkblockindex=1"])
        address = payout_address(node)
        node.rpc("generatetoaddress", 20, address, timeout=120)

        stop = threading.Event()
        failures = []
        counts = {"invalidated": 0, "mined": 0, "precious": 0}
        touched = set()
        lock = threading.Lock()

        def guarded(body):
            def run():
                try:
                    while not stop.is_set():
                        body()
                except Exception as e:  # noqa: BLE001 - every failure ends the test
                    failures.append(f"{threading.current_thread().name}: {e!r}")
                    stop.set()
            return run

        def invalidate_and_reconsider():
            # Walked down from the tip by header: heights move under the other clients' feet.
            block = node.rpc("getbestblockhash")
            for _ in range(DEPTH):
                header = node.rpc("getblockheader", block)
                if header["height"] <= 1:
                    break
                block = header["previousblockhash"]
            with lock:
                touched.add(block)
            node.rpc("invalidateblock", block)
            node.rpc("reconsiderblock", block)
            with lock:
                counts["invalidated"] += 1

        def mine():
            try:
                node.rpc("generatetoaddress", 1, address, timeout=60)
            except RPCError as e:
                # A template built on a tip that another client just invalidated may be refused.
                if e.message != "ProcessNewBlock, block not accepted":
                    raise
            with lock:
                counts["mined"] += 1

        def precious():
            tips = node.rpc("getchaintips")
            for tip in tips:
                if tip["status"] in ("active", "valid-fork"):
                    node.rpc("preciousblock", tip["hash"])
            with lock:
                counts["precious"] += 1
            time.sleep(0.05)

        workers = [threading.Thread(target=guarded(invalidate_and_reconsider), name=f"invalidate{i}") for i in range(2)]
        workers += [threading.Thread(target=guarded(mine), name=f"mine{i}") for i in range(2)]
        workers.append(threading.Thread(target=guarded(precious), name="precious"))
        self.log(f"{len(workers)} clients for {RUN_SECONDS} s under -checkblockindex=1")
        for worker in workers:
            worker.start()
        stop.wait(RUN_SECONDS)
        stop.set()
        for worker in workers:
            worker.join(timeout=120)
        if failures:
            raise TestFailure("a client failed (did the node abort?)\n" + "\n".join(failures) + "\n" + node.tails())
        self.log(f"invalidate/reconsider rounds {counts['invalidated']}, blocks mined {counts['mined']}, "
                 f"precious rounds {counts['precious']}")
        if counts["invalidated"] < 10 or counts["mined"] < 10:
            raise TestFailure(f"too little concurrent work to mean anything: {counts}")

        self.log("every block any client invalidated is reconsidered; the tips then agree")
        for block in touched:
            node.rpc("reconsiderblock", block)
        tips = node.rpc("getchaintips")
        active = [tip for tip in tips if tip["status"] == "active"]
        assert_equal(len(active), 1, f"one active tip in {tips}")
        assert_equal(active[0]["hash"], node.rpc("getbestblockhash"), "active tip is the best block")
        assert_equal(active[0]["height"], node.rpc("getblockcount"), "active tip height")
        invalid = [tip for tip in tips if tip["status"] == "invalid"]
        assert_equal(invalid, [], "no tip left invalid after every block was reconsidered")
        # Every block carries the same work here, so no fully validated tip may be higher.
        highest = max(tip["height"] for tip in tips if tip["status"] in ("active", "valid-fork"))
        assert_equal(active[0]["height"], highest, f"the active tip is the highest valid one in {tips}")
        node.stop()


if __name__ == "__main__":
    NodeConcurrentInvalidationTest().main()
