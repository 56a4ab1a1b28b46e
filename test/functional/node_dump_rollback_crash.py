#!/usr/bin/env python3
"""A crash during a historical dumptxoutset: killed at the rolled-back tip while the dump is being
written, while the chain is rolled back, and while it climbs back, the node reaches its old tip at
the next plain start with no peer, shows no invalid chain tip, and leaves no temporary file."""

import fcntl
import glob
import os
import re
import threading
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 1000
TARGET = 300
COMEBACK_LIMIT = 60
ATTEMPTS = 20
WRITING = "WriteUTXOSnapshot: writing"
TIP_LINE = re.compile(r"UpdateTip: new best=\w+ height=(\d+)")


def below_the_old_tip(text):
    """Whether a debug log's text has tip updates, the last of them below the old tip."""
    heights = TIP_LINE.findall(text)
    return bool(heights) and int(heights[-1]) < BLOCKS


class NodeDumpRollbackCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def start_dump(self, node, path):
        """Starts the rollback dump on a thread of its own; its call ends with the kill or by itself."""
        def call():
            try:
                node.rpc("dumptxoutset", path, "rollback", {"rollback": TARGET}, timeout=300)
            except Exception:  # the connection goes with the process
                pass
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        return thread

    def kill_when(self, node, predicate, what, dump=None):
        """Polls the height until `predicate` holds for the heights seen, then kills the node and
        answers the heights. With `dump` (the thread of a dump that ends by itself), None when the
        dump came to its end first: the moment fell between two answers, and the node is whole."""
        seen = []
        deadline = time.monotonic() + 120
        while True:
            seen.append(node.rpc("getblockcount"))
            if predicate(seen):
                node.kill()
                return seen
            if dump is not None and not dump.is_alive():
                return None
            if time.monotonic() > deadline:
                raise TestFailure(f"timed out after 120 s waiting for {what}")
            time.sleep(0.002)

    def kill_during(self, node, tip, predicate, what, phase):
        """Starts dumps until one is killed in `phase` (given the log since the dump's start and
        the dump's file name), at the moment `predicate` finds. A loaded machine can answer too
        slowly to see a short rollback or climb at all, or kill later than the answer it judged:
        a dump that ends by itself is started again; one killed elsewhere is a crash the node
        must come back from as well, and then again."""
        for attempt in range(ATTEMPTS):
            name = f"dump{attempt}.dat"
            before = len(node.debug_log())
            seen = self.kill_when(node, predicate, what, self.start_dump(node, name))
            if seen is None:
                self.log(f"  the dump ended before {what} was seen; again")
                continue
            if phase(node.debug_log()[before:], name):
                return name, seen
            self.log(f"  killed past {what}; again")
            self.check_back(node, tip, f"past {what}")
        raise TestFailure(f"no dump killed during {what} in {ATTEMPTS}")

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
        # Falling between two answers: the rollback itself, before the dump and the climb back.
        name, _ = self.kill_during(node, tip,
                                   lambda seen: len(seen) > 1 and TARGET < seen[-1] < min(seen[-2], BLOCKS - 50),
                                   "the rollback under way", lambda text, name: WRITING not in text)
        if not os.path.exists(node.path(f"{name}.incomplete")):
            raise TestFailure("no temporary file at the kill: the case shows nothing")
        self.check_back(node, tip, "during the rollback")

        self.log("killed while the chain climbs back")
        # The dump renamed into place, the old tip not reached again.
        _, seen = self.kill_during(node, tip,
                                   lambda seen: min(seen) < BLOCKS - 50 and min(seen) + 20 < seen[-1] < BLOCKS,
                                   "the chain climbing back",
                                   lambda text, name: os.path.exists(node.path(name)) and below_the_old_tip(text))
        self.log(f"  killed at height {seen[-1]}, lowest seen {min(seen)}")
        self.check_back(node, tip, "while coming back")
        node.stop()


if __name__ == "__main__":
    NodeDumpRollbackCrashTest().main()
