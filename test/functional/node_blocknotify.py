#!/usr/bin/env python3
"""-blocknotify runs once per new tip with that tip's hash, in order, and no command runs after
the node has exited."""

import os
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 10


class NodeBlockNotifyTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        out = os.path.join(self.tmpdir, "blocks.txt")
        node.start([f"-blocknotify=echo %s >> {out}"])
        address = payout_address(node)
        mined = node.rpc("generatetoaddress", BLOCKS, address, 1000000)

        def notified():
            if not os.path.exists(out):
                return []
            with open(out, encoding="utf8") as f:
                return f.read().split()

        # The first block ends the initial download; every tip from there on is announced.
        wait_until(lambda: notified()[-1:] == mined[-1:], timeout=30, what="the last tip announced")
        seen = notified()
        if len(seen) != len(set(seen)):
            raise TestFailure(f"a tip was announced twice: {seen}")
        if seen != mined[len(mined) - len(seen):] or len(seen) < BLOCKS - 1:
            raise TestFailure(f"announced {seen}, mined {mined}")
        node.stop()
        after_exit = notified()
        time.sleep(1)
        assert_equal(notified(), after_exit, "announcements after the node exited")


if __name__ == "__main__":
    NodeBlockNotifyTest().main()
