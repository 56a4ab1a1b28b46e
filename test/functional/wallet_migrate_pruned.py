#!/usr/bin/env python3
"""migratewallet on a pruned node whose pruned blocks the migrated wallets would have to scan.

A legacy wallet whose best block is the genesis block, on a -fastprune node pruned below its tip:
the migration is refused before anything is made, with the load's own words, and leaves no
backup, no companion and no start-up entry; the next start loads its wallets to the end."""

import json
import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.keys import test_secret
from test_framework.legacy_wallet import FundedLegacySetup
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

ARGS = ["-prune=1", "-fastprune"]
PRUNED = ("Wallet loading failed. Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
          "(download the whole blockchain again in case of a pruned node)")


class WalletMigratePrunedTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        funded = FundedLegacySetup(node, test_secret(51), "1.5", test_secret(52), "0.5")
        node.rpc("generatetoaddress", 600, payout_address(node), 1000000, timeout=600)
        if node.rpc("pruneblockchain", node.rpc("getblockcount") - 300) <= 0:
            raise TestFailure("pruneblockchain pruned nothing")
        file = funded.write(node, "g")
        with open(file, "rb") as f:
            original = f.read()
        walletdir = node.path("wallets")
        before = sorted(os.listdir(walletdir)), sorted(os.listdir(os.path.dirname(file)))

        self.log("refused before the backup, nothing made")
        assert_rpc_error(-4, PRUNED, node.rpc, "migratewallet", "g", timeout=120)
        assert_equal((sorted(os.listdir(walletdir)), sorted(os.listdir(os.path.dirname(file)))), before,
                     "no backup, no companion")
        with open(file, "rb") as f:
            assert_equal(f.read(), original, "the legacy file")
        with open(node.path("settings.json"), encoding="utf8") as f:
            entries = json.load(f).get("wallet", [])
        assert_equal([e for e in entries if e.startswith("g")], [], "no start-up entry")

        self.log("the next start loads its wallets to the end")
        node.stop()
        node.start(ARGS)
        if "Done loading" not in node.debug_log():
            raise TestFailure("the start did not reach the end of its loads")
        node.stop()


if __name__ == "__main__":
    WalletMigratePrunedTest().main()
