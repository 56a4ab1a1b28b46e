#!/usr/bin/env python3
"""Payments a wallet made while its node had no peers, lost from the memory pool by a kill
(SIGKILL) before any peer had them: after the restart the wallet puts them back into the pool's
unbroadcast set, and the node announces that set to a peer at the peer's first announcement round,
so the peer has all three within seconds of connecting, in real time: neither the wallet's next
resend, half a day away, nor the node's periodic retry, 10 to 15 minutes after its start, is
waited for. Also when the kill lost the node's newest blocks, those whose coinbases the payments
spend: once the chain is back, so are the payments, and the peer has them too."""

import time


from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.peers import connect_once, p2p_address, wait_for_peer_count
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
        # The peer gets the chain over RPC, so that the node never learns its address: the node
        # stays without peers until the test connects them, and the peer can take the payments as
        # soon as it hears of them.
        for height in range(1, node.rpc("getblockcount") + 1):
            peer.rpc("submitblock", node.rpc("getblock", node.rpc("getblockhash", height), 0))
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
        for txid in payments:
            assert_equal(node.rpc("getmempoolentry", txid)["unbroadcast"], True, "owed to the network")
        connected = time.monotonic()
        connect_once(node, peer)
        wait_until(lambda: set(payments) <= set(peer.rpc("getrawmempool")), timeout=120,
                   what="the payments at the peer within two minutes")
        self.log(f"the peer had all three {time.monotonic() - connected:.1f} s after the connection")
        wait_until(lambda: node.rpc("getmempoolinfo")["unbroadcastcount"] == 0, timeout=60 * factor,
                   what="the node told that the peer has them")
        tip = node.rpc("getbestblockhash")
        wait_until(lambda: peer.rpc("getbestblockhash") == tip, timeout=120 * factor, what="the peer's sync")

        self.log("payments from coinbases of blocks the kill takes from the node reach the peer")
        node.rpc("disconnectnode", p2p_address(peer))
        wait_for_peer_count(node, 0)
        node.rpc("createwallet", named={"wallet_name": "m", "load_on_startup": True})
        node.rpc("generatetoaddress", 3, node.rpc("getnewaddress", wallet="m"))
        node.rpc("generatetoaddress", 100, foreign, timeout=120)
        height = node.rpc("getblockcount")
        for h in range(height - 102, height + 1):
            peer.rpc("submitblock", node.rpc("getblock", node.rpc("getblockhash", h), 0))
        payments = [node.rpc("sendtoaddress", foreign, 10 + i, wallet="m") for i in range(3)]
        node.kill()
        node.start(["-wallet=w"])
        # Blocks reach the node's index on disk at a clean stop or the hourly flush, neither of
        # which came since the last restart.
        self.log(f"  the node restarted at height {node.rpc('getblockcount')} of {height}")
        connected = time.monotonic()
        connect_once(node, peer)
        wait_until(lambda: set(payments) <= set(peer.rpc("getrawmempool")), timeout=120,
                   what="the payments from lost blocks at the peer within two minutes")
        self.log(f"the peer had all three {time.monotonic() - connected:.1f} s after the connection")
        node.stop()
        peer.stop()


if __name__ == "__main__":
    WalletResendAfterCrashTest().main()
