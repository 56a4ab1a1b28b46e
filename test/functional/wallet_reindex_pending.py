#!/usr/bin/env python3
"""A wallet's pending payments outlive a -reindex: at the wallet's load the block index has just
been emptied, so every block the wallet stored reads as unknown. A payment from a coinbase made by
sendtoaddress, one with lock time 0 signed from a raw transaction, and one spending a confirmed
payment of the wallet are neither abandoned nor lost: once the reindex has connected their
parents, all three are in the pool again. The pool is not saved, so nothing hands them back but
the wallet."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.keys import COIN, to_amount, to_zelts
from test_framework.util import assert_equal, wait_until

ARGS = ["-keypool=5", "-persistmempool=0"]
FEE = COIN // 1000


class WalletReindexPendingTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "m")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="m", **kwargs)

        def signed_spend(txid, vout, value, lock_time):
            raw = node.rpc("createrawtransaction", [{"txid": txid, "vout": vout}],
                           {w("getnewaddress"): to_amount(value - FEE)}, lock_time)
            signed = w("signrawtransactionwithwallet", raw)
            assert_equal(signed["complete"], True, "signed")
            txid = node.rpc("sendrawtransaction", signed["hex"])
            # The wallet hears of it through the notification queue; its next payment must not
            # take the same coin.
            node.rpc("syncwithvalidationinterfacequeue")
            return txid

        own = w("getnewaddress")
        node.rpc("generatetoaddress", 110, own)

        self.log("three pending payments: from a coinbase (lock time 0 and by sendtoaddress), and "
                 "from a confirmed payment")
        first = node.rpc("getblockhash", 1)
        coinbase = node.rpc("getblock", first)["tx"][0]
        coinbase_value = to_zelts(node.rpc("getrawtransaction", coinbase, True, first)["vout"][0]["value"])
        # Held back from the wallet's own choice: the raw payment below spends this coin, and a
        # payment that had taken it already would make that one a double spend.
        w("lockunspent", False, [{"txid": coinbase, "vout": 0}])
        parent = w("sendtoaddress", own, 10)
        node.rpc("generatetoaddress", 1, payout_address(node))
        parent_out = next(u for u in w("listunspent") if u["txid"] == parent and to_zelts(u["amount"]) == 10 * COIN)
        child = signed_spend(parent, parent_out["vout"], 10 * COIN, 0)
        unlocked = signed_spend(coinbase, 0, coinbase_value, 0)
        sent = w("sendtoaddress", w("getnewaddress"), 1)
        payments = {"lock time 0": unlocked, "sendtoaddress": sent, "from a confirmed payment": child}
        pool = node.rpc("getrawmempool")
        for name, txid in payments.items():
            assert_equal(txid in pool, True, f"{name} in the pool")
        tip = node.rpc("getbestblockhash")
        balance = w("getbalances")["mine"]
        node.stop()

        self.log("-reindex: after it, every payment is in the pool and none is abandoned")
        node.start(ARGS + ["-reindex", "-wallet=m"])
        wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=60, what="the old tip")
        wait_until(lambda: set(payments.values()) <= set(node.rpc("getrawmempool")), timeout=30,
                   what="the payments in the pool")
        for name, txid in payments.items():
            assert_equal(w("gettransaction", txid).get("abandoned", False), False, f"{name} abandoned")
        assert_equal(w("getbalances")["mine"], balance, "balances")
        node.stop()


if __name__ == "__main__":
    WalletReindexPendingTest().main()
