#!/usr/bin/env python3
"""A wallet whose node restarts with its chain behind what the wallet had processed (as after a
crash before the chain state reached the disk): the start-up resubmission finds the inputs of the
wallet's unconfirmed payment unknown and the pool refuses it; once the chain has caught up, the
payment is in the pool without waiting for the next scheduled resend, and the balance counts its
change. The chain is set back by restoring the block and chain-state directories of an earlier
stop, and caught up with submitblock."""

import os
import shutil

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.keys import COIN, to_zelts
from test_framework.util import TestFailure, assert_equal

ARGS = ["-keypool=5", "-persistmempool=0"]

class WalletResubmitBehindTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "w")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        foreign = payout_address(node)
        # The wallet's only coin is the coinbase of block 4: the wallet spends it once the chain
        # reaches 104, the pool takes a spend of it once the chain reaches 103.
        node.rpc("generatetoaddress", 3, foreign)
        node.rpc("generatetoaddress", 1, w("getnewaddress"))
        node.rpc("generatetoaddress", 98, foreign)
        node.stop()

        self.log("the chain state of height 102 is kept aside")
        saved = os.path.join(self.tmpdir, "saved")
        for part in ("blocks", "chainstate"):
            shutil.copytree(node.path(part), os.path.join(saved, part))

        node.start(ARGS + ["-wallet=w"])
        node.rpc("generatetoaddress", 2, foreign)
        # The coin moves in block 105, which the restored chain will not have; the payment spends
        # the moved coin. Back at 102 neither can enter the pool: the move spends a coinbase too
        # young there, the payment an output the node does not know.
        moved = w("sendall", [w("getnewaddress")])["txid"]
        node.rpc("generatetoaddress", 2, foreign)
        tip = node.rpc("getblockcount")
        blocks = [node.rpc("getblock", node.rpc("getblockhash", h), 0) for h in range(103, tip + 1)]
        payment = w("sendtoaddress", foreign, 1)
        assert_equal(payment in node.rpc("getrawmempool"), True, "the payment entered the pool")
        change = to_zelts(w("getbalances")["mine"]["trusted"])
        moved_tx = node.rpc("getrawtransaction", moved, True, node.rpc("getblockhash", 105))
        moved_value = to_zelts(moved_tx["vout"][0]["value"])
        fee = -to_zelts(w("gettransaction", payment)["fee"])
        assert_equal(change, moved_value - COIN - fee, "the change of the payment")
        node.stop()

        self.log("the node restarts five blocks behind the wallet")
        for part in ("blocks", "chainstate"):
            shutil.rmtree(node.path(part))
            shutil.copytree(os.path.join(saved, part), node.path(part))
        node.start(ARGS + ["-wallet=w"])
        assert_equal(node.rpc("getblockcount"), 102, "height after the restart")
        pool = node.rpc("getrawmempool")
        if payment in pool or moved in pool:
            raise TestFailure("the pool took a transaction whose inputs it cannot have; the route does not reproduce")

        self.log("once the chain has caught up, the payment is back in the pool")
        for block in blocks:
            assert_equal(node.rpc("submitblock", block), None, "submitblock")
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("getblockcount"), tip, "height after catching up")
        assert_equal(payment in node.rpc("getrawmempool"), True, "the payment is in the pool")
        balances = w("getbalances")
        assert_equal(to_zelts(balances["mine"]["trusted"]), change, "trusted balance")
        assert_equal(to_zelts(balances["mine"]["untrusted_pending"]), 0, "pending balance")
        node.stop()


if __name__ == "__main__":
    WalletResubmitBehindTest().main()
