#!/usr/bin/env python3
"""halmiret-qt on regtest (offscreen, -server): RPC answers within 20 s of the launch, blocks can
be mined, the start-up is in the log with -debug=qt and nothing of the log reaches standard
output, and the stop command ends the program with status 0 within 30 s. A start whose RPC port
another process took meanwhile moves to fresh ports instead of waiting on its error box."""

import errno
import re
import socket

from test_framework.gui import GuiTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ")


class GuiSmokeTest(GuiTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node) + ["-debug=qt"])
        self.log(f"launch to RPC ready: {node.last_start_seconds:.2f} s")
        if node.last_start_seconds > 20:
            raise TestFailure(f"RPC took {node.last_start_seconds:.1f} s to answer")
        assert_equal(node.rpc("getblockcount"), 0, "height of a fresh chain")

        address = payout_address(node)
        hashes = node.rpc("generatetoaddress", 3, address)
        assert_equal(len(hashes), 3, "blocks mined")
        assert_equal(node.rpc("getblockcount"), 3, "height after mining")
        assert_equal(node.rpc("getbestblockhash"), hashes[-1], "the tip is the last block mined")

        log = node.debug_log()
        for line in ("GUI: requestInitialize : Requesting initialize",
                     'GUI: Platform customization: "other"'):
            if line not in log:
                raise TestFailure(f"debug.log lacks {line!r}")

        node.stop()
        self.log(f"stop to exit: {node.last_stop_seconds:.2f} s")
        if node.last_stop_seconds > 30:
            raise TestFailure(f"the program took {node.last_stop_seconds:.1f} s to exit after stop")
        with open(node.stdout.name, encoding="utf8", errors="replace") as out:
            copied = [line for line in out if LOG_LINE.match(line)]
        assert_equal(copied, [], "log lines on standard output without -printtoconsole")

        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            # The port may still be in TIME_WAIT from the stop; a listener on it is what counts.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            # Another suite on this machine may have taken it since the stop: the node then moves
            # to fresh ports, and the test holds its new one.
            for attempt in range(3):
                try:
                    holder.bind(("127.0.0.1", node.rpc_port))
                    break
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or attempt == 2:
                        raise
                    node.move_ports()
            taken = node.rpc_port
            holder.listen(1)
            node.start(self.gui_args(node))
            if node.rpc_port == taken:
                raise TestFailure("the start kept the port another process holds")
            assert_equal(node.rpc("getblockcount"), 3, "height after a start on fresh ports")
            node.stop()


if __name__ == "__main__":
    GuiSmokeTest().main()
