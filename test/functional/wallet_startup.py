#!/usr/bin/env python3
"""The wallets at start-up: a -walletdir that is missing, a file or relative stops start-up with
its error; a -wallet that does not exist is a warning and the node runs; a duplicate -wallet is
reported once and a wallet named twice is loaded once; a wallet of another network asks whether to
go on without it, and the node, which cannot ask anyone, stops; -disablewallet ignores every
-wallet with one log line each."""

import os
import sqlite3
import subprocess

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal

# A network whose message start is not regtest's: the wallet file's application id says so.
OTHER_NETWORK_ID = 0x0B110907


class WalletStartupTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.stop()
        wallets = node.path("wallets")
        os.makedirs(wallets, exist_ok=True)

        self.log("-walletdir: missing, a file, relative")
        missing = os.path.join(self.tmpdir, "no-such-dir")
        plain = os.path.join(self.tmpdir, "plain-file")
        with open(plain, "w", encoding="utf8") as f:
            f.write("not a directory\n")
        os.makedirs(os.path.join(self.tmpdir, "relative"), exist_ok=True)
        for args, text in (
            ([f"-walletdir={missing}"], f'Specified -walletdir "{missing}" does not exist'),
            (["-walletdir=no-such-relative"], 'Specified -walletdir "no-such-relative" does not exist'),
            ([f"-walletdir={plain}"], f'Specified -walletdir "{plain}" is not a directory'),
            (["-walletdir=relative"], 'Specified -walletdir "relative" is a relative path'),
        ):
            self.expect_start_failure(node, args, [text])

        self.log("-wallet naming nothing is a warning; a duplicate is reported once")
        node.start(["-wallet=missing", "-wallet=missing"])
        assert_equal(node.rpc("getblockcount"), 0, "the node runs without the missing wallet")
        node.stop()
        log = node.debug_log()
        assert_equal(log.count("Skipping -wallet path that doesn't exist."), 1, "warnings about the missing wallet")
        assert_equal(log.count("Ignoring duplicate -wallet missing."), 1, "warnings about the duplicate")

        self.log("a wallet named twice is loaded once")
        node.start(["-keypool=1"])
        node.rpc("createwallet", "w")
        node.stop()
        node.start(["-keypool=1", "-wallet=w", "-wallet=w"])
        assert_equal(node.rpc("listwallets"), ["w"], "wallets loaded")
        node.stop()
        assert_equal(node.debug_log().count("Ignoring duplicate -wallet w."), 1, "warnings about the named wallet")

        self.log("a wallet of another network asks the question and stops start-up")
        foreign = os.path.join(wallets, "foreign")
        os.makedirs(foreign)
        db = sqlite3.connect(os.path.join(foreign, "wallet.dat"))
        db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
        db.execute(f"PRAGMA application_id={OTHER_NETWORK_ID}")
        db.commit()
        db.close()
        before = len(node.debug_log())
        # A wallet file is recognised by its network's id, so this one is no wallet here. The
        # question's caption ("Error") repeats the kind of message and is said once; the node
        # cannot be answered and so aborts.
        run = self.expect_start_failure(node, ["-wallet=foreign"],
                                        [f"Error: Failed to load database path '{foreign}'. "
                                         "Data is not in recognized format."])
        if "Error: Error:" in run.stderr:
            raise TestFailure(f"the error's kind is said twice: {run.stderr!r}")
        if "Done loading" in node.debug_log()[before:]:
            raise TestFailure(f"start-up went on after the question: {run.stderr!r}")
        # Declining leaves the wallet file alone.
        if not os.path.exists(os.path.join(foreign, "wallet.dat")):
            raise TestFailure("the foreign wallet file was removed")

        self.log("-disablewallet ignores every -wallet, with one line each, in order")
        node.start(["-disablewallet", "-wallet=foreign", "-wallet=other"])
        node.stop()
        log = node.debug_log()
        first = log.find("parameter interaction: -disablewallet -> ignoring -wallet=foreign")
        second = log.find("parameter interaction: -disablewallet -> ignoring -wallet=other")
        if first < 0 or second < first:
            raise TestFailure("the two -wallet values were not both ignored, in order")
        if "Wallet disabled!" not in log:
            raise TestFailure("-disablewallet was not logged")

    @staticmethod
    def expect_start_failure(node, args, texts):
        """Starts the node with `args` in the test directory; it must exit with 1 and say every
        one of `texts` on standard error."""
        run = subprocess.run([node.binary, f"-datadir={node.datadir}", *args], capture_output=True, text=True,
                             timeout=120, cwd=os.path.dirname(node.datadir))
        assert_equal(run.returncode, 1, f"exit code with {args} ({run.stderr!r})")
        for text in texts:
            if text not in run.stderr:
                raise TestFailure(f"start-up error without {text!r}: {run.stderr!r}")
        return run


if __name__ == "__main__":
    WalletStartupTest().main()
