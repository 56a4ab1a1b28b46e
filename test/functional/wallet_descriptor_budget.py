#!/usr/bin/env python3
"""Wallets under a low open-file limit (the node started as under `prlimit --nofile=L:L`, L =
256 here so that the run stays short; the wallets that fit scale with L): wallets are created
until one more would leave too few descriptors for the operator's calls, and that one is refused
with an RPC error that names the limit and the count in use. The node then still answers
getblockcount, unloadwallet and stop at once; an unloaded wallet's descriptors let another load,
and a load that does not fit is refused the same way."""

import re
import resource
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

LIMIT = 256
# At a limit of 1024 at least 300 wallets must load: as many per descriptor here.
AT_LEAST = LIMIT * 300 // 1024
REFUSAL = re.compile(r'Cannot (create|load) wallet "[^"]*": (\d+) of the (\d+) files this process may open are in use')


class WalletDescriptorBudgetTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        # Inherited by the node, as prlimit would set it; the test's own process needs a handful.
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
        node = self.nodes[0]
        node.start(["-keypool=1"])

        created = 0
        while True:
            try:
                node.rpc("createwallet", named={"wallet_name": f"w{created}", "blank": True,
                                                "disable_private_keys": True}, timeout=60)
            except RPCError as e:
                self.check_refusal(e, "create")
                break
            created += 1
            if created > LIMIT:
                raise TestFailure("more wallets than the limit has descriptors: none was refused")
        self.log(f"{created} wallets created under a limit of {LIMIT}; the next was refused")
        if created < AT_LEAST:
            raise TestFailure(f"only {created} wallets fit under {LIMIT} descriptors, fewer than {AT_LEAST}")

        self.answers_within(node, "getblockcount")
        self.answers_within(node, "unloadwallet", "w0")
        # The unloaded wallet's descriptors are free again: another wallet takes them, and then
        # the unloaded one no longer fits.
        node.rpc("createwallet", named={"wallet_name": "late", "blank": True, "disable_private_keys": True})
        try:
            node.rpc("loadwallet", "w0")
        except RPCError as e:
            self.check_refusal(e, "load")
        else:
            raise TestFailure("a wallet was loaded beyond the budget")
        assert_equal(len(node.rpc("listwallets")), created, "wallets loaded")
        self.answers_within(node, "stop")
        node.wait_for_exit()

    def check_refusal(self, error, action):
        match = REFUSAL.match(error.message or "")
        if error.code != -4 or not match or match.group(1) != action:
            raise TestFailure(f"{action}: refused with {error.code} {error.message!r}")
        in_use, limit = int(match.group(2)), int(match.group(3))
        assert_equal(limit, LIMIT, "the limit named")
        if not 0 < in_use <= LIMIT:
            raise TestFailure(f"{action}: {in_use} descriptors in use under a limit of {LIMIT}")

    def answers_within(self, node, method, *params, seconds=10):
        started = time.monotonic()
        node.rpc(method, *params, timeout=seconds)
        took = time.monotonic() - started
        if took > seconds:
            raise TestFailure(f"{method} took {took:.1f} s")


if __name__ == "__main__":
    WalletDescriptorBudgetTest().main()
