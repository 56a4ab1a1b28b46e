#!/usr/bin/env python3
"""Commands that must disconnect a block whose data the node dropped as unreadable: with block
T-2 of V's chain zeroed and no peer, invalidateblock <T-5> and dumptxoutset ... rollback <T-6>
answer -20 naming T-2, the tip stays at T and getchaintips shows no new mark, also after a restart;
invalidateblock of the genesis block still answers null. Then, with two records within the start-up
check's depth zeroed, a plain start finds both, a peer that has them gives them again within a
minute, verifychain 4 0 holds, and a fresh node syncing from V alone reaches T."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address, stored_block
from test_framework.peers import connect_once
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 20


def zero_records(node, blocks):
    """Zeros the middle of each raw block's record in the node's (stopped) first block file."""
    blk = node.path("blocks", "blk00000.dat")
    with open(blk, "rb") as f:
        data = bytearray(f.read())
    for raw in blocks:
        position = data.find(raw)
        if position < 0 or data.find(raw, position + 1) >= 0:
            raise TestFailure("a block's bytes are not in the block file exactly once")
        data[position + 10:position + len(raw) - 10] = bytes(len(raw) - 20)
    with open(blk, "wb") as f:
        f.write(data)


class DroppedBlockMarksTest(HalmiretTestFramework):
    num_nodes = 3

    def run_test(self):
        node, peer, fresh = self.nodes
        listen = ["-listen=1", "-bind=127.0.0.1"]
        # A zero XOR key leaves the block bytes in the file as they are on the wire.
        args = listen + ["-blocksxor=0"]
        node.start(args)
        hashes = node.rpc("generatetoaddress", BLOCKS, payout_address(node))
        raws = {h: bytes.fromhex(node.rpc("getblock", h, 0)) for h in hashes}
        peer.start(listen)
        connect_once(peer, node)
        wait_until(lambda: peer.rpc("getblockcount") == BLOCKS, timeout=60, what="the peer synced")
        peer.stop()
        tips_before = node.rpc("getchaintips")
        node.stop()

        self.log("T-2 zeroed, no peer: commands that must disconnect it answer -20 naming it")
        dropped = hashes[BLOCKS - 3]
        zero_records(node, [raws[dropped]])
        expected = f"Block {dropped} at height {BLOCKS - 2} has no stored data; it is being fetched again from a peer"
        for start in ("the start that drops it", "the next start"):
            self.log(f"  {start}")
            node.start(args)
            assert_equal(node.rpc("getbestblockhash"), hashes[-1], "the tip at the start")
            for call in (lambda: node.rpc("invalidateblock", hashes[BLOCKS - 6]),
                         lambda: node.rpc("dumptxoutset", node.path("rollback.dat"), "rollback",
                                          {"rollback": BLOCKS - 6}, timeout=120)):
                message = expect_error(-20, call)
                assert_equal(message, expected, "the answer")
                assert_equal(node.rpc("getbestblockhash"), hashes[-1], "the tip")
                assert_equal(node.rpc("getchaintips"), tips_before, "getchaintips")
            genesis = node.rpc("getblockhash", 0)
            assert_equal(node.rpc("invalidateblock", genesis), None, "invalidateblock of the genesis block")
            assert_equal(node.rpc("getchaintips"), tips_before, "getchaintips after the genesis block")
            node.stop()

        self.log("two records within the check's depth zeroed: both come again from a peer that has them")
        node.start(args)
        peer.start(listen)
        connect_once(node, peer)
        wait_until(lambda: stored_block(node, dropped) is not None, timeout=60, what="T-2 stored again")
        node.stop()
        torn = [hashes[BLOCKS - 2], hashes[BLOCKS - 5]]
        zero_records(node, [raws[h] for h in torn])
        node.start(args)
        assert_equal(node.rpc("getbestblockhash"), hashes[-1], "the tip at the start")
        log = node.debug_log()
        for h in torn:
            if f"The data of block {h}" not in log:
                raise TestFailure(f"the start did not find block {h} unreadable")
        connect_once(node, peer)
        for h in torn:
            wait_until(lambda: stored_block(node, h) is not None, timeout=60, what=f"block {h} stored again")
            assert_equal(stored_block(node, h), raws[h].hex(), "the copy stored again")
        assert_equal(node.rpc("verifychain", 4, 0), True, "verifychain 4 0")
        peer.stop()

        self.log("a fresh node syncing from V alone reaches its tip")
        fresh.start()
        connect_once(fresh, node)
        wait_until(lambda: fresh.rpc("getbestblockhash") == hashes[-1], timeout=60, what="the fresh node at T")
        for n in (node, fresh):
            n.stop()


if __name__ == "__main__":
    DroppedBlockMarksTest().main()
