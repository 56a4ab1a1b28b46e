#!/usr/bin/env python3
"""The commands over the coin set on a small mined chain: gettxout with and without the pool,
gettxoutsetinfo by a walk and through the coin statistics index, getblockstats of a block with a
fee-paying spend, scantxoutset and scanblocks for the payout address, and descriptor activity."""

from decimal import Decimal

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address, payout_wif
from test_framework.util import TestFailure, assert_equal, wait_until

MATURE = 101
FEE = Decimal("0.00010000")


class NodeUtxoTest(HalmiretTestFramework):
    num_nodes = 1

    def wait_indexes(self, node, height):
        wait_until(lambda: all(v == {"synced": True, "best_block_height": height} for v in node.rpc("getindexinfo").values())
                   and len(node.rpc("getindexinfo")) == 2, timeout=60, what=f"indexes at {height}")

    def run_test(self):
        node = self.nodes[0]
        node.start(["-coinstatsindex", "-blockfilterindex=basic"])
        address = payout_address(node)
        descriptor = f"addr({address})"
        hashes = node.rpc("generatetoaddress", MATURE, address, timeout=180)

        self.log("a spend in the pool hides the coin it spends and shows its own output")
        coinbase = node.rpc("getblock", hashes[0], 1)["tx"][0]
        coin = node.rpc("gettxout", coinbase, 0)
        assert_equal(coin["confirmations"], MATURE, "depth of the first coinbase")
        assert_equal(coin["coinbase"], True, "coinbase flag")
        value = Decimal(str(coin["value"]))
        raw = node.rpc("createrawtransaction", [{"txid": coinbase, "vout": 0}], {address: str(value - FEE)})
        wif = payout_wif()
        prevtx = {"txid": coinbase, "vout": 0, "scriptPubKey": coin["scriptPubKey"]["hex"], "amount": str(value)}
        signed = node.rpc("signrawtransactionwithkey", raw, [wif], [prevtx])
        if not signed["complete"]:
            raise TestFailure(f"signing failed: {signed}")
        spend = node.rpc("sendrawtransaction", signed["hex"])
        assert_equal(node.rpc("gettxout", coinbase, 0), None, "coin spent in the pool")
        assert_equal(node.rpc("gettxout", coinbase, 0, False)["confirmations"], MATURE, "coin without the pool")
        assert_equal(node.rpc("gettxout", spend, 0)["confirmations"], 0, "pool output")
        assert_equal(node.rpc("gettxout", spend, 0, False), None, "pool output without the pool")

        self.log("getblockstats of the block that confirms the spend")
        tip_hash = node.rpc("generatetoaddress", 1, address, timeout=60)[0]
        height = MATURE + 1
        stats = node.rpc("getblockstats", height)
        fee_tokens = int(FEE * 100_000_000)
        for key, expected in [("txs", 2), ("ins", 1), ("totalfee", fee_tokens), ("medianfee", fee_tokens),
                              ("minfee", fee_tokens), ("maxfee", fee_tokens), ("height", height), ("blockhash", tip_hash)]:
            assert_equal(stats[key], expected, f"getblockstats {key}")
        assert_equal(node.rpc("getblockstats", tip_hash, ["totalfee", "height"]), {"height": height, "totalfee": fee_tokens},
                     "selected statistics")
        message = expect_error(-8, node.rpc, "getblockstats", height, ["nosuch"])
        assert_equal(message, "Invalid selected statistic 'nosuch'", "unknown statistic")

        self.log("gettxoutsetinfo: the walk and the coin statistics index agree")
        self.wait_indexes(node, height)
        walked = node.rpc("gettxoutsetinfo", "muhash", None, False)
        indexed = node.rpc("gettxoutsetinfo", "muhash")
        for key in ("height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"):
            assert_equal(indexed[key], walked[key], f"gettxoutsetinfo {key}")
        assert_equal(indexed["block_info"]["prevout_spent"], value, "prevout spent in the tip block")
        serialized = node.rpc("gettxoutsetinfo")
        assert_equal(serialized["txouts"], walked["txouts"], "hash_serialized_3 walk")
        if "block_info" in serialized or "muhash" in serialized:
            raise TestFailure("the serialized hash came from the index")
        assert_equal(node.rpc("gettxoutsetinfo", "none", 1)["height"], 1, "statistics at height 1")
        expect_error(-8, node.rpc, "gettxoutsetinfo", "hash_serialized_3", 1)

        self.log("scantxoutset finds every coin of the address once")
        found = node.rpc("scantxoutset", "start", [descriptor, {"desc": descriptor}], timeout=60)
        assert_equal(found["success"], True, "scan completed")
        assert_equal(found["height"], height, "scan height")
        # Every coinbase pays the address; one was spent into a new output.
        assert_equal(len(found["unspents"]), height, "coins of the address")
        outpoints = [(u["txid"], u["vout"]) for u in found["unspents"]]
        assert_equal(len(set(outpoints)), len(outpoints), "each coin once")
        assert_equal(Decimal(str(found["total_amount"])), Decimal(str(walked["total_amount"])), "all coins are the address's")
        assert_equal(node.rpc("scantxoutset", "status"), None, "status with no scan")
        assert_equal(node.rpc("scantxoutset", "abort"), False, "abort with no scan")

        self.log("scanblocks and getdescriptoractivity")
        blocks = node.rpc("scanblocks", "start", [descriptor], timeout=60)
        assert_equal(blocks["completed"], True, "scan completed")
        assert_equal(blocks["to_height"], height, "scan end")
        assert_equal(len(blocks["relevant_blocks"]), height, "every block pays the address")
        nobody = "raw(0014" + "00" * 20 + ")"
        assert_equal(node.rpc("scanblocks", "start", [nobody], 0, None, "basic", {"filter_false_positives": True})["relevant_blocks"],
                     [], "no block pays an unused script")
        block_filter = node.rpc("getblockfilter", tip_hash)
        assert_equal(sorted(block_filter), ["filter", "header"], "getblockfilter keys")
        assert_equal(node.rpc("getblockfilter", tip_hash, "basic"), block_filter, "the default filter type is basic")
        activity = node.rpc("getdescriptoractivity", [tip_hash, hashes[0]], [descriptor], False)["activity"]
        summary = [(e["type"], e["height"]) for e in activity]
        assert_equal(summary, [("receive", 1), ("receive", height), ("spend", height), ("receive", height)], "activity")
        node.stop()


if __name__ == "__main__":
    NodeUtxoTest().main()
