#!/usr/bin/env python3
"""Wallets over RPC: createwallet's variants and refusals, getwalletinfo's members, setwalletflag,
two or more wallets selected by their "/wallet/<name>" path (names with a blank and a slash
included) and -19 without one, the listings, loading and unloading with load_on_startup across a
restart, and the warning an unwritable start-up list gives under -nosettings."""

import json
import os

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

NONE_LOADED = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
               "(Note: A default wallet is no longer automatically created)")
SEVERAL = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
           "/wallet/<walletname> URI path.")
NOT_LOADED = "Requested wallet does not exist or is not loaded"
INFO_KEYS = ["walletname", "walletversion", "format", "balance", "unconfirmed_balance", "immature_balance", "txcount",
             "keypoolsize", "keypoolsize_hd_internal", "mintxfee", "paytxfee", "private_keys_enabled", "avoid_reuse",
             "scanning", "descriptors", "external_signer", "blank", "birthtime", "lastprocessedblock"]
# Small key pools keep the creations quick.
ARGS = ["-keypool=5"]


class WalletManagementTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)

        self.log("no wallet: empty listings, selection says none is loaded")
        assert_equal(node.rpc("listwallets"), [], "loaded wallets")
        assert_equal(node.rpc("listwalletdir"), {"wallets": []}, "stored wallets")
        assert_rpc_error(-18, NONE_LOADED, node.rpc, "getwalletinfo")

        self.log("createwallet and getwalletinfo of the only wallet")
        assert_equal(node.rpc("createwallet", "w1"), {"name": "w1"}, "plain creation")
        info = node.rpc("getwalletinfo")
        assert_equal(list(info), INFO_KEYS, "getwalletinfo members in order")
        assert_equal((info["walletname"], info["format"], info["walletversion"]), ("w1", "sqlite", 169900), "identity")
        assert_equal((info["descriptors"], info["private_keys_enabled"], info["blank"], info["scanning"]),
                     (True, True, False, False), "flags")
        assert_equal(info["keypoolsize"], 15, "receive keys: three types of five")
        assert_equal(info["lastprocessedblock"]["height"], 0, "last processed block")
        assert_equal(info["balance"], 0, "balance")

        self.log("createwallet variants")
        for named, warnings in (
            ({"wallet_name": "blank", "blank": True}, None),
            ({"wallet_name": "watch", "disable_private_keys": True}, None),
            ({"wallet_name": "locked", "passphrase": "secret"}, None),
            ({"wallet_name": "reuse", "avoid_reuse": True}, None),
            ({"wallet_name": "nopass", "passphrase": ""}, ["Empty string given as passphrase, wallet will not be encrypted."]),
        ):
            expected = {"name": named["wallet_name"]}
            if warnings:
                expected["warnings"] = warnings
            assert_equal(node.rpc("createwallet", named=named), expected, f"createwallet {named}")
        blank = node.rpc("getwalletinfo", wallet="blank")
        assert_equal((blank["blank"], blank["keypoolsize"]), (True, 0), "blank wallet")
        assert_equal(node.rpc("getwalletinfo", wallet="watch")["private_keys_enabled"], False, "watch-only wallet")
        locked = node.rpc("getwalletinfo", wallet="locked")
        assert_equal((locked["unlocked_until"], locked["keypoolsize"]), (0, 15), "encrypted wallet: locked, with keys")
        assert_equal(node.rpc("getwalletinfo", wallet="reuse")["avoid_reuse"], True, "avoid_reuse wallet")
        assert_equal("unlocked_until" in node.rpc("getwalletinfo", wallet="nopass"), False, "empty passphrase: not encrypted")

        assert_rpc_error(-4, "Legacy wallets are not supported. Create a descriptor wallet.",
                         node.rpc, "createwallet", named={"wallet_name": "legacy", "descriptors": False})
        assert_equal(os.path.exists(node.path("wallets", "legacy")), False, "no files for a refused legacy wallet")
        assert_rpc_error(-4, "Private keys must be disabled when using an external signer",
                         node.rpc, "createwallet", named={"wallet_name": "signer", "external_signer": True})
        assert_rpc_error(-4, "Wallet file verification failed. Failed to create database path "
                         f"'{node.path('wallets', 'w1')}'. Database already exists.", node.rpc, "createwallet", "w1")

        self.log("several wallets: -19 without a path, each by its path")
        assert_rpc_error(-19, SEVERAL, node.rpc, "getwalletinfo")
        for name in ("my wallet", "sub/dir", "100%"):
            assert_equal(node.rpc("createwallet", name), {"name": name}, f"createwallet {name!r}")
            assert_equal(node.rpc("getwalletinfo", wallet=name)["walletname"], name, f"selected {name!r}")
        assert_rpc_error(-18, NOT_LOADED, node.rpc, "getwalletinfo", wallet="no such wallet")
        loaded = node.rpc("listwallets")
        assert_equal(loaded, ["w1", "blank", "watch", "locked", "reuse", "nopass", "my wallet", "sub/dir", "100%"], "loaded")
        stored = sorted(w["name"] for w in node.rpc("listwalletdir")["wallets"])
        assert_equal(stored, sorted(loaded), "stored wallets")

        self.log("setwalletflag")
        assert_equal(node.rpc("setwalletflag", named={"flag": "avoid_reuse"}, wallet="w1"),
                     {"flag_name": "avoid_reuse", "flag_state": True,
                      "warnings": "You need to rescan the blockchain in order to correctly mark used destinations in "
                                  "the past. Until this is done, some destinations may be considered unused, even if "
                                  "the opposite is the case."}, "setting avoid_reuse")
        assert_rpc_error(-8, "Wallet flag is already set to true: avoid_reuse", node.rpc, "setwalletflag", "avoid_reuse",
                         wallet="w1")
        assert_rpc_error(-8, "Wallet flag is immutable: blank", node.rpc, "setwalletflag", "blank", wallet="w1")
        assert_rpc_error(-8, "Unknown wallet flag: Avoid_Reuse", node.rpc, "setwalletflag", "Avoid_Reuse", wallet="w1")
        assert_equal(node.rpc("getwalletinfo", wallet="w1")["avoid_reuse"], True, "flag seen")

        self.log("unloading, loading and the start-up list across a restart")
        assert_equal(node.rpc("unloadwallet", wallet="my wallet"), {}, "unload by path")
        assert_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                         node.rpc, "unloadwallet", "w1", wallet="blank")
        assert_equal(node.rpc("loadwallet", "my wallet", True), {"name": "my wallet"}, "load onto the start-up list")
        assert_rpc_error(-35, 'Wallet "my wallet" is already loaded.', node.rpc, "loadwallet", "my wallet")
        assert_equal(node.rpc("createwallet", named={"wallet_name": "boot", "load_on_startup": True}), {"name": "boot"},
                     "create onto the start-up list")
        with open(node.path("settings.json"), encoding="utf8") as f:
            assert_equal(json.load(f)["wallet"], ["my wallet", "boot"], "start-up list in settings.json")
        node.restart()
        assert_equal(node.rpc("listwallets"), ["my wallet", "boot"], "wallets loaded at start-up")
        assert_equal(node.rpc("getwalletinfo", wallet="boot")["walletname"], "boot", "boot selected")
        assert_equal(node.rpc("unloadwallet", "boot", False), {}, "unload off the start-up list")
        node.restart()
        assert_equal(node.rpc("listwallets"), ["my wallet"], "wallets loaded at the second start")
        assert_equal(node.rpc("loadwallet", "w1"), {"name": "w1"}, "w1 loads with its flag")
        assert_equal(node.rpc("getwalletinfo", wallet="w1")["avoid_reuse"], True, "flag stored")
        node.stop()

        self.log("-nosettings: the start-up list cannot change, which is a warning")
        node.start(ARGS + ["-nosettings"])
        assert_equal(node.rpc("listwallets"), [], "no start-up list under -nosettings")
        assert_equal(node.rpc("loadwallet", "w1", True),
                     {"name": "w1", "warnings": ["Wallet load on startup setting could not be updated, so wallet may "
                                                 "not be loaded next node startup."]}, "load with an unwritable list")
        assert_equal(node.rpc("unloadwallet", "w1", False),
                     {"warnings": ["Wallet load on startup setting could not be updated, so wallet may still be loaded "
                                   "next node startup."]}, "unload with an unwritable list")
        if node.rpc("listwallets") != []:
            raise TestFailure("the wallet stayed loaded")
        node.stop()


if __name__ == "__main__":
    WalletManagementTest().main()
