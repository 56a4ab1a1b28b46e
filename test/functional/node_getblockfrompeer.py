#!/usr/bin/env python3
"""getblockfrompeer asks a connected peer for one block: refusals for an unknown peer and a block
already stored, then a block mined by the peer arrives and becomes the tip."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.node import RPCError
from test_framework.peers import connect_once
from test_framework.util import assert_equal, wait_until


class GetBlockFromPeerTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        serving, asking = self.nodes
        serving.start(["-listen=1", "-bind=127.0.0.1"])
        asking.start()
        peer_id = connect_once(asking, serving)[0]["id"]

        genesis = asking.rpc("getblockhash", 0)
        message = expect_error(-1, asking.rpc, "getblockfrompeer", genesis, peer_id)
        assert_equal(message, "Block already downloaded", "a stored block")
        message = expect_error(-1, asking.rpc, "getblockfrompeer", genesis.replace("0", "1", 1), peer_id + 100)
        assert_equal(message, "Peer does not exist", "an unknown peer")

        block = serving.rpc("generatetoaddress", 1, payout_address(serving))[0]
        try:
            assert_equal(asking.rpc("getblockfrompeer", block, peer_id), {}, "the request is scheduled")
        except RPCError:
            # The peer may have announced the block meanwhile, and the node fetched it or is
            # fetching it by itself; then it knows the header (this raises if it does not).
            asking.rpc("getblockheader", block)
        wait_until(lambda: asking.rpc("getblockcount") == 1, timeout=30, what="the fetched block as the tip")
        assert_equal(asking.rpc("getbestblockhash"), block, "the tip is the peer's block")
        asking.stop()
        serving.stop()


if __name__ == "__main__":
    GetBlockFromPeerTest().main()
