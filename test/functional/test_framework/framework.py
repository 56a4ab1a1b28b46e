"""The base of every functional test: a temporary directory per test, nodes with their own data
directories and loopback ports, and a clean-up that never leaves a node running."""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time
import traceback

from .node import TestNode, port_is_free
from .util import TIMEOUT_FACTOR, TestFailure

# Ports per worker: a block of 100 from 20000 on, two per node (P2P, RPC). Never the regtest
# defaults, so a node a developer runs by hand does not collide.
PORT_BASE = 20000
PORTS_PER_WORKER = 100
PORT_BLOCKS = 100


def default_binary():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "build", "bin", "halmiret-node-test"))


class HalmiretTestFramework:
    num_nodes = 1

    def run_test(self):
        raise NotImplementedError

    def add_options(self, parser):
        """Adds the test's own command-line options to `parser`; none by default."""

    def main(self):
        parser = argparse.ArgumentParser(description=self.__doc__)
        parser.add_argument("--node", default=os.environ.get("HALMIRET_TEST_BIN", default_binary()),
                            help="the node executable (default: build/bin/halmiret-node-test)")
        parser.add_argument("--tmpdir", help="keep the test's files here instead of a fresh temporary directory")
        parser.add_argument("--nocleanup", action="store_true", help="leave the test's directory in place")
        parser.add_argument("--par", type=int, default=os.environ.get("HALMIRET_TEST_PAR"),
                            help="the -par every node starts with (default: HALMIRET_TEST_PAR, else the "
                                 "node's own): the script-check threads that connect blocks")
        parser.add_argument("--share", default="1/1", metavar="I/N",
                            help="in a test split into entries: run only the I-th of every N of its cases")
        self.add_options(parser)
        self.options = parser.parse_args()
        share, _, shares = self.options.share.partition("/")
        self.share, self.shares = int(share), int(shares or 1)
        if not 1 <= self.share <= self.shares:
            parser.error(f"--share {self.options.share}: I must be from 1 to N")
        self.timeout_factor = TIMEOUT_FACTOR
        name = type(self).__name__
        self.tmpdir = self.options.tmpdir or tempfile.mkdtemp(prefix=f"halmiret_{name}_")
        os.makedirs(self.tmpdir, exist_ok=True)
        self.nodes = []
        ok = False
        started = time.monotonic()
        try:
            self.setup_nodes()
            self.run_test()
            ok = True
        except TestFailure as e:
            print(f"{name}: FAILED: {e}", file=sys.stderr)
        except Exception:
            print(f"{name}: FAILED with an exception", file=sys.stderr)
            traceback.print_exc()
        finally:
            for node in self.nodes:
                if node.process is not None:
                    ok = False
                    print(f"{name}: node{node.index} still running at the end; killed", file=sys.stderr)
                node.kill_if_running()
        if ok and not self.options.nocleanup:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        elif not ok:
            print(f"{name}: files kept in {self.tmpdir}", file=sys.stderr)
        print(f"{name}: {'passed' if ok else 'failed'} in {time.monotonic() - started:.1f} s")
        sys.exit(0 if ok else 1)

    def setup_nodes(self):
        base = self.free_port_block()
        for i in range(self.num_nodes):
            node = TestNode(i, self.tmpdir, self.options.node, base + 2 * i, base + 2 * i + 1, self.timeout_factor,
                            par=self.options.par)
            node.new_ports = lambda i=i: self.new_ports(i)
            self.nodes.append(node)

    def new_ports(self, index):
        """A fresh pair of ports for a node whose ports were taken between the probe and its start:
        from a block chosen at random, since a second suite on the machine that lost the same race
        would otherwise move in step with this one."""
        base = self.free_port_block(skip=1 + index + random.randrange(PORT_BLOCKS))
        return base + 2 * index, base + 2 * index + 1

    def free_port_block(self, skip=0):
        """The worker's block of ports, or the next one whose ports are all free: other tests and
        other checkouts may run on this machine at the same time."""
        worker = int(os.environ.get("TEST_WORKER", os.getpid() % PORT_BLOCKS)) + skip
        for step in range(PORT_BLOCKS):
            base = PORT_BASE + PORTS_PER_WORKER * ((worker + step) % PORT_BLOCKS)
            if all(port_is_free(base + p) for p in range(2 * self.num_nodes)):
                return base
        raise TestFailure("no free block of loopback ports")

    def in_share(self, case):
        """Whether the case numbered `case` (from 0) is this run's under --share."""
        return case % self.shares == self.share - 1

    def log(self, message):
        print(f"{type(self).__name__}: {message}")
