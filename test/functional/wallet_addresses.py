#!/usr/bin/env python3
"""The wallet's address commands over RPC: getnewaddress of each issued type and the "segwit"
alias, the refusals of unknown types and of the label "*" (the label first), a blank wallet
without keys; getrawchangeaddress kept out of the address book; labels set, listed by label and by
purpose; what getaddressinfo reports for ML-DSA-87, ML-DSA-44 and bech32 addresses, for a change
address and for an address the wallet never met; key-pool refills; a mined coin's address in
listaddressgroupings, the refusals of the legacy-only and signer commands on a descriptor wallet,
and walletdisplayaddress on a stand-in signer program whose echo matches, differs or is missing.
Every result is checked against its documentation (-rpcdoccheck)."""

import json
import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import PAYOUT_KEY, expect_error, payout_address
from test_framework.keys import base58check
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

# Answers each command with the file of that name in its directory.
SIGNER_SCRIPT = """#!/bin/sh
dir=$1
shift
cmd=none
for arg in "$@"; do
    case "$arg" in
        enumerate|displayaddress|getdescriptors) cmd=$arg ;;
    esac
done
cat "$dir/$cmd"
"""
FINGERPRINT = "0badf00d"
# The test networks' extended public key prefix.
TEST_XPUB_PREFIX = bytes([0x04, 0x35, 0xFC, 0x1E])

# Small key pools keep the ML-DSA key generation quick.
ARGS = ["-keypool=5"]
NO_KEYS = "Error: This wallet has no available keys"
BAD_PURPOSE = "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'."
LEGACY_ONLY = "Only legacy wallets are supported by this command"


class WalletAddressesTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        node.rpc("createwallet", "w")
        node.rpc("createwallet", named={"wallet_name": "blank", "blank": True})

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        self.log("getnewaddress of each type")
        kinds = {}
        for args in ((), ("", "mldsa87"), ("", "mldsa44"), ("", "bech32"), ("", "segwit"), ("", None)):
            address = w("getnewaddress", *args)
            info = w("getaddressinfo", address)
            assert_equal((info["address"], info["ismine"], info["isactive"], "parent_desc" in info),
                         (address, True, True, True), f"ownership of {args}")
            kinds[args] = (info["isscript"], info["iswitness"], info.get("witness_version"))
            if args == ("", "mldsa87"):
                mldsa87_info = info
            if args == ("", "bech32"):
                bech32_info = info
        mldsa = (True, True, None)
        assert_equal([kinds[k] for k in ((), ("", "mldsa87"), ("", "mldsa44"), ("", None))], [mldsa] * 4,
                     "ML-DSA addresses: scripts and witnesses without a version")
        assert_equal(kinds[("", "bech32")], (False, True, 0), "bech32 is a version-0 key hash")
        assert_equal(kinds[("", "segwit")], (False, True, 0), "segwit is bech32")

        self.log("refusals: unknown types, the label * first, a wallet without keys")
        for name in ("legacy", "p2sh-segwit", "bech32m", "unknown", ""):
            assert_rpc_error(-5, f"Unknown address type '{name}'", w, "getnewaddress", "", name)
            assert_rpc_error(-5, f"Unknown address type '{name}'", w, "getrawchangeaddress", name)
        assert_rpc_error(-11, "Invalid label name", w, "getnewaddress", "*", "bech32m")
        assert_rpc_error(-4, NO_KEYS, node.rpc, "getnewaddress", wallet="blank")
        assert_rpc_error(-4, NO_KEYS, node.rpc, "getrawchangeaddress", wallet="blank")

        self.log("getaddressinfo of ML-DSA-87 and bech32 receive addresses")
        for key in ("witness_version", "witness_program", "pubkey", "embedded"):
            if key in mldsa87_info:
                raise TestFailure(f"an ML-DSA-87 address reports {key}")
        if not mldsa87_info["parent_desc"].startswith("mldsa87("):
            raise TestFailure(f"ML-DSA-87 parent descriptor: {mldsa87_info['parent_desc']}")
        if not bech32_info["desc"].startswith("wpkh(") or not bech32_info["parent_desc"].startswith("wpkh("):
            raise TestFailure(f"bech32 descriptors: {bech32_info['desc']} / {bech32_info['parent_desc']}")
        assert_equal(bech32_info["hdseedid"], "0" * 40, "descriptor wallets have no seed id")
        if "'" in bech32_info["hdkeypath"] or "h" not in bech32_info["hdkeypath"]:
            raise TestFailure(f"descriptor key path {bech32_info['hdkeypath']}")
        assert_equal((bech32_info["labels"], bech32_info["use_txids"], bech32_info["ischange"]), ([""], [], False),
                     "bech32 labels, uses, change")
        assert_equal(len(bech32_info["pubkey"]), 66, "bech32 public key")

        self.log("getrawchangeaddress stays out of the address book")
        change = w("getrawchangeaddress", "bech32")
        change_info = w("getaddressinfo", change)
        assert_equal((change_info["ischange"], change_info["labels"]), (True, []), "a change address")
        if change in w("getaddressesbylabel", ""):
            raise TestFailure("the change address is in the address book")
        assert_equal(w("getaddressinfo", w("getrawchangeaddress"))["isscript"], True, "default change type")

        self.log("labels: set, replace, list by label and by purpose")
        foreign = payout_address(node)
        labelled = w("getnewaddress", "first", "bech32")
        w("setlabel", labelled, "second")
        w("setlabel", foreign, "shop")
        assert_equal(w("getaddressesbylabel", "second"), {labelled: {"purpose": "receive"}}, "replaced label")
        assert_equal(w("getaddressesbylabel", "shop"), {foreign: {"purpose": "send"}}, "a payee's label")
        assert_rpc_error(-11, "No addresses with label first", w, "getaddressesbylabel", "first")
        assert_rpc_error(-5, "Invalid Vorlane address", w, "setlabel", "nonsense", "*")
        assert_equal(w("listlabels"), ["", "second", "shop"], "all labels")
        assert_equal(w("listlabels", ""), ["", "second", "shop"], "the empty purpose")
        assert_equal(w("listlabels", "receive"), ["", "second"], "receive labels")
        assert_equal(w("listlabels", "send"), ["shop"], "send labels")
        assert_equal(w("listlabels", "refund"), [], "refund labels")
        assert_rpc_error(-8, BAD_PURPOSE, w, "listlabels", "Send")
        w("setlabel", change, "now labelled")
        assert_equal(w("getaddressinfo", change)["ischange"], False, "a labelled change address")

        self.log("getaddressinfo of an address the wallet never met")
        stranger = w("getaddressinfo", foreign)
        assert_equal([stranger[k] for k in ("ismine", "isactive", "iswatchonly", "solvable", "ischange")],
                     [False] * 5, "a stranger's relation")
        assert_equal((stranger["labels"], stranger["use_txids"], "desc" in stranger), (["shop"], [], False),
                     "a stranger's label and uses")
        expect_error(-5, w, "getaddressinfo", "nonsense")

        self.log("keypoolrefill")
        assert_equal(w("keypoolrefill"), None, "refill to the configured size")
        assert_equal(w("keypoolrefill", 8), None, "refill to 8")
        assert_equal(w("getwalletinfo")["keypoolsize"] >= 8, True, "pool after the refill")
        assert_rpc_error(-8, "Invalid parameter, expected valid size.", w, "keypoolrefill", -1)

        self.log("a mined coin's address in listaddressgroupings")
        assert_equal(w("listaddressgroupings"), [], "no transactions, no groups")
        miner = w("getnewaddress", "mined", "bech32")
        block = node.rpc("generatetoaddress", 1, miner)[0]
        node.rpc("generatetoaddress", 100, foreign)
        coinbase = node.rpc("getblock", block)["tx"][0]
        balance = w("getwalletinfo")["balance"]
        assert_equal(w("listaddressgroupings"), [[[miner, balance, "mined"]]], "one group of the mined address")
        assert_equal(w("getaddressinfo", miner)["use_txids"], [coinbase], "the mined address's transaction")

        self.log("legacy-only and signer commands on a descriptor wallet")
        assert_rpc_error(-4, LEGACY_ONLY, w, "newkeypool")
        assert_rpc_error(-4, LEGACY_ONLY, w, "addmultisigaddress", 1, [bech32_info["pubkey"]])
        assert_rpc_error(-1, "There is no ScriptPubKeyManager for this address", w, "walletdisplayaddress", labelled)
        assert_rpc_error(-5, "Invalid address", w, "walletdisplayaddress", "nonsense")
        node.stop()

        self.log("walletdisplayaddress on a stand-in signer")
        signer_dir = os.path.join(self.tmpdir, "signer")
        os.makedirs(signer_dir)

        def write(name, content):
            with open(os.path.join(signer_dir, name), "w", encoding="utf8") as f:
                f.write(content)

        write("signer.sh", SIGNER_SCRIPT)
        node.start(ARGS + [f"-signer=/bin/sh {signer_dir}/signer.sh {signer_dir}"])
        # A device key: the generator point under a fixed chain code, at depth 0.
        xpub = base58check(TEST_XPUB_PREFIX + bytes(9) + bytes([1]) * 32 + bytes.fromhex(PAYOUT_KEY))
        descriptors = {side: node.rpc("getdescriptorinfo", f"wpkh([{FINGERPRINT}/84h/1h/0h]{xpub}/{n}/*)")["descriptor"]
                       for side, n in (("receive", 0), ("internal", 1))}
        write("enumerate", json.dumps([{"fingerprint": FINGERPRINT, "model": "stand-in"}]))
        write("getdescriptors", json.dumps({"receive": [descriptors["receive"]], "internal": [descriptors["internal"]]}))
        node.rpc("createwallet", named={"wallet_name": "device", "disable_private_keys": True, "external_signer": True})
        shown = node.rpc("getnewaddress", "", "bech32", wallet="device")
        other = node.rpc("getnewaddress", "", "bech32", wallet="device")
        for echo, outcome in (({"address": shown}, None),
                              ({"address": other}, f"Signer echoed unexpected address {other}"),
                              ({}, "Signer did not echo address"),
                              ({"error": "refused"}, "Signer returned error: refused")):
            write("displayaddress", json.dumps(echo))
            if outcome is None:
                assert_equal(node.rpc("walletdisplayaddress", shown, wallet="device"), {"address": shown}, "a matching echo")
            else:
                assert_rpc_error(-1, outcome, node.rpc, "walletdisplayaddress", shown, wallet="device")
        node.stop()


if __name__ == "__main__":
    WalletAddressesTest().main()
