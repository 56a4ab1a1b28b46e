#!/usr/bin/env python3
"""The wallet's history over RPC on one node with two wallets: listtransactions oldest first,
with a window and a label filter; listsinceblock from the tip (only what is unconfirmed), across
a reorganisation made with invalidateblock (the abandoned branch's entries in "removed") and
without the removed list; gettransaction with its fee and the decoded transaction; abandoning a
payment that left the pool (its coins spendable again, the call repeatable); and the received
tallies per address and per label, with include_empty and address_filter."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, wait_until

COIN = 100_000_000


def tokens(amount):
    return round(amount * COIN)


class WalletHistoryTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(["-keypool=5"])
        for name in ("w", "r"):
            node.rpc("createwallet", name)

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        def r(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="r", **kwargs)

        foreign = payout_address(node)

        def mine(count=1):
            return node.rpc("generatetoaddress", count, foreign)

        self.log("a mined wallet pays a labelled address of another wallet three times")
        node.rpc("generatetoaddress", 1, w("getnewaddress", "", "bech32"))
        mine(100)
        rent = r("getnewaddress", "rent")
        other = r("getnewaddress", "other")
        idle = r("getnewaddress", "idle")
        txids = [w("sendtoaddress", rent, 1), w("sendtoaddress", other, 2)]
        mine(1)
        txids.append(w("sendtoaddress", rent, 3))
        # The payee learns of the pool transaction through the node's notification queue.
        wait_until(lambda: len(r("listtransactions")) == 3, what="the payee sees the pool transaction")

        self.log("listtransactions lists oldest first, windows and filters by label")
        listed = r("listtransactions")
        assert_equal([e["txid"] for e in listed], txids, "oldest first")
        assert_equal([e["category"] for e in listed], ["receive"] * 3, "categories")
        assert_equal([e["txid"] for e in r("listtransactions", "*", 1, 1)], [txids[1]], "window")
        assert_equal([e["txid"] for e in r("listtransactions", "rent")], [txids[0], txids[2]], "label filter")
        assert_equal(r("listtransactions", "*", 0), [], "count 0")
        assert_rpc_error(-8, "Label argument must be a valid label name or \"*\".", r, "listtransactions", "")
        assert_rpc_error(-8, "Negative count", r, "listtransactions", "*", -1)
        assert_rpc_error(-8, "Negative from", r, "listtransactions", "*", 1, -1)
        sends = [e for e in w("listtransactions", "*", 100) if e["category"] == "send"]
        assert_equal(sorted({e["txid"] for e in sends}), sorted(txids), "the payer's send entries")
        if any(e["fee"] >= 0 for e in sends):
            raise TestFailure(f"send entries without a negative fee: {sends}")

        self.log("gettransaction: amount, fee, details and the decoded transaction")
        paid = w("gettransaction", txids[1])
        assert_equal(tokens(paid["amount"]), -2 * COIN, "the payer's amount leaves the fee out")
        if tokens(paid["fee"]) >= 0:
            raise TestFailure(f"fee {paid['fee']}")
        assert_equal("decoded" in paid, False, "no decoded without verbose")
        got = r("gettransaction", txids[1], None, True)
        assert_equal((tokens(got["amount"]), "fee" in got), (2 * COIN, False), "the payee's amount, no fee")
        assert_equal(got["decoded"]["txid"], txids[1], "decoded")
        assert_equal([(d["category"], d["label"]) for d in got["details"]], [("receive", "other")], "details")
        assert_equal(got["confirmations"], 1, "confirmations")
        assert_equal(got["lastprocessedblock"]["hash"], node.rpc("getbestblockhash"), "last processed block")
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", r, "gettransaction", "00" * 32)
        expect_error(-8, r, "gettransaction", "zz")

        self.log("listsinceblock from the tip lists only what is unconfirmed")
        tip = node.rpc("getbestblockhash")
        since = r("listsinceblock", tip)
        assert_equal([e["txid"] for e in since["transactions"]], [txids[2]], "unconfirmed only")
        assert_equal((since["removed"], since["lastblock"]), ([], tip), "nothing removed, lastblock the tip")
        assert_rpc_error(-5, "Block not found", r, "listsinceblock", "11" * 32)
        assert_rpc_error(-8, "Invalid parameter", r, "listsinceblock", tip, 0)
        assert_rpc_error(-11, "Invalid label name", r, "listsinceblock", tip, 1, None, True, False, "*")

        self.log("across a reorganisation the abandoned branch's entries are in \"removed\"")
        confirming = mine(1)[0]
        node.rpc("invalidateblock", confirming)
        # Another payee, so that the new blocks differ from the invalidated one.
        node.rpc("generatetoaddress", 2, w("getnewaddress"))
        since = r("listsinceblock", confirming)
        assert_equal([e["txid"] for e in since["removed"]], [txids[2]], "removed")
        if txids[2] not in [e["txid"] for e in since["transactions"]]:
            raise TestFailure(f"the payment back in the pool or chain is not listed: {since}")
        assert_equal("removed" in r("listsinceblock", confirming, 1, None, False), False, "include_removed false")
        assert_equal(r("listsinceblock", None, 2)["lastblock"],
                     node.rpc("getblockhash", node.rpc("getblockcount") - 1), "lastblock trails by target - 1")
        node.rpc("reconsiderblock", confirming)

        self.log("the received tallies")
        by_address = {e["address"]: e for e in r("listreceivedbyaddress")}
        assert_equal(sorted(by_address), sorted([rent, other]), "paid labelled addresses")
        assert_equal(tokens(by_address[rent]["amount"]), 4 * COIN, "rent received")
        assert_equal(sorted(by_address[rent]["txids"]), sorted([txids[0], txids[2]]), "rent's transactions")
        with_empty = {e["address"]: e for e in r("listreceivedbyaddress", 1, True)}
        assert_equal((tokens(with_empty[idle]["amount"]), with_empty[idle]["confirmations"], with_empty[idle]["txids"]),
                     (0, 0, []), "an unpaid address with include_empty")
        assert_equal([e["address"] for e in r("listreceivedbyaddress", 1, False, None, other)], [other], "filter")
        assert_equal(r("listreceivedbyaddress", 1, True, None, foreign), [], "an address outside the book")
        assert_rpc_error(-4, "address_filter parameter was invalid", r, "listreceivedbyaddress", 1, False, None, "nope")
        by_label = [(e["label"], tokens(e["amount"])) for e in r("listreceivedbylabel", 1, True)]
        assert_equal(by_label, [("idle", 0), ("other", 2 * COIN), ("rent", 4 * COIN)], "labels")

        self.log("a payment that left the pool can be abandoned and its coins spent again")
        mine(1)
        before = tokens(w("getbalance"))
        stuck = w("sendtoaddress", foreign, 5)
        assert_rpc_error(-5, "Transaction not eligible for abandonment", w, "abandontransaction", stuck)
        node.restart(["-keypool=5", "-persistmempool=0", "-walletbroadcast=0"])
        node.rpc("loadwallet", "w")
        assert_equal(node.rpc("getrawmempool"), [], "the pool forgot the payment")
        assert_equal(w("abandontransaction", stuck), None, "abandoned")
        assert_equal(w("abandontransaction", stuck), None, "abandoned again")
        assert_equal(tokens(w("getbalance")), before, "its coins are spendable again")
        assert_equal({e["abandoned"] for e in w("listtransactions", "*", 100) if e["txid"] == stuck}, {True},
                     "abandoned in the listing")
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", w, "abandontransaction", "00" * 32)
        assert_rpc_error(-5, "Transaction not eligible for abandonment", w, "abandontransaction", txids[0])
        node.stop()


if __name__ == "__main__":
    WalletHistoryTest().main()
