#!/usr/bin/env python3
"""Payments a wallet made while its node had no peers, lost from the memory pool by a kill
(SIGKILL) before any peer had them: after the restart the wallet puts them back into the pool's
unbroadcast set, so the node announces them again until a peer asks for them, and the peer has all
three without waiting half a day for the wallet's next resend. The node's first re-announcement
comes 10 to 15 minutes after its start; mockscheduler brings it forward."""


from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.peers import connect_once
from test_framework.util import assert_equal, wait_until


class WalletResendAfterCrashTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        peer, node = self.nodes
        peer.start(["-listen=1", "-bind=127.0.0.1"])
        node.start()
        node.rpc("createwallet", "w")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        foreign = payout_address(node)
        node.rpc("generatetoaddress", 1, w("getnewaddress"))
        node.rpc("generatetoaddress", 100, foreign, timeout=120)
        # A clean stop puts the blocks on disk: the restart after the kill finds the chain where
        # the wallet left it, and the start-up resubmission places the payments at once.
        node.restart(["-wallet=w"])

        self.log("three payments made without peers, then the node is killed")
        payments = [w("sendtoaddress", foreign, 1 + i) for i in range(3)]
        assert_equal(set(payments) <= set(node.rpc("getrawmempool")), True, "the payments are in the pool")
        node.kill()

        self.log("after the restart the peer has all three within two minutes")
        node.start(["-wallet=w"])
        factor = node.timeout_factor
        wait_until(lambda: set(payments) <= set(node.rpc("getrawmempool")), timeout=60 * factor,
                   what="the payments back in the node's pool")
        connect_once(node, peer)
        tip = node.rpc("getbestblockhash")
        wait_until(lambda: peer.rpc("getbestblockhash") == tip, timeout=120 * factor, what="the peer's sync")
        # The node's unbroadcast retry is first due 10 to 15 minutes after its start.
        node.rpc("mockscheduler", 900)
        wait_until(lambda: set(payments) <= set(peer.rpc("getrawmempool")), timeout=120 * factor,
                   what="the payments at the peer")
        node.stop()
        peer.stop()


if __name__ == "__main__":
    WalletResendAfterCrashTest().main()
