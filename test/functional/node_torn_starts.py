#!/usr/bin/env python3
"""Starts that end in a fatal error late in start-up: a -reindex-chainstate start whose test aid
(HALMIRET_TEST_FATAL_AFTER_IMPORT) reports one once the start's activation is done, where a failed
activation reports its own, while the network threads are being started. Every such process exits
within 20 s of the error; one that does not is dumped with gdb (all threads) before it is killed.
--trials sets the number of starts."""

import os
import shutil
import signal
import subprocess
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import TestFailure, assert_equal

BLOCKS = 120
EXIT_LIMIT = 20
FATAL = "Fatal error asked for after the start's activation."


class NodeTornStartsTest(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--trials", type=int, default=60, help="torn starts to run (default: 60)")

    def torn_start(self, node, trial, attempt=0):
        """One -reindex-chainstate start: the seconds from its fatal error to its exit, or None
        after a dump of a process that did not exit in time."""
        log = node.path("debug.log")
        before = os.path.getsize(log) if os.path.exists(log) else 0
        err_path = os.path.join(self.tmpdir, f"torn{trial}.stderr")
        with open(err_path, "w", encoding="utf8") as err:
            process = subprocess.Popen([node.binary, f"-datadir={node.datadir}", "-reindex-chainstate"],
                                       stdout=subprocess.DEVNULL, stderr=err,
                                       env={**os.environ, "HALMIRET_TEST_FATAL_AFTER_IMPORT": "1"})
        fatal_at = None
        begun = time.monotonic()
        while True:
            code = process.poll()
            if fatal_at is None:
                with open(log, encoding="utf8", errors="replace") as f:
                    f.seek(before)
                    if FATAL in f.read():
                        fatal_at = time.monotonic()
            if code is not None:
                break
            if fatal_at is not None and time.monotonic() - fatal_at > EXIT_LIMIT:
                dump = subprocess.run(["gdb", "-p", str(process.pid), "-batch", "-ex", "thread apply all bt"],
                                      capture_output=True, text=True, timeout=120)
                path = os.path.join(self.tmpdir, f"hang{trial}.txt")
                with open(path, "w", encoding="utf8") as f:
                    f.write(dump.stdout + dump.stderr)
                process.send_signal(signal.SIGKILL)
                process.wait()
                self.log(f"trial {trial}: no exit {EXIT_LIMIT} s after the fatal error; threads in {path}")
                return None
            if time.monotonic() - begun > 120:
                process.send_signal(signal.SIGKILL)
                process.wait()
                raise TestFailure(f"trial {trial}: no fatal error within 120 s")
            time.sleep(0.02)
        with open(err_path, encoding="utf8", errors="replace") as f:
            stderr = f.read()
        if fatal_at is None and "Unable to start HTTP server" in stderr and node.new_ports and attempt < 2:
            # Another process took the ports since they were chosen: the same start on fresh ones.
            node.p2p_port, node.rpc_port = node.new_ports()
            node.write_config()
            return self.torn_start(node, trial, attempt + 1)
        if fatal_at is None:
            raise TestFailure(f"trial {trial}: exit {code} without the fatal error: {stderr!r}")
        assert_equal(code, 1, f"exit status of trial {trial}")
        return time.monotonic() - fatal_at

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.rpc("generatetoaddress", BLOCKS, payout_address(node))
        node.stop()
        kept = os.path.join(self.tmpdir, "torn")
        shutil.copytree(node.netdir, kept)

        trials = self.options.trials
        self.log(f"{trials} torn starts with -reindex-chainstate")
        exits = []
        hung = 0
        for trial in range(trials):
            shutil.rmtree(node.netdir)
            shutil.copytree(kept, node.netdir)
            seconds = self.torn_start(node, trial)
            if seconds is None:
                hung += 1
            else:
                exits.append(seconds)
        self.log(f"{len(exits)} of {trials} exited within {EXIT_LIMIT} s of the fatal error"
                 + (f" (slowest {max(exits):.1f} s)" if exits else ""))
        if hung:
            raise TestFailure(f"{hung} of {trials} torn starts did not exit within {EXIT_LIMIT} s")


if __name__ == "__main__":
    NodeTornStartsTest().main()
