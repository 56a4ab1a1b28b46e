#!/usr/bin/env python3
"""A migration cut short once its watch-only companion is made, then the companion opened first.

A legacy wallet g holding a funded key (1.25) and a funded watched script (0.75) is migrated by a
node that kills itself (SIGKILL) right after the companion g_watchonly is made. After the restart
loadwallet g_watchonly settles g's migration first: it is undone, and the load answers -18 naming
g. Then loadwallet g (-18, a legacy file), migratewallet g: g and g_watchonly are loaded once each,
holding 1.25 and 0.75, also after a restart. A companion loaded all the same (here: while the
record was moved aside) is never removed from under itself: loadwallet g and migratewallet g
answer -4 and change nothing until it is unloaded. No name is listed twice, and a second load of a
loaded name answers -35."""

import os
from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.keys import test_secret
from test_framework.killed_steps import killed_after_step
from test_framework.legacy_wallet import FundedLegacySetup
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

KILL_AFTER = "HALMIRET_TEST_MIGRATION_KILL_AFTER"
COMPANION_MADE = "watch-only companion made"
OWN_COINS = Decimal("1.25")
WATCHED_COINS = Decimal("0.75")


class WalletMigrateCompanionTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        self.funded = FundedLegacySetup(node, test_secret(31), OWN_COINS, test_secret(32), WATCHED_COINS)
        node.stop()
        self.step = self.companion_step(node)

        self.log("the companion loaded first settles the migration")
        self.cut(node, "g")
        self.expect_error(node, -18,
                          "The migration of wallet 'g' was cut short and was undone; 'g_watchonly' was part of it "
                          "and is gone: migrate 'g' again.", "loadwallet", "g_watchonly")
        assert_equal("g_watchonly" in self.listed(node), False, "the undone companion is listed")
        self.expect_error(node, -18, None, "loadwallet", "g")
        node.rpc("migratewallet", "g", timeout=120)
        self.check_whole(node, "g")
        self.expect_error(node, -35, 'Wallet "g_watchonly" is already loaded.', "loadwallet", "g_watchonly")
        node.rpc("unloadwallet", "g_watchonly")
        node.rpc("loadwallet", "g_watchonly")
        self.check_whole(node, "g")
        node.stop()
        node.start()
        self.check_whole(node, "g")
        node.stop()

        self.log("a companion loaded while the record names it keeps its files")
        self.cut(node, "h")
        mark = node.path("wallets", "h", ".migration")
        aside = os.path.join(self.tmpdir, "h.migration")
        os.rename(mark, aside)
        node.rpc("loadwallet", "h_watchonly")
        os.rename(aside, mark)
        refusal = ("The migration of wallet 'h' was cut short and cannot be undone while its companion "
                   "'h_watchonly' is loaded: unload it, then load or migrate 'h' again.")
        for method in ("loadwallet", "migratewallet"):
            self.expect_error(node, -4, refusal, method, "h")
            assert_equal(os.path.exists(node.path("wallets", "h_watchonly", "wallet.dat")), True,
                         f"the loaded companion's file after {method}")
            assert_equal(os.path.exists(mark), True, f"the record after {method}")
        names = node.rpc("listwallets")
        assert_equal(len(names), len(set(names)), f"a name listed twice: {names}")
        node.rpc("unloadwallet", "h_watchonly")
        self.expect_error(node, -18, None, "loadwallet", "h")
        assert_equal(os.path.exists(node.path("wallets", "h_watchonly")), False, "the undone companion")
        node.rpc("migratewallet", "h", timeout=120)
        self.check_whole(node, "h")
        node.stop()
        node.start()
        self.check_whole(node, "h")
        node.stop()

    def companion_step(self, node):
        """The number of the migration step that makes the watch-only companion: a migration run
        to its end logs nothing of its steps, so a kill after each is tried until the step is met."""
        for k in range(1, 20):
            name = f"probe{k}"
            node.start()
            self.funded.write(node, name)
            node.stop()
            if self.migrate_killed(node, name, k) == COMPANION_MADE:
                return k
        raise TestFailure("no migration step makes the watch-only companion")

    def migrate_killed(self, node, name, k):
        """Migrates `name` on a node that kills itself after step `k`; the name of that step."""
        step = killed_after_step(node, KILL_AFTER, k, lambda: node.rpc("migratewallet", name, timeout=120),
                                 "migration")
        if step is None:
            raise TestFailure(f"{name}: the migration ended before step {k}")
        return step.split(": ", 1)[1] if step.startswith(f"migration step {k}: ") else None

    def cut(self, node, name):
        """A legacy wallet `name` whose migration was killed once its companion was made; the node
        started again, nothing loaded but the miner."""
        node.start()
        self.funded.write(node, name)
        node.stop()
        assert_equal(self.migrate_killed(node, name, self.step), COMPANION_MADE, f"{name}: the step killed at")
        node.start()
        listed = self.listed(node)
        assert_equal({name, f"{name}_watchonly"} <= listed, True, f"{name}: listed after the kill ({listed})")

    def listed(self, node):
        return {w["name"] for w in node.rpc("listwalletdir")["wallets"]}

    def expect_error(self, node, code, message, method, *params):
        try:
            node.rpc(method, *params, timeout=120)
        except RPCError as e:
            assert_equal(e.code, code, f"{method} {params}: {e.message}")
            if message is not None:
                assert_equal(e.message, message, f"{method} {params}")
            return
        raise TestFailure(f"{method} {params} answered success")

    def check_whole(self, node, name):
        """`name` and its companion loaded once each (the legacy wallet was never loaded at
        start-up, so after a restart it is loaded here), holding their coins."""
        companion = f"{name}_watchonly"
        if name not in node.rpc("listwallets"):
            node.rpc("loadwallet", name)
        names = node.rpc("listwallets")
        assert_equal(len(names), len(set(names)), f"a name listed twice: {names}")
        assert_equal({name, companion} <= set(names), True, f"loaded: {names}")
        assert_equal(node.rpc("getwalletinfo", wallet=name)["descriptors"], True, f"{name}: a descriptor wallet")
        assert_equal(Decimal(str(node.rpc("getbalance", wallet=name))), OWN_COINS, f"{name}: its balance")
        assert_equal(Decimal(str(node.rpc("getbalances", wallet=companion)["mine"]["trusted"])), WATCHED_COINS,
                     f"{companion}: its balance")


if __name__ == "__main__":
    WalletMigrateCompanionTest().main()
