#!/usr/bin/env python3
"""migratewallet and the legacy batch commands on the wallets a user can make: a name with no
wallet, a loaded descriptor wallet and an unloaded one are refused with the engine's texts and
left as they were; importmulti, importwallet and dumpwallet answer -4 on a descriptor wallet, and
dumpwallet leaves no file behind."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, rpcauth_entry

LEGACY_ONLY = "Only legacy wallets are supported by this command"
DESCRIPTOR_ALREADY = "Error: This wallet is already a descriptor wallet"


class WalletMigrateTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.rpc("createwallet", "w")
        node.rpc("createwallet", "other")

        self.log("the wallet to migrate must be named")
        assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                         node.rpc, "migratewallet")
        assert_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                         node.rpc, "migratewallet", "other", wallet="w")

        self.log("a login bound to one wallet never reaches the migration, nor the dump files")
        node.stop()
        node.start([f"-rpcauth={rpcauth_entry('alice', 'pw-a', 'w')}"])
        node.rpc("loadwallet", "w")
        node.rpc("loadwallet", "other")
        bound = "Method not available for wallet-restricted RPC users"
        for method, params in (("migratewallet", ["w"]), ("dumpwallet", ["d"]), ("importwallet", ["d"])):
            assert_rpc_error(-32601, bound, node.rpc, method, *params, wallet="w", auth="alice:pw-a")

        self.log("the engine's refusals come back as -4")
        assert_rpc_error(-4, "Error: Wallet does not exist", node.rpc, "migratewallet", "absent")
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", "w", None)
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", wallet="w")
        node.rpc("unloadwallet", "other")
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", "other", "passphrase")
        assert_equal(sorted(node.rpc("listwallets")), ["w"], "nothing was loaded or unloaded")
        node.rpc("loadwallet", "other")

        self.log("the legacy batch commands on a descriptor wallet")
        dump = os.path.join(node.datadir, "dump.txt")
        assert_rpc_error(-4, LEGACY_ONLY, node.rpc, "dumpwallet", dump, wallet="w")
        assert_rpc_error(-4, LEGACY_ONLY, node.rpc, "importwallet", dump, wallet="w")
        assert_rpc_error(-4, LEGACY_ONLY, node.rpc, "importmulti", [], wallet="w")
        if os.path.exists(dump):
            raise TestFailure("dumpwallet left a file behind")
        node.stop()


if __name__ == "__main__":
    WalletMigrateTest().main()
