#!/usr/bin/env python3
"""The general payment commands over RPC on one node: send with its defaults (stored and relayed,
only "txid" and "complete"), with psbt true and with add_to_wallet false (nothing stored or
relayed), from a watch-only wallet (a PSBT, incomplete); a payment to a key-hash address refused
with nothing stored; a failing send with lock_unspents leaving no coin locked; two threads paying
from a wallet of two coins never both succeeding with one coin; bumpfee (the original leaves the
pool and is marked replaced, the rate rises by at least 5,000 per 1,000 vB), bumpfee refused for
a transaction that does not signal replaceability, and psbtbumpfee returning an unsigned
replacement without storing it."""

import threading

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import PAYOUT_KEY, payout_address
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

ARGS = ["-keypool=5"]
COIN = 100_000_000


def tokens(amount):
    return round(amount * COIN)


class WalletSendFamilyTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "w")
        node.rpc("createwallet", "r")
        node.rpc("createwallet", named={"wallet_name": "watch", "disable_private_keys": True, "blank": True})

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        foreign = payout_address(node)

        def mine(count=1):
            node.rpc("generatetoaddress", count, foreign)

        def rate(txid):
            """Fee per 1,000 vB of a pool transaction, in tokens."""
            pool = node.rpc("getmempoolentry", txid)
            return tokens(pool["fees"]["base"]) * 1000 // pool["vsize"]

        self.log("the wallet holds mined coins")
        node.rpc("generatetoaddress", 3, w("getnewaddress", "", "mldsa87"))
        node.rpc("generatetoaddress", 2, w("getnewaddress", "", "bech32"))
        mine(100)
        to_r = node.rpc("getnewaddress", wallet="r")

        self.log("send with defaults stores and relays, answering txid and complete only")
        result = w("send", {to_r: 1})
        assert_equal(sorted(result), ["complete", "txid"], "default send keys")
        assert_equal(result["complete"], True, "complete")
        if result["txid"] not in node.rpc("getrawmempool"):
            raise TestFailure("the payment did not reach the pool")

        self.log("psbt true and add_to_wallet false return the transaction and store nothing")
        pool = set(node.rpc("getrawmempool"))
        for options in ({"psbt": True}, {"add_to_wallet": False}):
            result = w("send", {to_r: 1}, None, "unset", None, options)
            assert_equal(sorted(result), ["complete", "hex", "psbt", "txid"], f"keys with {options}")
            assert_rpc_error(-5, "Invalid or non-wallet transaction id", w, "gettransaction", result["txid"])
            decoded = node.rpc("decoderawtransaction", result["hex"])
            assert_equal(decoded["txid"], result["txid"], "hex and txid agree")
        assert_equal(set(node.rpc("getrawmempool")), pool, "nothing relayed")

        self.log("a watch-only wallet gets an incomplete PSBT back")
        coin = w("listunspent")[0]
        descriptor = w("getaddressinfo", coin["address"])["desc"]
        result = node.rpc("send", {foreign: 1}, None, "unset", None,
                          {"inputs": [{"txid": coin["txid"], "vout": coin["vout"]}],
                           "solving_data": {"descriptors": [descriptor]},
                           "change_address": w("getrawchangeaddress"), "fee_rate": 1}, wallet="watch")
        assert_equal((sorted(result), result["complete"]), (["complete", "psbt"], False), "watch-only send")
        processed = w("walletprocesspsbt", result["psbt"])
        assert_equal(processed["complete"], True, "the keys' wallet completes it")

        self.log("a payment to a key-hash address is refused and nothing is stored")
        descriptor = node.rpc("getdescriptorinfo", f"pkh({PAYOUT_KEY})")["descriptor"]
        key_hash = node.rpc("deriveaddresses", descriptor)[0]
        count = len(w("listtransactions", "*", 1000))
        assert_rpc_error(-5, "Output kind not accepted by the network: " + key_hash, w, "send", {key_hash: 1})
        assert_rpc_error(-5, "Output kind not accepted by the network: " + key_hash, w, "send", {to_r: 1},
                         None, "unset", None, {"change_address": key_hash})
        assert_equal(len(w("listtransactions", "*", 1000)), count, "nothing stored")
        built = w("send", {key_hash: 1}, None, "unset", None, {"psbt": True})
        assert_equal(built["complete"], True, "a PSBT to such an output is still built")

        self.log("a failing send with lock_unspents leaves nothing locked")
        assert_rpc_error(-4, "Insufficient funds", w, "send", {to_r: 1_000_000}, None, "unset", None,
                         {"lock_unspents": True})
        assert_equal(w("listlockunspent"), [], "no coin locked")
        result = w("send", {to_r: 1}, None, "unset", None, {"lock_unspents": True, "psbt": True})
        locked = w("listlockunspent")
        if not locked:
            raise TestFailure("lock_unspents locked nothing")
        w("lockunspent", True)

        self.log("two payments at once from a wallet of two coins never both succeed")
        node.rpc("createwallet", "two")
        for _ in range(2):
            w("sendtoaddress", node.rpc("getnewaddress", "", "bech32", wallet="two"), 10)
        mine(1)
        outcomes = []

        def pay():
            try:
                node.rpc("send", {foreign: 15}, wallet="two")
                outcomes.append("ok")
            except RPCError as e:
                outcomes.append(e.code)

        threads = [threading.Thread(target=pay) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert_equal(sorted(outcomes, key=str), [-4, "ok"], "one payment, one refusal")

        self.log("bumpfee replaces the payment at a higher rate")
        sent = w("send", {to_r: 1})["txid"]
        before = rate(sent)
        bumped = w("bumpfee", sent)
        assert_equal(sorted(bumped), ["errors", "fee", "origfee", "txid"], "bumpfee keys")
        assert_equal(bumped["errors"], [], "no notes")
        pool = node.rpc("getrawmempool")
        assert_equal((sent in pool, bumped["txid"] in pool), (False, True), "the replacement took its place")
        assert_equal(w("gettransaction", sent).get("replaced_by_txid"), bumped["txid"], "marked replaced")
        if rate(bumped["txid"]) < before + 5000:
            raise TestFailure(f"rate {rate(bumped['txid'])} is not 5,000 above {before}")

        self.log("psbtbumpfee returns an unsigned replacement and stores nothing")
        result = w("psbtbumpfee", bumped["txid"], {"fee_rate": 50})
        assert_equal(sorted(result), ["errors", "fee", "origfee", "psbt"], "psbtbumpfee keys")
        assert_equal(bumped["txid"] in node.rpc("getrawmempool"), True, "the replaced transaction stays")
        if tokens(result["fee"]) <= tokens(result["origfee"]):
            raise TestFailure(f"psbtbumpfee fee {result['fee']} not above {result['origfee']}")

        self.log("refusals: not replaceable, watch-only bumpfee, an unknown txid, empty outputs, a key-hash output")
        fixed = w("send", {to_r: 1}, None, "unset", None, {"replaceable": False})["txid"]
        assert_rpc_error(-4, "Transaction is not BIP 125 replaceable", w, "bumpfee", fixed)
        assert_rpc_error(-4, "bumpfee is not available with wallets that have private keys disabled. Use psbtbumpfee "
                         "instead.", node.rpc, "bumpfee", "zz", wallet="watch")
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", w, "bumpfee", "11" * 32)
        assert_rpc_error(-8, "Invalid parameter, output argument cannot be an empty array", w, "bumpfee",
                         bumped["txid"], {"outputs": []})
        assert_rpc_error(-5, "Output kind not accepted by the network: " + key_hash, w, "bumpfee", bumped["txid"],
                         {"outputs": [{key_hash: 1}]})
        assert_rpc_error(-8, "The options 'outputs' and 'original_change_index' are incompatible. You can only either "
                         "specify a new set of outputs, or designate a change output to be recycled.", w, "bumpfee",
                         bumped["txid"], {"outputs": [{to_r: 1}], "original_change_index": 0})
        assert_rpc_error(-3, "Unexpected key feeRate", w, "bumpfee", bumped["txid"], {"feeRate": 1})
        assert_rpc_error(-8, "confTarget and conf_target options should not both be set. Use conf_target (confTarget "
                         "is deprecated).", w, "bumpfee", bumped["txid"], {"confTarget": 2, "conf_target": 2})
        assert_rpc_error(-1, "JSON integer out of range", w, "bumpfee", bumped["txid"], {"original_change_index": -1})
        result = w("bumpfee", fixed, {"require_replacable": False})
        assert_equal(result["errors"], [], "replaced when replaceability is not required")
        mine(1)

        self.log("sendall: named inputs, a fixed amount with two shares, send_max, everything to one address")
        node.rpc("createwallet", "all")

        def a(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="all", **kwargs)

        for amount in (3, 2, 1):
            w("sendtoaddress", a("getnewaddress", "", "bech32"), amount)
        w("sendtoaddress", a("getnewaddress", "", "mldsa87"), 4)
        mine(1)
        smallest = min(a("listunspent"), key=lambda u: u["amount"])
        one, two = node.rpc("getnewaddress", wallet="r"), node.rpc("getnewaddress", wallet="r")
        result = a("sendall", [one], None, "unset", None,
                   {"inputs": [{"txid": smallest["txid"], "vout": smallest["vout"]}], "fee_rate": 2})
        tx = node.rpc("getrawtransaction", result["txid"], True)
        assert_equal((len(tx["vin"]), len(tx["vout"])), (1, 1), "one named input, no change")
        fee = tokens(node.rpc("getmempoolentry", result["txid"])["fees"]["base"])
        assert_equal(tokens(tx["vout"][0]["value"]), COIN - fee, "the whole coin less the fee")
        mine(1)
        result = a("sendall", [{foreign: 0.5}, one, two], None, "unset", 3)
        tx = node.rpc("getrawtransaction", result["txid"], True)
        paid = {o["scriptPubKey"]["address"]: tokens(o["value"]) for o in tx["vout"]}
        assert_equal(paid[foreign], COIN // 2, "the fixed amount")
        if not 0 <= paid[one] - paid[two] <= 1:
            raise TestFailure(f"shares {paid[one]} and {paid[two]}")
        assert_equal(a("getbalances")["mine"]["trusted"], 0, "nothing left")
        spent = tx["vin"][0]
        mine(1)

        assert_rpc_error(-8, "Must provide at least one address without a specified amount", w, "sendall", [{one: 1}])
        assert_rpc_error(-8, "Cannot combine send_max with specific inputs.", w, "sendall", [one], None, "unset", None,
                         {"inputs": [], "send_max": False})
        assert_rpc_error(-8, "Cannot combine minconf or maxconf with specific inputs.", w, "sendall", [one], None,
                         "unset", None, {"inputs": [], "minconf": 0})
        assert_rpc_error(-8, "Invalid minconf (minconf cannot be negative): -1", w, "sendall", [one], None, "unset",
                         None, {"minconf": -1})
        assert_rpc_error(-8, "maxconf can't be lower than minconf: -1 < 0", w, "sendall", [one], None, "unset", None,
                         {"maxconf": -1})
        assert_rpc_error(-8, "Invalid parameter, duplicated address: " + one, w, "sendall", [one, one])
        assert_rpc_error(-5, "Output kind not accepted by the network: " + key_hash, w, "sendall", [key_hash])
        assert_rpc_error(-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                         "excluding uneconomic UTXOs with 'send_max' option.", a, "sendall", [one])
        assert_rpc_error(-6, "Total value of UTXO pool too low to pay for transaction, try using lower feerate.", a,
                         "sendall", [one], None, "unset", None, {"send_max": True})
        assert_rpc_error(-8, f"Input not available. UTXO ({spent['txid']}:{spent['vout']}) was already spent.", a,
                         "sendall", [one], None, "unset", None,
                         {"inputs": [{"txid": spent["txid"], "vout": spent["vout"]}]})
        assert_rpc_error(-8, f"Input not found. UTXO ({'11' * 32}:0) is not part of wallet.", a, "sendall", [one],
                         None, "unset", None, {"inputs": [{"txid": "11" * 32, "vout": 0}]})
        built = w("sendall", [one], None, "unset", None, {"psbt": True, "lock_unspents": True})
        assert_equal(built["complete"], True, "a PSBT of everything")
        if not w("listlockunspent"):
            raise TestFailure("sendall's lock_unspents locked nothing")
        w("lockunspent", True)

        node.stop()


if __name__ == "__main__":
    WalletSendFamilyTest().main()
