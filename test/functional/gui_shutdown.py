#!/usr/bin/env python3
"""halmiret-qt stops cleanly with status 0: on SIGTERM once RPC is up, on SIGTERM while the node is
still warming up, and on the stop command sent from the first moment the RPC server takes
requests (it answers "in warm-up" until the node has started, then accepts)."""

import os
import signal

from test_framework.gui import GuiTestFramework
from test_framework.node import RPC_IN_WARMUP, RPCError
from test_framework.util import TestFailure, assert_equal, wait_until


class GuiShutdownTest(GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node))
        assert_equal(node.rpc("getblockcount"), 0, "height")
        node.signal(signal.SIGTERM)
        self.log(f"SIGTERM to exit: {node.last_stop_seconds:.2f} s")

        self.start_until_cookie(node)
        node.signal(signal.SIGTERM)
        self.log(f"SIGTERM in warm-up to exit: {node.last_stop_seconds:.2f} s")

        self.start_until_cookie(node)

        def stop_accepted():
            try:
                return node.rpc("stop") == "Halmiret stopping"
            except (ConnectionError, OSError):
                return False
            except RPCError as e:
                if e.code == RPC_IN_WARMUP:
                    return False
                raise TestFailure(f"stop refused: {e}")

        wait_until(stop_accepted, timeout=30, what="the stop command")
        node.wait_for_exit(0)

    def start_until_cookie(self, node):
        """Starts the program and returns as soon as the RPC server takes requests."""
        node.start(self.gui_args(node), wait_for_rpc=False)
        wait_until(lambda: os.path.exists(node.path(".cookie")) or node.process.poll() is not None, timeout=60,
                   what="the cookie")
        if node.process.poll() is not None:
            raise TestFailure(f"exited early with {node.process.returncode}")
        with open(node.path(".cookie"), encoding="utf8") as f:
            node.cookie = f.read().strip()

if __name__ == "__main__":
    GuiShutdownTest().main()
