#!/usr/bin/env python3
"""Payments made some blocks above the wallet's stored best block, then a kill (SIGKILL) that
loses those blocks: the wallet stores its best block only for blocks that touch it, while each
payment is locked to the tip it was made at. After the restart the pool refuses the payments as
not final until the chain is back at that tip; the start-up retry keeps them until then, so they
are in the pool as soon as the chain has caught up, not at the next resend half a day later."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal, wait_until

ARGS = ["-wallet=w", "-wallet=funder"]


class WalletResubmitLockedToTipTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.rpc("createwallet", "w")
        node.rpc("createwallet", "funder")
        foreign = payout_address(node)
        node.rpc("generatetoaddress", 110, node.rpc("getnewaddress", wallet="funder"), timeout=120)
        # A clean stop puts the chain of height 110 on disk: the kill below loses what follows.
        node.restart(ARGS)
        base = node.rpc("getblockcount")

        self.log("a coin in the next block, five blocks that do not touch the wallet, three payments")
        node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet="w"), 10, wallet="funder")
        node.rpc("generatetoaddress", 1, foreign)
        node.rpc("generatetoaddress", 5, foreign)
        tip = node.rpc("getblockcount")
        blocks = [node.rpc("getblock", node.rpc("getblockhash", h), 0) for h in range(base + 1, tip + 1)]
        payments = [node.rpc("sendtoaddress", foreign, 1 + i, wallet="w") for i in range(3)]
        locked = [node.rpc("getrawtransaction", t, True)["locktime"] for t in payments]
        self.log(f"  lock times {locked}, the coin's block {base + 1}, the tip {tip}")
        node.kill()

        node.start(ARGS)
        if node.rpc("getblockcount") != base:
            raise TestFailure(f"the kill kept the chain at {node.rpc('getblockcount')}, not {base}")
        # One payment in ten gets a lock time further back (against fee sniping): one at or below
        # the restarted chain's height is final there and may enter the pool at once.
        ahead = {txid for txid, lock_time in zip(payments, locked) if lock_time > base}
        pool = set(node.rpc("getrawmempool"))
        assert_equal(ahead & pool, set(), "the payments locked above the chain are refused behind their tip")

        self.log("the chain catches up: the payments are back in the pool")
        for block in blocks:
            assert_equal(node.rpc("submitblock", block), None, "a block of the lost part")
        assert_equal(node.rpc("getblockcount"), tip, "the chain is back at its tip")
        wait_until(lambda: set(payments) <= set(node.rpc("getrawmempool")), timeout=30,
                   what="the payments back in the pool")
        node.stop()


if __name__ == "__main__":
    WalletResubmitLockedToTipTest().main()
