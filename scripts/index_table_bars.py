#!/usr/bin/env python3
"""Each table of each optional index hidden in turn, against a node of this build on regtest
(loopback only), run by hand; no part of the test suite.

The template: a node with -txindex -coinstatsindex -blockfilterindex -dbcache=4 mines --blocks
blocks with about --sends wallet payments spread over them, and is stopped with its indexes
synced. --template keeps it in a folder for later invocations.

For every live table of every index database: a copy of the template whose MANIFEST is written
again without that table (scripts/leveldb_manifest.py) and whose table file is removed, which is
what a MANIFEST that lost a table's record with its file leaves and what LevelDB opens without an
error. The node starts and, for 60 s, looks up every height: `gettxoutsetinfo muhash H true` of
the coin statistics index, `getblockfilter` of the filter index, `getrawtransaction` of one
transaction of each height for the txindex. A run is sound when no lookup of an indexed height
answers "not found" or "Unable to read UTXO set" while `getindexinfo` says that index is synced,
for the coin statistics and filter indexes; for the txindex the figures are printed (its oldest
table must be found at the open: its lookups never miss while it says synced).

    scripts/index_table_bars.py [--template DIR] [--indexes txindex,coinstats,blockfilter]
"""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

import leveldb_manifest  # noqa: E402
from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.node import RPCError, TestNode  # noqa: E402
from test_framework.util import TestFailure  # noqa: E402

ARGS = ["-txindex=1", "-coinstatsindex=1", "-blockfilterindex=1", "-dbcache=4"]
#: Each index: its database folder below indexes/ and its name in getindexinfo.
INDEXES = {
    "txindex": (["txindex"], "txindex"),
    "coinstats": (["coinstats", "db"], "coinstatsindex"),
    "blockfilter": (["blockfilter", "basic", "db"], "basic block filter index"),
}
MISSES = ("not found", "Unable to read UTXO set", "No such mempool or blockchain transaction")


class IndexTableBars(HalmiretTestFramework):
    # One node at a time; the count makes the port probe look for a free pair.
    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--blocks", type=int, default=3130)
        parser.add_argument("--sends", type=int, default=3600)
        parser.add_argument("--template", help="the template's folder: made there if missing, else used")
        parser.add_argument("--indexes", default=",".join(INDEXES))
        parser.add_argument("--watch", type=int, default=60, help="seconds of lookups per run")

    def node_at(self, base_dir):
        node = TestNode(0, base_dir, self.options.node, *self.new_ports(0), self.timeout_factor)
        node.new_ports = lambda: self.new_ports(0)
        return node

    def make_template(self):
        folder = self.options.template or os.path.join(self.tmpdir, "template")
        self.template = folder
        if os.path.exists(os.path.join(folder, "node0", "regtest", "indexes")):
            return
        node = self.node_at(folder)
        node.start(ARGS)
        node.rpc("createwallet", "w")
        address = node.rpc("getnewaddress", wallet="w")
        node.rpc("generatetoaddress", 130, address, timeout=300)
        other = node.rpc("getnewaddress", wallet="w")
        per_block = self.options.sends / (self.options.blocks - 130)
        owed = 0.0
        while node.rpc("getblockcount") < self.options.blocks:
            owed += per_block
            while owed >= 1:
                node.rpc("sendtoaddress", other, 0.001, wallet="w")
                owed -= 1
            node.rpc("generatetoaddress", 1, address, timeout=60)
        deadline = time.monotonic() + 300
        while not all(i["synced"] for i in node.rpc("getindexinfo").values()):
            if time.monotonic() > deadline:
                raise TestFailure("the template's indexes never synced")
            time.sleep(1)
        node.stop()

    def lookups(self, node, index, heights):
        """The heights whose lookup in `index` missed, and the first miss's text."""
        missed, first = [], None
        for h in heights:
            try:
                if index == "coinstats":
                    node.rpc("gettxoutsetinfo", "muhash", h, True, timeout=60)
                elif index == "blockfilter":
                    node.rpc("getblockfilter", self.hashes[h], "basic")
                else:
                    node.rpc("getrawtransaction", self.txids[h])
            except RPCError as e:
                # A miss counts only while the index says it is synced: one that found the damage
                # and began the rebuild is no longer synced when asked right after.
                if any(m in str(e) for m in MISSES) and self.synced(node, index):
                    missed.append(h)
                    first = first or str(e)[:160]
        return missed, first

    @staticmethod
    def synced(node, index):
        name = INDEXES[index][1]
        return node.rpc("getindexinfo", name).get(name, {}).get("synced", False)

    def hidden_run(self, index, number):
        base = os.path.join(self.tmpdir, f"{index}-{number}")
        shutil.copytree(os.path.join(self.template, "node0"), os.path.join(base, "node0"))
        node = self.node_at(base)
        folder = node.path("indexes", *INDEXES[index][0])
        with open(os.path.join(folder, "CURRENT")) as f:
            manifest = os.path.join(folder, f.read().strip())
        state = leveldb_manifest.live_version(manifest)
        size = state["files"][number][2]
        level = leveldb_manifest.write_without(manifest, number)
        os.remove(os.path.join(folder, f"{number:06d}.ldb"))
        outcome = {"table": f"{number:06d}.ldb level {level} {size} bytes"}
        node.start(ARGS)
        heights = range(1 if index == "txindex" else 0, self.tip + 1)
        started, synced_misses, passes, unsynced_passes, first = time.monotonic(), [], 0, 0, None
        try:
            while time.monotonic() - started < self.options.watch:
                synced = self.synced(node, index)
                missed, text = self.lookups(node, index, heights)
                passes += 1
                if missed:
                    synced_misses = missed
                    first = text
                    break
                if not synced:
                    unsynced_passes += 1
                if synced and not missed and passes > 1:
                    break
            log = node.debug_log()[node.log_start:]
            warnings = node.rpc("getblockchaininfo")["warnings"]
        finally:
            node.rpc("stop")
            node.reap(timeout=120)
        found = any(w in log for w in ("damaged", "is being rebuilt", "rebuild", "Rebuilding"))
        outcome.update({"found_at_open": found, "passes": passes, "unsynced_passes": unsynced_passes,
                        "warnings": repr(warnings)[:120]})
        if synced_misses:
            outcome["missed_while_synced"] = f"{len(synced_misses)} heights ({synced_misses[0]}-{synced_misses[-1]})"
            outcome["answer"] = first
            if index != "txindex":
                outcome["fault"] = "a lookup of an indexed height missed while the index said synced"
        shutil.rmtree(base, ignore_errors=True)
        return outcome

    def run_test(self):
        self.make_template()
        node = self.node_at(os.path.join(self.tmpdir, "facts"))
        shutil.copytree(os.path.join(self.template, "node0"), os.path.join(self.tmpdir, "facts", "node0"),
                        dirs_exist_ok=True)
        node.start(ARGS)
        self.tip = node.rpc("getblockcount")
        self.hashes = [node.rpc("getblockhash", h) for h in range(self.tip + 1)]
        self.txids = [node.rpc("getblock", h)["tx"][-1] for h in self.hashes]
        node.stop()
        shutil.rmtree(os.path.join(self.tmpdir, "facts"))
        self.log(f"template: {self.tip} blocks (load {os.getloadavg()[0]:.1f})")
        sound = True
        for index in self.options.indexes.split(","):
            folder = os.path.join(self.template, "node0", "regtest", "indexes", *INDEXES[index][0])
            with open(os.path.join(folder, "CURRENT")) as f:
                state = leveldb_manifest.live_version(os.path.join(folder, f.read().strip()))
            good = 0
            numbers = sorted(state["files"])
            for number in numbers:
                outcome = self.hidden_run(index, number)
                good += not outcome.get("fault")
                self.log(f"{index} {number:06d}: " + ", ".join(f"{k}={v}" for k, v in outcome.items()))
            self.log(f"{index}: {good} of {len(numbers)} hidden tables sound (load {os.getloadavg()[0]:.1f})")
            sound &= good == len(numbers)
        if not sound:
            raise TestFailure("unsound runs")


if __name__ == "__main__":
    IndexTableBars().main()
