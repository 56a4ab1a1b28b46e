#!/usr/bin/env python3
"""The blocks directory's XOR key over a first block file whose genesis record a power cut left
short, against a node of this build, run by hand on regtest (loopback only); no part of the test
suite. A fresh data directory (a random key each) is started once and stopped, holding only the
genesis block (or five blocks after it with --blocks 5); the bytes of blk00000.dat from offset Z
to the end of the genesis record are set to zero, what the disk holds when the record's last pages
never reached it. With the key file untouched every start must come up, at height 0 (or at the
stored height); with one byte of the key file flipped, the start must be refused, or come up with
the right key read back from the blocks, never with the wrong one. --keys random keys for each Z.
"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.helpers import payout_address  # noqa: E402
from test_framework.node import RPCError  # noqa: E402
from test_framework.util import TestFailure  # noqa: E402

# The record header before a block's bytes: the message start, the length and its check.
RECORD_HEADER = 12


class GenesisKeyBars(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--offsets", default="12,40,100,126,200")
        parser.add_argument("--keys", type=int, default=3)
        parser.add_argument("--blocks", type=int, default=0, help="blocks after genesis")

    def run_test(self):
        node = self.nodes[0]
        results = []
        for z in (int(v) for v in self.options.offsets.split(",")):
            for run in range(self.options.keys):
                for wrong in (False, True):
                    ok, text = self.one(node, z, wrong)
                    results.append(ok)
                    self.log(f"Z={z} key {run + 1} {'wrong' if wrong else 'right'}: {'PASS' if ok else 'FAIL'}: {text}")
        self.log(f"{sum(results)} of {len(results)} starts passed")
        if not all(results):
            raise TestFailure("a bar failed")

    def one(self, node, z, wrong):
        shutil.rmtree(node.datadir, ignore_errors=True)
        os.makedirs(node.datadir)
        node.write_config()
        node.start()
        if self.options.blocks:
            node.rpc("generatetoaddress", self.options.blocks, payout_address(node))
        genesis = node.rpc("getblockhash", 0)
        end = RECORD_HEADER + len(bytes.fromhex(node.rpc("getblock", genesis, 0)))
        node.stop()
        key_file = node.path("blocks", "xor.dat")
        with open(key_file, "rb") as f:
            key = f.read()
        if wrong:
            bad = bytearray(key)
            bad[6 if z > 12 else 1] ^= 0x5A
            with open(key_file, "wb") as f:
                f.write(bytes(bad))
        with open(node.path("blocks", "blk00000.dat"), "r+b") as f:
            f.seek(z)
            f.write(bytes(end - z))
        try:
            node.start()
        except (RPCError, TestFailure, OSError) as e:
            node.kill_if_running()
            log = node.debug_log()
            refused = "does not read the first record" in log
            return wrong and refused, f"refused ({'the key named' if refused else str(e)[-200:]})"
        height = node.rpc("getblockcount")
        node.stop()
        with open(key_file, "rb") as f:
            now = f.read()
        if wrong:
            return now == key and height == self.options.blocks, f"up at {height}, key replaced by the right one {now == key}"
        return height == self.options.blocks and now == key, f"up at {height}, key {key.hex()} kept {now == key}"


if __name__ == "__main__":
    GenesisKeyBars().main()
