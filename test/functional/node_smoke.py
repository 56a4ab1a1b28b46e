#!/usr/bin/env python3
"""The node starts on a fresh regtest data directory, leaves warm-up, answers a chain command
and stops cleanly, over RPC and on SIGTERM and SIGINT alike, leaving the same files behind."""

import os
import signal
import stat

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal


class NodeSmokeTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        self.log(f"fresh data directory to the end of warm-up: {node.last_start_seconds:.2f} s")
        assert_equal(node.rpc("getblockcount"), 0, "getblockcount")
        # The cookie is a secret: the node keeps it private whatever umask it was started with.
        mode = stat.S_IMODE(os.stat(node.path(".cookie")).st_mode)
        if mode & 0o077:
            raise TestFailure(f"the cookie file has mode {oct(mode)}")
        if not os.path.exists(node.path("halmiretd.pid")):
            raise TestFailure("no process-id file while running")
        node.stop()
        self.log(f"stop to exit: {node.last_stop_seconds:.2f} s")
        after_stop = sorted(os.listdir(node.netdir))

        for signum in (signal.SIGTERM, signal.SIGINT):
            node.start()
            assert_equal(node.rpc("getblockcount"), 0, "getblockcount after a restart")
            node.signal(signum)
            assert_equal(sorted(os.listdir(node.netdir)), after_stop, f"files after {signal.Signals(signum).name}")


if __name__ == "__main__":
    NodeSmokeTest().main()
