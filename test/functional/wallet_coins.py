#!/usr/bin/env python3
"""The wallet's coin commands over RPC: listunspent's depth, address, count, sum and amount
filters and its refusals; memory and persistent coin locks across unloadwallet and loadwallet;
the balance change of a parent and child simulated in order, the child first, and an output
spent twice; gethdkeys of a default wallet, and createwalletdescriptor's refusals there. Every
result is checked against its documentation (-rpcdoccheck)."""

from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.keys import COIN, to_amount, to_zelts
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

ARGS = ["-keypool=5"]


class WalletCoinsTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "w")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        outside = payout_address(node)
        first = w("getnewaddress", "first", "bech32")
        second = w("getnewaddress", "", "bech32")
        node.rpc("generatetoaddress", 2, first)
        node.rpc("generatetoaddress", 1, second)
        node.rpc("generatetoaddress", 100, outside, timeout=120)

        self.log("listunspent filters")
        mature = w("listunspent")
        assert_equal(len(mature), 3, "three mature coinbases")
        assert_equal(len(w("listunspent", 1, 9999999, [], True, {"include_immature_coinbase": True})), 3,
                     "no immature coinbase of the wallet")
        assert_equal(sorted(c["address"] for c in w("listunspent", 1, 9999999, [first])), [first, first],
                     "filtered to one address")
        labelled = w("listunspent", 1, 9999999, [first])[0]
        assert_equal((labelled["label"], labelled["spendable"], labelled["solvable"], labelled["safe"]),
                     ("first", True, True, True), "a labelled coinbase")
        if not labelled["desc"].startswith("wpkh(") or len(labelled["parent_descs"]) != 1:
            raise TestFailure(f"descriptors of a coin: {labelled['desc']} / {labelled['parent_descs']}")
        assert_equal(len(w("listunspent", 1, 9999999, [], True, {"maximumCount": 1})), 1, "one coin")
        assert_equal(len(w("listunspent", 1, 9999999, [], True, {"maximumCount": -1})), 3, "a negative count")
        assert_equal(len(w("listunspent", named={"maximumCount": 2})), 2, "a named query option")
        value = Decimal(str(mature[0]["amount"]))
        assert_equal(len(w("listunspent", 1, 9999999, [], True, {"minimumSumAmount": str(value + 1)})), 2,
                     "the coin reaching the sum is included")
        assert_equal(w("listunspent", 1, 9999999, [], True, {"minimumAmount": str(value + 1)}), [], "too large")
        assert_equal(w("listunspent", 104, 105), [], "depths beyond the oldest coin")
        assert_equal(len(w("listunspent", 102, 103)), 2, "the two oldest coins")
        assert_rpc_error(-5, "Invalid Vorlane address: nonsense", w, "listunspent", 1, 9999999, ["nonsense"])
        assert_rpc_error(-8, f"Invalid parameter, duplicated address: {first}", w, "listunspent", 1, 9999999,
                         [first, first])
        assert_rpc_error(-3, "Unexpected key colour", w, "listunspent", 1, 9999999, [], True, {"colour": 1})

        self.log("coin locks across unloadwallet and loadwallet")
        memory, persistent, free = ({"txid": c["txid"], "vout": c["vout"]} for c in mature)
        assert_equal(w("lockunspent", False, [memory]), True, "a memory lock")
        assert_equal(w("lockunspent", False, [persistent], True), True, "a persistent lock")
        assert_rpc_error(-8, "Invalid parameter, output already locked", w, "lockunspent", False, [memory])
        assert_rpc_error(-8, "Invalid parameter, expected locked output", w, "lockunspent", True, [memory, free])
        assert_equal(len(w("listlockunspent")), 2, "both locks stay after a refused unlock")
        assert_equal([c["txid"] for c in w("listunspent")], [free["txid"]], "locked coins are not listed")
        node.rpc("unloadwallet", "w")
        node.rpc("loadwallet", "w")
        assert_equal(w("listlockunspent"), [persistent], "only the persistent lock comes back")
        assert_equal(w("lockunspent", True), True, "unlock all")
        assert_equal(w("listlockunspent"), [], "nothing locked")
        node.rpc("unloadwallet", "w")
        node.rpc("loadwallet", "w")
        assert_equal(w("listlockunspent"), [], "the record went with the unlock")

        self.log("simulaterawtransaction of two transactions")
        coin = mature[0]
        coin_zelts = to_zelts(coin["amount"])
        back = w("getnewaddress", "", "bech32")
        parent = node.rpc("createrawtransaction", [{"txid": coin["txid"], "vout": coin["vout"]}],
                          [{outside: to_amount(COIN)}, {back: to_amount(coin_zelts - COIN - 10000)}])
        parent_txid = node.rpc("decoderawtransaction", parent)["txid"]
        child = node.rpc("createrawtransaction", [{"txid": parent_txid, "vout": 1}],
                         [{outside: to_amount(coin_zelts - COIN - 20000)}])
        twice = node.rpc("createrawtransaction", [{"txid": coin["txid"], "vout": coin["vout"]}],
                         [{back: to_amount(COIN)}])
        assert_equal(to_zelts(w("simulaterawtransaction", [parent])["balance_change"]), -(COIN + 10000),
                     "the parent alone: the payment and its fee")
        assert_equal(to_zelts(w("simulaterawtransaction", [parent, child])["balance_change"]), -coin_zelts,
                     "parent and child: the whole coin")
        assert_rpc_error(-8, "One or more transaction inputs are missing or have been spent already", w,
                         "simulaterawtransaction", [child, parent])
        assert_rpc_error(-8, "Transaction(s) are spending the same output more than once", w,
                         "simulaterawtransaction", [parent, twice])
        assert_rpc_error(-22, "Transaction hex string decoding failure.", w, "simulaterawtransaction", ["00"])

        self.log("gethdkeys and createwalletdescriptor on a default wallet")
        keys = w("gethdkeys")
        assert_equal(len(keys), 1, "one HD key")
        assert_equal((keys[0]["has_private"], len(keys[0]["descriptors"])), (True, 6), "six descriptors")
        assert_equal(all(d["active"] for d in keys[0]["descriptors"]), True, "all active")
        with_private = w("gethdkeys", named={"private": True})
        if not with_private[0]["xprv"] or with_private[0]["xprv"] == keys[0]["xpub"]:
            raise TestFailure("no xprv of the master key")
        for name in ("mldsa87", "mldsa44", "bech32", "segwit"):
            assert_rpc_error(-4, "Descriptor already exists", w, "createwalletdescriptor", name)
        for name in ("bech32m", "legacy", "p2sh-segwit", "Bech32"):
            assert_rpc_error(-5, f"Unknown address type '{name}'", w, "createwalletdescriptor", name)
        assert_rpc_error(-5, "Unable to parse HD key. Please provide a valid xpub", w, "createwalletdescriptor",
                         "bech32", {"hdkey": with_private[0]["xprv"]})
        node.rpc("createwallet", named={"wallet_name": "blank", "blank": True})
        assert_equal(node.rpc("gethdkeys", wallet="blank"), [], "a blank wallet has no HD key")
        assert_rpc_error(-5, "Unable to determine which HD key to use from active descriptors. Please specify with "
                         "'hdkey'", node.rpc, "createwalletdescriptor", "mldsa87", wallet="blank")
        node.stop()


if __name__ == "__main__":
    WalletCoinsTest().main()
