#!/usr/bin/env python3
"""createwallet killed after each of its steps.

A node that kills itself (SIGKILL) once the k-th step of a wallet's creation is done, for every k
until the creation finishes: after the restart the name is either free (not listed, and a new
createwallet of it succeeds) or the whole wallet, which loads and gives addresses; one made with a
passphrase is never there unencrypted. A data file with the wallet's header and no record, as a
creation cut short by older versions left it, is taken by createwallet and still refused by
loadwallet. --kind runs the creations of one kind (the record-less file goes with "plain"), so
that the kinds run side by side as entries of their own."""

import os
import sqlite3

from test_framework.framework import HalmiretTestFramework
from test_framework.killed_steps import killed_after_step
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

KILL_AFTER = "HALMIRET_TEST_CREATION_KILL_AFTER"
PASSPHRASE = "horse"
# Kind -> (passphrase, blank).
KINDS = {"plain": (None, False), "locked": (PASSPHRASE, False), "blanklocked": (PASSPHRASE, True)}


class WalletCreateCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--kind", choices=sorted(KINDS), action="append",
                            help="the kind of wallet to create (repeatable; default: every kind)")

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.stop()
        kinds = self.options.kind or list(KINDS)
        for kind in kinds:
            passphrase, blank = KINDS[kind]
            self.log(f"{kind}: killed after each step of the creation")
            k = 1
            while self.kill_at(node, kind, k, passphrase, blank):
                k += 1
            if k < 4:
                raise TestFailure(f"{kind}: the creation ended after {k - 1} steps; was the kill hook read?")
            self.log(f"{kind}: {k - 1} steps, each survived")
        if "plain" in kinds:
            self.record_less_file(node)

    def create(self, node, name, passphrase, blank):
        return node.rpc("createwallet", named={"wallet_name": name, "blank": blank, "passphrase": passphrase or "",
                                               "load_on_startup": True}, timeout=120)

    def kill_at(self, node, kind, k, passphrase, blank):
        """Creates a wallet with a kill after step `k`; checks what the restart finds. False when
        the creation finished before step `k`."""
        name = f"{kind}{k}"
        step = killed_after_step(node, KILL_AFTER, k, lambda: self.create(node, name, passphrase, blank), "creation")
        if step is None:
            self.check_whole(node, name, passphrase, blank)
            node.stop()
            return False
        self.log(f"  {name}: {step}")

        node.start()
        listed = {w["name"] for w in node.rpc("listwalletdir")["wallets"]}
        if name in listed:
            if name not in node.rpc("listwallets"):
                node.rpc("loadwallet", name)
            self.log(f"  {name}: the whole wallet")
        else:
            self.log(f"  {name}: the name is free")
            if name in node.rpc("listwallets"):
                raise TestFailure(f"{name}: loaded but not listed")
            self.create(node, name, passphrase, blank)
        self.check_whole(node, name, passphrase, blank)
        node.stop()
        return True

    def check_whole(self, node, name, passphrase, blank):
        info = node.rpc("getwalletinfo", wallet=name)
        assert_equal(info["descriptors"], True, f"{name}: a descriptor wallet")
        encrypted = "unlocked_until" in info
        assert_equal(encrypted, passphrase is not None, f"{name}: encrypted ({info})")
        descriptors = node.rpc("listdescriptors", wallet=name)["descriptors"]
        assert_equal(len(descriptors), 0 if blank else 6, f"{name}: its descriptors")
        if passphrase is not None:
            assert_equal(info["unlocked_until"], 0, f"{name}: locked")
            node.rpc("walletpassphrase", passphrase, 10, wallet=name)
        if not blank:
            node.rpc("getnewaddress", wallet=name)
        if passphrase is not None:
            node.rpc("walletlock", wallet=name)

    def record_less_file(self, node):
        self.log("a file with the wallet's header and no record")
        node.start()
        node.rpc("createwallet", "model")
        node.stop()
        # The model's header fields, read with SQLite alone, make the leftover.
        with sqlite3.connect(node.path("wallets", "model", "wallet.dat")) as db:
            application_id = db.execute("PRAGMA application_id").fetchone()[0]
            user_version = db.execute("PRAGMA user_version").fetchone()[0]
        os.makedirs(node.path("wallets", "left"))
        db = sqlite3.connect(node.path("wallets", "left", "wallet.dat"))
        db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
        db.execute(f"PRAGMA application_id = {application_id}")
        db.execute(f"PRAGMA user_version = {user_version}")
        db.commit()
        db.close()

        node.start()
        try:
            node.rpc("loadwallet", "left")
            raise TestFailure("a record-less file loaded as a wallet")
        except RPCError as e:
            assert_equal("is not a wallet file" in e.message, True, f"loadwallet's answer: {e.message}")
        node.rpc("createwallet", "left")
        self.check_whole(node, "left", None, False)
        node.stop()


if __name__ == "__main__":
    WalletCreateCrashTest().main()
