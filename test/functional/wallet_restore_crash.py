#!/usr/bin/env python3
"""restorewallet killed (SIGKILL) after each step of its copy: once the temporary file beside the
new wallet's data file is made, and once it holds the whole backup, keys in the clear. The next
start removes it, although nothing loads the new wallet, and the name can be restored again."""

import http.client
import os
import signal

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal

KILL_AFTER = "HALMIRET_TEST_COPY_KILL_AFTER"
STEPS = ("temporary made", "temporary written")


def leftovers(walletdir):
    """The copies' temporaries and marks anywhere under the wallet directory."""
    found = []
    for root, _dirs, files in os.walk(walletdir):
        found += [os.path.join(root, f) for f in files if ".tmp" in f or f.startswith(".copy-")]
    return sorted(found)


class WalletRestoreCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(["-keypool=2"])
        node.rpc("createwallet", "w")
        backup = os.path.join(self.tmpdir, "backup.dat")
        node.rpc("backupwallet", backup, wallet="w")
        descriptors = node.rpc("listdescriptors", wallet="w")["descriptors"]
        node.stop()
        walletdir = node.path("wallets")

        for k, step in enumerate(STEPS, start=1):
            name = f"r{k}"
            os.environ[KILL_AFTER] = str(k)
            try:
                node.start(["-keypool=2"])
            finally:
                del os.environ[KILL_AFTER]
            try:
                node.rpc("restorewallet", name, backup, timeout=60)
            except (OSError, http.client.HTTPException):
                assert_equal(node.reap(), -signal.SIGKILL, f"{name}: the node's exit")
            else:
                raise TestFailure(f"{name}: the restore finished before '{step}'")
            left = [p for p in leftovers(walletdir) if os.path.basename(p).startswith("wallet.dat.tmp")]
            if len(left) != 1 or os.path.dirname(left[0]) != os.path.join(walletdir, name):
                raise TestFailure(f"{name}: killed after '{step}' with {left} beside the new wallet")

            node.start(["-keypool=2"])
            assert_equal(leftovers(walletdir), [], f"{name}: left after the next start")
            assert_equal(node.rpc("restorewallet", name, backup), {"name": name}, f"{name}: restored again")
            assert_equal(node.rpc("listdescriptors", wallet=name)["descriptors"], descriptors, f"{name}: its keys")
            assert_equal(leftovers(walletdir), [], f"{name}: left by the restore")
            node.stop()
            self.log(f"{name}: killed after '{step}'; nothing left after the next start")


if __name__ == "__main__":
    WalletRestoreCrashTest().main()
