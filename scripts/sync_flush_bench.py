#!/usr/bin/env python3
"""Times a sync from one peer over 127.0.0.1 on a chain of many outputs, so that the cost of the
node's own writes during a sync shows (block-file syncs, block-index writes, coin writes), in two
cases:
  - default: the syncing node's default -dbcache, whose coins cache holds every coin;
  - small: -dbcache=4 with a 1 MB pool (the pool's unused budget lends itself to the coins cache,
    and 24 MB, the smallest pool at the default package limits, would hold a good part of the
    coins), so that the cache fills and is written out again and again.

Builds the chain once (each block: --txs-per-block payments of 200 outputs each, to a wallet that
is not loaded, so that the paying wallet stays small) and keeps it in --cache. Each figure is the
seconds from the syncing node's first to last tip update, with the machine's load (1, 5 and 15
minute averages) beside it, and the number and milliseconds of the flush steps that ran before
the last tip update. With --compare, each run times both binaries on the same chain, in turns
whose order alternates from run to run. --cpus pins both nodes (e.g. 10-14). Run it by hand on a
quiet machine; it is no part of the test suite.

  scripts/sync_flush_bench.py [--node BINARY] [--compare BINARY] [--blocks 400] [--txs-per-block 5]
                              [--runs 3] [--cases default,small] [--cpus 10-14] [--cache DIR]
"""

import argparse
import atexit
import json
import os
import re
import shutil
import sys
import tempfile
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from sync_bench import clear_log, cpu_seconds, free_ports, launcher, log, make_node, tip_times  # noqa: E402
from test_framework.framework import PORT_BASE  # noqa: E402
from test_framework.util import wait_until  # noqa: E402

OUTPUTS_PER_TX = 200
COINBASE_MATURITY = 100
CASES = {
    "default": [],
    # The pool's floor is 40 times the descendant size limit: 25 kvB allows a 1 MB pool.
    "small": ["-dbcache=4", "-maxmempool=1", "-limitdescendantsize=25"],
}
STEP_NAMES = {"write block and undo data to disk": "file syncs", "write block index to disk": "index writes",
              "write coins cache to disk": "coin writes"}
FLUSH_LINE = re.compile(r"^(\S+) .*FlushStateToDisk: (write block and undo data to disk|write block index to disk|"
                        r"write coins cache to disk)[^)]*\)? completed \(([\d.]+)ms\)")


def build_chain(node, blocks, txs_per_block):
    node.rpc("createwallet", "sink")
    addresses = [node.rpc("getnewaddress", "", "bech32", wallet="sink") for _ in range(OUTPUTS_PER_TX)]
    node.rpc("unloadwallet", "sink")
    node.rpc("createwallet", "bench")
    w = lambda *a, **k: node.rpc(*a, wallet="bench", **k)  # noqa: E731
    mine_to = w("getnewaddress", "", "bech32")
    node.rpc("generatetoaddress", COINBASE_MATURITY + blocks, mine_to, 1000000, timeout=600)
    start = node.rpc("getblockcount")
    for b in range(blocks):
        for _ in range(txs_per_block):
            w("sendmany", named={"dummy": "", "amounts": {a: "0.0001" for a in addresses}, "fee_rate": 2}, timeout=120)
        node.rpc("generatetoaddress", 1, mine_to, 1000000, timeout=300)
        if (b + 1) % 50 == 0:
            log(f"  {b + 1}/{blocks} blocks")
    return start


def flush_steps(text, until):
    """{step: [count, milliseconds]} of the flush steps a debug log shows completed by `until`."""
    steps = {}
    for line in text.splitlines():
        m = FLUSH_LINE.match(line)
        if not m:
            continue
        stamp = datetime.strptime(m.group(1).rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f").timestamp()
        if stamp > until:
            continue
        step = steps.setdefault(STEP_NAMES[m.group(2)], [0, 0.0])
        step[0] += 1
        step[1] += float(m.group(3))
    return steps


def load():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(ROOT, "build", "bin", "halmiret-node-test"))
    parser.add_argument("--compare", help="a second binary, timed in turns with --node")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "halmiret_sync_flush_bench"))
    parser.add_argument("--blocks", type=int, default=400, help="blocks of payments")
    parser.add_argument("--txs-per-block", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default="default,small", help="of: " + ", ".join(CASES))
    parser.add_argument("--cpus", help="CPUs for both nodes, e.g. 10-14")
    args = parser.parse_args()
    cases = args.cases.split(",")
    binaries = [("node", args.node)] + ([("compare", args.compare)] if args.compare else [])

    ports = free_ports(4, PORT_BASE + 9100)
    # Where the launchers that pin the nodes from their first instruction are written.
    folder = tempfile.mkdtemp(prefix="halmiret_sync_flush_bench_")
    atexit.register(shutil.rmtree, folder, True)
    common = ["-logtimemicros=1", "-checkblockindex=0", "-checkmempool=0", "-checkaddrman=0"]
    meta_path = os.path.join(args.cache, "chain.json")
    meta = None
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
    if meta is None or meta["blocks"] != args.blocks or meta["txs_per_block"] != args.txs_per_block:
        shutil.rmtree(args.cache, ignore_errors=True)
        source = make_node(0, args.cache, launcher(args.node, args.cpus, None, folder), ports)
        log(f"building {args.blocks} blocks of {args.txs_per_block * OUTPUTS_PER_TX} outputs in {args.cache}")
        source.start(common + ["-dbcache=1000"])
        try:
            start = build_chain(source, args.blocks, args.txs_per_block)
            meta = {"blocks": args.blocks, "txs_per_block": args.txs_per_block, "start": start,
                    "tip": source.rpc("getblockcount"), "coins": source.rpc("gettxoutsetinfo")["txouts"]}
        finally:
            source.stop()
        with open(meta_path, "w", encoding="utf8") as f:
            json.dump(meta, f)
    log(f"chain: {meta['tip']} blocks, {meta['coins']} coins; {os.cpu_count()} cores; load {load()}")

    results = []
    for run in range(args.runs):
        order = binaries if run % 2 == 0 else binaries[::-1]
        for case in cases:
            for label, binary in order:
                pinned = launcher(binary, args.cpus, None, folder)
                source = make_node(0, args.cache, pinned, ports)
                sync_dir = tempfile.mkdtemp(prefix="halmiret_sync_flush_bench_peer_")
                peer = None
                try:
                    source.start(common + ["-dbcache=1000", "-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
                    peer = make_node(1, sync_dir, pinned, ports)
                    clear_log(peer)
                    load_before = load()
                    # The flush steps' timings (bench category) say how often each write ran.
                    peer.start(common + CASES[case] + ["-debug=bench", f"-connect=127.0.0.1:{source.p2p_port}"])
                    wait_until(lambda: peer.rpc("getblockcount") == meta["tip"], timeout=3600, what="sync")
                    cpu = cpu_seconds(peer)
                    load_after = load()
                    peer.stop()
                    source.stop()
                    times = tip_times(peer)
                    seconds = times[meta["tip"]] - times[min(times)]
                    steps = flush_steps(peer.debug_log(), times[meta["tip"]])
                    results.append((case, label, seconds))
                    writes = ", ".join(f"{step} {n}x {ms:.0f} ms" for step, (n, ms) in sorted(steps.items()))
                    log(f"run {run + 1}, {case}, {label}: {seconds:.2f} s (process CPU {cpu:.2f} s); "
                        f"load {load_before} -> {load_after}; flushes: {writes or 'none'}")
                finally:
                    for node in (source, peer):
                        if node is not None:
                            node.kill_if_running()
                    shutil.rmtree(sync_dir, ignore_errors=True)
    print("\nsummary (seconds of sync):")
    for case in cases:
        figures = {label: [s for c, lab, s in results if c == case and lab == label] for label, _ in binaries}
        line = "; ".join(f"{label} " + " ".join(f"{s:.2f}" for s in figures[label]) for label, _ in binaries)
        if args.compare:
            ratio = (sum(figures["node"]) / len(figures["node"])) / (sum(figures["compare"]) / len(figures["compare"]))
            line += f"; node/compare {ratio:.3f}"
        print(f"  {case:8} {line}")


if __name__ == "__main__":
    main()
