#!/usr/bin/env python3
"""A stored block found damaged when it is connected, against a node of this build, run by hand on
regtest (loopback only); no part of the test suite. Node A has 130 blocks, 20 of them with sends;
one bit of the last transaction's lock time in block 100's record is flipped (the record still
reads and its header hashes right; only the merkle root fails). It is then connected three ways:

reindex      a -reindex-chainstate start.
reconsider   block 95 invalidated before the damage, reconsiderblock 95 after it.
rescan       (--ways rescan) a wallet's rescan over a damaged coinbase paid to it.
indexes      (--ways indexes, not a connection) the three optional indexes built over block 100 with
             one bit of its coinbase value flipped: they wait below it without a peer and answer
             as the peer does at every height with it.
reorg        A moved to a heavier fork B (from block 121 to 135), its own blocks 121-130 kept; the
             damaged block is 125; the first chain grows to 140 and A moves back onto it from its
             own files; reorgpeer: the same with the first chain's peer A's only peer from the start
             (-connect).

Each way first without a peer that holds the block (for reorg, the first chain's new blocks given
by submitblock): A must stay up below the block with the block named in its warnings, and a plain
start after it must come up. Then with the peer: A must reach the peer's tip with the peer's coin
hash and verifychain 4 0 true, and the next plain start must come up. --runs times each.
"""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.helpers import pay_from_coinbase, payout_address  # noqa: E402
from test_framework.node import RPCError  # noqa: E402
from test_framework.peers import connect_once  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

OTHER_KEY = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
# A zero XOR key leaves the records in the file as they are on the wire.
ARGS = ["-listen=1", "-bind=127.0.0.1", "-blocksxor=0"]
BLOCKS = 130


class DamagedConnectBars(HalmiretTestFramework):
    num_nodes = 3

    def add_options(self, parser):
        parser.add_argument("--ways", default="reindex,reconsider,reorg,reorgpeer")
        parser.add_argument("--runs", type=int, default=3)

    def run_test(self):
        self.a, self.peer, self.fork = self.nodes
        self.build_chain()
        results = []
        for way in self.options.ways.split(","):
            for run in range(self.options.runs):
                ok, text = getattr(self, f"way_{way}")()
                results.append(ok)
                self.log(f"{way} run {run + 1}: {'PASS' if ok else 'FAIL'}: {text}")
        self.log(f"{sum(results)} of {len(results)} runs passed")
        if not all(results):
            raise TestFailure("a bar failed")

    # --- set-up ----------------------------------------------------------------------------------

    def build_chain(self):
        a = self.a
        a.start(ARGS)
        address = payout_address(a)
        other = a.rpc("deriveaddresses", a.rpc("getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"])[0]
        a.rpc("generatetoaddress", BLOCKS - 20, address, timeout=120)
        for _ in range(20):
            height = a.rpc("getblockcount")
            pay_from_coinbase(a, height - 100, other, 1)
            a.rpc("generatetoaddress", 1, address)
        a.stop()
        self.saved = os.path.join(self.tmpdir, "saved_a")
        shutil.copytree(a.datadir, self.saved)

    def fresh(self, node, source):
        shutil.rmtree(node.datadir, ignore_errors=True)
        shutil.copytree(source, node.datadir)
        node.write_config()

    def flip(self, node, block_hash):
        """One bit of the last transaction's lock time in the block's record (the node stopped)."""
        raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
        node.stop()
        path = node.path("blocks", "blk00000.dat")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        position = data.find(raw)
        if position < 0 or data.find(raw, position + 1) >= 0:
            raise TestFailure("the block's bytes are not in the block file exactly once")
        data[position + len(raw) - 1] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)

    def named(self, node, block_hash):
        return [w for w in node.rpc("getblockchaininfo")["warnings"] if block_hash in w]

    def without_peer(self, block_hash, below):
        """A up, at `below`'s height or on its chain, naming the block; then a plain start."""
        a = self.a
        try:
            wait_until(lambda: self.named(a, block_hash), timeout=60, what="the block named in the warnings")
        except TestFailure:
            return False, f"no warning names the block; warnings {a.rpc('getblockchaininfo')['warnings']}"
        warning = self.named(a, block_hash)[0]
        height = a.rpc("getblockcount")
        a.stop()
        started = time.monotonic()
        a.start(ARGS)
        up = a.rpc("getblockcount")
        return below(height), (f"up at {height} with {warning!r}; the plain start up at {up} after "
                               f"{time.monotonic() - started:.1f} s")

    def with_peer(self, peer):
        """A connected to `peer` reaches its tip and coins; then a plain start."""
        a = self.a
        connect_once(a, peer)
        started = time.monotonic()
        try:
            wait_until(lambda: a.rpc("getbestblockhash") == peer.rpc("getbestblockhash"), timeout=60,
                       what="A at the peer's tip")
        except TestFailure:
            text = f"A at {a.rpc('getblockcount')}, the peer at {peer.rpc('getblockcount')}"
            a.stop()
            peer.stop()
            return False, text
        took = time.monotonic() - started
        coins = a.rpc("gettxoutsetinfo", "muhash")["muhash"] == peer.rpc("gettxoutsetinfo", "muhash")["muhash"]
        verified = a.rpc("verifychain", 4, 0, timeout=120)
        try:
            wait_until(lambda: not a.rpc("getblockchaininfo")["warnings"], timeout=10, what="the warning gone")
        except TestFailure:
            pass
        warnings = a.rpc("getblockchaininfo")["warnings"]
        a.stop()
        a.start(ARGS)
        again = a.rpc("getbestblockhash") == peer.rpc("getbestblockhash")
        a.stop()
        peer.stop()
        ok = coins and verified is True and again and not warnings
        return ok, (f"at the peer's tip after {took:.1f} s, coin hash equal {coins}, verifychain {verified}, "
                    f"warnings {warnings}, the next plain start at the tip {again}")

    def log_clean(self):
        log = self.a.debug_log()
        return not any(sign in log for sign in ("Fatal", "Assertion", "Corrupt block found"))

    def peer_with_chain(self):
        """The peer with A's undamaged chain."""
        self.fresh(self.peer, self.saved)
        self.peer.start(ARGS)
        return self.peer

    # --- the three ways --------------------------------------------------------------------------

    def way_reindex(self):
        a = self.a
        self.fresh(a, self.saved)
        a.start(ARGS)
        damaged = a.rpc("getblockhash", 100)
        self.flip(a, damaged)
        a.start(ARGS + ["-reindex-chainstate"])
        ok, alone = self.without_peer(damaged, lambda h: h == 99)
        peer_ok, joined = self.with_peer(self.peer_with_chain())
        return ok and peer_ok and self.log_clean(), f"alone: {alone}; with the peer: {joined}"

    def way_reconsider(self):
        a = self.a
        self.fresh(a, self.saved)
        a.start(ARGS)
        damaged = a.rpc("getblockhash", 100)
        marked = a.rpc("getblockhash", 95)
        a.rpc("invalidateblock", marked)
        self.flip(a, damaged)
        a.start(ARGS)
        try:
            a.rpc("reconsiderblock", marked)
            answer = "success"
        except RPCError as e:
            answer = str(e)
        ok, alone = self.without_peer(damaged, lambda h: h == 99)
        peer_ok, joined = self.with_peer(self.peer_with_chain())
        return ok and peer_ok and self.log_clean(), f"reconsiderblock: {answer}; alone: {alone}; with the peer: {joined}"

    def way_indexes(self):
        """The optional indexes built over block 100 with one bit of its coinbase value flipped:
        without a peer they wait below it, saying so; with the peer their answers at every height
        are the peer's."""
        a = self.a
        indexes = ["-txindex=1", "-coinstatsindex=1", "-blockfilterindex=1"]
        self.fresh(a, self.saved)
        a.start(ARGS)
        damaged = a.rpc("getblockhash", 100)
        coinbase = a.rpc("getblock", damaged, 2)["tx"][0]
        sats = round(coinbase["vout"][0]["value"] * 100_000_000).to_bytes(8, "little")
        raw = bytes.fromhex(a.rpc("getblock", damaged, 0))
        a.stop()
        path = a.path("blocks", "blk00000.dat")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[data.find(raw) + raw.find(sats)] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        a.start(ARGS + indexes)
        time.sleep(5)
        info = a.rpc("getindexinfo")
        waiting = {name: (state["synced"], state["best_block_height"]) for name, state in info.items()}
        alone_ok = all(not synced and height < 100 for synced, height in waiting.values())
        warnings = a.rpc("getblockchaininfo")["warnings"]
        peer = self.peer_with_chain()
        peer.stop()
        peer.start(ARGS + indexes)
        wait_until(lambda: all(s["synced"] for s in peer.rpc("getindexinfo").values()), timeout=60, what="P's indexes")
        connect_once(a, peer)
        try:
            wait_until(lambda: all(s["synced"] for s in a.rpc("getindexinfo").values()), timeout=60,
                       what="A's indexes")
        except TestFailure:
            pass
        differ = []
        for h in range(BLOCKS + 1):
            block_hash = peer.rpc("getblockhash", h)
            for call in (("getblockfilter", block_hash), ("gettxoutsetinfo", "muhash", h)):
                if a.rpc(*call) != peer.rpc(*call):
                    differ.append((call[0], h))
            if h:
                for txid in peer.rpc("getblock", block_hash)["tx"]:
                    if a.rpc("getrawtransaction", txid, True)["hex"] != peer.rpc("getrawtransaction", txid, True)["hex"]:
                        differ.append(("getrawtransaction", h))
        a.stop()
        peer.stop()
        ok = alone_ok and not differ and self.log_clean()
        return ok, (f"alone: indexes (synced, height) {waiting}, warnings {warnings}; with the peer: "
                    f"{len(differ)} answers differ {differ[:3]}")

    def way_rescan(self):
        """A wallet paid 110 coinbases and 20 sends; block 20's coinbase value (the wallet's,
        mature) has one bit flipped: the first rescan must fail, its log naming the block, and never
        count it; with the peer, a later rescan from 0 gives the undamaged balance and count."""
        a = self.a
        shutil.rmtree(a.datadir, ignore_errors=True)
        os.makedirs(a.datadir)
        a.write_config()
        a.start(ARGS)
        a.rpc("createwallet", "w")
        mine_to = a.rpc("getnewaddress", wallet="w")
        other = a.rpc("deriveaddresses", a.rpc("getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"])[0]
        a.rpc("generatetoaddress", 110, mine_to, timeout=120)
        for _ in range(20):
            a.rpc("sendtoaddress", other, 0.01, wallet="w")
            a.rpc("generatetoaddress", 1, other)
        expected = (a.rpc("getbalances", wallet="w")["mine"]["trusted"],
                    len(a.rpc("listtransactions", "*", 1000, wallet="w")))
        source = os.path.join(self.tmpdir, "rescan_source")
        a.stop()
        shutil.rmtree(source, ignore_errors=True)
        shutil.copytree(a.datadir, source)
        a.start(ARGS + ["-wallet=w"])
        damaged = a.rpc("getblockhash", 20)
        coinbase = a.rpc("getblock", damaged, 2)["tx"][0]
        sats = round(coinbase["vout"][0]["value"] * 100_000_000).to_bytes(8, "little")
        raw = bytes.fromhex(a.rpc("getblock", damaged, 0))
        a.stop()
        path = a.path("blocks", "blk00000.dat")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[data.find(raw) + raw.find(sats)] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        a.start(ARGS + ["-wallet=w"])
        try:
            a.rpc("rescanblockchain", 0, wallet="w", timeout=120)
            first = "success"
        except RPCError as e:
            first = str(e)
        counted = (a.rpc("getbalances", wallet="w")["mine"]["trusted"],
                   len(a.rpc("listtransactions", "*", 1000, wallet="w")))
        peer = self.peer
        self.fresh(peer, source)
        peer.start(ARGS)
        connect_once(a, peer)
        try:
            wait_until(lambda: a.rpc("getblock", damaged, 0) is not None, timeout=30, what="the good copy")
        except (TestFailure, RPCError):
            pass
        later = a.rpc("rescanblockchain", 0, wallet="w", timeout=120)
        after = (a.rpc("getbalances", wallet="w")["mine"]["trusted"],
                 len(a.rpc("listtransactions", "*", 1000, wallet="w")))
        a.stop()
        peer.stop()
        # The command's failure text is fixed; the log names the block.
        named = f"The stored data of block {damaged} at height 20 is damaged" in a.debug_log()
        ok = "Rescan failed" in first and named and counted == expected and after == expected and self.log_clean()
        return ok, (f"first rescan: {first}, the log naming the block {named}; then (trusted balance, "
                    f"transactions) {counted}; with the peer rescan {later}: {after}, undamaged {expected}")

    def way_reorg(self):
        return self.reorg(with_peer_at_start=False)

    def way_reorgpeer(self):
        return self.reorg(with_peer_at_start=True)

    def reorg(self, with_peer_at_start):
        a, peer, fork = self.a, self.peer, self.fork
        self.fresh(a, self.saved)
        self.fresh(fork, self.saved)
        self.fresh(peer, self.saved)
        fork.start(ARGS)
        fork.rpc("invalidateblock", fork.rpc("getblockhash", 121))
        fork.rpc("generatetoaddress", 15, fork.rpc("deriveaddresses", fork.rpc(
            "getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"])[0])
        a.start(ARGS)
        damaged = a.rpc("getblockhash", 125)
        connect_once(a, fork)
        wait_until(lambda: a.rpc("getbestblockhash") == fork.rpc("getbestblockhash"), timeout=60, what="A on B")
        fork_tip = fork.rpc("getbestblockhash")
        fork.stop()
        self.flip(a, damaged)
        peer.start(ARGS)
        peer.rpc("generatetoaddress", 10, payout_address(peer))
        if with_peer_at_start:
            # The network's own path: the peer on the first chain is A's only peer from the start.
            a.start(ARGS + [f"-connect=127.0.0.1:{peer.p2p_port}"])
            try:
                wait_until(lambda: a.rpc("getbestblockhash") == peer.rpc("getbestblockhash"), timeout=60,
                           what="A at the peer's tip")
            except TestFailure:
                pass
            reached = a.rpc("getbestblockhash") == peer.rpc("getbestblockhash")
            coins = a.rpc("gettxoutsetinfo", "muhash")["muhash"] == peer.rpc("gettxoutsetinfo", "muhash")["muhash"]
            verified = a.rpc("verifychain", 4, 0, timeout=120)
            height = a.rpc("getblockcount")
            a.stop()
            a.start(ARGS)
            up = a.rpc("getblockcount")
            a.stop()
            peer.stop()
            ok = reached and coins and verified is True and self.log_clean()
            return ok, (f"A at {height} (the peer's tip {reached}), coin hash equal {coins}, verifychain {verified}; "
                        f"the next plain start up at {up}")
        # The first chain's new blocks handed over by RPC, so that no peer holds the damaged one.
        blocks = [peer.rpc("getblock", peer.rpc("getblockhash", h), 0) for h in range(131, 141)]
        a.start(ARGS)
        for block in blocks:
            a.rpc("submitblock", block)
        ok, alone = self.without_peer(damaged, lambda h: a.rpc("getbestblockhash") == fork_tip or h == 124)
        peer_ok, joined = self.with_peer(peer)
        return ok and peer_ok and self.log_clean(), f"alone: {alone}; with the peer: {joined}"


if __name__ == "__main__":
    DamagedConnectBars().main()
