#!/usr/bin/env python3
"""Wallet restrictions of -rpcauth logins: a user bound to w1 reaches w1 and nothing else (no -19
among several wallets, no other wallet by path, no creating, loading or unloading another, and
only w1 in the listings); a user bound to no wallet ("-") reaches none, a wallet named "-"
included; an unbound user reaches every wallet; an entry whose wallet field is empty cannot log
in (refused at start-up as an option, skipped in an -rpcauthfile)."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, rpcauth_entry

NONE_LOADED = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
               "(Note: A default wallet is no longer automatically created)")
NOT_LOADED = "Requested wallet does not exist or is not loaded"


class WalletAuthTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        auth_file = os.path.join(self.tmpdir, "rpcauth.txt")
        with open(auth_file, "w", encoding="utf8") as f:
            f.write(rpcauth_entry("erin", "pw-e") + ":\n")
        node.start(["-keypool=5", f"-rpcauth={rpcauth_entry('alice', 'pw-a', 'w1')}",
                    f"-rpcauth={rpcauth_entry('bob', 'pw-b', '-')}", f"-rpcauth={rpcauth_entry('carol', 'pw-c')}",
                    f"-rpcauthfile={auth_file}"])
        alice, bob, carol = "alice:pw-a", "bob:pw-b", "carol:pw-c"

        self.log("an unbound user creates and reaches every wallet")
        for name in ("w1", "w2", "-"):
            assert_equal(node.rpc("createwallet", name, auth=carol), {"name": name}, f"carol creates {name}")
        assert_equal(node.rpc("listwallets", auth=carol), ["w1", "w2", "-"], "carol's listing")
        assert_equal(node.rpc("getwalletinfo", wallet="w2", auth=carol)["walletname"], "w2", "carol selects w2")

        self.log("a user bound to w1")
        assert_equal(node.rpc("getwalletinfo", auth=alice)["walletname"], "w1", "w1 without a path among several")
        assert_equal(node.rpc("getwalletinfo", wallet="w1", auth=alice)["walletname"], "w1", "w1 by its path")
        assert_rpc_error(-18, NOT_LOADED, node.rpc, "getwalletinfo", wallet="w2", auth=alice)
        assert_rpc_error(-18, NOT_LOADED, node.rpc, "setwalletflag", "avoid_reuse", wallet="w2", auth=alice)
        assert_equal(node.rpc("listwallets", auth=alice), ["w1"], "alice's listing")
        assert_equal(node.rpc("listwalletdir", auth=alice), {"wallets": [{"name": "w1"}]}, "alice's directory listing")
        assert_rpc_error(-4, "Wallet usage is restricted.", node.rpc, "createwallet", "w3", auth=alice)
        assert_rpc_error(-18, NOT_LOADED, node.rpc, "unloadwallet", "w2", auth=alice)
        assert_equal(node.rpc("listwallets", auth=carol), ["w1", "w2", "-"], "w2 still loaded")

        self.log("a user bound to no wallet")
        assert_rpc_error(-18, NONE_LOADED, node.rpc, "getwalletinfo", auth=bob)
        assert_rpc_error(-18, NOT_LOADED, node.rpc, "getwalletinfo", wallet="-", auth=bob)
        assert_equal(node.rpc("listwallets", auth=bob), [], "bob's listing")
        assert_equal(node.rpc("listwalletdir", auth=bob), {"wallets": []}, "bob's directory listing")
        assert_rpc_error(-18, NOT_LOADED, node.rpc, "unloadwallet", "-", auth=bob)
        assert_equal(node.rpc("unloadwallet", "-", auth=carol), {}, "carol unloads -")
        assert_rpc_error(-18, "Wallet usage is restricted.", node.rpc, "loadwallet", "-", auth=bob)
        assert_rpc_error(-4, "Wallet usage is restricted.", node.rpc, "createwallet", "-x", auth=bob)
        assert_equal(node.rpc("listwallets", auth=carol), ["w1", "w2"], "nothing loaded for bob")

        self.log("w1 unloaded: alice's calls find no wallet, and she may load only w1")
        assert_equal(node.rpc("unloadwallet", "w1", auth=alice), {}, "alice unloads w1")
        assert_rpc_error(-18, NONE_LOADED, node.rpc, "getwalletinfo", auth=alice)
        assert_rpc_error(-18, "Wallet usage is restricted.", node.rpc, "loadwallet", "-", auth=alice)
        assert_equal(node.rpc("loadwallet", "w1", auth=alice), {"name": "w1"}, "alice loads w1")

        self.log("an entry with an empty wallet field cannot log in")
        try:
            node.rpc("getblockcount", auth="erin:pw-e")
            raise TestFailure("erin logged in")
        except TestFailure as e:
            if "HTTP 401" not in str(e):
                raise
        node.stop()
        run = self.expect_start_failure(node, [f"-rpcauth={rpcauth_entry('erin', 'pw-e')}:"])
        if "Invalid -rpcauth argument: value 1 of 1 is not of the form" not in run.stderr:
            raise TestFailure(f"start-up error: {run.stderr!r}")

    @staticmethod
    def expect_start_failure(node, args):
        import subprocess
        run = subprocess.run([node.binary, f"-datadir={node.datadir}", *args], capture_output=True, text=True,
                             timeout=120)
        assert_equal(run.returncode, 1, f"exit code with {args} ({run.stderr!r})")
        return run


if __name__ == "__main__":
    WalletAuthTest().main()
