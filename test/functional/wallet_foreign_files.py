#!/usr/bin/env python3
"""Files the wallet must not write into, over RPC against the node: loadwallet of an SQLite file
that carries the wallet's application id but holds no wallet (a database of the user's own, a
wallet table without records) is refused naming the file, and the file keeps its hash; a FIFO
named wallet.dat neither stalls listwalletdir nor is listed; backupwallet refuses another loaded
wallet's file, the configuration file and a name with a NUL byte, each left as it was."""

import hashlib
import os
import sqlite3

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.util import TestFailure, assert_equal

ARGS = ["-keypool=5"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class WalletForeignFilesTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        assert_equal(node.rpc("createwallet", "w"), {"name": "w"}, "a wallet to back up")
        assert_equal(node.rpc("createwallet", "enc", False, False, "secret"), {"name": "enc"}, "an encrypted one")
        # The network's application id, as the node writes it into its wallet files.
        with open(node.path("wallets", "w", "wallet.dat"), "rb") as f:
            app_id = int.from_bytes(f.read(72)[68:72], "big", signed=True)

        self.log("loadwallet refuses files that hold no wallet and leaves them as they were")
        for name, statements in (
            ("own", ["CREATE TABLE notes(x TEXT)", "INSERT INTO notes VALUES('mine')"]),
            ("empty", ["CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)"]),
        ):
            os.makedirs(node.path("wallets", name))
            file = node.path("wallets", name, "wallet.dat")
            db = sqlite3.connect(file)
            db.execute(f"PRAGMA application_id={app_id}")
            for statement in statements:
                db.execute(statement)
            db.commit()
            db.close()
            before = digest(file)
            message = expect_error(-18, node.rpc, "loadwallet", name)
            if f"'{file}' is not a wallet file." not in message:
                raise TestFailure(f"loadwallet {name}: {message}")
            assert_equal(digest(file), before, f"{name}'s hash after the refused load")

        self.log("a FIFO named wallet.dat is skipped by the listing")
        os.makedirs(node.path("wallets", "fifo"))
        os.mkfifo(node.path("wallets", "fifo", "wallet.dat"))
        names = [entry["name"] for entry in node.rpc("listwalletdir", timeout=30)["wallets"]]
        if "fifo" in names or "w" not in names:
            raise TestFailure(f"the wallets listed: {names}")

        self.log("backupwallet never replaces a file")
        enc_file = node.path("wallets", "enc", "wallet.dat")
        conf = os.path.join(node.datadir, "halmiret.conf")
        for target in (enc_file, conf):
            before = digest(target)
            message = expect_error(-4, lambda: node.rpc("backupwallet", target, wallet="w"))
            assert_equal(message, f"Error: Wallet backup failed! '{target}' already exists; a backup never replaces "
                                  "a file, so move it out of the way first", f"backup onto {target}")
            assert_equal(digest(target), before, f"{target} after the refused backup")
        cut = os.path.join(self.tmpdir, "cut")
        message = expect_error(-4, lambda: node.rpc("backupwallet", cut + "\u0000more", wallet="w"))
        assert_equal(message, "Error: Wallet backup failed! The backup destination contains a NUL byte", "NUL name")
        if os.path.exists(cut):
            raise TestFailure("a backup was written under the name cut at the NUL")
        assert_equal(node.rpc("walletpassphrase", "secret", 10, wallet="enc"), None, "enc keeps its keys")
        node.stop()


if __name__ == "__main__":
    WalletForeignFilesTest().main()
