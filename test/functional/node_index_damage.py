#!/usr/bin/env python3
"""Indexes left behind by a stop at the wrong moment or by damage: a block filter index killed
after a reorganisation, before its locator moved, starts from the entries its rewind kept; an index
whose database cannot be opened for another cause than damage stops the start with its name and
the way out on standard error; a stopped node's index with one byte flipped in the middle of its
log or of a table, or whose CURRENT file is gone (the transaction index; the coin statistics and
filter indexes), is rebuilt by a plain start, answers for every block again, and nothing advises -reindex; while the transaction
index rebuilds, REST says a transaction it has not reached again is not available yet (503, with
the reason RPC gives), never that it does not exist; a filter record naming another block is never
answered (a scan over its block finds the payment or fails saying the index is damaged) and the
filter index is rebuilt."""

import glob
import os

from test_framework.framework import HalmiretTestFramework
from test_framework.node import RPCError
from test_framework.helpers import flip_middle_byte, payout_address, rest_get
from test_framework.util import TestFailure, assert_equal, wait_until

INDEX_ARGS = ["-txindex", "-blockfilterindex=basic"]
INDEX_NAMES = ["txindex", "basic block filter index"]
# What RPC and REST give as the reason while the transaction index is rebuilt.
TXINDEX_REBUILDING = ("The transaction index was damaged and is being rebuilt",
                      "Blockchain transactions are still in the process of being indexed")
# The secp256k1 generator doubled, compressed: a second payout key.
OTHER_KEY = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"


class NodeIndexDamageTest(HalmiretTestFramework):
    num_nodes = 1

    def wait_synced(self, node):
        height = node.rpc("getblockcount")
        expected = {name: {"synced": True, "best_block_height": height} for name in INDEX_NAMES}
        wait_until(lambda: node.rpc("getindexinfo") == expected, timeout=60, what=f"indexes synced at {height}")

    def expect_start_failure(self, node, index, hint, cause):
        node.start_until(lambda: False, INDEX_ARGS, what="the refused start to end")
        node.wait_for_exit(expected_code=1)
        with open(os.path.join(node.datadir, "stderr.txt"), encoding="utf8") as f:
            stderr = f.read()
        start = f"Error: Index \"{index}\" cannot be started: {cause}"
        if start not in stderr:
            raise TestFailure(f"standard error does not say {start!r}:\n{stderr}")
        way_out = f".\nRestart once the cause is mended, or {hint} to disable it.\n"
        if way_out not in stderr:
            raise TestFailure(f"standard error does not give the way out {way_out!r}:\n{stderr}")

    def run_test(self):
        node = self.nodes[0]
        node.start(INDEX_ARGS)
        address = payout_address(node)
        node.rpc("generatetoaddress", 10, address, timeout=120)
        self.wait_synced(node)
        # The clean stop commits both indexes at height 10.
        node.stop()

        self.log("a filter record naming another block is never answered, and the index is rebuilt")
        self.damaged_filter_record(node, address)

        self.log("a filter index killed after a reorganisation, before its commit, starts again")
        node.start(INDEX_ARGS)
        node.rpc("invalidateblock", node.rpc("getbestblockhash"))
        # Another payout, or the first new block could be the invalidated one again.
        other = node.rpc("getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"]
        node.rpc("generatetodescriptor", 2, other, timeout=120)
        self.wait_synced(node)
        # The index rewound height 10 and appended the new branch's blocks; its locator still
        # names the old block 10, whose height entry now holds the new one.
        node.kill()
        node.start(INDEX_ARGS)
        # The answered invalidation holds: the start takes the tip back below the marked block.
        # An index goes back with the chain when the next block arrives.
        wait_until(lambda: node.rpc("getblockcount") == 9, timeout=60, what="the tip below the marked block")
        node.rpc("generatetodescriptor", 1, other, timeout=120)
        self.wait_synced(node)
        if "ReadFilterHeader: previous block header belongs to unexpected block" not in node.debug_log():
            raise TestFailure("the restart never met a height entry of the other branch")
        assert_equal(len(node.rpc("getblockfilter", node.rpc("getbestblockhash"))["header"]), 64, "filter header of the tip")
        node.stop()

        self.log("an index whose database cannot be opened for another cause than damage names the way out")
        txindex = node.path("indexes", "txindex")
        moved = txindex + ".moved"
        os.rename(txindex, moved)
        # A file where the folder must be: no rebuild can mend that.
        with open(txindex, "w", encoding="utf8") as f:
            f.write("not a folder\n")
        self.expect_start_failure(node, "txindex", "set -txindex=0", "its database cannot be opened (")
        os.remove(txindex)
        os.rename(moved, txindex)

        # A chain long enough that its early blocks lie far from the tip in the index's records.
        node.start(INDEX_ARGS)
        node.rpc("generatetoaddress", 150, address, timeout=120)
        node.stop()
        for args, where in ((["-txindex=1"], ["txindex"]),
                            (["-coinstatsindex=1", "-blockfilterindex=1"], ["coinstats", "db"])):
            for part in ("log", "table", "current"):
                what = "the CURRENT file removed from" if part == "current" else f"a byte flipped in the middle of the {part} of"
                self.log(f"{args}: {what} {'/'.join(where)} is rebuilt")
                self.damaged_index_rebuilds(node, args, where, part)

    def damage(self, node, where, part):
        """Flips the middle byte of the largest log or table of the stopped index's database, or
        removes its CURRENT file once its log was moved into a table (which a new database made in
        the folder would drop)."""
        folder = node.path("indexes", *where)
        if part in ("table", "current"):
            # A start moves the log into a table; the stop leaves the table as it is.
            node.start(["-txindex=1", "-coinstatsindex=1", "-blockfilterindex=1"])
            node.stop()
        if part == "current":
            os.remove(os.path.join(folder, "CURRENT"))
            return
        pattern = "*.log" if part == "log" else "*.ldb"
        files = [p for p in glob.glob(os.path.join(folder, pattern)) if os.path.getsize(p) > 0]
        if not files:
            raise TestFailure(f"{folder} holds no {part} to damage")
        flip_middle_byte(max(files, key=os.path.getsize))

    def damaged_index_rebuilds(self, node, args, where, part):
        self.damage(node, where, part)
        before = len(node.debug_log())
        node.start(args + ["-rest"])
        tip = node.rpc("getblockcount")
        hashes = [node.rpc("getblockhash", h) for h in range(1, tip + 1)]
        answered = lambda: all(self.index_answers(node, args, h, block) for h, block in enumerate(hashes, 1))
        # The lookups meet damage the start did not; then the index rebuilds and answers for all.
        wait_until(lambda: answered() and all(i["synced"] and "warning" not in i
                                              for i in node.rpc("getindexinfo").values()),
                   timeout=120, what="the index rebuilt and answering for every block")
        log = node.debug_log()[before:]
        if "its database is damaged (" not in log or "rebuilt from the genesis block" not in log:
            raise TestFailure(f"the rebuild of {where} is not logged:\n{log[-3000:]}")
        with open(os.path.join(node.datadir, "stderr.txt"), encoding="utf8") as f:
            stderr = f.read()
        if "-reindex" in log or "-reindex" in stderr:
            raise TestFailure(f"a message advises -reindex:\n{log[-3000:]}\n{stderr}")
        node.stop()

    def damaged_filter_record(self, node, address):
        """Flips the first byte of the block hash stored with one filter record: a scan over that
        block finds its payment or fails saying the index is damaged, and the index is rebuilt to
        the filters it had."""
        node.start(["-blockfilterindex=1"])
        wait_until(lambda: node.rpc("getindexinfo")["basic block filter index"]["synced"], timeout=60,
                   what="the filter index synced")
        tip = node.rpc("getblockcount")
        hashes = [node.rpc("getblockhash", h) for h in range(tip + 1)]
        filters = [node.rpc("getblockfilter", h) for h in hashes]
        damaged = tip // 2
        # Records follow each other from the genesis block's: block hash, CompactSize length, filter.
        offset = 0
        for f in filters[:damaged]:
            size = len(f["filter"]) // 2
            offset += 32 + (1 if size < 253 else 3) + size
        path = node.path("indexes", "blockfilter", "basic", "fltr00000.dat")
        with open(path, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ 0x01]))
        descriptor = node.rpc("getdescriptorinfo", f"addr({address})")["descriptor"]
        try:
            scan = node.rpc("scanblocks", "start", [descriptor], damaged - 1, damaged + 1)
            if hashes[damaged] not in scan["relevant_blocks"]:
                raise TestFailure(f"the scan missed block {damaged}, which pays the address: {scan}")
        except RPCError as e:
            if "damaged" not in str(e):
                raise TestFailure(f"the scan failed without saying the index is damaged: {e}")
        wait_until(lambda: node.rpc("getindexinfo")["basic block filter index"].get("synced")
                   and "warning" not in node.rpc("getindexinfo")["basic block filter index"]
                   and self.filters_equal(node, hashes, filters), timeout=120, what="the filter index rebuilt")
        if "its database is damaged (" not in node.debug_log():
            raise TestFailure("the damaged filter record is not named in the log")
        node.stop()

    @staticmethod
    def filters_equal(node, hashes, filters):
        try:
            return all(node.rpc("getblockfilter", h) == f for h, f in zip(hashes, filters))
        except RPCError:
            return False

    @staticmethod
    def index_answers(node, args, height, block):
        """Whether the node's indexes of `args` answer for the block `block` at `height`."""
        try:
            if "-txindex=1" in args:
                # The coinbase: it is never in the memory pool, so only the index finds it.
                txid = node.rpc("getblock", block)["tx"][0]
                status, body = rest_get(node, f"/rest/tx/{txid}.hex")
                if status == 503 and f"{txid} not found. " in body and any(r in body for r in TXINDEX_REBUILDING):
                    return False
                if status != 200:
                    raise TestFailure(f"REST answers {status} {body!r} for the coinbase of block {height}")
                return node.rpc("getrawtransaction", txid, 1)["blockhash"] == block
            try:
                stats = node.rpc("gettxoutsetinfo", "muhash", height)
            except RPCError as e:
                # The lookup that meets the damage says what became of the index.
                if str(e).endswith("Unable to read UTXO set"):
                    raise TestFailure(f"gettxoutsetinfo of height {height} does not say why: {e}")
                raise
            try:
                filtered = len(node.rpc("getblockfilter", block)["filter"]) > 0
            except RPCError:
                # Out of use, the index answers for the genesis block as for any other.
                try:
                    node.rpc("getblockfilter", node.rpc("getblockhash", 0))
                except RPCError as e:
                    if "not connected" in str(e):
                        raise TestFailure(f"getblockfilter of the genesis block: {e}")
                raise
            return stats["height"] == height and filtered
        except RPCError:
            return False

if __name__ == "__main__":
    NodeIndexDamageTest().main()
