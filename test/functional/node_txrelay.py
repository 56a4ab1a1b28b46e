#!/usr/bin/env python3
"""A transaction submitted with sendrawtransaction is announced to a connected peer: node1 opens
a manual connection to node0, node0 spends a mature coinbase of its own chain, and node1 logs the
announcement of the new wtxid from node0 (and asks for it)."""

import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address, payout_wif
from test_framework.peers import connect_once
from test_framework.util import assert_equal, wait_until

class NodeTxRelayTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        node0, node1 = self.nodes
        node0.start(["-listen=1", "-bind=127.0.0.1"])
        node1.start(["-debug=net"])
        address = payout_address(node0)
        node0.rpc("generatetoaddress", 101, address, 1000000, timeout=300)
        # A block of its own takes node1 out of the initial download, where it would ignore
        # announcements.
        node1.rpc("generatetoaddress", 1, payout_address(node1), 1000000, timeout=120)

        connect_once(node1, node0)
        # Transactions are queued for a peer from its first send round after the handshake on;
        # the message handler runs one at least every tenth of a second.
        time.sleep(1)

        block = node0.rpc("getblock", node0.rpc("getblockhash", 1), 2)
        coinbase = block["tx"][0]
        value = coinbase["vout"][0]["value"]
        script = coinbase["vout"][0]["scriptPubKey"]["hex"]
        raw = node0.rpc("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}],
                        [{address: round(value - 0.001, 8)}])
        signed = node0.rpc("signrawtransactionwithkey", raw, [payout_wif()],
                           [{"txid": coinbase["txid"], "vout": 0, "scriptPubKey": script, "amount": value}])
        assert_equal(signed["complete"], True, "signed")
        txid = node0.rpc("sendrawtransaction", signed["hex"])
        wtxid = node0.rpc("getmempoolentry", txid)["wtxid"]

        wait_until(lambda: f"got inv: wtx {wtxid}  new peer=" in node1.debug_log(), timeout=60,
                   what="the announcement at node1")
        wait_until(lambda: f"Requesting wtx {wtxid} peer=" in node1.debug_log(), timeout=30,
                   what="node1's request")
        assert_equal(len(node1.rpc("getpeerinfo")), 1, "still connected")
        node1.stop()
        node0.stop()


if __name__ == "__main__":
    NodeTxRelayTest().main()
