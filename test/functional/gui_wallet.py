#!/usr/bin/env python3
"""halmiret-qt on regtest (offscreen, -server) with wallets the window holds models of: wallets
created and loaded over RPC are taken into the window while it runs; a mined wallet pays a second
one; the payment's fee is bumped; after a restart that forgets the pool, a payment that left it
is abandoned once its wallet is loaded again; two unloads and a stop end the program with
status 0."""

from test_framework.gui import GuiTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, wait_until

COIN = 100_000_000


def tokens(amount):
    return round(amount * COIN)


class GuiWalletTest(GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node) + ["-debug=qt"])

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        def r(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="r", **kwargs)

        self.log("wallets made over RPC reach the running window")
        for name in ("w", "r"):
            assert_equal(node.rpc("createwallet", name)["name"], name, "created")
        assert_equal(sorted(node.rpc("listwallets")), ["r", "w"], "both loaded")

        self.log("a mined wallet pays the other one")
        node.rpc("generatetoaddress", 101, w("getnewaddress"))
        if tokens(w("getbalance")) < 4 * COIN:
            raise TestFailure(f"the mature coinbase holds only {w('getbalance')}")
        to = r("getnewaddress", "from w")
        paid = w("sendtoaddress", to, 3)
        assert_equal(node.rpc("getrawmempool"), [paid], "the payment waits in the pool")
        wait_until(lambda: tokens(r("getbalances")["mine"]["untrusted_pending"]) == 3 * COIN, timeout=30,
                   what="the payee seeing the payment unconfirmed")

        self.log("the payment's fee is raised")
        bumped = w("bumpfee", paid)
        if bumped["fee"] <= bumped["origfee"]:
            raise TestFailure(f"bumped fee {bumped['fee']} is not above {bumped['origfee']}")
        assert_equal(node.rpc("getrawmempool"), [bumped["txid"]], "the replacement took its place")
        confirmed = bumped["txid"]
        node.rpc("generatetoaddress", 1, payout_address(node))
        assert_equal(tokens(r("getbalance")), 3 * COIN, "the payee's coins confirmed")

        self.log("a payment that left the pool is abandoned while its wallet's model is live")
        stuck = w("sendtoaddress", to, 1)
        node.restart(self.gui_args(node) + ["-debug=qt", "-persistmempool=0", "-walletbroadcast=0"])
        node.rpc("loadwallet", "w")
        assert_equal(node.rpc("getrawmempool"), [], "the pool forgot the payment")
        assert_equal(w("abandontransaction", stuck), None, "abandoned")
        assert_equal({e["abandoned"] for e in w("listtransactions", "*", 100) if e["txid"] == stuck}, {True},
                     "abandoned in the listing")
        assert_rpc_error(-5, "Transaction not eligible for abandonment", w, "abandontransaction", confirmed)

        self.log("the window lets go of unloaded wallets, and the program ends cleanly")
        node.rpc("loadwallet", "r")
        w("unloadwallet")
        r("unloadwallet")
        assert_equal(node.rpc("listwallets"), [], "nothing loaded")
        node.rpc("loadwallet", "w")
        node.stop()
        if node.last_stop_seconds > 30:
            raise TestFailure(f"the program took {node.last_stop_seconds:.1f} s to exit after stop")


if __name__ == "__main__":
    GuiWalletTest().main()
