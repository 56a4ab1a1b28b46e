#!/usr/bin/env python3
"""Paying addresses and reading balances over RPC on one node with three wallets: a mined
wallet's coinbase immature at 100 confirmations and trusted at 101; payments from coins of each
address type paying at least a twelfth of a token per vB and the wallet's floor of 84 tokens per
1,000 vB; sendtoaddress with comments, subtractfeefromamount and verbose; sendmany to three
addresses whose outputs come out in varying orders; balances of the paid wallet before and after
the block that confirms it; getreceivedbyaddress with minconf 0 and 1; setfeerate followed by a
payment at that rate; and a payment to a key-hash address, which the network would refuse,
turned away with the balance unchanged."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import PAYOUT_KEY, payout_address
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

ARGS = ["-keypool=5"]
COIN = 100_000_000


def tokens(amount):
    return round(amount * COIN)


class WalletSendTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        for name in ("w", "r"):
            node.rpc("createwallet", name)

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        def r(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="r", **kwargs)

        foreign = payout_address(node)

        def mine(count=1):
            node.rpc("generatetoaddress", count, foreign)

        def entry(txid):
            """Fee in tokens, virtual size and outputs of a pool transaction."""
            pool = node.rpc("getmempoolentry", txid)
            outputs = node.rpc("getrawtransaction", txid, True)["vout"]
            return tokens(pool["fees"]["base"]), pool["vsize"], outputs

        def paid_to(outputs, address):
            return [tokens(o["value"]) for o in outputs if o["scriptPubKey"].get("address") == address]

        def check_fee_floor(txid, what):
            fee, vsize, _ = entry(txid)
            if fee < vsize // 12 or fee * 1000 < 84 * vsize:
                raise TestFailure(f"{what}: fee {fee} for {vsize} vB is below the floor")
            return fee, vsize

        self.log("a coinbase is immature at 100 confirmations and trusted at 101")
        node.rpc("generatetoaddress", 1, w("getnewaddress", "", "bech32"))
        mine(99)
        balances = w("getbalances")
        subsidy = tokens(balances["mine"]["immature"])
        if subsidy <= 0:
            raise TestFailure(f"no immature coinbase: {balances}")
        assert_equal((tokens(balances["mine"]["trusted"]), tokens(w("getbalance"))), (0, 0), "nothing trusted at 100")
        assert_equal(balances["lastprocessedblock"]["height"], 100, "last processed block")
        mine(1)
        balances = w("getbalances")
        assert_equal((tokens(balances["mine"]["trusted"]), tokens(balances["mine"]["immature"])), (subsidy, 0),
                     "trusted at 101")
        assert_equal("used" in balances["mine"] or "watchonly" in balances, False, "no used or watch-only member")
        mine(20)

        self.log("a payment to a key-hash address is refused and nothing is spent")
        descriptor = node.rpc("getdescriptorinfo", f"pkh({PAYOUT_KEY})")["descriptor"]
        key_hash = node.rpc("deriveaddresses", descriptor)[0]
        before = w("getbalances")["mine"]
        refused = "Output kind not accepted by the network: "
        assert_rpc_error(-5, refused + key_hash, w, "sendtoaddress", key_hash, 1)
        assert_rpc_error(-5, refused + key_hash, w, "sendmany", "", {foreign: 1, key_hash: 1})
        assert_rpc_error(-5, refused + "data", w, "sendmany", "", {foreign: 1, "data": "00"})
        assert_equal(w("getbalances")["mine"], before, "balance after the refusals")
        assert_equal(node.rpc("getrawmempool"), [], "nothing reached the pool")

        self.log("payments from coins of each address type pay at least the chain's minimum fee")
        for kind in ("mldsa87", "mldsa44", "bech32"):
            node.rpc("createwallet", kind)
            address = node.rpc("getnewaddress", "", kind, wallet=kind)
            w("sendtoaddress", address, 2)
            mine(1)
            txid = node.rpc("sendtoaddress", foreign, 1, wallet=kind)
            check_fee_floor(txid, kind)
            mine(1)

        self.log("sendtoaddress: comments, verbose, subtractfeefromamount")
        to_r = r("getnewaddress")
        txid = w("sendtoaddress", to_r, 3, "for the rent", "the landlord")
        fee, vsize = check_fee_floor(txid, "sendtoaddress")
        assert_equal(paid_to(entry(txid)[2], to_r), [3 * COIN], "the recipient's output")
        stored = w("gettransaction", txid)
        assert_equal((stored["comment"], stored["to"]), ("for the rent", "the landlord"), "stored notes")

        self.log("balances of the paid wallet before and after the confirming block")
        # The paid wallet hears of the pool's new transaction on the notification thread.
        node.rpc("syncwithvalidationinterfacequeue")
        balances = r("getbalances")["mine"]
        assert_equal((tokens(balances["trusted"]), tokens(balances["untrusted_pending"])), (0, 3 * COIN),
                     "pending before the block")
        assert_equal(tokens(r("getunconfirmedbalance")), 3 * COIN, "getunconfirmedbalance")
        assert_equal((tokens(r("getreceivedbyaddress", to_r, 0)), tokens(r("getreceivedbyaddress", to_r))), (3 * COIN, 0),
                     "received with minconf 0 and 1 before the block")
        assert_rpc_error(-4, "Address not found in wallet", w, "getreceivedbyaddress", to_r)
        mine(1)
        balances = r("getbalances")["mine"]
        assert_equal((tokens(balances["trusted"]), tokens(balances["untrusted_pending"])), (3 * COIN, 0),
                     "trusted after the block")
        assert_equal(tokens(r("getreceivedbyaddress", to_r)), 3 * COIN, "received after the block")
        assert_equal(tokens(r("getreceivedbylabel", "")), 3 * COIN, "received by the default label")

        second = r("getnewaddress")
        result = w("sendtoaddress", second, 1, "", "", True, None, None, "unset", None, None, True)
        assert_equal(sorted(result), ["fee_reason", "txid"], "verbose keys")
        fee, _, outputs = entry(result["txid"])
        assert_equal(paid_to(outputs, second), [COIN - fee], "the recipient pays the fee")
        mine(1)

        self.log("sendmany to three addresses: one transaction, outputs in varying orders")
        targets = [r("getnewaddress") for _ in range(3)]
        orders = set()
        for _ in range(8):
            txid = w("sendmany", "", {targets[0]: 0.1, targets[1]: 0.2, targets[2]: 0.3}, 1, "three")
            outputs = entry(txid)[2]
            order = tuple(targets.index(o["scriptPubKey"]["address"]) for o in outputs
                          if o["scriptPubKey"].get("address") in targets)
            assert_equal(sorted(order), [0, 1, 2], "each address paid once")
            orders.add(order)
        if len(orders) < 2:
            raise TestFailure(f"eight sendmany calls kept one output order: {orders}")
        mine(1)

        self.log("setfeerate: the next payment uses that rate")
        reply = w("setfeerate", 5)
        assert_equal((reply["fee_rate"], reply["result"]), (5.0, "Fee rate for transactions with this wallet successfully set to 5.000 token/vB"),
                     "setfeerate")
        txid = w("sendtoaddress", r("getnewaddress"), 1)
        fee, vsize, _ = entry(txid)
        # The fee is settled against the largest signed size, so it may pass the rate a little.
        if not 5000 <= fee * 1000 // vsize < 5100:
            raise TestFailure(f"fee {fee} for {vsize} vB is not 5 tokens per vB")
        assert_equal(w("setfeerate", 0)["fee_rate"], 0.0, "setting cleared")
        mine(1)

        node.stop()


if __name__ == "__main__":
    WalletSendTest().main()
