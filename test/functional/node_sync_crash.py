#!/usr/bin/env python3
"""A node killed (SIGKILL) again and again while it syncs from a peer, its blocks written beside
the message handler: after each kill the next start, with no peer, opens its block files, its
chain verifies at level 4, and every block its index says it stores reads back as the peer's own
(none it was still writing is taken for stored); connected again, it goes on from there and ends
with the peer's chain and coins."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.peers import connect_once
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 600
KILL_HEIGHTS = (60, 180, 300, 420, 540)


class NodeSyncCrashTest(HalmiretTestFramework):
    num_nodes = 2

    def check_stored_blocks(self, node, hashes):
        """Every block the node's index stores reads back whole and equal to the peer's copy."""
        stored = 0
        for block_hash, raw in hashes:
            try:
                got = node.rpc("getblock", block_hash, 0)
            except RPCError as e:
                if "not found on disk" in e.message:
                    raise TestFailure(f"block {block_hash} is marked stored but cannot be read: {e.message}")
                continue
            if got != raw:
                raise TestFailure(f"block {block_hash} reads back differently from the peer's copy")
            stored += 1
        return stored

    def run_test(self):
        peer, node = self.nodes
        peer.start(["-listen=1", "-bind=127.0.0.1"])
        peer.rpc("generatetoaddress", BLOCKS, payout_address(peer), timeout=300)
        hashes = [peer.rpc("getblockhash", h) for h in range(1, BLOCKS + 1)]
        blocks = [(h, peer.rpc("getblock", h, 0)) for h in hashes]

        for kill_at in KILL_HEIGHTS:
            node.start()
            connect_once(node, peer)
            wait_until(lambda: node.rpc("getblockcount") >= kill_at, timeout=120, interval=0.005,
                       what=f"the sync past height {kill_at}")
            node.kill()

            self.log(f"killed while syncing past height {kill_at}: the next start opens what was written")
            node.start()
            if not node.rpc("verifychain", 4, 0):
                raise TestFailure(f"the chain after the kill at {kill_at} does not verify")
            # Blocks stored before the kill may still be connecting: the tip is read once.
            best = node.rpc("getbestblockhash")
            tip = node.rpc("getblockheader", best)["height"]
            if tip and hashes[tip - 1] != best:
                raise TestFailure(f"the tip {best} at height {tip} is not the peer's block there")
            stored = self.check_stored_blocks(node, blocks)
            if stored < tip:
                raise TestFailure(f"{stored} blocks readable below a tip at height {tip}")
            node.stop()

        self.log("connected again, the node ends with the peer's chain and coins")
        node.start()
        connect_once(node, peer)
        wait_until(lambda: node.rpc("getbestblockhash") == hashes[-1], timeout=120, what="the sync to the peer's tip")
        assert_equal(self.check_stored_blocks(node, blocks), BLOCKS, "every block stored")
        assert_equal(node.rpc("gettxoutsetinfo")["hash_serialized_3"], peer.rpc("gettxoutsetinfo")["hash_serialized_3"],
                     "the coins equal the peer's")
        node.stop()
        peer.stop()


if __name__ == "__main__":
    NodeSyncCrashTest().main()
