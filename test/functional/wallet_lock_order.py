#!/usr/bin/env python3
"""Wallet calls that take the wallet lock and the node's locks side by side never freeze the node:
rescans against sends on one wallet; unloading and loading a wallet against sends from it and
mining; loading wallets while blocks arrive; a restart whose saved pool holds the wallet's own
payments, followed at once by a send; and sixteen threads of mixed wallet calls with rescans, after
which the balances agree with the unspent list and with a scan of the UTXO set for the wallet's
descriptors. No call may wait more than 30 s, and `stop` must finish. The node runs with the
lock-order check on, so a pair of locks taken in both orders stops it even when no loop happens to
hang. --seconds sets the length of each loop (default 5; 60 for a long run by hand)."""

import random
import threading
import time
from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

ARGS = ["-keypool=20"]
LONGEST_CALL = 30
SECTIONS = ("rescan", "reload", "load", "restart", "mixed")
# Refusals that a loop may meet and go on: a wallet not loaded (-18) or being loaded or unloaded
# (-4, -35), a rescan already running (-4), funds held by unconfirmed chains (-4, -6, -26).
TOLERATED = {-4, -6, -18, -26, -35}


class Loop:
    """Runs `step` on its own thread until the deadline; records the slowest call and the first
    error that is not a tolerated refusal."""

    def __init__(self, name, deadline, step):
        self.name = name
        self.deadline = deadline
        self.step = step
        self.slowest = 0.0
        self.calls = 0
        self.failure = None
        self.thread = threading.Thread(target=self._run, name=name)
        self.thread.start()

    def _run(self):
        rng = random.Random(hash(self.name))
        while time.monotonic() < self.deadline and self.failure is None:
            started = time.monotonic()
            try:
                self.step(rng)
            except RPCError as e:
                if e.code not in TOLERATED:
                    self.failure = f"{self.name}: {e}"
            except Exception as e:  # a timeout, a dead node
                self.failure = f"{self.name}: {type(e).__name__}: {e}"
            self.slowest = max(self.slowest, time.monotonic() - started)
            self.calls += 1


def run_loops(framework, seconds, steps):
    node = framework.nodes[0]
    deadline = time.monotonic() + seconds
    loops = [Loop(name, deadline, step) for name, step in steps]
    for loop in loops:
        loop.thread.join(seconds + 2 * LONGEST_CALL)
        if loop.thread.is_alive():
            raise TestFailure(f"{loop.name} still waits {2 * LONGEST_CALL} s past the end of the loop")
    for loop in loops:
        if loop.failure:
            # A node stopped by the lock-order check has the report on its standard error.
            ended = node.process is not None and node.process.poll() is not None
            raise TestFailure(loop.failure + (f"; the node ended with {node.process.returncode}\n{node.tails()}"
                                              if ended else ""))
        if loop.slowest > LONGEST_CALL:
            raise TestFailure(f"{loop.name}: a call waited {loop.slowest:.1f} s")
        if loop.calls == 0:
            raise TestFailure(f"{loop.name} made no call")
    framework.log("  " + ", ".join(f"{l.name} {l.calls} calls (slowest {l.slowest:.2f} s)" for l in loops))


class WalletLockOrderTest(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--seconds", type=float, default=5, help="length of each loop (default 5)")
        parser.add_argument("--only", choices=SECTIONS, action="append",
                            help="run only this part (may be repeated; default: all of them)")

    def wants(self, section):
        return not self.options.only or section in self.options.only

    def run_test(self):
        seconds = self.options.seconds
        node = self.nodes[0]
        node.start(ARGS)
        outside = payout_address(node)
        node.rpc("createwallet", "w")
        node.rpc("createwallet", "u")
        for name in ("w", "u"):
            node.rpc("generatetoaddress", 30, node.rpc("getnewaddress", wallet=name), 1000000, timeout=120)
        node.rpc("generatetoaddress", 101, outside, 1000000, timeout=120)

        def send(wallet):
            def step(rng):
                target = node.rpc("getnewaddress", wallet=wallet)
                node.rpc("sendtoaddress", target, str(Decimal(rng.randint(1, 1000)) / 1000), wallet=wallet)
            return step

        mining = threading.Lock()

        def mine(rng):
            # One miner at a time: two blocks built on the same tip make one of them stale.
            with mining:
                node.rpc("generatetoaddress", 1, outside, 1000000)

        def rescan(wallet):
            return lambda rng: node.rpc("rescanblockchain", rng.randint(0, 100), wallet=wallet, timeout=LONGEST_CALL)

        def reload(wallet):
            def step(rng):
                node.rpc("unloadwallet", wallet)
                node.rpc("loadwallet", wallet)
            return step

        if self.wants("rescan"):
            self.log("rescans against sends on one wallet")
            run_loops(self, seconds, [("rescan", rescan("w")), ("send", send("w")),
                                      ("mine", self.every(mine, 0.5))])

        if self.wants("reload"):
            self.log("unloading and loading against sends from the wallet and mining")
            run_loops(self, seconds, [("reload", reload("u")), ("send", send("u")), ("mine", mine)])

        if self.wants("load"):
            self.log("loading wallets while blocks arrive")
            for name in ("a", "b"):
                node.rpc("createwallet", name)
                node.rpc("unloadwallet", name)
            run_loops(self, seconds, [("load a", reload_after_load("a", node)),
                                      ("load b", reload_after_load("b", node)), ("mine", mine), ("send", send("w"))])

        if self.wants("restart"):
            self.log("a restart with the wallet's payments in the saved pool, then a send at once")
            for _ in range(3):
                send("w")(random.Random(1))
            pooled = len(node.rpc("getrawmempool"))
            if pooled == 0:
                raise TestFailure("no wallet payment waits in the pool before the restart")
            node.restart(ARGS + ["-wallet=w"])
            try:
                send("w")(random.Random(2))
            except Exception as e:
                raise TestFailure(f"the first send after the restart: {e}\n{node.tails()}")
            assert_equal(len(node.rpc("getrawmempool")), pooled + 1, "the saved pool and the new payment")

        if not self.wants("mixed"):
            node.stop()
            return
        self.log("sixteen threads of mixed wallet calls with rescans")
        if "u" not in node.rpc("listwallets"):
            node.rpc("loadwallet", "u")
        calls = [
            lambda rng: node.rpc("getbalances", wallet=rng.choice(("w", "u"))),
            lambda rng: node.rpc("listunspent", 0, wallet=rng.choice(("w", "u"))),
            lambda rng: node.rpc("listtransactions", "*", 20, wallet=rng.choice(("w", "u"))),
            lambda rng: node.rpc("getwalletinfo", wallet=rng.choice(("w", "u"))),
            lambda rng: send(rng.choice(("w", "u")))(rng),
            lambda rng: rescan(rng.choice(("w", "u")))(rng),
            mine,
        ]
        run_loops(self, seconds, [(f"mixed {i}", lambda rng: rng.choice(calls)(rng)) for i in range(16)])

        self.log("the balances agree with the unspent outputs and with a scan of the UTXO set")
        node.rpc("generatetoaddress", 1, outside, 1000000)
        assert_equal(node.rpc("getrawmempool"), [], "everything mined")
        for name in ("w", "u"):
            balances = node.rpc("getbalances", wallet=name)["mine"]
            unspent = sum(Decimal(str(u["amount"])) for u in node.rpc("listunspent", 0, wallet=name))
            requests = [{"desc": d["desc"], "range": d["range"][1] + 1} if "range" in d else d["desc"]
                        for d in node.rpc("listdescriptors", True, wallet=name)["descriptors"]]
            scanned = node.rpc("scantxoutset", "start", requests, timeout=120)
            # The wallets' own coinbase outputs are all past maturity by now.
            assert_equal(Decimal(str(balances["immature"])), Decimal(0), f"{name}: nothing immature")
            assert_equal(Decimal(str(balances["untrusted_pending"])), Decimal(0), f"{name}: nothing pending")
            assert_equal(Decimal(str(balances["trusted"])), unspent, f"{name}: trusted = sum of listunspent")
            assert_equal(Decimal(str(scanned["total_amount"])), unspent, f"{name}: scan of the descriptors")
        node.stop()

    @staticmethod
    def every(step, interval):
        def paced(rng):
            step(rng)
            time.sleep(interval)
        return paced


def reload_after_load(wallet, node):
    """Loads `wallet` and unloads it again."""
    def step(rng):
        node.rpc("loadwallet", wallet)
        node.rpc("unloadwallet", wallet)
    return step


if __name__ == "__main__":
    WalletLockOrderTest().main()
