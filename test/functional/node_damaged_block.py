#!/usr/bin/env python3
"""A block damaged on disk after it was stored: a flipped byte in the coinbase witness of an old
block of node P. P still starts and serves the raw bytes, but getblock (verbosity 1 and 2), REST's
JSON, getblockstats, getdescriptoractivity and scanblocks (checking its filter matches against the
blocks) refuse the block with an error naming the damage, and the log names the file and the
position. A node C syncing from P over a manual connection finds the block mutated once, stops
asking P for it instead of asking again without end, and takes it from an intact peer Q. When P's
newest block records are torn (the last one cut short, or zeros over one three blocks below the
tip), a plain start of P keeps its chain state and fetches those blocks again from C, with no
rebuild, and verifychain holds."""

import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import PAYOUT_KEY, expect_error, payout_address, rest_get, stored_block
from test_framework.peers import connect_once
from test_framework.util import TestFailure, assert_equal, wait_until

# Old enough that the start-up check of the last blocks does not read it.
BLOCKS = 20
DAMAGED_HEIGHT = 8


class DamagedBlockTest(HalmiretTestFramework):
    num_nodes = 3

    def run_test(self):
        serving, syncing, intact = self.nodes
        listen = ["-listen=1", "-bind=127.0.0.1"]
        # A zero XOR key leaves the block bytes in the file as they are on the wire.
        serving_args = listen + ["-blocksxor=0", "-rest", "-blockfilterindex=1"]
        serving.start(serving_args)
        hashes = serving.rpc("generatetoaddress", BLOCKS, payout_address(serving))
        damaged = hashes[DAMAGED_HEIGHT - 1]
        raw = bytes.fromhex(serving.rpc("getblock", damaged, 0))
        coinbase = serving.rpc("getblock", damaged, 2)["tx"][0]
        assert_equal(coinbase["vin"][0].get("txinwitness"), ["00" * 32], "the coinbase's witness reserved value")

        self.log("an intact copy of the chain on Q, taken before the damage")
        intact.start(listen)
        connect_once(intact, serving)
        wait_until(lambda: intact.rpc("getblockcount") == BLOCKS, timeout=60, what="Q synced")
        intact.stop()
        serving.stop()

        self.log("one byte of the old block's coinbase witness flips on P's disk")
        blk = serving.path("blocks", "blk00000.dat")
        with open(blk, "rb") as f:
            data = bytearray(f.read())
        position = data.find(raw)
        if position < 0 or data.find(raw, position + 1) >= 0:
            raise TestFailure("the block's bytes are not in the block file exactly once")
        # A block of only a coinbase ends: witness item count 1, length 32, the 32-byte reserved
        # value, the 4-byte lock time.
        assert_equal(raw[-38:-36], b"\x01\x20", "the coinbase witness at the block's end")
        data[position + len(raw) - 5] ^= 0x01
        with open(blk, "wb") as f:
            f.write(data)

        serving.start(serving_args)
        assert_equal(serving.rpc("getblockcount"), BLOCKS, "P starts with its whole chain")

        self.log("getblock at verbosity 1 and 2 and REST's JSON name the damage; raw bytes are served as stored")
        for verbosity in (1, 2):
            message = expect_error(-20, serving.rpc, "getblock", damaged, verbosity)
            if "damaged" not in message or "bad-witness" not in message or damaged not in message:
                raise TestFailure(f"getblock {verbosity} said: {message!r}")
        assert_equal(serving.rpc("getblock", damaged, 0), data[position:position + len(raw)].hex(), "verbosity 0")
        status, body = rest_get(serving, f"/rest/block/{damaged}.json")
        assert_equal(status, 500, "REST status of the damaged block")
        if "damaged" not in body or "bad-witness" not in body:
            raise TestFailure(f"REST said: {body!r}")
        log = serving.debug_log()
        where = f"read from {blk} at position {position} is damaged"
        if where not in log:
            raise TestFailure(f"P's log does not name the file and position ({where!r})")
        self.log("getblockstats, getdescriptoractivity and scanblocks' match check refuse it the same way")
        descriptor = serving.rpc("getdescriptorinfo", f"wpkh({PAYOUT_KEY})")["descriptor"]
        wait_until(lambda: serving.rpc("getindexinfo")["basic block filter index"]["synced"], timeout=60,
                   what="the filter index synced")
        for command, args in [("getblockstats", [damaged]),
                              ("getblockstats", [DAMAGED_HEIGHT, ["txs"]]),
                              ("getdescriptoractivity", [[damaged], [descriptor]]),
                              ("scanblocks", ["start", [descriptor], DAMAGED_HEIGHT, DAMAGED_HEIGHT, "basic",
                                              {"filter_false_positives": True}])]:
            message = expect_error(-20, serving.rpc, command, *args)
            if "damaged" not in message or "bad-witness" not in message or damaged not in message:
                raise TestFailure(f"{command} said: {message!r}")
        # The filter itself was built before the damage; without the block check it is served.
        assert_equal(serving.rpc("scanblocks", "start", [descriptor], DAMAGED_HEIGHT, DAMAGED_HEIGHT)["relevant_blocks"],
                     [damaged], "scanblocks without the match check")
        # The blocks around it are untouched.
        assert_equal(serving.rpc("getblock", hashes[DAMAGED_HEIGHT], 1)["height"], DAMAGED_HEIGHT + 1, "next block")
        assert_equal(serving.rpc("getblockstats", DAMAGED_HEIGHT + 1, ["height"])["height"], DAMAGED_HEIGHT + 1,
                     "stats of the next block")

        self.log("C, syncing from P over a manual connection, is answered notfound for the damaged block, "
                 "which P drops to fetch it again")
        syncing.start()
        connect_once(syncing, serving)
        wait_until(lambda: syncing.rpc("getblockchaininfo")["headers"] == BLOCKS, timeout=60, what="C has the headers")
        wait_until(lambda: syncing.rpc("getblockcount") == DAMAGED_HEIGHT - 1, timeout=60, what="C below the damaged block")
        dropped = f"The stored data of block {damaged} at height {DAMAGED_HEIGHT} is damaged"
        wait_until(lambda: dropped in serving.debug_log(), timeout=30, what="P to find the damage when serving it")
        time.sleep(3 * syncing.timeout_factor)
        log = syncing.debug_log()
        assert_equal(log.count("is mutated; not asking that peer for it again"), 0, "mutated blocks C received")
        peers = [p for p in syncing.rpc("getpeerinfo") if not p["inbound"]]
        assert_equal(len(peers), 1, "C still connected to P")
        received = peers[0]["bytesrecv_per_msg"].get("block", 0)
        if received > 3 * BLOCKS * len(raw):
            raise TestFailure(f"C took {received} bytes of block messages from P: it keeps asking")
        assert_equal(syncing.rpc("getblockcount"), DAMAGED_HEIGHT - 1, "C still waits for the damaged block")
        message = expect_error(-1, serving.rpc, "getblock", damaged, 0)
        if "not available" not in message and "no stored data" not in message and "pruned" not in message:
            raise TestFailure(f"P still answers the dropped block: {message!r}")

        self.log("an intact peer gives C the block and the rest of the chain")
        intact.start(listen)
        connect_once(syncing, intact)
        wait_until(lambda: syncing.rpc("getblockcount") == BLOCKS, timeout=60, what="C synced from Q")
        assert_equal(syncing.rpc("getbestblockhash"), hashes[-1], "C's tip")
        assert_equal(syncing.rpc("getblock", damaged, 2)["tx"][0]["txid"], coinbase["txid"], "C's copy is intact")

        self.log("P's newest records torn: a plain start keeps P's chain state and fetches the blocks from C")
        intact.stop()
        syncing.stop()
        syncing.start(listen)
        for name, depth in (("the last block record cut short", 0),
                            ("zeros over a block record three below the tip", 3)):
            self.log(f"  {name}")
            height = serving.rpc("getblockcount")
            torn = serving.rpc("getblockhash", height - depth)
            raw = bytes.fromhex(serving.rpc("getblock", torn, 0))
            serving.stop()
            with open(blk, "rb") as f:
                data = bytearray(f.read())
            position = data.find(raw)
            if position < 0 or data.find(raw, position + 1) >= 0:
                raise TestFailure("the torn block's bytes are not in the block file exactly once")
            if depth == 0:
                # What a power cut leaves of a record the disk had not written whole.
                del data[position + len(raw) // 2:]
            else:
                data[position + 10:position + len(raw) - 10] = bytes(len(raw) - 20)
            with open(blk, "wb") as f:
                f.write(data)
            # The network goes on meanwhile.
            syncing.rpc("generatetoaddress", 2, payout_address(syncing))

            serving.start(serving_args)
            assert_equal(serving.rpc("getblockcount"), height, "P starts on its chain state")
            connect_once(serving, syncing)
            wait_until(lambda: serving.rpc("getbestblockhash") == syncing.rpc("getbestblockhash"), timeout=60,
                       what="P at C's tip")
            wait_until(lambda: stored_block(serving, torn) is not None, timeout=60, what="P to store the torn block again")
            assert_equal(stored_block(serving, torn), raw.hex(), "P's copy of the torn block")
            assert_equal(serving.rpc("verifychain"), True, "verifychain")
            log = serving.debug_log()
            if "Reindexing" in log or "Please restart" in log:
                raise TestFailure("P rebuilt its databases or asked for it")

        for node in (syncing, serving):
            node.stop()


if __name__ == "__main__":
    DamagedBlockTest().main()
