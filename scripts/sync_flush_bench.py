#!/usr/bin/env python3
"""Times a sync from one peer over 127.0.0.1 on a chain of many outputs, with a coins cache that
holds them all (-dbcache=1000) and with one that fills and is emptied again and again
(-dbcache=4 -maxmempool=24), so that the cost of the node's own writes during a sync shows: block-file syncs,
block-index writes and coin writes.

Builds the chain once (each block: --txs-per-block wallet payments of 200 outputs each) and keeps
it in --cache. Each figure is the seconds from the syncing node's first to last tip update, with
the machine's load beside it. Run it by hand, with each binary to compare, on a quiet machine; it
is no part of the test suite.

  scripts/sync_flush_bench.py [--node BINARY] [--blocks 400] [--runs 3] [--cache DIR]
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from sync_bench import clear_log, cpu_seconds, free_ports, log, make_node, tip_times  # noqa: E402
from test_framework.framework import PORT_BASE  # noqa: E402
from test_framework.util import wait_until  # noqa: E402

OUTPUTS_PER_TX = 200
COINBASE_MATURITY = 100


def build_chain(node, blocks, txs_per_block):
    node.rpc("createwallet", "bench")
    w = lambda *a, **k: node.rpc(*a, wallet="bench", **k)  # noqa: E731
    addresses = [w("getnewaddress", "", "bech32") for _ in range(OUTPUTS_PER_TX)]
    node.rpc("generatetoaddress", COINBASE_MATURITY + blocks, addresses[0], 1000000, timeout=600)
    start = node.rpc("getblockcount")
    for b in range(blocks):
        for _ in range(txs_per_block):
            w("sendmany", named={"dummy": "", "amounts": {a: "0.0001" for a in addresses}, "fee_rate": 2}, timeout=120)
        node.rpc("generatetoaddress", 1, addresses[0], 1000000, timeout=300)
        if (b + 1) % 50 == 0:
            log(f"  {b + 1}/{blocks} blocks")
    return start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(ROOT, "build", "bin", "halmiret-node-test"))
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "halmiret_sync_flush_bench"))
    parser.add_argument("--blocks", type=int, default=400, help="blocks of payments")
    parser.add_argument("--txs-per-block", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    ports = free_ports(4, PORT_BASE + 9100)
    common = ["-logtimemicros=1", "-checkblockindex=0", "-checkmempool=0", "-checkaddrman=0"]
    meta_path = os.path.join(args.cache, "chain.json")
    meta = None
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
    if meta is None or meta["blocks"] != args.blocks or meta["txs_per_block"] != args.txs_per_block:
        shutil.rmtree(args.cache, ignore_errors=True)
        source = make_node(0, args.cache, args.node, ports)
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
    source = make_node(0, args.cache, args.node, ports)
    log(f"chain: {meta['tip']} blocks, {meta['coins']} coins; {os.cpu_count()} cores")

    results = []
    for run in range(args.runs):
        for dbcache in (1000, 4):
            sync_dir = tempfile.mkdtemp(prefix="halmiret_sync_flush_bench_peer_")
            peer = None
            try:
                source.start(common + ["-dbcache=1000", "-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
                peer = make_node(1, sync_dir, args.node, ports)
                clear_log(peer)
                load_before = os.getloadavg()[0]
                # The flush steps' timings (bench category) say how often each write ran.
                # The unused part of the pool's budget would lend itself to the small cache.
                small = ["-maxmempool=24"] if dbcache < 100 else []
                peer.start(common + small + [f"-dbcache={dbcache}", "-debug=bench",
                                             f"-connect=127.0.0.1:{source.p2p_port}"])
                wait_until(lambda: peer.rpc("getblockcount") == meta["tip"], timeout=3600, what="sync")
                cpu = cpu_seconds(peer)
                peer.stop()
                source.stop()
                times = tip_times(peer)
                peer_log = peer.debug_log()
                writes = {what: peer_log.count(f"FlushStateToDisk: {what}") // 2
                          for what in ("write block index to disk", "write coins cache to disk")}
                seconds = times[meta["tip"]] - times[min(times)]
                load_after = os.getloadavg()[0]
                results.append((dbcache, seconds))
                log(f"run {run + 1}, -dbcache={dbcache}: {seconds:.2f} s (process CPU {cpu:.2f} s); "
                    f"load {load_before:.1f} -> {load_after:.1f}; writes: {writes}")
            finally:
                for node in (source, peer):
                    if node is not None:
                        node.kill_if_running()
                shutil.rmtree(sync_dir, ignore_errors=True)
    print("\nsummary (seconds of sync):")
    for dbcache in (1000, 4):
        figures = [s for d, s in results if d == dbcache]
        print(f"  -dbcache={dbcache:<5} " + "  ".join(f"{s:.2f}" for s in figures))


if __name__ == "__main__":
    main()
