#!/usr/bin/env python3
"""Syncs a chain from one peer over 127.0.0.1 with -fastprune, where every block file holds 64 KiB
or one large block, so that a sync leaves a new block file every block or every few blocks and the
descriptors kept for the block and undo files' commits are most in demand. Three kinds of run:
  - timed: a cold sync (page cache dropped first), seconds from the first measured block's tip
    update to the last one's, with the machine's load beside it; with --compare, both binaries in
    turns whose order alternates from run to run;
  - fds: the same sync, untimed, with the syncing node's descriptors listed every 20 ms
    (/proc/PID/fd): the most block and undo files held at once, and the most descriptors on them;
  - strace: the same sync under `strace -f -Y -e trace=fdatasync,fsync`: the syncs by thread name.
Two chains: "large", sync_bench.py's chain of ML-DSA-87 spends (about 1.7 MB a block at its
defaults, one block a file), kept in --cache; and "small" (--chain small), a chain of small
payment blocks, several a file, synced with -dbcache=400 so that nothing is flushed before the end.
The serving node is always --node. --cpus pins the syncing node, --source-cpus the serving one.
Run it by hand, as root, on a quiet machine; it is no part of the test suite.

  scripts/fastprune_sync_bars.py [--node BINARY] [--compare BINARY] [--chain large|small]
                                 [--blocks 500] [--runs 5] [--kinds timed,fds,strace]
                                 [--cpus 10-14] [--source-cpus 5-9] [--peer-arg ARG]
"""

import argparse
import json
import os
import re
import shlex
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import sync_bench  # noqa: E402
from sync_bench import clear_log, drop_page_cache, free_ports, launcher, load_text, log, make_node, read_files  # noqa: E402
from test_framework.framework import PORT_BASE  # noqa: E402
from test_framework.util import wait_until  # noqa: E402

COMMON = ["-logtimemicros=1", "-checkblockindex=0", "-checkmempool=0", "-checkaddrman=0"]
FLAT_FILE = re.compile(r"/(blk|rev)\d{5}\.dat$")


class FdSampler(threading.Thread):
    """Lists a process's descriptors every 20 ms: the most distinct block and undo files open at
    once, and the most descriptors open on them."""

    def __init__(self, pid, every=0.02):
        super().__init__(daemon=True)
        self.pid = pid
        self.every = every
        self.samples = 0
        self.most_files = 0
        self.most_descriptors = 0
        self.at_most = []
        self.at_most_descriptors = []
        self.done = threading.Event()

    def sample(self):
        folder = f"/proc/{self.pid}/fd"
        files = []
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return
        for name in names:
            try:
                target = os.readlink(os.path.join(folder, name))
            except OSError:
                continue
            if FLAT_FILE.search(target):
                files.append(os.path.basename(target))
        self.samples += 1
        distinct = sorted(set(files))
        if len(distinct) > self.most_files:
            self.most_files = len(distinct)
            self.at_most = distinct
        if len(files) > self.most_descriptors:
            self.most_descriptors = len(files)
            self.at_most_descriptors = sorted(files)

    def run(self):
        while not self.done.wait(self.every):
            self.sample()

    def stop(self):
        self.done.set()
        self.join()


def node_pid(pid):
    """The node's process id where `pid` is strace's (the node is its only child)."""
    with open(f"/proc/{pid}/comm", encoding="utf8") as f:
        if f.read().strip() != "strace":
            return pid
    for _ in range(500):
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children", encoding="utf8") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        time.sleep(0.01)
    raise RuntimeError("strace started no node")


def strace_summary(path):
    """{thread name: count} of the fdatasync and fsync calls in an `strace -f -Y` log."""
    counts = {}
    for line in open(path, encoding="utf8", errors="replace"):
        m = re.match(r"^\d+<([^>]*)>\s+(fdatasync|fsync)\(", line)
        if m:
            key = f"{m.group(1)} {m.group(2)}"
            counts[key] = counts.get(key, 0) + 1
    return counts


def strace_launcher(binary, cpus, folder, out):
    path = os.path.join(folder, "node-under-strace")
    command = (["taskset", "-c", cpus] if cpus else []) + ["strace", "-f", "-Y", "-qq", "--seccomp-bpf",
                                                          "-e", "trace=fdatasync,fsync", "-o", out, binary]
    with open(path, "w", encoding="utf8") as f:
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(part) for part in command) + ' "$@"\n')
    os.chmod(path, 0o755)
    return path


def build_large(args, ports):
    """sync_bench.py's chain, in its cache layout, so that either script can use it."""
    meta_path = os.path.join(args.cache, "chain.json")
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
        if meta.get("blocks") == args.blocks and meta.get("txs_per_block") == args.txs_per_block:
            return meta
    shutil.rmtree(args.cache, ignore_errors=True)
    source = make_node(0, args.cache, args.node, ports)
    log(f"building {args.blocks} blocks of {args.txs_per_block * sync_bench.INPUTS_PER_TX} ML-DSA-87 inputs in {args.cache}")
    source.start(COMMON + ["-dbcache=1000"])
    try:
        start_height, inputs = sync_bench.build_chain(source, args.blocks, args.txs_per_block)
        tip = source.rpc("getblockcount")
        meta = {"blocks": args.blocks, "txs_per_block": args.txs_per_block, "start_height": start_height, "tip": tip,
                "inputs": inputs, "bytes": sum(source.rpc("getblock", source.rpc("getblockhash", h), 1)["size"]
                                               for h in range(start_height + 1, tip + 1))}
    finally:
        source.stop()
    with open(meta_path, "w", encoding="utf8") as f:
        json.dump(meta, f)
    return meta


def build_payments(node, blocks, txs_per_block):
    """Matured coinbases, then `blocks` blocks of `txs_per_block` payments of 200 outputs each."""
    node.rpc("createwallet", "bench")
    w = lambda *a, **k: node.rpc(*a, wallet="bench", **k)  # noqa: E731
    addresses = [w("getnewaddress", "", "bech32") for _ in range(200)]
    node.rpc("generatetoaddress", sync_bench.COINBASE_MATURITY + blocks, addresses[0], 1000000, timeout=600)
    for _ in range(blocks):
        for _ in range(txs_per_block):
            w("sendmany", named={"dummy": "", "amounts": {a: "0.0001" for a in addresses}, "fee_rate": 2}, timeout=120)
        node.rpc("generatetoaddress", 1, addresses[0], 1000000, timeout=300)


def build_small(args, ports):
    meta_path = os.path.join(args.cache, "chain.json")
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
        if meta.get("blocks") == args.blocks and meta.get("txs_per_block") == args.txs_per_block:
            return meta
    shutil.rmtree(args.cache, ignore_errors=True)
    source = make_node(0, args.cache, args.node, ports)
    log(f"building {args.blocks} blocks of {args.txs_per_block} payments in {args.cache}")
    source.start(COMMON + ["-dbcache=1000"])
    try:
        build_payments(source, args.blocks, args.txs_per_block)
        meta = {"blocks": args.blocks, "txs_per_block": args.txs_per_block, "start_height": 1,
                "tip": source.rpc("getblockcount")}
    finally:
        source.stop()
    with open(meta_path, "w", encoding="utf8") as f:
        json.dump(meta, f)
    return meta


def sync(args, meta, ports, folder, label, binary, kind):
    """One sync of the chain by `binary`; returns its seconds (timed) or None."""
    source = make_node(0, args.cache, launcher(args.node, args.source_cpus, None, folder), ports)
    base = tempfile.mkdtemp(prefix="halmiret_fastprune_bars_peer_")
    trace = os.path.join(folder, "strace.log")
    peer, sampler = None, None
    try:
        # Dropped before the serving node reads its blocks back in: only the syncing node starts cold.
        if kind == "timed":
            drop_page_cache()
        clear_log(source)
        read_files(source.path("blocks"))
        source.start(COMMON + ["-dbcache=1000", "-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
        measured = strace_launcher(binary, args.cpus, folder, trace) if kind == "strace" else launcher(
            binary, args.cpus, None, folder)
        peer = make_node(1, base, measured, ports)
        load_before = load_text()
        peer.start(COMMON + ["-fastprune"] + args.peer_arg + [f"-connect=127.0.0.1:{source.p2p_port}"])
        if kind == "fds":
            sampler = FdSampler(node_pid(peer.process.pid))
            sampler.start()
        try:
            wait_until(lambda: peer.rpc("getblockcount") == meta["tip"], timeout=3600, what="sync")
        finally:
            if sampler is not None:
                sampler.stop()
        files = len([n for n in os.listdir(peer.path("blocks")) if n.startswith("blk")])
        peer.stop()
        source.stop()
        times = sync_bench.tip_times(peer)
        first = meta["start_height"] if meta["start_height"] in times else min(times)
        seconds = times[meta["tip"]] - times[first]
        text = f"{label}, {kind}: {seconds:.2f} s over heights {first}..{meta['tip']}, {files} block files; " \
               f"{load_before} -> {load_text()}"
        if sampler is not None:
            text += (f"; {sampler.samples} samples: at most {sampler.most_files} block and undo files open at once "
                     f"({' '.join(sampler.at_most)}), at most {sampler.most_descriptors} descriptors on them "
                     f"({' '.join(sampler.at_most_descriptors)})")
        if kind == "strace":
            counts = strace_summary(trace)
            text += "; syncs by thread: " + (", ".join(f"{k} {n}" for k, n in sorted(counts.items())) or "none")
        log(text)
        return seconds if kind == "timed" else None
    finally:
        for node in (source, peer):
            if node is not None:
                node.kill_if_running()
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(ROOT, "build", "bin", "halmiret-node-test"))
    parser.add_argument("--compare", help="a second binary, synced in turns with --node (timed runs)")
    parser.add_argument("--chain", choices=("large", "small"), default="large")
    parser.add_argument("--cache", help="where the chain is kept (default: one folder a chain under the temp dir)")
    parser.add_argument("--blocks", type=int, help="blocks of spends (large: 500) or of payments (small: 186)")
    parser.add_argument("--txs-per-block", type=int, help="large: spends of 20 coins (12); small: payments (3)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--kinds", default="timed", help="of: timed, fds, strace")
    parser.add_argument("--cpus", help="CPUs of the syncing node, e.g. 10-14")
    parser.add_argument("--source-cpus", help="CPUs of the serving node, e.g. 5-9")
    parser.add_argument("--peer-arg", action="append", default=[], help="an extra argument for the syncing node")
    args = parser.parse_args()
    large = args.chain == "large"
    args.blocks = args.blocks or (500 if large else 186)
    args.txs_per_block = args.txs_per_block or (12 if large else 3)
    args.cache = args.cache or os.path.join(tempfile.gettempdir(), f"halmiret_fastprune_bars_{args.chain}")
    if not large and not any(a.startswith("-dbcache=") for a in args.peer_arg):
        args.peer_arg.append("-dbcache=400")
    kinds = args.kinds.split(",")

    ports = free_ports(4, PORT_BASE + 9200)
    meta = build_large(args, ports) if large else build_small(args, ports)
    log(f"chain {args.chain}: tip {meta['tip']}, measured from height {meta['start_height']}; {os.cpu_count()} cores; "
        f"syncing node on {args.cpus or 'any'}, serving node on {args.source_cpus or 'any'}; {load_text()}")
    binaries = [("node", args.node)] + ([("compare", args.compare)] if args.compare else [])
    folder = tempfile.mkdtemp(prefix="halmiret_fastprune_bars_")
    results = {label: [] for label, _ in binaries}
    try:
        for run in range(args.runs):
            for kind in kinds:
                order = binaries if kind == "timed" else binaries[:1]
                for label, binary in (order if run % 2 == 0 else order[::-1]):
                    seconds = sync(args, meta, ports, folder, label, binary, kind)
                    if seconds is not None:
                        results[label].append(seconds)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if any(results.values()):
        print("\nsummary (seconds of the cold sync):")
        for label, figures in results.items():
            print(f"  {label:8} " + " ".join(f"{s:.2f}" for s in figures))
        if args.compare and results["node"] and results["compare"]:
            mean = {label: sum(f) / len(f) for label, f in results.items()}
            median = {label: sorted(f)[len(f) // 2] for label, f in results.items()}
            print(f"  node/compare: mean {mean['node'] / mean['compare']:.3f}, "
                  f"median {median['node'] / median['compare']:.3f}")


if __name__ == "__main__":
    main()
