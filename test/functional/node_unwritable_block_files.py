#!/usr/bin/env python3
"""A node whose block or undo file cannot be written for a while (made immutable with chattr,
which needs root on a file system that supports it; skipped elsewhere). While blk00000.dat refuses
for 20 s, the one block a peer mines is received only a few times, not as fast as the peer can
send it, the storage warning stands, and the peer is neither punished nor dropped; writable again,
the node stores the block and reaches the peer's tip within a minute. While rev00000.dat refuses,
the next block is stored but not connected; writable again, it connects within a minute with no
further block from the peer. While blk00000.dat refuses during a sync of 200 blocks, the node asks
for no more than one block each time its wait for the failing file ends."""

import os
import subprocess
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.peers import connect_once
from test_framework.util import TestFailure, assert_equal, wait_until

REFUSED_FOR = 20
MAX_RECEPTIONS = 50
MANY_BLOCKS = 200
MAX_BLOCKS_IN_FLIGHT = 16
MAX_RECEPTIONS_WHILE_FAILING = 8


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], capture_output=True).returncode == 0


class UnwritableBlockFilesTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        miner, node = self.nodes
        probe = os.path.join(self.tmpdir, "probe")
        open(probe, "w").close()
        if not chattr("+i", probe):
            self.log("skipped: chattr +i is not available here (needs root and a supporting file system)")
            return
        chattr("-i", probe)

        miner.start(["-listen=1", "-bind=127.0.0.1"])
        node.start(["-debug=net"])
        miner.rpc("generatetoaddress", 5, payout_address(miner))
        connect_once(node, miner)
        wait_until(lambda: node.rpc("getblockcount") == 5, timeout=60, what="the node synced")

        immutable = []

        def refuse_and_mine(path):
            if not chattr("+i", path):
                raise TestFailure(f"cannot make {path} immutable")
            immutable.append(path)
            return miner.rpc("generatetoaddress", 1, payout_address(miner))[0]

        def repair(path):
            chattr("-i", path)
            immutable.remove(path)

        try:
            self.log("the block file refuses writes while the peer mines one block")
            blk = node.path("blocks", "blk00000.dat")
            block = refuse_and_mine(blk)
            time.sleep(REFUSED_FOR)
            received = node.debug_log().count(f"received block {block}")
            self.log(f"received {received} times in {REFUSED_FOR} s")
            if received == 0 or received > MAX_RECEPTIONS:
                raise TestFailure(f"the block was received {received} times in {REFUSED_FOR} s")
            assert_equal(node.rpc("getblockcount"), 5, "the block is not stored")
            if "Failed to write block." not in str(node.rpc("getblockchaininfo")["warnings"]):
                raise TestFailure("no storage warning while the block file refuses writes")
            peer = [p for p in node.rpc("getpeerinfo") if not p["inbound"]]
            assert_equal(len(peer), 1, "the peer stays connected")

            repair(blk)
            wait_until(lambda: node.rpc("getbestblockhash") == block, timeout=60, what="the node at the peer's tip")
            if "Failed to write block." in str(node.rpc("getblockchaininfo")["warnings"]):
                raise TestFailure("the storage warning outlived the write that succeeded")

            self.log("the undo file refuses writes while the peer mines one block")
            rev = node.path("blocks", "rev00000.dat")
            block = refuse_and_mine(rev)
            wait_until(lambda: "Failed to write undo data." in node.debug_log(), timeout=30, what="the undo write to fail")
            time.sleep(3)
            assert_equal(node.rpc("getblockcount"), 6, "stored but not connected")
            repair(rev)
            wait_until(lambda: node.rpc("getbestblockhash") == block, timeout=60,
                       what="the block connected with no further block")
            assert_equal(miner.rpc("getblockcount"), 7, "the peer mined nothing more")
            assert_equal(node.rpc("gettxoutsetinfo")["hash_serialized_3"], miner.rpc("gettxoutsetinfo")["hash_serialized_3"],
                         "the coins equal the peer's")

            self.log(f"the block file refuses writes while the peer mines {MANY_BLOCKS} blocks")
            if not chattr("+i", blk):
                raise TestFailure(f"cannot make {blk} immutable")
            immutable.append(blk)
            logged = len(node.debug_log())
            tip = miner.rpc("generatetoaddress", MANY_BLOCKS, payout_address(miner))[-1]
            time.sleep(REFUSED_FOR)
            received = node.debug_log()[logged:].count("received block ")
            self.log(f"received {received} blocks in {REFUSED_FOR} s")
            # Those asked for before the first failure, then one each time the store's wait ends.
            if received > MAX_BLOCKS_IN_FLIGHT + MAX_RECEPTIONS_WHILE_FAILING:
                raise TestFailure(f"{received} blocks received in {REFUSED_FOR} s while the block file refuses writes")
            repair(blk)
            wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=120, what="the node at the peer's tip")
        finally:
            for path in immutable:
                chattr("-i", path)
        node.stop()
        miner.stop()


if __name__ == "__main__":
    UnwritableBlockFilesTest().main()
