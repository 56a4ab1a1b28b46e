#!/usr/bin/env python3
"""Funding and signing transactions with the wallet over RPC on one node: fundrawtransaction
followed by signrawtransactionwithwallet and sendrawtransaction; a watch-only wallet without keys
or coins building a PSBT that spends a signing wallet's ML-DSA-87 coin with the caller's solving
data, signed by walletprocesspsbt in the signing wallet, finalized and confirmed; explicit inputs
that do not cover the outputs refused without add_inputs; a fee rate below the chain's minimum of one token per 12 vB refused; and the main refusals
of the four commands with their exact texts."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

ARGS = ["-keypool=5"]
COIN = 100_000_000
SHORT = ("The preselected coins total amount does not cover the transaction target. Please allow other inputs to be "
         "automatically selected or include more coins manually")


def tokens(amount):
    return round(amount * COIN)


class WalletFundingPsbtTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "signer")
        node.rpc("createwallet", named={"wallet_name": "watch", "disable_private_keys": True, "blank": True})

        def s(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="signer", **kwargs)

        def watch(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="watch", **kwargs)

        foreign = payout_address(node)

        def mine(count=1):
            node.rpc("generatetoaddress", count, foreign)

        self.log("the signer holds ML-DSA-87 and bech32 coins")
        mldsa_address = s("getnewaddress", "", "mldsa87")
        bech32_address = s("getnewaddress", "", "bech32")
        node.rpc("generatetoaddress", 1, s("getnewaddress", "", "mldsa87"))
        mine(100)
        for address, amount in ((bech32_address, 3), (mldsa_address, 10)):
            s("sendtoaddress", address, amount)
        mine(1)

        # Kept for the ML-DSA cases below, out of reach of automatic selection until then.
        ml_coin = next(u for u in s("listunspent") if u["address"] == mldsa_address)
        ml_outpoint = {"txid": ml_coin["txid"], "vout": ml_coin["vout"]}
        s("lockunspent", False, [ml_outpoint])

        self.log("a bech32 input: the signed answer carries the fee and the fee rate")
        wpkh_coin = next(u for u in s("listunspent") if u["address"] == bech32_address)
        raw = node.rpc("createrawtransaction", [{"txid": wpkh_coin["txid"], "vout": wpkh_coin["vout"]}], {foreign: 0.5})
        funded = s("fundrawtransaction", raw, {"add_inputs": False, "segwit_inputs_only": True})
        signed = s("signrawtransactionwithwallet", funded["hex"])
        assert_equal(signed["complete"], True, "bech32 input signed")
        assert_equal(tokens(signed["fee"]), tokens(funded["fee"]), "fee of the signed transaction")
        if signed["feerate"] <= 0:
            raise TestFailure(f"feerate {signed['feerate']}")

        self.log("fundrawtransaction, signrawtransactionwithwallet, sendrawtransaction")
        raw = node.rpc("createrawtransaction", [], {foreign: 1})
        funded = s("fundrawtransaction", raw)
        assert_equal(sorted(funded), ["changepos", "fee", "hex"], "fundrawtransaction keys")
        decoded = node.rpc("decoderawtransaction", funded["hex"])
        assert_equal(len(decoded["vout"]), 2, "the payment and a change output")
        payment_pos = 1 - funded["changepos"]
        assert_equal(tokens(decoded["vout"][payment_pos]["value"]), COIN, "the payment kept its amount")
        if not all(not vin.get("txinwitness") and vin["scriptSig"]["hex"] == "" for vin in decoded["vin"]):
            raise TestFailure("fundrawtransaction signed an input")
        signed = s("signrawtransactionwithwallet", funded["hex"])
        assert_equal((signed["complete"], "errors" in signed), (True, False), "signed completely")
        txid = node.rpc("sendrawtransaction", signed["hex"])
        assert_equal(tokens(node.rpc("getmempoolentry", txid)["fees"]["base"]), tokens(funded["fee"]),
                     "the pool sees the funded fee")
        mine(1)

        self.log("an ML-DSA input, a witness spend, signs completely with a known fee")
        s("lockunspent", True, [ml_outpoint])
        raw = node.rpc("createrawtransaction", [{"txid": ml_coin["txid"], "vout": ml_coin["vout"]}], {foreign: 1})
        funded = s("fundrawtransaction", raw, {"add_inputs": False})
        signed = s("signrawtransactionwithwallet", funded["hex"])
        assert_equal((signed["complete"], tokens(signed["fee"])), (True, tokens(funded["fee"])), "ML-DSA input signed")
        assert_rpc_error(-8, "'all' is not a valid sighash parameter.", s, "signrawtransactionwithwallet",
                         funded["hex"], None, "all")

        self.log("a watch-only wallet builds a PSBT with solving data; the signer signs it; it confirms")
        descriptor = s("getaddressinfo", mldsa_address)["desc"]
        change = s("getrawchangeaddress", "mldsa87")
        psbt = watch("walletcreatefundedpsbt", [{"txid": ml_coin["txid"], "vout": ml_coin["vout"]}], {foreign: 5}, 0,
                     {"solving_data": {"descriptors": [descriptor]}, "changeAddress": change, "fee_rate": 2})
        assert_equal(sorted(psbt), ["changepos", "fee", "psbt"], "walletcreatefundedpsbt keys")
        unsigned = node.rpc("decodepsbt", psbt["psbt"])
        assert_equal(unsigned["tx"]["locktime"], 0, "locktime 0 given is kept")
        processed = s("walletprocesspsbt", psbt["psbt"])
        assert_equal((processed["complete"], "hex" in processed, "warnings" in processed), (True, True, False),
                     "the signer completes the PSBT")
        final = node.rpc("finalizepsbt", processed["psbt"])
        assert_equal((final["complete"], final["hex"]), (True, processed["hex"]), "finalizepsbt agrees")
        txid = node.rpc("sendrawtransaction", final["hex"])
        mine(1)
        confirmations = s("gettransaction", txid)["confirmations"]
        assert_equal(confirmations, 1, "the PSBT's transaction confirmed")

        self.log("walletprocesspsbt without signing leaves the PSBT incomplete")
        psbt = s("walletcreatefundedpsbt", [], {foreign: 1})["psbt"]
        updated = s("walletprocesspsbt", psbt, False)
        assert_equal((updated["complete"], "hex" in updated), (False, False), "not signed, no hex")
        updated = s("walletprocesspsbt", psbt, {"sign": False, "finalize": False})
        assert_equal(updated["complete"], False, "options object without signing")
        message = expect_error(-1, s, "walletprocesspsbt", psbt, {"sign": True}, "ALL")
        if not message.startswith("walletprocesspsbt "):
            raise TestFailure(f"options object with a third argument: {message[:80]!r}")
        assert_rpc_error(-3, "JSON value of type number for field sighashtype is not of expected type string", s,
                         "walletprocesspsbt", psbt, {"sighashtype": 1})
        assert_rpc_error(-3, "Unexpected key sighash", s, "walletprocesspsbt", psbt, {"sighash": "ALL"})
        message = expect_error(-22, s, "walletprocesspsbt", "not a psbt")
        if not message.startswith("TX decode failed "):
            raise TestFailure(f"bad base64: {message!r}")

        self.log("explicit inputs without add_inputs: a shortfall fails with -4")
        small = next(u for u in s("listunspent") if tokens(u["amount"]) < 10 * COIN)
        short = [{"txid": small["txid"], "vout": small["vout"]}]
        assert_rpc_error(-4, SHORT, s, "walletcreatefundedpsbt", short, {foreign: 40})
        assert_rpc_error(-4, SHORT, s, "fundrawtransaction",
                         node.rpc("createrawtransaction", short, {foreign: 40}), {"add_inputs": False})

        self.log("a fee rate below one token per 12 vB fails with the chain's minimum-fee text")
        raw = node.rpc("createrawtransaction", [], {foreign: 1})
        message = expect_error(-4, s, "fundrawtransaction", raw, {"fee_rate": 0.05})
        if not message.startswith("The chain has a minimum fee of 1 token per 12 vB, totaling "):
            raise TestFailure(f"below the chain's minimum: {message!r}")
        s("fundrawtransaction", raw, {"fee_rate": 0.1})

        self.log("the refusals that matter, with their texts")
        assert_rpc_error(-22, "TX decode failed", s, "fundrawtransaction", "00")
        assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", s,
                         "signrawtransactionwithwallet", "00")
        assert_rpc_error(-5, "Unknown change type 'bech32m'", s, "fundrawtransaction", raw, {"change_type": "bech32m"})
        assert_rpc_error(-8, "Cannot specify both change address and address type options", s, "fundrawtransaction",
                         raw, {"change_type": "mldsa87", "changeAddress": change})
        assert_rpc_error(-8, "Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)", s, "fundrawtransaction",
                         raw, {"fee_rate": 1, "feeRate": 0.0001})
        assert_rpc_error(-3, "Unexpected key foo", s, "fundrawtransaction", raw, {"foo": 1})
        assert_rpc_error(-8, "changePosition out of bounds", s, "fundrawtransaction", raw, {"changePosition": 2})
        assert_rpc_error(-8, "Invalid parameter 'subtract fee from output', destination x not found in tx outputs", s,
                         "fundrawtransaction", raw, {"subtractFeeFromOutputs": ["x"], "foo": 1})
        no_outputs = node.rpc("createrawtransaction", [], {})
        assert_rpc_error(-8, "TX must have at least one output", s, "fundrawtransaction", no_outputs)
        assert_rpc_error(-8, "Input weights should be specified in inputs rather than in options.", s,
                         "walletcreatefundedpsbt", [], {foreign: 1}, None, {"input_weights": []})
        unchecked = descriptor.split("#")[0]
        assert_rpc_error(-8, f"Unable to parse descriptor '{unchecked}': Missing checksum", s, "fundrawtransaction",
                         raw, {"solving_data": {"descriptors": [unchecked]}})
        assert_rpc_error(-5, "'zz' is not hex", s, "fundrawtransaction", raw, {"solving_data": {"scripts": ["zz"]}})

        self.log("subtractFeeFromOutputs [\"dummy\"] takes the fee from output 0")
        funded = s("fundrawtransaction", raw, {"subtractFeeFromOutputs": ["dummy"]})
        decoded = node.rpc("decoderawtransaction", funded["hex"])
        payment_pos = 1 - funded["changepos"]
        assert_equal(tokens(decoded["vout"][payment_pos]["value"]), COIN - tokens(funded["fee"]),
                     "the payment pays the fee")

        node.stop()


if __name__ == "__main__":
    WalletFundingPsbtTest().main()
