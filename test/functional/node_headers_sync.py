#!/usr/bin/env python3
"""Two nodes over loopback: a fresh node connected to one that mined blocks of every work kind
asks it for headers, then blocks, and ends with the same tip and chain work."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import assert_equal, wait_until

WORK_KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]


class NodeHeadersSyncTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        server, client = self.nodes
        server.start(["-listen=1", "-bind=127.0.0.1", "-debug=net"])
        address = payout_address(server)
        for kind in WORK_KINDS:
            server.rpc("generatetoaddress", 3, address, 1000000, kind, timeout=120)
        server.rpc("generatetoaddress", 20, address, 1000000, "blake2b", timeout=120)
        served = server.rpc("getblockchaininfo")

        client.start(["-debug=net"])
        client.rpc("addnode", f"127.0.0.1:{server.p2p_port}", "onetry")

        def synced():
            info = client.rpc("getblockchaininfo")
            return info["headers"] == served["blocks"]

        wait_until(synced, timeout=60, what="the client's best header")
        tip = served["bestblockhash"]
        header = client.rpc("getblockheader", tip)
        assert_equal(header["hash"], tip, "the served tip's header")
        assert_equal(header["chainwork"], served["chainwork"], "chain work of the best header")
        # The blocks follow the headers.
        wait_until(lambda: client.rpc("getbestblockhash") == tip, timeout=60, what="the client's tip")
        assert_equal(client.rpc("getblockchaininfo")["chainwork"], served["chainwork"], "chain work of the tip")
        self.log(f"{served['blocks']} headers and blocks synchronised")
        client.stop()
        server.stop()


if __name__ == "__main__":
    NodeHeadersSyncTest().main()
