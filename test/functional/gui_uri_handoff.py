#!/usr/bin/env python3
"""The single-instance hand-off of halmiret-qt (offscreen, regtest): a second start on the same
data directory with a valid payment URI hands it to the running instance and exits 0 within 5 s,
and the running one stays healthy; a third start without URIs, which cannot take the data
directory and is killed after 10 s, leaves the running instance's socket alone, so a later
hand-off still works."""

import subprocess
import time

from test_framework.gui import GuiTestFramework
from test_framework.util import TestFailure, assert_equal, scaled

HANDOFF_LIMIT_S = 5


class GuiUriHandoffTest(GuiTestFramework):
    num_nodes = 1

    def other_start(self, node, *extra):
        """Starts another halmiret-qt on the node's data directory; its output goes to files."""
        out = open(f"{node.datadir}/other-stdout.txt", "a", encoding="utf8")
        err = open(f"{node.datadir}/other-stderr.txt", "a", encoding="utf8")
        return subprocess.Popen([node.binary, f"-datadir={node.datadir}", *self.gui_args(node), *extra],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def hand_off(self, node, uri):
        started = time.monotonic()
        process = self.other_start(node, uri)
        try:
            code = process.wait(timeout=HANDOFF_LIMIT_S * node.timeout_factor)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise TestFailure(f"the start with {uri} did not end within {HANDOFF_LIMIT_S} s")
        seconds = time.monotonic() - started
        self.log(f"  hand-off ended with {code} after {seconds:.2f} s")
        assert_equal(code, 0, "exit status of the handing start")

    def check_healthy(self, node, height):
        assert_equal(node.process.poll(), None, "the running instance is alive")
        assert_equal(node.rpc("getblockcount"), height, "the running instance answers")

    def run_test(self):
        node = self.nodes[0]
        node.start(self.gui_args(node))
        node.rpc("createwallet", "w")
        address = node.rpc("getnewaddress", wallet="w")
        node.rpc("generatetoaddress", 1, address)
        uri = f"halmiret:{address}?amount=0.5&label=handoff"

        self.log("a second start with a payment URI hands it over and ends")
        self.hand_off(node, uri)
        self.check_healthy(node, 1)

        self.log("a third start without URIs cannot take over the running instance's socket")
        third = self.other_start(node)
        time.sleep(scaled(10))
        if third.poll() is None:
            third.kill()
        third.wait()
        self.check_healthy(node, 1)

        self.log("later hand-offs still reach the running instance")
        self.hand_off(node, uri.replace("0.5", "0.25"))
        self.check_healthy(node, 1)

        node.stop()


if __name__ == "__main__":
    GuiUriHandoffTest().main()
