#!/usr/bin/env python3
"""A busy wallet keeps paying between blocks: 600 small payments from 200 confirmed coins all
succeed. Its unconfirmed change must not end up in clusters of pool transactions too large for
the bump-fee estimate, which would leave it with no coin it can price."""

import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

PAYMENTS = 600
COINS = 200


class WalletBusyPaymentsTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.rpc("createwallet", "funder")
        node.rpc("createwallet", "busy")

        def busy(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="busy", **kwargs)

        foreign = payout_address(node)
        node.rpc("generatetoaddress", 105, node.rpc("getnewaddress", wallet="funder"), timeout=120)
        addresses = [busy("getnewaddress") for _ in range(COINS)]
        node.rpc("sendmany", "", {address: 1 for address in addresses}, wallet="funder")
        node.rpc("generatetoaddress", 1, foreign)
        assert_equal(len(busy("listunspent")), COINS, "confirmed coins")

        self.log(f"{PAYMENTS} payments without a block")
        started = time.monotonic()
        failures = []
        for i in range(PAYMENTS):
            try:
                busy("sendtoaddress", foreign, 0.001)
            except RPCError as e:
                failures.append((i + 1, e.code, e.message))
        self.log(f"{PAYMENTS - len(failures)} succeeded in {time.monotonic() - started:.1f} s")
        if failures:
            raise TestFailure(f"{len(failures)} payments failed, the first: {failures[0]}")
        node.stop()


if __name__ == "__main__":
    WalletBusyPaymentsTest().main()
