#!/usr/bin/env python3
"""Two nodes on one wallet directory: while the first has wallet "s" loaded, the second can never
load it, whatever the first was asked about s's file meanwhile (the listing, loads by an absolute
path and through a link, a creation on the name, a restore from the live file, a migration by
path). SQLite's locks belong to the process, and closing any other descriptor of the file there
would drop them. A backup into a directory of the wallet or data directory is refused as a wallet
that would be loaded there, and writes nothing."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.util import TestFailure, assert_equal

LOCKED = "Unable to obtain an exclusive lock on the database, is it being used by another instance of Halmiret?"


class WalletSharedWalletDirTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        first, second = self.nodes
        first.start(["-keypool=5"])
        walletdir = first.path("wallets")
        second.start(["-keypool=5", f"-walletdir={walletdir}"])
        assert_equal(first.rpc("createwallet", "s"), {"name": "s"}, "the wallet both nodes see")
        s_dir = os.path.join(walletdir, "s")
        s_file = os.path.join(s_dir, "wallet.dat")
        alias = os.path.join(self.tmpdir, "alias")
        os.symlink(s_dir, alias)

        def second_is_refused(after):
            message = expect_error(-4, second.rpc, "loadwallet", "s")
            if LOCKED not in message:
                raise TestFailure(f"after {after}, the second node's load: {message}")

        second_is_refused("the creation")
        asked = (
            ("listwalletdir", ()),
            ("loadwallet", (s_dir,)),
            ("loadwallet", (alias,)),
            ("createwallet", ("s",)),
            ("restorewallet", ("r", s_file)),
            ("migratewallet", (s_dir,)),
        )
        for method, params in asked:
            self.log(f"{method} {params} on the first node")
            try:
                first.rpc(method, *params)
            except Exception:  # the answer is not what is tested here, the lock is
                pass
            second_is_refused(method)

        self.log("the two wallets hand out different addresses, and s stays whole")
        first_addresses = {first.rpc("getnewaddress", wallet="s") for _ in range(5)}
        assert_equal(len(first_addresses), 5, "addresses handed out by the first node")
        first.rpc("unloadwallet", "s")
        assert_equal(second.rpc("loadwallet", "s")["name"], "s", "the second node once the first let go")
        second_addresses = {second.rpc("getnewaddress", wallet="s") for _ in range(5)}
        assert_equal(first_addresses & second_addresses, set(), "addresses handed out twice")
        second.rpc("unloadwallet", "s")

        self.log("a backup into a directory of the wallet or data directory is refused and writes nothing")
        first.rpc("loadwallet", "s")
        for directory in (walletdir, first.netdir, first.datadir):
            before = sorted(os.listdir(directory))
            message = expect_error(-4, lambda d: first.rpc("backupwallet", d, wallet="s"), directory)
            if "would be a wallet in the data or wallet directory" not in message:
                raise TestFailure(f"backupwallet {directory}: {message}")
            assert_equal(sorted(os.listdir(directory)), before, f"the files of {directory}")
        elsewhere = os.path.join(self.tmpdir, "elsewhere")
        os.makedirs(elsewhere)
        first.rpc("backupwallet", elsewhere, wallet="s")
        assert_equal(os.listdir(elsewhere), ["wallet.dat"], "a directory elsewhere gets its wallet.dat")
        first.stop()
        second.stop()


if __name__ == "__main__":
    WalletSharedWalletDirTest().main()
