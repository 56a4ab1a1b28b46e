#!/usr/bin/env python3
"""A stop that lands in a migration's final load keeps the finished migration.

A legacy wallet holding a funded key and a funded watched script is migrated by a node that sends
itself SIGTERM once the migrated files are in place, so that the reloads' rescans are cut short by
the stop. The answer says the wallet was migrated and is completed at its next load; nothing is
rolled back: after the restart the migrated descriptor wallet and its companion load at start-up,
rescanned, with their coins. No second migration is needed or possible."""

import os
from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.keys import test_secret
from test_framework.legacy_wallet import FundedLegacySetup
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

STOP_AT = "HALMIRET_TEST_MIGRATION_STOP_AT"
OWN_COINS = Decimal("1.25")
WATCHED_COINS = Decimal("0.5")
SQLITE_HEADER = b"SQLite format 3\0"


class WalletMigrateStopTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        funded = FundedLegacySetup(node, test_secret(31), OWN_COINS, test_secret(32), WATCHED_COINS)
        name = "lg"
        file = funded.write(node, name, rounds=1000)
        node.stop()

        os.environ[STOP_AT] = "migrated wallet in place"
        try:
            node.start()
        finally:
            del os.environ[STOP_AT]
        expected = f"Wallet '{name}' was migrated; loading it was interrupted by the stop and is completed at its next load."
        try:
            node.rpc("migratewallet", name, timeout=120)
        except RPCError as e:
            assert_equal(e.message, expected, "the answer of a migration whose load the stop cut short")
        else:
            raise TestFailure("the migration answered success although its load was cut short")
        node.wait_for_exit(0)
        log = node.debug_log()
        if "Rescan interrupted by shutdown request" not in log:
            raise TestFailure("the stop did not cut the reload's rescan short")
        if "Rolling back migration" in log:
            raise TestFailure("the finished migration was rolled back")
        with open(file, "rb") as f:
            assert_equal(f.read(len(SQLITE_HEADER)), SQLITE_HEADER, "the wallet file after the stop: the migrated one")

        before = node.debug_log().count("Rescanning")
        node.start()
        companion = f"{name}_watchonly"
        loaded = node.rpc("listwallets")
        assert_equal(companion in loaded, True, "the companion loaded at start-up")
        assert_equal(name in loaded, True, "the migrated wallet loaded at start-up")
        if node.debug_log().count("Rescanning") == before:
            raise TestFailure(f"{name}'s next load did not redo its rescan")
        info = node.rpc("getwalletinfo", wallet=name)
        assert_equal(info["descriptors"], True, f"{name}: a descriptor wallet")
        assert_equal(Decimal(str(node.rpc("getbalance", wallet=name))), OWN_COINS, f"{name}: its balance")
        assert_equal(Decimal(str(node.rpc("getbalances", wallet=companion)["mine"]["trusted"])), WATCHED_COINS,
                     f"{companion}: its balance")
        node.stop()


if __name__ == "__main__":
    WalletMigrateStopTest().main()
