#!/usr/bin/env python3
"""A crash during a historical dumptxoutset: killed at the rolled-back tip while the dump is being
written, while the chain is rolled back, and while it climbs back, the node reaches its old tip at
the next plain start with no peer, shows no invalid chain tip, and leaves no temporary file."""

import fcntl
import glob
import os
import threading
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 1000
TARGET = 300
COMEBACK_LIMIT = 60


class NodeDumpRollbackCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def start_dump(self, node, path):
        """Starts the rollback dump on a thread of its own; its call ends with the kill."""
        def call():
            try:
                node.rpc("dumptxoutset", path, "rollback", {"rollback": TARGET}, timeout=300)
            except Exception:  # the connection goes with the process
                pass
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        return thread

    def kill_when(self, node, predicate, what):
        """Polls the height until `predicate` holds for the heights seen, then kills the node."""
        seen = []

        def ready():
            seen.append(node.rpc("getblockcount"))
            return predicate(seen)

        wait_until(ready, timeout=120, what=what, interval=0.002)
        node.kill()
        return seen

    def check_back(self, node, tip, name):
        started = time.monotonic()
        node.start()
        wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=COMEBACK_LIMIT,
                   what=f"the old tip after a kill {name}")
        self.log(f"  at the old tip {time.monotonic() - started:.1f} s after the start")
        assert_equal(node.rpc("getconnectioncount"), 0, "peers")
        tips = node.rpc("getchaintips")
        invalid = [t for t in tips if t["status"] == "invalid"]
        if invalid:
            raise TestFailure(f"invalid chain tips after a kill {name}: {invalid}")
        left = glob.glob(node.path("*.incomplete"))
        if left:
            raise TestFailure(f"temporary files left after a kill {name}: {left}")
        # Written to disk again before the next command.
        node.stop()
        node.start()

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.rpc("generatetoaddress", BLOCKS, payout_address(node), timeout=300)
        tip = node.rpc("getbestblockhash")
        node.stop()
        node.start()

        self.log("killed at the rolled-back tip, while the dump is written")
        fifo = node.path("snap.fifo")
        os.mkfifo(fifo)
        # The reader never reads, and its pipe is smaller than the dump: the writer blocks in it.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        self.start_dump(node, fifo)
        self.kill_when(node, lambda seen: seen[-1] == TARGET, "the rolled-back tip")
        os.close(reader)
        self.check_back(node, tip, "during the dump")

        self.log("killed while the chain is rolled back")
        self.start_dump(node, "rolling.dat")
        # Falling between two answers: the rollback itself, before the dump and the climb back.
        self.kill_when(node, lambda seen: len(seen) > 1 and TARGET < seen[-1] < min(seen[-2], BLOCKS - 50),
                       "the rollback under way")
        if not os.path.exists(node.path("rolling.dat.incomplete")):
            raise TestFailure("no temporary file at the kill: the case shows nothing")
        self.check_back(node, tip, "during the rollback")

        self.log("killed while the chain climbs back")
        self.start_dump(node, "climbing.dat")
        seen = self.kill_when(node, lambda seen: min(seen) < BLOCKS - 50 and min(seen) + 20 < seen[-1] < BLOCKS,
                              "the chain climbing back")
        self.log(f"  killed at height {seen[-1]}, lowest seen {min(seen)}")
        self.check_back(node, tip, "while coming back")
        node.stop()


if __name__ == "__main__":
    NodeDumpRollbackCrashTest().main()
