#!/usr/bin/env python3
"""Wallet encryption over RPC: encryptwallet leaves the wallet locked; signing and paying need the
passphrase (-13); walletpassphrase's timed relock, a second unlock moving it, walletlock,
walletpassphrasechange keeping the lock state, getwalletinfo's unlocked_until; signmessage and
verifymessage per address kind; and during a long rescan that holds the lock-state mutex, with a
relock falling due, the server still answers at once while walletlock gets its rescan refusal."""

import threading
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address, wait_for_scanning
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, wait_until

UNLOCK_NEEDED = "Error: Please enter the wallet passphrase with walletpassphrase first."
ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
             "backup with the backupwallet RPC.")
WRONG = "Error: The wallet passphrase entered was incorrect."
LOCK_DURING_RESCAN = ("Error: the wallet is currently being used to rescan the blockchain for related transactions. "
                      "Please call `abortrescan` before locking the wallet.")
# Signature lengths in base64 characters by address kind; None: whatever the encoding gives.
SIGNATURE_LENGTHS = {"mldsa87": 9636, "mldsa44": 4988, "bech32": None}
ARGS = ["-keypool=5"]
RESCAN_BLOCKS = 10000


class WalletEncryptionTest(HalmiretTestFramework):
    num_nodes = 1

    def unlocked_until(self, wallet="w"):
        return self.node.rpc("getwalletinfo", wallet=wallet)["unlocked_until"]

    def locked(self, wallet="w"):
        try:
            self.node.rpc("signmessage", self.foreign, "probe", wallet=wallet)
        except RPCError as e:
            return e.code == -13
        return False

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start(ARGS)
        self.foreign = payout_address(node)
        # Enough blocks that a full rescan outlasts the checks below (a tenth of a second on a fast
        # machine): the relock falls due at once, while the rescan holds the lock-state mutex.
        for _ in range(RESCAN_BLOCKS // 5000):
            node.rpc("generatetoaddress", 5000, self.foreign, 1000000, timeout=600)
        node.rpc("createwallet", "w")

        self.log("encryptwallet leaves the wallet locked")
        assert_equal(node.rpc("encryptwallet", "secret", wallet="w"), ENCRYPTED, "encryptwallet's answer")
        assert_equal(self.unlocked_until(), 0, "unlocked_until after encryption")
        assert_rpc_error(-13, UNLOCK_NEEDED, node.rpc, "signmessage", self.foreign, "m", wallet="w")
        assert_rpc_error(-13, UNLOCK_NEEDED, node.rpc, "signmessage", "not an address", "m", wallet="w")
        assert_rpc_error(-13, UNLOCK_NEEDED, node.rpc, "sendtoaddress", self.foreign, 1, wallet="w")
        assert_rpc_error(-15, "Error: running with an encrypted wallet, but encryptwallet was called.",
                         node.rpc, "encryptwallet", "again", wallet="w")

        self.log("walletpassphrase 2 relocks within seconds")
        before = int(time.time())
        node.rpc("walletpassphrase", "secret", 2, wallet="w")
        until = self.unlocked_until()
        if not before + 2 <= until <= int(time.time()) + 2:
            raise TestFailure(f"unlocked_until {until} is not about 2 s after {before}")
        assert_equal(self.locked(), False, "unlocked at once")
        wait_until(lambda: self.unlocked_until() == 0, timeout=8, what="the relock")
        assert_equal(self.locked(), True, "locked again")

        self.log("600 s then 3 s: the second unlock moves the relock")
        node.rpc("walletpassphrase", "secret", 600, wallet="w")
        node.rpc("walletpassphrase", "secret", 3, wallet="w")
        if self.unlocked_until() > int(time.time()) + 3:
            raise TestFailure("the second unlock did not move unlocked_until")
        wait_until(lambda: self.locked(), timeout=10, what="the relock of the second unlock")
        assert_equal(self.unlocked_until(), 0, "unlocked_until after the relock")

        self.log("walletlock at once")
        node.rpc("walletpassphrase", "secret", 600, wallet="w")
        assert_equal(node.rpc("walletlock", wallet="w"), None, "walletlock")
        assert_equal((self.locked(), self.unlocked_until()), (True, 0), "locked, no relock pending")

        self.log("walletpassphrasechange keeps the lock state")
        node.rpc("walletpassphrasechange", "secret", "other", wallet="w")
        assert_equal(self.locked(), True, "still locked")
        assert_rpc_error(-14, WRONG, node.rpc, "walletpassphrase", "secret", 10, wallet="w")
        node.rpc("walletpassphrase", "other", 600, wallet="w")
        until = self.unlocked_until()
        node.rpc("walletpassphrasechange", "other", "secret", wallet="w")
        assert_equal((self.locked(), self.unlocked_until()), (False, until), "still unlocked, same relock")

        self.log("signmessage and verifymessage per address kind")
        for kind, length in SIGNATURE_LENGTHS.items():
            address = node.rpc("getnewaddress", "", kind, wallet="w")
            for message in ("my message", ""):
                signature = node.rpc("signmessage", address, message, wallet="w")
                if length is not None:
                    assert_equal(len(signature), length, f"{kind} signature length")
                assert_equal(node.rpc("verifymessage", address, signature, message), True, f"{kind} verifies")
                assert_equal(node.rpc("verifymessage", address, signature, message + "!"), False,
                             f"{kind} another message")
        assert_rpc_error(-4, "Private key not available", node.rpc, "signmessage", self.foreign, "m", wallet="w")
        assert_rpc_error(-5, "Invalid address", node.rpc, "signmessage", "not an address", "m", wallet="w")
        node.rpc("walletlock", wallet="w")

        self.log("a relock falling due during a long rescan stalls nothing")
        node.rpc("walletpassphrase", "secret", 600, wallet="w")
        checked = False
        for attempt in range(5):
            rescan = threading.Thread(target=self.rescan, daemon=True)
            self.rescan_error = None
            rescan.start()
            if not wait_for_scanning(self.node, "w", rescan):
                rescan.join()
                continue
            # A fast machine scans these blocks in a tenth of a second: the checks come first and
            # take only a few milliseconds, and the whole attempt counts only if the rescan was
            # still running after them.
            try:
                node.rpc("walletlock", wallet="w")
                lock_error = None
            except RPCError as e:
                lock_error = (e.code, e.message)
            # Due at once, while the rescan holds the lock-state mutex.
            node.rpc("walletpassphrase", "secret", 0, wallet="w")
            time.sleep(0.01)
            slowest = 0
            for _ in range(5):
                started = time.monotonic()
                node.rpc("getblockcount")
                slowest = max(slowest, time.monotonic() - started)
            still_scanning = node.rpc("getwalletinfo", wallet="w")["scanning"] is not False
            rescan.join()
            if not still_scanning:
                # The rescan ended before the checks were made: try again with the wallet unlocked.
                if self.locked():
                    node.rpc("walletpassphrase", "secret", 600, wallet="w")
                continue
            if slowest >= 1:
                raise TestFailure(f"getblockcount took {slowest:.2f} s while the relock waited")
            assert_equal(lock_error, (-4, LOCK_DURING_RESCAN), "walletlock during the rescan")
            checked = True
            break
        if not checked:
            raise TestFailure("no rescan lasted long enough to be checked")
        if self.rescan_error is not None:
            raise TestFailure(f"the rescan failed: {self.rescan_error}")
        # The relock that fell due during the rescan runs once the rescan let go.
        wait_until(lambda: self.locked(), timeout=10, what="the deferred relock")
        assert_equal(self.unlocked_until(), 0, "unlocked_until after the deferred relock")
        node.stop()

    def rescan(self):
        try:
            self.node.rpc("rescanblockchain", wallet="w", timeout=600)
        except RPCError as e:
            self.rescan_error = e


if __name__ == "__main__":
    WalletEncryptionTest().main()
