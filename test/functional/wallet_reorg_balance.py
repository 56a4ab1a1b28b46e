#!/usr/bin/env python3
"""A payment whose block is disconnected goes back to the pool, and every balance read while that
happens counts it, as trusted before the disconnection and as pending after it; never as neither.
Rounds of: pay, mine, then invalidateblock and reconsiderblock of the payment's block while a
second thread reads getbalances without pause. --seconds sets how long the rounds go on
(default 5)."""

import threading
import time
from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal


def total(node):
    mine = node.rpc("getbalances", wallet="payee")["mine"]
    return Decimal(str(mine["trusted"])) + Decimal(str(mine["untrusted_pending"]))


class WalletReorgBalanceTest(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--seconds", type=float, default=5, help="how long the rounds go on (default 5)")

    def run_test(self):
        node = self.nodes[0]
        node.start()
        outside = payout_address(node)
        node.rpc("createwallet", "payer")
        node.rpc("createwallet", "payee")
        node.rpc("generatetoaddress", 20, node.rpc("getnewaddress", wallet="payer"), 1000000, timeout=120)
        node.rpc("generatetoaddress", 101, outside, 1000000, timeout=120)

        rounds = reads = 0
        deadline = time.monotonic() + self.options.seconds
        while rounds == 0 or time.monotonic() < deadline:
            node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet="payee"), "0.5", wallet="payer")
            block = node.rpc("generatetoaddress", 1, outside, 1000000)[0]
            expected = total(node)
            assert_equal(node.rpc("getbalances", wallet="payee")["mine"]["untrusted_pending"], 0, "payment confirmed")

            stop = threading.Event()
            seen = []

            def read():
                while not stop.is_set():
                    seen.append(total(node))

            reader = threading.Thread(target=read)
            reader.start()
            try:
                node.rpc("invalidateblock", block)
                for _ in range(5):
                    seen.append(total(node))
                node.rpc("reconsiderblock", block)
                seen.append(total(node))
            finally:
                stop.set()
                reader.join()
            missing = [value for value in seen if value != expected]
            if missing:
                raise TestFailure(f"round {rounds}: {len(missing)} of {len(seen)} reads gave {missing[0]}, "
                                  f"not {expected}")
            assert_equal(node.rpc("getbestblockhash"), block, "the payment's block is back")
            rounds += 1
            reads += len(seen)
        self.log(f"{rounds} rounds, {reads} balance reads, none missing the payment")
        node.stop()


if __name__ == "__main__":
    WalletReorgBalanceTest().main()
