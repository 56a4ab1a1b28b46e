#!/usr/bin/env python3
"""The optional indexes start with the node, catch up with mined blocks, report through
getindexinfo, serve getrawtransaction without a block hash, stay synced across a restart, and a
node without -txindex says how to look a confirmed transaction up."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal, wait_until

INDEX_ARGS = ["-txindex", "-coinstatsindex", "-blockfilterindex=basic"]
INDEX_NAMES = ["txindex", "coinstatsindex", "basic block filter index"]
BLOCKS = 20
WALLET_HINT = ". Use gettransaction for wallet transactions."


class NodeIndexesTest(HalmiretTestFramework):
    num_nodes = 1

    def wait_synced(self, node, height):
        expected = {name: {"synced": True, "best_block_height": height} for name in INDEX_NAMES}
        wait_until(lambda: node.rpc("getindexinfo") == expected, timeout=60, what=f"indexes synced at {height}")
        # Members come in a fixed order: transaction, coin statistics, then the filter indexes.
        assert_equal(list(node.rpc("getindexinfo").keys()), INDEX_NAMES, "getindexinfo member order")

    def run_test(self):
        node = self.nodes[0]
        node.start(INDEX_ARGS)
        address = payout_address(node)

        self.log("the indexes follow the mined blocks and getindexinfo reports them")
        hashes = node.rpc("generatetoaddress", BLOCKS, address, timeout=120)
        self.wait_synced(node, BLOCKS)
        assert_equal(node.rpc("getindexinfo", "txindex"), {"txindex": {"synced": True, "best_block_height": BLOCKS}},
                     "getindexinfo filtered by name")
        assert_equal(node.rpc("getindexinfo", "basic"), {}, "a filter must name an index exactly")

        self.log("getrawtransaction finds a mined coinbase through the transaction index")
        block = node.rpc("getblock", hashes[4], 1)
        coinbase = block["tx"][0]
        by_block = node.rpc("getrawtransaction", coinbase, 0, hashes[4])
        assert_equal(node.rpc("getrawtransaction", coinbase), by_block, "hex found without a block hash")
        verbose = node.rpc("getrawtransaction", coinbase, 1)
        assert_equal(verbose["txid"], coinbase, "txid")
        assert_equal(verbose["blockhash"], hashes[4], "block of the indexed transaction")
        assert_equal(verbose["confirmations"], BLOCKS - 4, "confirmations of block 5")
        if "in_active_chain" in verbose:
            raise TestFailure("in_active_chain shown without a given block")
        # The index's answer for another block must not be taken as found in the given one.
        message = expect_error(-5, node.rpc, "getrawtransaction", coinbase, 0, hashes[5])
        assert_equal(message, "No such transaction found in the provided block" + WALLET_HINT, "wrong block")
        message = expect_error(-5, node.rpc, "getrawtransaction", "11" * 32)
        assert_equal(message, "No such mempool or blockchain transaction" + WALLET_HINT, "unknown txid with the index")

        self.log("gettxoutproof without a block hash finds the block")
        proof = node.rpc("gettxoutproof", [coinbase])
        assert_equal(node.rpc("verifytxoutproof", proof), [coinbase], "proof of the coinbase")
        message = expect_error(-5, node.rpc, "gettxoutproof", ["11" * 32])
        assert_equal(message, "Transaction not yet in block", "proof of an unknown txid")

        self.log("a restart keeps the indexes synced, and a new block reaches them")
        node.stop()
        node.start(INDEX_ARGS)
        self.wait_synced(node, BLOCKS)
        assert_equal(node.rpc("getrawtransaction", coinbase), by_block, "hex after the restart")
        node.rpc("generatetoaddress", 1, address, timeout=120)
        self.wait_synced(node, BLOCKS + 1)
        node.stop()

        self.log("without -txindex a confirmed transaction needs a block hash")
        node.start()
        assert_equal(node.rpc("getindexinfo"), {}, "getindexinfo without indexes")
        message = expect_error(-5, node.rpc, "getrawtransaction", coinbase)
        assert_equal(message, "No such mempool transaction. Use -txindex or provide a block hash to enable "
                              "blockchain transaction queries" + WALLET_HINT, "error without the index")
        assert_equal(node.rpc("getrawtransaction", coinbase, 0, hashes[4]), by_block, "lookup in a given block")
        node.stop()


if __name__ == "__main__":
    NodeIndexesTest().main()
