#!/usr/bin/env python3
"""A migration's rollback on a wallet disk that fails under it.

The companion's reload fails (the test node's hook), so the migration of the legacy wallet g rolls
back, and every write of the rollback's clean-up fails with an I/O error while a control file
exists. The answer is a failure that says the migration could not be undone and names the backup
and the migrated file; no start-up entry is made for g or its companion, so that the next start,
the disk mended, comes up with nothing loaded. The next open of g then finishes the rollback, and
g migrates whole with its coins."""

import os
from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.keys import test_secret
from test_framework.legacy_wallet import FundedLegacySetup
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

FAIL_LOAD = "HALMIRET_TEST_MIGRATION_FAIL_LOAD"
CLEANUP_FAULT = "HALMIRET_TEST_CLEANUP_FAULT_FILE"
OWN_COINS = Decimal("1.25")
WATCHED_COINS = Decimal("0.5")


class WalletMigrateRollbackFaultTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        funded = FundedLegacySetup(node, test_secret(41), OWN_COINS, test_secret(42), WATCHED_COINS)
        node.stop()
        legacy_file = funded.write(node, "g")
        dead_disk = os.path.join(self.tmpdir, "wallet-disk-dead")
        open(dead_disk, "w").close()

        os.environ.update({FAIL_LOAD: "g_watchonly", CLEANUP_FAULT: dead_disk})
        try:
            node.start()
        finally:
            del os.environ[FAIL_LOAD], os.environ[CLEANUP_FAULT]
        try:
            node.rpc("migratewallet", "g", timeout=120)
            raise TestFailure("a rollback whose put-back failed was answered as a success")
        except RPCError as e:
            message = e.message
        self.log(f"the answer: {message}")
        if not message.startswith("The migration of wallet 'g' could not be undone: "):
            raise TestFailure(f"the answer does not say the rollback failed: {message}")
        backups = [f for f in os.listdir(node.path("wallets", "g")) if f.endswith(".legacy.bak")]
        assert_equal(len(backups), 1, "one backup")
        for named in (node.path("wallets", "g", backups[0]), legacy_file):
            if named not in message:
                raise TestFailure(f"the answer does not name {named}: {message}")
        assert_equal(node.rpc("listwallets"), [], "nothing left loaded")
        node.stop()

        # The disk mended: the start comes up and loads nothing, as no entry was made.
        os.remove(dead_disk)
        node.start()
        assert_equal(node.rpc("listwallets"), [], "no start-up entry for g or its companion")
        node.rpc("migratewallet", "g", timeout=120)
        if "a migration cut short was undone" not in node.debug_log():
            raise TestFailure("the open of g did not finish the rollback")
        assert_equal(Decimal(str(node.rpc("getbalance", wallet="g"))), OWN_COINS, "g's balance")
        assert_equal(Decimal(str(node.rpc("getbalances", wallet="g_watchonly")["mine"]["trusted"])), WATCHED_COINS,
                     "the companion's balance")
        node.stop()


if __name__ == "__main__":
    WalletMigrateRollbackFaultTest().main()
