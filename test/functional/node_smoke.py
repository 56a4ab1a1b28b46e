#!/usr/bin/env python3
"""The node starts on a fresh regtest data directory, leaves warm-up, answers a chain command
and stops cleanly, writing its persistent files; SIGHUP reopens the debug log; SIGTERM and SIGINT
stop it like the stop command, leaving the same files behind."""

import os
import signal
import stat

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal, wait_until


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
        for name in ("mempool.dat", "fee_estimates.dat", "banlist.json", "peers.dat"):
            if name not in after_stop:
                raise TestFailure(f"{name} was not written at shutdown: {after_stop}")

        # SIGHUP reopens the debug log, so a rotated log is not written to any more.
        node.start()
        os.rename(node.path("debug.log"), node.path("debug.log.old"))
        node.process.send_signal(signal.SIGHUP)
        wait_until(lambda: node.rpc("getblockcount") == 0 and os.path.exists(node.path("debug.log")), timeout=30,
                   what="a new debug.log after SIGHUP")
        node.stop()
        os.remove(node.path("debug.log.old"))

        for signum in (signal.SIGTERM, signal.SIGINT):
            node.start()
            assert_equal(node.rpc("getblockcount"), 0, "getblockcount after a restart")
            node.signal(signum)
            assert_equal(sorted(os.listdir(node.netdir)), after_stop, f"files after {signal.Signals(signum).name}")


if __name__ == "__main__":
    NodeSmokeTest().main()
