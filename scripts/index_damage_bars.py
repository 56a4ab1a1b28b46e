#!/usr/bin/env python3
"""Damaged optional indexes against a node of this build, run by hand on regtest (loopback only);
no part of the test suite. Each bar prints its figures; --bars picks some of them.

compaction  An index database (-dbcache=4, so it has several tables) of a stopped node with
            1,130 blocks with spends gets the middle byte of its largest table flipped; the node
            starts with -forcecompactdb=1 and mines 1 block, 1 block, then 10 more. It must stay
            up, log the damage and the rebuild, have the index synced within 120 s of the start
            and answering as an undamaged copy did for every height, with fewer than 20 "Failed
            to commit" lines. --runs times for the txindex, once for the filter and the coin
            statistics indexes.
pruned      A pruned node (-prune=550 -fastprune, both the filter and the coin statistics
            indexes, 920 blocks, pruned to 497) with a byte of its filter table flipped: within
            10 s of the start getindexinfo's warning says "cannot be rebuilt" and getblockfilter's
            error names it; then 600 more blocks and pruneblockchain <tip - 300>, beside an
            undamaged copy: the index holds no prune lock and the prune heights differ by at most
            one block file.
readonly    An unpruned node (400 blocks) with a byte of its filter table flipped, its filter
            folder made read-only (a read-only bind mount; needs root) once it runs, then a lookup
            meets the damage: the rebuild cannot replace the database and the warning and the
            lookups say "cannot be rebuilt".
returning   A filter index damaged again (a byte of its filter file) every time it is synced, for
            90 s, a block every 2 s: at most 3 rebuilds, then the warning naming the folder, and
            the blocks still connected.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.helpers import flip_middle_byte, pay_from_coinbase, payout_address  # noqa: E402
from test_framework.node import RPCError  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

# The secp256k1 generator doubled, compressed: the key the spends pay.
OTHER_KEY = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
ALL_INDEXES = ["-txindex=1", "-coinstatsindex=1", "-blockfilterindex=1"]
# For each index: its argument, its name in getindexinfo, its database folder below indexes/.
INDEXES = {
    "txindex": ("-txindex=1", "txindex", ["txindex"]),
    "blockfilter": ("-blockfilterindex=1", "basic block filter index", ["blockfilter", "basic", "db"]),
    "coinstats": ("-coinstatsindex=1", "coinstatsindex", ["coinstats", "db"]),
}


def flip_written_byte(path):
    """Flips the byte halfway into what was written of a flat file the node grows in zeroed chunks."""
    with open(path, "r+b") as f:
        data = f.read()
        middle = len(data.rstrip(b"\0")) // 2
        f.seek(middle)
        f.write(bytes([data[middle] ^ 0x5A]))


def largest(folder, pattern):
    files = [p for p in glob.glob(os.path.join(folder, pattern)) if os.path.getsize(p) > 0]
    if not files:
        raise TestFailure(f"{folder} holds no {pattern}")
    return max(files, key=os.path.getsize)


def rpc_error(call, *args):
    try:
        call(*args)
    except RPCError as e:
        return str(e)
    return None


class IndexDamageBars(HalmiretTestFramework):
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--bars", default="compaction,pruned,readonly,returning")
        parser.add_argument("--runs", type=int, default=3, help="runs of the txindex compaction bar")
        parser.add_argument("--blocks", type=int, default=1130)

    def run_test(self):
        self.node = self.nodes[0]
        bars = self.options.bars.split(",")
        if "compaction" in bars:
            self.compaction_bars()
        if "pruned" in bars:
            self.pruned_bars()
        if "readonly" in bars:
            self.readonly_bar()
        if "returning" in bars:
            self.returning_bar()

    # --- helpers -------------------------------------------------------------------------------

    def fresh_datadir(self, source=None):
        """Points the node at a copy of `source` (or an empty folder) of its own."""
        node = self.node
        shutil.rmtree(node.datadir, ignore_errors=True)
        if source:
            shutil.copytree(source, node.datadir)
        else:
            os.makedirs(node.datadir)
        node.write_config()

    def snapshot(self, name):
        path = os.path.join(self.tmpdir, name)
        shutil.rmtree(path, ignore_errors=True)
        shutil.copytree(self.node.datadir, path)
        return path

    def mine_with_spends(self, count, address, spends=True):
        node = self.node
        other = node.rpc("deriveaddresses", node.rpc("getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"])[0]
        for _ in range(count):
            height = node.rpc("getblockcount")
            if spends and height >= 110:
                coinbase = node.rpc("getblock", node.rpc("getblockhash", height - 100), 2)["tx"][0]
                pay_from_coinbase(node, height - 100, other, round(coinbase["vout"][0]["value"] / 2, 8))
            node.rpc("generatetoaddress", 1, address, timeout=120)

    def answers(self, node, key, heights):
        """What the index answers for each height: the filter, the UTXO-set hash or every txid."""
        out = {}
        for h in heights:
            if key == "txindex" and h == 0:
                continue  # the genesis block's coinbase is not a transaction of the index
            block_hash = node.rpc("getblockhash", h)
            if key == "blockfilter":
                out[h] = node.rpc("getblockfilter", block_hash)["filter"]
            elif key == "coinstats":
                out[h] = node.rpc("gettxoutsetinfo", "muhash", h)["muhash"]
            else:
                txids = node.rpc("getblock", block_hash)["tx"]
                out[h] = [node.rpc("getrawtransaction", t, True)["txid"] for t in txids]
        return out

    def meet_filter_damage(self):
        """Looks up filters from the tip down until one lookup is refused: it met the damage."""
        node = self.node
        for h in range(node.rpc("getblockcount"), -1, -1):
            if rpc_error(node.rpc, "getblockfilter", node.rpc("getblockhash", h)):
                return

    def index_state(self, name):
        return self.node.rpc("getindexinfo").get(name, {})

    # --- §1 ------------------------------------------------------------------------------------

    def compaction_bars(self):
        node = self.node
        self.log(f"building {self.options.blocks} blocks with spends and every index (-dbcache=4)")
        self.fresh_datadir()
        node.start(ALL_INDEXES + ["-dbcache=4"])
        address = payout_address(node)
        self.mine_with_spends(self.options.blocks, address)
        tip = node.rpc("getblockcount")
        wait_until(lambda: all(i["synced"] and i["best_block_height"] == tip
                               for i in node.rpc("getindexinfo").values()), timeout=300, what="indexes synced")
        reference = {key: self.answers(node, key, range(0, tip + 1)) for key in INDEXES}
        node.stop()
        base = self.snapshot("compaction_base")
        results = []
        for key, runs in (("txindex", self.options.runs), ("blockfilter", 1), ("coinstats", 1)):
            for run in range(runs):
                results.append(self.compaction_run(base, key, run, tip, reference[key], address))
        self.log("compaction bar results:")
        for line in results:
            self.log("  " + line)

    def compaction_run(self, base, key, run, tip, reference, address):
        node = self.node
        arg, name, where = INDEXES[key]
        self.fresh_datadir(base)
        table = largest(node.path("indexes", *where), "*.ldb")
        flip_middle_byte(table)
        started = time.monotonic()
        node.start([arg, "-dbcache=4", "-forcecompactdb=1"])
        mined = 0
        for count in (1, 1, 10):
            node.rpc("generatetoaddress", count, address, timeout=120)
            mined += count
        new_tip = node.rpc("getblockcount")
        try:
            wait_until(lambda: self.index_state(name).get("synced") and
                       self.index_state(name).get("best_block_height") == new_tip and
                       "warning" not in self.index_state(name), timeout=max(1, 120 - (time.monotonic() - started)),
                       what=f"{name} synced")
            synced_after = time.monotonic() - started
        except TestFailure:
            synced_after = None
        got = self.answers(node, key, range(0, tip + 1))
        wrong = sum(1 for h in reference if got.get(h) != reference[h])
        self.answers(node, key, range(tip + 1, new_tip + 1))
        log = node.debug_log()[node.log_start:]
        node.stop()
        damage = "its database is damaged (" in log
        rebuilt = "rebuilt from the genesis block" in log
        commits = log.count("Failed to commit")
        ok = synced_after is not None and wrong == 0 and damage and rebuilt and commits < 20 and \
            new_tip == tip + mined
        return (f"{key} run {run + 1}: {'PASS' if ok else 'FAIL'}: stayed up, tip {tip} -> {new_tip}, "
                f"synced after {synced_after if synced_after is None else round(synced_after, 1)} s, "
                f"{wrong} wrong of {len(reference)} heights, damage line {damage}, rebuild line {rebuilt}, "
                f"{commits} 'Failed to commit' lines (table {os.path.basename(table)})")

    # --- §2 ------------------------------------------------------------------------------------

    PRUNED = ["-prune=550", "-fastprune", "-coinstatsindex=1", "-blockfilterindex=1"]

    def pruned_bars(self):
        node = self.node
        self.log("building a pruned node of 920 blocks, pruned to 497")
        self.fresh_datadir()
        node.start(self.PRUNED)
        address = payout_address(node)
        self.mine_with_spends(920, address)
        pruned_to = node.rpc("pruneblockchain", 497)
        wait_until(lambda: all(i["synced"] for i in node.rpc("getindexinfo").values()), timeout=120,
                   what="indexes synced")
        node.stop()
        # A start turns the logs into tables; the stop leaves them.
        node.start(self.PRUNED)
        node.stop()
        undamaged = self.snapshot("pruned_undamaged")
        self.log(f"pruned to {pruned_to}")
        self.pruned_bar(undamaged, address)

    def cannot_be_rebuilt_within(self, name, limit):
        started = time.monotonic()
        while time.monotonic() - started < limit:
            warning = self.index_state(name).get("warning", "")
            if "cannot be rebuilt" in warning:
                return time.monotonic() - started, warning
            time.sleep(0.1)
        return None, self.index_state(name).get("warning", "")

    def pruned_bar(self, undamaged, address):
        node = self.node
        name = "basic block filter index"
        # The undamaged copy first: its prune height after the same blocks is the yardstick.
        self.fresh_datadir(undamaged)
        node.start(self.PRUNED)
        node.rpc("generatetoaddress", 600, address, timeout=300)
        tip = node.rpc("getblockcount")
        good_prune = node.rpc("pruneblockchain", tip - 300)
        good_files = len(glob.glob(node.path("blocks", "blk*.dat")))
        node.stop()

        self.fresh_datadir(undamaged)
        flip_middle_byte(largest(node.path("indexes", "blockfilter", "basic", "db"), "*.ldb"))
        node.start(self.PRUNED)
        tip0 = node.rpc("getblockcount")
        self.meet_filter_damage()
        after, warning = self.cannot_be_rebuilt_within(name, 10)
        lookup = rpc_error(node.rpc, "getblockfilter", node.rpc("getblockhash", tip0))
        node.rpc("generatetoaddress", 600, address, timeout=300)
        tip = node.rpc("getblockcount")
        prune = node.rpc("pruneblockchain", tip - 300)
        locks = node.rpc("listprunelocks")
        files = len(glob.glob(node.path("blocks", "blk*.dat")))
        node.stop()
        has_lock = name in str(locks)
        ok = after is not None and lookup and "cannot be rebuilt" in lookup and not has_lock and \
            abs(files - good_files) <= 1
        self.log(f"pruned bar: {'PASS' if ok else 'FAIL'}: warning after "
                 f"{after if after is None else round(after, 2)} s: {warning!r}; lookup: {lookup!r}; "
                 f"tip {tip}, prune height {prune} against {good_prune} undamaged, block files {files} against "
                 f"{good_files}; the index's lock listed: {has_lock}; locks {locks}")

    def readonly_bar(self):
        node = self.node
        name = "basic block filter index"
        self.fresh_datadir()
        node.start(["-blockfilterindex=1", "-dbcache=4"])
        address = payout_address(node)
        self.mine_with_spends(400, address)
        node.stop()
        # A start turns the log into a table; the stop leaves it.
        node.start(["-blockfilterindex=1"])
        node.stop()
        folder = node.path("indexes", "blockfilter", "basic")
        flip_middle_byte(largest(os.path.join(folder, "db"), "*.ldb"))
        node.start(["-blockfilterindex=1"])
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", folder, folder], check=True)
            tip = node.rpc("getblockcount")
            self.meet_filter_damage()
            after, warning = self.cannot_be_rebuilt_within(name, 10)
            lookup = rpc_error(node.rpc, "getblockfilter", node.rpc("getblockhash", tip))
            node.rpc("generatetoaddress", 1, address, timeout=60)
            node.stop()
        finally:
            subprocess.run(["umount", folder], check=False)
        ok = after is not None and lookup and "cannot be rebuilt" in lookup
        self.log(f"read-only bar: {'PASS' if ok else 'FAIL'}: warning after "
                 f"{after if after is None else round(after, 2)} s: {warning!r}; lookup: {lookup!r}")

    # --- §3 ------------------------------------------------------------------------------------

    def returning_bar(self):
        node = self.node
        name = "basic block filter index"
        self.fresh_datadir()
        node.start(["-blockfilterindex=1"])
        address = payout_address(node)
        node.rpc("generatetoaddress", 200, address, timeout=120)
        folder = node.path("indexes", "blockfilter", "basic")
        damages = 0
        heights = []
        started = time.monotonic()
        next_block = started
        last_damaged_at_rebuilds = -1
        while time.monotonic() - started < 90:
            now = time.monotonic()
            if now >= next_block:
                node.rpc("generatetoaddress", 1, address, timeout=60)
                heights.append((round(now - started, 1), node.rpc("getblockcount")))
                next_block += 2
            state = self.index_state(name)
            log = node.debug_log()[node.log_start:]
            rebuilds = log.count(": rebuilt from the genesis block\n")
            if state.get("synced") and "warning" not in state and rebuilds != last_damaged_at_rebuilds:
                flip_written_byte(largest(folder, "fltr*.dat"))
                damages += 1
                last_damaged_at_rebuilds = rebuilds
                self.meet_filter_damage()
            time.sleep(0.05)
        state = self.index_state(name)
        log = node.debug_log()[node.log_start:]
        node.stop()
        rebuilds = log.count(": rebuilt from the genesis block\n")
        gaps = [b[0] - a[0] for a, b in zip(heights, heights[1:])]
        connected = all(b[1] == a[1] + 1 for a, b in zip(heights, heights[1:]))
        warning = state.get("warning", "")
        ok = rebuilds <= 3 and "damaged again after rebuilding" in warning and folder in warning and connected
        self.log(f"returning bar: {'PASS' if ok else 'FAIL'}: {damages} damages, {rebuilds} rebuilds, "
                 f"{len(heights)} blocks, largest gap {max(gaps) if gaps else 0:.1f} s, every block connected "
                 f"{connected}; warning {warning!r}")


if __name__ == "__main__":
    IndexDamageBars().main()
