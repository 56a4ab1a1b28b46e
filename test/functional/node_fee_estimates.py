#!/usr/bin/env python3
"""Fee estimation from real traffic: blocks that confirm spends paying a spread of fee rates give
estimatesmartfee and estimaterawfee answers inside that spread, and the estimates survive a
restart through the saved file."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.keys import COIN, Wallet
from test_framework.util import TestFailure, assert_equal

SPENDERS = 10
ROUNDS = 24
RATES = [4, 6, 9, 13, 18, 24, 31, 39, 48, 60]  # zelts per virtual byte


def per_kvb(zelts_per_vb):
    return zelts_per_vb * 1000 / COIN


class NodeFeeEstimatesTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        wallet = Wallet(node, keys=SPENDERS)
        wallet.fund(2)
        answer = node.rpc("estimatesmartfee", 2)
        assert_equal((answer.get("feerate"), answer["blocks"]), (None, 0), "no estimate before any traffic")

        self.log("spends at ten fee rates, confirmed block after block")
        wallet.send(fee=5000, outputs=SPENDERS)
        node.rpc("generatetoaddress", 1, wallet.key.address)
        for round_number in range(ROUNDS):
            # Every spend uses a confirmed coin: a spend with a parent in the pool is not counted.
            confirmed = wallet.coins[-SPENDERS:]
            for index, coin in enumerate(confirmed):
                wallet.coins.remove(coin)
                rate = RATES[(index + round_number) % len(RATES)]
                wallet.send(fee_rate=rate, coin=coin, to=wallet.keys[index].address)
            node.rpc("generatetoaddress", 1, wallet.key.address)
            assert_equal(node.rpc("getrawmempool"), [], f"the pool after round {round_number}")

        low, high = per_kvb(RATES[0]), per_kvb(RATES[-1])
        estimates = {}
        for target in (1, 2, 6, 12):
            for mode in ("economical", "conservative"):
                answer = node.rpc("estimatesmartfee", target, mode)
                if "errors" in answer or "feerate" not in answer:
                    raise TestFailure(f"no estimate for {target} blocks ({mode}): {answer}")
                if not low <= answer["feerate"] <= high:
                    raise TestFailure(f"estimate {answer['feerate']} outside the rates paid [{low}, {high}]")
                if not 1 <= answer["blocks"] <= max(2, target):
                    raise TestFailure(f"estimate for {target} blocks answered for {answer['blocks']}")
                estimates[(target, mode)] = answer
        expect_error(-8, node.rpc, "estimatesmartfee", 2, "sometimes")

        raw = node.rpc("estimaterawfee", 2, 0.85)
        short = raw["short"]
        if not low <= short["feerate"] <= high:
            raise TestFailure(f"raw estimate {short['feerate']} outside the rates paid")
        if not short["pass"]["totalconfirmed"] > 0 or short["decay"] <= 0:
            raise TestFailure(f"the passing bucket holds no confirmations: {short}")
        expect_error(-8, node.rpc, "estimaterawfee", 2, 1.5)

        self.log("the estimates survive a restart through the saved file")
        node.rpc("savefeeestimates")
        node.stop()
        node.start()
        for (target, mode), before in estimates.items():
            assert_equal(node.rpc("estimatesmartfee", target, mode), before, f"estimate for {target} after restart")
        node.stop()


if __name__ == "__main__":
    NodeFeeEstimatesTest().main()
