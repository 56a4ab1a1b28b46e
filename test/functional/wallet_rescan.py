#!/usr/bin/env python3
"""rescanblockchain and abortrescan: the default and given ranges and their answers, the height
refusals, a locked wallet refused before its heights are judged, abortrescan while a rescan runs
(true once, then false, and the rescan ends "Rescan aborted."), a second rescan of the same
wallet refused at once, and on a -fastprune node a range reaching into pruned blocks refused."""

import threading

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address, wait_for_scanning
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, assert_rpc_error

UNLOCK_NEEDED = "Error: Please enter the wallet passphrase with walletpassphrase first."
RESCANNING = "Wallet is currently rescanning. Abort existing rescan or wait."
PRUNED = "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."
ARGS = ["-keypool=5"]


class BackgroundCall:
    """One RPC call on a thread of its own; `join` gives its answer or its RPCError."""

    def __init__(self, call, *args, **kwargs):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(call, args, kwargs))
        self.thread.start()

    def _run(self, call, args, kwargs):
        try:
            self.result = call(*args, **kwargs)
        except RPCError as e:
            self.error = e

    def join(self):
        self.thread.join()
        return self.result, self.error


class WalletRescanTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        address = payout_address(node)
        node.rpc("generatetoaddress", 20, address, 1000000, timeout=120)
        node.rpc("createwallet", "w")
        tip = node.rpc("getblockcount")

        self.log("ranges and their answers")
        for params, expected in (
            ((), {"start_height": 0, "stop_height": tip}),
            ((5,), {"start_height": 5, "stop_height": tip}),
            ((tip,), {"start_height": tip, "stop_height": tip}),
            ((3, 3), {"start_height": 3, "stop_height": 3}),
            ((2, 7), {"start_height": 2, "stop_height": 7}),
        ):
            assert_equal(node.rpc("rescanblockchain", *params, wallet="w"), expected, f"rescanblockchain {params}")
        assert_equal(node.rpc("rescanblockchain", wallet="w", named={"stop_height": 4}),
                     {"start_height": 0, "stop_height": 4}, "named stop_height")

        self.log("height refusals")
        for params, message in (
            ((-1,), "Invalid start_height"),
            ((tip + 1,), "Invalid start_height"),
            ((0, tip + 1), "Invalid stop_height"),
            ((0, -1), "Invalid stop_height"),
            ((5, 4), "stop_height must be greater than start_height"),
        ):
            assert_rpc_error(-8, message, node.rpc, "rescanblockchain", *params, wallet="w")
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "rescanblockchain", 1.5, wallet="w")

        self.log("a locked wallet is refused before its heights")
        node.rpc("createwallet", named={"wallet_name": "enc", "passphrase": "secret"})
        assert_rpc_error(-13, UNLOCK_NEEDED, node.rpc, "rescanblockchain", -1, wallet="enc")
        node.rpc("walletpassphrase", "secret", 600, wallet="enc")
        assert_equal(node.rpc("rescanblockchain", 0, 1, wallet="enc"), {"start_height": 0, "stop_height": 1}, "unlocked")
        node.rpc("walletlock", wallet="enc")

        self.log("abortrescan and a second rescan during a long rescan")
        assert_equal(node.rpc("abortrescan", wallet="w"), False, "nothing to abort")
        node.rpc("generatetoaddress", 2000, address, 1000000, timeout=600)
        # Rescans are repeated until one is caught running: a fast machine may finish one before
        # the other calls arrive.
        for attempt in range(5):
            rescan = BackgroundCall(node.rpc, "rescanblockchain", wallet="w", timeout=600)
            if not wait_for_scanning(node, "w", rescan.thread):
                rescan.join()
                continue
            try:
                second = node.rpc("rescanblockchain", wallet="w")
                second_error = None
            except RPCError as e:
                second, second_error = None, e
            aborted = node.rpc("abortrescan", wallet="w")
            again = node.rpc("abortrescan", wallet="w")
            result, error = rescan.join()
            if not aborted:
                continue
            assert_equal(second, None, "second rescan refused")
            assert_equal((second_error.code, second_error.message), (-4, RESCANNING), "second rescan's error")
            assert_equal(again, False, "a second abort")
            assert_equal(result, None, "aborted rescan has no answer")
            assert_equal((error.code, error.message), (-1, "Rescan aborted."), "aborted rescan's error")
            break
        else:
            raise TestFailure("no rescan was caught running in five attempts")
        assert_equal(node.rpc("getwalletinfo", wallet="w")["scanning"], False, "no rescan after the abort")
        assert_equal(node.rpc("rescanblockchain", 0, 2, wallet="w"), {"start_height": 0, "stop_height": 2},
                     "the wallet is free again")
        node.stop()

        self.log("a pruned range is refused")
        # The wallet stays loaded while the blocks are pruned: a wallet last synchronised below
        # the pruned height would not load at all.
        node.start(ARGS + ["-prune=1", "-fastprune"])
        node.rpc("loadwallet", "w")
        node.rpc("generatetoaddress", 600, address, 1000000, timeout=600)
        pruned = node.rpc("pruneblockchain", node.rpc("getblockcount") - 300)
        if pruned <= 0:
            raise TestFailure(f"pruneblockchain pruned nothing ({pruned})")
        assert_rpc_error(-1, PRUNED, node.rpc, "rescanblockchain", 0, wallet="w")
        assert_rpc_error(-1, PRUNED, node.rpc, "rescanblockchain", pruned, wallet="w")
        height = node.rpc("getblockcount")
        assert_equal(node.rpc("rescanblockchain", height - 10, wallet="w"),
                     {"start_height": height - 10, "stop_height": height}, "a range above the pruned height")
        node.stop()


if __name__ == "__main__":
    WalletRescanTest().main()
