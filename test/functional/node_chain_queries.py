#!/usr/bin/env python3
"""A 200-block chain whose blocks carry fee-paying transactions: getblock at every verbosity
(sizes with the 166-byte header, fees, prevouts), getblockheader checked against a header hash
computed here, getchaintxstats over windows, a stored side block that was never connected, a
header-only block, and getchaintips across invalidateblock and reconsiderblock."""

from test_framework.blocks import Header, build_block, compact_size
from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.keys import COIN, Wallet, to_zelts
from test_framework.util import TestFailure, assert_equal

HEIGHT = 200
HEADER_SIZE = 166
HALVING_INTERVAL = 160  # regtest


def subsidy(height):
    return 50 * COIN >> height // HALVING_INTERVAL


class NodeChainQueriesTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        self.node = node
        wallet = Wallet(node, keys=2)
        wallet.fund(12)

        self.log("mining up to 200 blocks, most of them with one or two spends")
        spent = {}  # txid -> (fee, the coin it spends)
        while node.rpc("getblockcount") < HEIGHT:
            height = node.rpc("getblockcount") + 1
            for n in range(height % 3):
                coin = wallet.take()
                _, txid, fee = wallet.send(fee=1000 + 7 * height + n, coin=coin, outputs=2 if n else 1)
                spent[txid] = (fee, coin)
            node.rpc("generatetoaddress", 1, wallet.key.address)

        self.check_blocks(spent)
        self.check_headers()
        self.check_chain_tx_stats()
        side = self.side_block(wallet)
        self.invalidate_and_reconsider(side)
        node.stop()

    def block_hashes(self):
        return [self.node.rpc("getblockhash", h) for h in range(self.node.rpc("getblockcount") + 1)]

    def check_blocks(self, spent):
        self.log("getblock: sizes, fees and prevouts of every block")
        node = self.node
        coins_by_txid = {}
        seen = 0
        for block_hash in self.block_hashes():
            raw = node.rpc("getblock", block_hash, 0)
            one = node.rpc("getblock", block_hash, 1)
            two = node.rpc("getblock", block_hash, 2)
            three = node.rpc("getblock", block_hash, 3)
            assert_equal(len(raw), 2 * one["size"], "hex length of a block")
            # A transaction's weight is three times its stripped size plus its full size.
            stripped_txs = sum((t["weight"] - t["size"]) // 3 for t in two["tx"])
            stripped = HEADER_SIZE + len(compact_size(one["nTx"])) + stripped_txs
            assert_equal(one["strippedsize"], stripped, "stripped size with the 166-byte header")
            assert_equal(one["weight"], 3 * one["strippedsize"] + one["size"], "block weight")
            assert_equal([t["txid"] for t in two["tx"]], one["tx"], "transactions at verbosities 1 and 2")
            assert_equal(raw[:2 * HEADER_SIZE], node.rpc("getblockheader", block_hash, False), "header bytes")
            coinbase = three["tx"][0]
            if "fee" in two["tx"][0] or "prevout" in coinbase["vin"][0]:
                raise TestFailure(f"the coinbase of {block_hash} shows a fee or a prevout")
            fees = 0
            for tx2, tx3 in zip(two["tx"][1:], three["tx"][1:]):
                fee, coin = spent[tx2["txid"]]
                seen += 1
                assert_equal(to_zelts(tx2["fee"]), fee, "fee at verbosity 2")
                assert_equal(to_zelts(tx3["fee"]), fee, "fee at verbosity 3")
                if "prevout" in tx2["vin"][0]:
                    raise TestFailure("verbosity 2 shows a prevout")
                prevout = tx3["vin"][0]["prevout"]
                assert_equal((tx3["vin"][0]["txid"], tx3["vin"][0]["vout"]), (coin["txid"], coin["vout"]), "input")
                assert_equal(to_zelts(prevout["value"]), coin["value"], "prevout value")
                assert_equal(prevout["scriptPubKey"]["hex"], coin["script"], "prevout script")
                generated, height = coins_by_txid[coin["txid"]]
                assert_equal((prevout["generated"], prevout["height"]), (generated, height), "prevout origin")
                fees += fee
            for position, tx in enumerate(two["tx"]):
                coins_by_txid[tx["txid"]] = (position == 0, one["height"])
            paid = sum(to_zelts(out["value"]) for out in coinbase["vout"])
            assert_equal(paid, subsidy(one["height"]) + fees, f"coinbase of block {one['height']}")
        assert_equal(seen, len(spent), "spends found in blocks")
        message = expect_error(-5, node.rpc, "getblock", "11" * 32)
        assert_equal(message, "Block not found", "unknown block")
        expect_error(-8, node.rpc, "getblock", "11", 1)

    def check_headers(self):
        self.log("getblockheader against a header hash computed here")
        node = self.node
        hashes = self.block_hashes()
        for height in (1, 111, HEIGHT - 1, HEIGHT):
            raw = bytes.fromhex(node.rpc("getblockheader", hashes[height], False))
            assert_equal(len(raw), HEADER_SIZE, "header length")
            header = Header.from_bytes(raw)
            assert_equal(header.hash_hex(), hashes[height], "hash of the header bytes")
            verbose = node.rpc("getblockheader", hashes[height])
            assert_equal(verbose["height"], height, "header height")
            assert_equal(verbose["confirmations"], HEIGHT - height + 1, "confirmations")
            assert_equal(verbose["previousblockhash"], hashes[height - 1], "previous block")
            assert_equal(verbose.get("nextblockhash"), hashes[height + 1] if height < HEIGHT else None, "next block")
            assert_equal((verbose["header_version"], verbose["txcount"], verbose["nTx"]),
                         (2, header.txcount, header.txcount), "version-2 header fields")
            assert_equal(verbose["nonce"], header.nonce, "nonce")

    def check_chain_tx_stats(self):
        self.log("getchaintxstats over the whole chain and over windows")
        node = self.node
        hashes = self.block_hashes()
        counts = [node.rpc("getblockheader", h)["nTx"] for h in hashes]
        median_times = [node.rpc("getblockheader", h)["mediantime"] for h in hashes]
        stats = node.rpc("getchaintxstats")
        assert_equal(stats["txcount"], sum(counts), "transactions in the chain")
        for blocks, end in ((10, HEIGHT), (50, HEIGHT), (30, 150)):
            stats = node.rpc("getchaintxstats", blocks, hashes[end])
            assert_equal(stats["txcount"], sum(counts[:end + 1]), f"chain count at {end}")
            assert_equal(stats["window_final_block_height"], end, "window end")
            assert_equal(stats["window_block_count"], blocks, "window length")
            assert_equal(stats["window_tx_count"], sum(counts[end - blocks + 1:end + 1]), f"window of {blocks}")
            assert_equal(stats["window_interval"], median_times[end] - median_times[end - blocks], "window interval")
            if stats["window_interval"] > 0:
                rate = stats["window_tx_count"] / stats["window_interval"]
                if abs(stats["txrate"] - rate) > 1e-9 * rate:
                    raise TestFailure(f"txrate {stats['txrate']} != {rate}")
        assert_equal(node.rpc("getchaintxstats", HEIGHT - 1)["window_block_count"], HEIGHT - 1, "the longest window")
        for blocks in (HEIGHT, -1):
            message = expect_error(-8, node.rpc, "getchaintxstats", blocks)
            assert_equal(message, "Invalid block count: should be between 0 and the block's height - 1", "window")
        assert_equal(node.rpc("getchaintxstats", 0)["window_block_count"], 0, "an empty window")

    def side_block(self, wallet):
        self.log("a side block with a spend, stored but never connected, and a header-only block")
        node = self.node
        fork = node.rpc("getblockheader", node.rpc("getblockhash", HEIGHT - 2))
        coin = wallet.take()
        raw, txid, fee = wallet.send(fee=2500, coin=coin, broadcast=False)
        decoded = node.rpc("decoderawtransaction", raw)
        version = fork["version"] | 1 << 31
        block, header = build_block(version, fork["hash"], HEIGHT - 1, fork["time"] + 1, int(fork["bits"], 16),
                                    subsidy(HEIGHT - 1) + fee, wallet.key.script,
                                    [{"data": raw, "txid": txid, "hash": decoded["hash"]}])
        assert_equal(node.rpc("submitblock", block), "inconclusive", "a block on a branch with less work")
        side = header.hash_hex()
        for verbosity in (2, 3):
            side_json = node.rpc("getblock", side, verbosity)
            assert_equal(side_json["confirmations"], -1, "confirmations of a side block")
            spend = side_json["tx"][1]
            if "fee" in spend or "prevout" in spend["vin"][0]:
                raise TestFailure(f"a never-connected block shows undo data at verbosity {verbosity}")
        tips = {t["hash"]: t for t in node.rpc("getchaintips")}
        assert_equal((tips[side]["status"], tips[side]["branchlen"]), ("valid-headers", 1), "the side tip")
        message = expect_error(-8, node.rpc, "getchaintxstats", None, side)
        assert_equal(message, "Block is not in main chain", "getchaintxstats of a side block")

        tip = node.rpc("getblockheader", node.rpc("getbestblockhash"))
        lone = Header(version, tip["hash"], bytes(32), tip["time"] + 1, int(tip["bits"], 16), 1, HEIGHT + 1)
        lone.solve()
        assert_equal(node.rpc("submitheader", lone.serialize().hex()), None, "submitheader on the tip")
        message = expect_error(-1, node.rpc, "getblock", lone.hash_hex())
        assert_equal(message, "Block not available (not fully downloaded)", "getblock of a header-only block")
        assert_equal(node.rpc("getblockheader", lone.hash_hex())["confirmations"], -1, "header-only confirmations")
        assert_equal(node.rpc("getblockcount"), HEIGHT, "a header does not move the tip")
        info = node.rpc("getblockchaininfo")
        assert_equal((info["blocks"], info["headers"], info["bestblockhash"]), (HEIGHT, HEIGHT + 1, tip["hash"]),
                     "getblockchaininfo with a header beyond the tip")
        assert_equal((info["chainwork"], info["mediantime"]), (tip["chainwork"], tip["mediantime"]),
                     "getblockchaininfo against the tip's header")
        self.header_only = lone.hash_hex()
        return side

    def invalidate_and_reconsider(self, side):
        self.log("getchaintips across invalidateblock and reconsiderblock")
        node = self.node
        hashes = self.block_hashes()
        node.rpc("invalidateblock", hashes[150])
        assert_equal(node.rpc("getbestblockhash"), hashes[149], "tip after invalidating block 150")
        tips = {t["hash"]: t for t in node.rpc("getchaintips")}
        assert_equal(tips[hashes[149]]["status"], "active", "the new active tip")
        assert_equal((tips[self.header_only]["status"], tips[self.header_only]["branchlen"]), ("invalid", 52),
                     "the header-only tip above the invalid block")
        assert_equal((tips[side]["status"], tips[side]["branchlen"]), ("invalid", 50), "the side tip above it")
        if hashes[HEIGHT] in tips:
            raise TestFailure("the old tip is listed although a header above it is known")
        assert_equal(node.rpc("getblockheader", hashes[HEIGHT])["confirmations"], -1, "an invalidated block")
        stats = node.rpc("getchaintxstats")
        assert_equal(stats["window_final_block_height"], 149, "getchaintxstats follows the active tip")

        node.rpc("reconsiderblock", hashes[150])
        assert_equal(node.rpc("getbestblockhash"), hashes[HEIGHT], "tip after reconsidering")
        tips = {t["hash"]: t["status"] for t in node.rpc("getchaintips")}
        assert_equal(tips, {hashes[HEIGHT]: "active", self.header_only: "headers-only", side: "valid-headers"},
                     "tips after reconsidering")


if __name__ == "__main__":
    NodeChainQueriesTest().main()
