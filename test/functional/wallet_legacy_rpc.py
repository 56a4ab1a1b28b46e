#!/usr/bin/env python3
"""The legacy single-key commands on the wallets a user can make: every wallet createwallet makes
is a descriptor wallet, so importprivkey, importpubkey, dumpprivkey, dumpmasterprivkey and
sethdseed answer -4 there, and importaddress refuses a wallet with private keys. Into a wallet
with private keys disabled, importaddress adds an addr() descriptor that listdescriptors shows,
and its rescan finds the address's earlier payment, which getbalances then counts."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import PAYOUT_KEY, payout_address, payout_wif
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, wait_until

LEGACY_ONLY = "Only legacy wallets are supported by this command"
COIN = 100_000_000



def synced(node, wallet):
    """Waits until `wallet` has processed the node's tip (blocks reach wallets through a queue)."""
    height = node.rpc("getblockcount")
    wait_until(lambda: node.rpc("getwalletinfo", wallet=wallet)["lastprocessedblock"]["height"] == height,
               what=f"{wallet} at height {height}")

class WalletLegacyRpcTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(["-keypool=5"])
        foreign = payout_address(node)
        node.rpc("createwallet", "w")
        address = node.rpc("getnewaddress", "", "bech32", wallet="w")

        self.log("the legacy-only commands on a descriptor wallet")
        for method, params in (
            ("importprivkey", [payout_wif(), "", False]),
            ("importpubkey", [PAYOUT_KEY, "", False]),
            ("dumpprivkey", [address]),
            ("dumpmasterprivkey", []),
            ("sethdseed", []),
        ):
            assert_rpc_error(-4, LEGACY_ONLY, node.rpc, method, *params, wallet="w")
        assert_rpc_error(-4, "Cannot import address in wallet with private keys enabled. Create wallet with no "
                         "private keys to watch specific addresses/scripts", node.rpc, "importaddress", address,
                         wallet="w")

        self.log("importaddress into a wallet without private keys finds the earlier payment")
        node.rpc("generatetoaddress", 1, address, 1000000)
        node.rpc("generatetoaddress", 100, foreign, 1000000, timeout=120)
        node.rpc("createwallet", named={"wallet_name": "watch", "disable_private_keys": True, "blank": True})
        assert_rpc_error(-5, "Invalid Vorlane address or script", node.rpc, "importaddress", "not an address",
                         wallet="watch")
        assert_equal(node.rpc("importaddress", address, "mined", wallet="watch"), None, "importaddress")
        descriptors = node.rpc("listdescriptors", wallet="watch")["descriptors"]
        assert_equal(len(descriptors), 1, "one descriptor")
        if not descriptors[0]["desc"].startswith(f"addr({address})#"):
            raise TestFailure(f"unexpected descriptor {descriptors[0]['desc']}")
        assert_equal(descriptors[0]["active"], False, "not active")
        synced(node, "w")
        synced(node, "watch")
        expected = node.rpc("getbalances", wallet="w")["mine"]["trusted"]
        if expected <= 0:
            raise TestFailure(f"the paying wallet has no mature coins ({expected})")
        assert_equal(node.rpc("getbalances", wallet="watch")["mine"]["trusted"], expected, "the payment is counted")
        assert_equal(node.rpc("getaddressesbylabel", "mined", wallet="watch"), {address: {"purpose": "receive"}},
                     "labelled")
        node.stop()


if __name__ == "__main__":
    WalletLegacyRpcTest().main()
