#!/usr/bin/env python3
"""migratewallet killed after each of its steps.

A legacy wallet holding a funded key and a funded watched script (so that a "_watchonly" companion
is made) is migrated by a node that kills itself (SIGKILL) once the k-th step of the migration is
done, for every k until the migration finishes unharmed. After the restart the name holds either
the untouched legacy wallet, which then migrates with its coins its own, or the whole migrated
wallet with its companion and all the coins; never half a wallet, never a false "already a
descriptor wallet", and nothing left in the wallet directory that the listing would show. The
kinds of legacy wallet: in a directory of its own, a bare file in the wallet directory, and an
encrypted one (which cannot be finished without its passphrase); --kind runs one of them and
--share a share of its steps, so that they run side by side as entries of their own."""

import os
from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.keys import test_secret
from test_framework.killed_steps import killed_after_step
from test_framework.legacy_wallet import FundedLegacySetup
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

KILL_AFTER = "HALMIRET_TEST_MIGRATION_KILL_AFTER"
DESCRIPTOR_ALREADY = "Error: This wallet is already a descriptor wallet"
OWN_COINS = Decimal("1.25")
WATCHED_COINS = Decimal("0.5")
# Kind -> (passphrase, bare file). The encrypted wallet's key-derivation rounds are few: what is
# tested is that the passphrase is needed, not its cost.
KINDS = {"dir": (None, False), "bare": (None, True), "locked": ("horse", False)}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class WalletMigrateCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--kind", choices=sorted(KINDS), action="append",
                            help="the kind of legacy wallet to migrate (repeatable; default: every kind)")

    def run_test(self):
        node = self.nodes[0]
        node.start()
        self.funded = FundedLegacySetup(node, test_secret(21), OWN_COINS, test_secret(22), WATCHED_COINS)
        self.own, self.watched = self.funded.own, self.funded.watched
        node.stop()

        for kind in self.options.kind or KINDS:
            passphrase, bare = KINDS[kind]
            self.log(f"{kind}: killed after each step of the migration")
            # Under --share the steps k of this share only: k - 1 a multiple of N plus I - 1.
            k = self.share
            while self.kill_at(node, kind, k, passphrase, bare):
                k += self.shares
            if k < 6:
                raise TestFailure(f"{kind}: the migration ended before step {k}; was the kill hook read?")
            self.log(f"{kind}: fewer than {k} steps, each of this share's survived")

    def kill_at(self, node, kind, k, passphrase, bare):
        """Migrates a fresh legacy wallet with a kill after step `k`; checks what the restart finds.
        False when the migration finished before step `k`."""
        name = f"{kind}{k}"
        # Written while the node is stopped: a start only to write a file would double the starts.
        file = self.funded.write(node, name, passphrase, rounds=1000, bare=bare)
        original = read_bytes(file)

        params = [name] if passphrase is None else [name, passphrase]
        step = killed_after_step(node, KILL_AFTER, k, lambda: node.rpc("migratewallet", *params, timeout=120),
                                 "migration")
        if step is None:
            # No step k: the migration ran to its end.
            self.check_migrated(node, name, loaded=True)
            node.stop()
            return False
        self.log(f"  {name}: {step}")

        node.start()
        # The first open of the name settles what the kill left; the listing is read after it. A
        # migration that was finished entered the wallet into the start-up setting: the start
        # opened it.
        try:
            loaded = name in node.rpc("listwallets")
            if not loaded:
                node.rpc("loadwallet", name)
                loaded = True
        except RPCError as e:
            loaded = False
            if e.message == DESCRIPTOR_ALREADY or "descriptor" in e.message:
                raise TestFailure(f"{name}: a legacy wallet refused as a descriptor wallet: {e.message}")
        listed = {w["name"] for w in node.rpc("listwalletdir")["wallets"]}
        if loaded:
            self.check_migrated(node, name, loaded=False)
            assert_equal({name, f"{name}_watchonly"} <= listed, True, f"{name}: listed after the restart ({listed})")
        else:
            self.log(f"  {name}: the legacy wallet is back")
            wallet_file = node.path("wallets", name) if bare else node.path("wallets", name, "wallet.dat")
            assert_equal(read_bytes(wallet_file), original, f"{name}: the legacy file after the restart")
            assert_equal(f"{name}_watchonly" in listed, False, f"{name}: no companion is listed")
            assert_equal(os.path.exists(node.path("wallets", f"{name}_watchonly")), False, f"{name}: no companion")
            node.rpc("migratewallet", *params, timeout=120)
            self.check_migrated(node, name, loaded=True)
        self.check_nothing_left(node, name, bare)
        node.stop()
        return True

    def check_migrated(self, node, name, loaded):
        """The whole migrated wallet: a descriptor wallet owning the funded key, and a companion
        watching the funded script."""
        companion = f"{name}_watchonly"
        if not loaded and companion not in node.rpc("listwallets"):
            node.rpc("loadwallet", companion)
        info = node.rpc("getwalletinfo", wallet=name)
        assert_equal(info["descriptors"], True, f"{name}: a descriptor wallet")
        assert_equal(node.rpc("getaddressinfo", self.own, wallet=name)["ismine"], True, f"{name}: the funded key")
        assert_equal(Decimal(str(node.rpc("getbalance", wallet=name))), OWN_COINS, f"{name}: its balance")
        assert_equal(node.rpc("getaddressinfo", self.watched, wallet=companion)["ismine"], True,
                     f"{companion}: the watched script")
        assert_equal(Decimal(str(node.rpc("getbalances", wallet=companion)["mine"]["trusted"])), WATCHED_COINS,
                     f"{companion}: its balance")
        if "unlocked_until" not in info:
            # Not a wallet without keys: it hands out new addresses.
            node.rpc("getnewaddress", wallet=name)

    def check_nothing_left(self, node, name, bare):
        """No record, no half-built database and no legacy file aside are left."""
        wallets = node.path("wallets")
        hidden = [f for f in os.listdir(wallets) if f.startswith(f".{name}.")]
        inside = [f for f in os.listdir(os.path.join(wallets, name)) if f.startswith(".")]
        assert_equal((hidden, inside), ([], []), f"{name}: files the migration left")
        backups = [f for f in os.listdir(os.path.join(wallets, name)) if f.endswith(".legacy.bak")]
        if bare:
            backups += [f for f in os.listdir(wallets) if f.startswith(f"{name}_") and f.endswith(".legacy.bak")]
        if not backups:
            raise TestFailure(f"{name}: no backup left")


if __name__ == "__main__":
    WalletMigrateCrashTest().main()
