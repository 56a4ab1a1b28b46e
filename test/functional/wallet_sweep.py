#!/usr/bin/env python3
"""sweepprivkeys over RPC: a confirmed coin and a pool coin of a fixed test key swept with a
label into a fresh receiving address of the wallet; the refusals of bad keys, unknown options,
the label "*" and a key with nothing to sweep; coins a pool transaction already spends and
immature coinbases left out (and said so in the log); and a sweep whose broadcast is refused (its
fee is above -maxtxfee), which leaves the address book and the key pool as they were."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.keys import COINBASE_MATURITY, Wallet, to_zelts, wif, test_secret
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

ARGS = ["-keypool=5"]


class WalletSweepTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "w")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        self.log("a confirmed and a pool coin of one key")
        # Only the mined coins pay the keys: the blocks maturing them pay elsewhere. The pool
        # coin comes from another key, so that no confirmed coin of the swept key is spent in
        # the pool (the sweep would take it too, and the pool would refuse the conflict).
        keys = Wallet(node, first_key=40)
        funder = Wallet(node, first_key=42)
        keys.mine(1)
        funder.mine(1)
        node.rpc("generatetoaddress", COINBASE_MATURITY, payout_address(node), timeout=120)
        confirmed = keys.take()
        _, pool_txid, _ = funder.send(fee=2000, to=keys.key.address)
        pool_value = to_zelts(node.rpc("getrawtransaction", pool_txid, True)["vout"][0]["value"])
        pool_coin = {"txid": pool_txid, "vout": 0, "value": pool_value}
        total = confirmed["value"] + pool_coin["value"]

        self.log("refusals before anything is reserved")
        pool_before = w("getwalletinfo")["keypoolsize"]
        assert_rpc_error(-5, "Invalid private key encoding", w, "sweepprivkeys", {"privkeys": ["nonsense"]})
        assert_rpc_error(-8, "Unrecognised option 'colour'", w, "sweepprivkeys",
                         {"privkeys": [keys.key.wif], "colour": 1})
        assert_rpc_error(-11, "Invalid label name", w, "sweepprivkeys", {"label": "*", "privkeys": ["nonsense"]})
        assert_rpc_error(-6, "No value to sweep", w, "sweepprivkeys", {"privkeys": []})
        assert_rpc_error(-6, "No value to sweep", w, "sweepprivkeys", {"privkeys": [wif(test_secret(99))]})
        assert_equal(w("getwalletinfo")["keypoolsize"], pool_before, "refusals keep the key pool")

        self.log("the sweep")
        txid = w("sweepprivkeys", {"privkeys": [keys.key.wif, keys.key.wif], "label": "swept"})
        tx = node.rpc("getrawtransaction", txid, True)
        spent = sorted((i["txid"], i["vout"]) for i in tx["vin"])
        assert_equal(spent, sorted([(confirmed["txid"], confirmed["vout"]), (pool_coin["txid"], pool_coin["vout"])]),
                     "both coins, each once")
        assert_equal(len(tx["vout"]), 1, "one output")
        address = tx["vout"][0]["scriptPubKey"]["address"]
        fee = total - to_zelts(tx["vout"][0]["value"])
        if not 0 < fee < 100000:
            raise TestFailure(f"sweep fee {fee}")
        assert_equal(w("getaddressesbylabel", "swept"), {address: {"purpose": "receive"}}, "the labelled address")
        assert_equal(w("getaddressinfo", address)["ismine"], True, "the wallet owns the address")
        node.rpc("generatetoaddress", 1, payout_address(node))
        assert_equal([c["txid"] for c in w("listunspent", 1, 9999999, [address])], [txid], "the swept coin")

        self.log("a coin a pool transaction spends and an immature coinbase are left out")
        # One mature coinbase of the key and one immature: either as an input would have the
        # pool refuse the whole sweep. The first sweep takes the mature one; a second finds it
        # spent in the pool and the other still immature, so it has nothing to sweep.
        other = Wallet(node, first_key=41)
        other.mine(1)
        node.rpc("generatetoaddress", COINBASE_MATURITY, payout_address(node), timeout=120)
        other.mine(1)
        mature = other.take()
        first = w("sweepprivkeys", {"privkeys": [other.key.wif]})
        assert_equal([(i["txid"], i["vout"]) for i in node.rpc("getrawtransaction", first, True)["vin"]],
                     [(mature["txid"], mature["vout"])], "only the mature coinbase")
        assert_rpc_error(-6, "No value to sweep", w, "sweepprivkeys", {"privkeys": [other.key.wif]})
        log = node.debug_log()
        for note in ("left out 0 output(s) a pool transaction already spends and 1 immature coinbase output(s)",
                     "left out 1 output(s) a pool transaction already spends and 1 immature coinbase output(s)"):
            if note not in log:
                raise TestFailure(f"the log does not say: {note}")

        self.log("a refused broadcast changes nothing")
        # The wallet's minimum fee rate makes the sweep's fee larger than -maxtxfee allows.
        spare = Wallet(node, first_key=43)
        spare.mine(1)
        node.rpc("generatetoaddress", COINBASE_MATURITY, payout_address(node), timeout=120)
        node.restart(ARGS + ["-mintxfee=0.01", "-maxtxfee=0.0001"])
        node.rpc("loadwallet", "w")
        pool_before = w("getwalletinfo")["keypoolsize"]
        labels_before = w("listlabels")
        try:
            w("sweepprivkeys", {"privkeys": [spare.key.wif], "label": "refused"})
        except RPCError as e:
            assert_equal(e.code, -25, "a fee above -maxtxfee")
        else:
            raise TestFailure("a sweep above -maxtxfee was accepted")
        assert_equal(w("getwalletinfo")["keypoolsize"], pool_before, "the key went back to the pool")
        assert_equal(w("listlabels"), labels_before, "no label was left behind")
        assert_rpc_error(-11, "No addresses with label refused", w, "getaddressesbylabel", "refused")
        node.stop()


if __name__ == "__main__":
    WalletSweepTest().main()
