#!/usr/bin/env python3
"""Measures how fast a node validates blocks full of ML-DSA-87 inputs: reindexing its own chain and
syncing it from a peer.

Builds a regtest chain once (a wallet pays ML-DSA-87 coins to itself, a few hundred inputs a
block) and keeps it in --cache. Then, --runs times and interleaved, the measurements --kinds names:
  - reindex1, reindex: -reindex-chainstate with -par=1 and with --par;
  - sync: a fresh second node syncing the chain from the first over 127.0.0.1, into a new data
    directory; sync-cold the same after dropping the page cache (needs root), so that the kernel
    has free pages for the new block files rather than pages to reclaim; sync-dear the same with
    the machine's new pages made dear (scripts/dear_pages.py: a 2 GB file written with fsync and
    deleted, the small free blocks held for the run, 15 s idle, no cache drop): in a virtual
    machine whose host takes freed memory back, the new block files' pages then cost their
    zeroing again, which is the state where the block writer is the bound;
  - sync-warm: the same over the block files of an earlier sync, read back into the page cache;
  - sync-perf: a sync under `perf record --call-graph dwarf`, not timed, showing which threads write to files;
  - connect: --connections manual connections one after the other, with the delays from
    "Added connection" to the first handshake bytes and to the version message.
Each figure is inputs per second over the blocks that spend ML-DSA coins, timed by the nodes' own
tip-update log lines, with the CPU time the measured node used in all (start-up included), its
CPU over the timed span in cores, and the idle share of each measured core over that span: on a
shared machine these show how many cores the run really got. --cpus pins the measured node from
its start, --source-cpus and --source-nice place the serving one. Run it by hand on a quiet
machine; it is no part of the test suite.

  scripts/sync_bench.py [--blocks 120] [--cache DIR] [--runs 1] [--kinds reindex,sync,sync-warm,...]
                        [--par 4] [--cpus 10-14] [--source-cpus 5-9] [--source-nice -10]
                        [--peer-arg ARG] [--peer-log FILE] [--perf-keep FILE]
"""


import argparse
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import dear_pages  # noqa: E402
from test_framework.framework import PORT_BASE  # noqa: E402
from test_framework.node import TestNode, port_is_free  # noqa: E402
from test_framework.util import wait_until  # noqa: E402

COINBASE_MATURITY = 100
# Each spend takes this many coins and pays as many outputs, so the pool never shrinks.
INPUTS_PER_TX = 20
FEE_PER_INPUT = 20000  # zelts; far above the floor for a ~1,900 vbyte ML-DSA-87 input
COIN = 100_000_000
TIP_LINE = re.compile(r"^(\S+) .*UpdateTip: new best=(\w+) height=(\d+)")


def log(message):
    print(f"[{datetime.utcnow().strftime('%H:%M:%S')}] {message}", flush=True)


def free_ports(count, start):
    ports = []
    port = start
    while len(ports) < count:
        if port_is_free(port):
            ports.append(port)
        port += 1
    return ports


def make_node(index, base_dir, binary, ports):
    # Timed as users run it: without the lock-order check the tests keep on.
    return TestNode(index, base_dir, binary, ports[2 * index], ports[2 * index + 1], lock_order_checks=False)


def amount(zelts):
    return f"{zelts // COIN}.{zelts % COIN:08d}"


def build_chain(node, blocks_with_spends, txs_per_block):
    """Mines the chain on a running node; returns the height after which the measured blocks
    start and the number of ML-DSA inputs they spend."""
    node.rpc("createwallet", "bench")
    w = lambda *a, **k: node.rpc(*a, wallet="bench", **k)  # noqa: E731
    pool_size = INPUTS_PER_TX * txs_per_block
    addresses = [w("getnewaddress", "", "mldsa87") for _ in range(INPUTS_PER_TX)]
    mine_to = addresses[0]

    # Coinbases to the wallet, matured; then one fan-out per coinbase fills the pool.
    fanouts = (pool_size + INPUTS_PER_TX - 1) // INPUTS_PER_TX
    node.rpc("generatetoaddress", fanouts, mine_to, 1000000, timeout=300)
    node.rpc("generatetoaddress", COINBASE_MATURITY, mine_to, 1000000, timeout=300)
    pool = [{"txid": c["txid"], "vout": c["vout"], "value": round(c["amount"] * COIN)}
            for c in w("listunspent", 1, 9999999, [mine_to])][:fanouts]
    if len(pool) < fanouts:
        raise RuntimeError(f"{len(pool)} mature coinbases, {fanouts} needed")
    coins = []
    for coin in pool:
        coins.extend(spend(node, w, [coin], addresses))
    node.rpc("generatetoaddress", 1, mine_to, 1000000, timeout=300)
    start_height = node.rpc("getblockcount")
    log(f"pool of {len(coins)} ML-DSA-87 coins at height {start_height}")

    inputs = 0
    for b in range(blocks_with_spends):
        next_coins = []
        for t in range(txs_per_block):
            chunk = coins[t * INPUTS_PER_TX:(t + 1) * INPUTS_PER_TX]
            if len(chunk) < INPUTS_PER_TX:
                break
            next_coins.extend(spend(node, w, chunk, addresses))
            inputs += len(chunk)
        coins = next_coins + coins[txs_per_block * INPUTS_PER_TX:]
        node.rpc("generatetoaddress", 1, mine_to, 1000000, timeout=300)
        if (b + 1) % 10 == 0:
            log(f"  {b + 1}/{blocks_with_spends} blocks, {inputs} inputs")
    mempool = node.rpc("getrawmempool")
    if mempool:
        raise RuntimeError(f"{len(mempool)} transactions did not fit the blocks")
    return start_height, inputs


def spend(node, w, inputs, addresses):
    """Spends the coins into one output to each of the wallet's addresses; returns the new coins."""
    total = sum(c["value"] for c in inputs)
    fee = FEE_PER_INPUT * len(inputs)
    payees = addresses
    share = (total - fee) // len(payees)
    values = [share] * len(payees)
    values[-1] += total - fee - share * len(payees)
    raw = node.rpc("createrawtransaction", [{"txid": c["txid"], "vout": c["vout"]} for c in inputs],
                   [{a: amount(v)} for a, v in zip(payees, values)])
    signed = w("signrawtransactionwithwallet", raw, timeout=120)
    if not signed["complete"]:
        raise RuntimeError(f"signing failed: {signed.get('errors')}")
    txid = node.rpc("sendrawtransaction", signed["hex"], 0)
    return [{"txid": txid, "vout": i, "value": v} for i, v in enumerate(values)]


def tip_times(node):
    """Height -> log time (seconds) of each tip update in the node's debug log."""
    times = {}
    for line in node.debug_log().splitlines():
        m = TIP_LINE.match(line)
        if m:
            times[int(m.group(3))] = log_time(m.group(1))
    return times


def rate(node, meta):
    times = tip_times(node)
    first, last = meta["start_height"], meta["tip"]
    if first not in times or last not in times:
        raise RuntimeError(f"node{node.index}: no tip lines for heights {first} and {last}")
    seconds = times[last] - times[first]
    return meta["inputs"] / seconds, seconds


def cpu_seconds(node):
    """User and system CPU time the node process has used so far, all its threads together."""
    with open(f"/proc/{node.process.pid}/stat", encoding="utf8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(node, top=6):
    """The threads of a running node that used the most CPU time: [(name, seconds, waited)], where
    `waited` is the time the thread was ready to run but had no core (from schedstat): a thread
    that waits long there was held back by the machine, not by the node."""
    threads = {}
    for tid in os.listdir(f"/proc/{node.process.pid}/task"):
        try:
            with open(f"/proc/{node.process.pid}/task/{tid}/stat", encoding="utf8") as f:
                head, tail = f.read().rsplit(")", 1)
            with open(f"/proc/{node.process.pid}/task/{tid}/schedstat", encoding="utf8") as f:
                waited = int(f.read().split()[1]) / 1e9
        except (FileNotFoundError, IndexError):
            continue
        name = head.split("(", 1)[1]
        fields = tail.split()
        cpu, before = threads.get(name, (0, 0))
        threads[name] = (cpu + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), before + waited)
    return sorted(((name, cpu, waited) for name, (cpu, waited) in threads.items()), key=lambda item: -item[1])[:top]


def thread_report(node, top):
    return ", ".join(f"{name} {cpu:.2f} (ready {waited:.2f})" for name, cpu, waited in thread_cpu(node, top))


def clear_log(node):
    try:
        os.remove(node.path("debug.log"))
    except FileNotFoundError:
        pass


def launcher(binary, cpus, niceness, folder):
    """A script that runs the node on `cpus` at `niceness`: pinned from its first instruction, so a
    reindex that starts at once is measured on those cores only (exec keeps the process id)."""
    if not cpus and niceness is None:
        return binary
    command = (["taskset", "-c", cpus] if cpus else []) + (["nice", "-n", str(niceness)] if niceness is not None else [])
    path = os.path.join(folder, f"node-on-{cpus or 'any'}-nice{niceness or 0}")
    with open(path, "w", encoding="utf8") as f:
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(part) for part in command + [binary]) + ' "$@"\n')
    os.chmod(path, 0o755)
    return path


class CoreSampler(threading.Thread):
    """Samples every 50 ms the idle and total time of the measured cores (/proc/stat) and the CPU
    time of one process, so that the busy share over a span of the node's own log can be taken."""

    def __init__(self, cpus, pid):
        super().__init__(daemon=True)
        self.cpus = cpus
        self.pid = pid
        self.samples = []
        self.done = threading.Event()

    def sample(self):
        cores = {}
        with open("/proc/stat", encoding="utf8") as f:
            for line in f:
                name, *values = line.split()
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in self.cpus:
                    ticks = [int(v) for v in values[:8]]
                    cores[int(name[3:])] = (ticks[3] + ticks[4], sum(ticks))
        try:
            with open(f"/proc/{self.pid}/stat", encoding="utf8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            process = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (FileNotFoundError, ProcessLookupError):
            process = None
        return time.time(), cores, process

    def run(self):
        self.samples.append(self.sample())
        while not self.done.wait(0.05):
            self.samples.append(self.sample())

    def stop(self):
        self.done.set()
        self.join()

    def span(self, first, last):
        """(idle share of each core, cores' worth of the process's CPU time) from the last sample at
        or before `first` to the first one at or after `last` (both times in seconds since 1970)."""
        before = max((s for s in self.samples if s[0] <= first), key=lambda s: s[0], default=self.samples[0])
        after = min((s for s in self.samples if s[0] >= last and s[2] is not None), key=lambda s: s[0],
                    default=self.samples[-1])
        idle = {cpu: (after[1][cpu][0] - before[1][cpu][0]) / max(1, after[1][cpu][1] - before[1][cpu][1])
                for cpu in self.cpus}
        seconds = after[0] - before[0]
        process = (after[2] - before[2]) / seconds if after[2] is not None and before[2] is not None and seconds else 0
        return idle, process


def load_text():
    with open("/proc/loadavg", encoding="utf8") as f:
        return "load " + " ".join(f.read().split()[:3])


def drop_page_cache():
    """Drops the clean page cache (needs root); the next write to a new file pays for new pages."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w", encoding="utf8") as f:
        f.write("1\n")


def read_files(folder, prefixes=("blk", "rev")):
    """Reads the block and undo files under `folder`, leaving them in the page cache."""
    for name in sorted(os.listdir(folder)):
        if name.startswith(prefixes):
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 24):
                    pass


WRITE_FRAMES = ("__libc_write", "__GI___libc_write", "__libc_pwrite64", "ksys_write", "ksys_pwrite64")


def perf_summary(path, threads=("b-msghand", "b-blkwrite", "b-activate")):
    """Per thread name: its share of the samples, those whose call chain holds a write to a file,
    and for the threads named the callers of those writes (the first frame outside libc)."""
    run = subprocess.run(["perf", "script", "-i", path, "-F", "comm,tid,ip,sym,dso"], capture_output=True, text=True)
    if run.returncode:
        return f"perf script failed: {run.stderr.strip()[-300:]}"
    counts, callers = {}, {}

    def count(comm, frames):
        if comm is None:
            return
        total, with_write = counts.get(comm, (0, 0))
        at = next((i for i, (sym, _) in enumerate(frames) if sym in WRITE_FRAMES), None)
        counts[comm] = (total + 1, with_write + (at is not None))
        if at is not None and comm in threads:
            own = [sym for sym, dso in frames[at:] if not any(lib in dso for lib in ("libc", "kernel", "inlined"))]
            caller = " < ".join(own[:2]) or "?"
            callers.setdefault(comm, {}).setdefault(caller, 0)
            callers[comm][caller] += 1

    comm, frames = None, []
    for line in run.stdout.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            count(comm, frames)
            comm, frames = line.split()[0], []
        else:
            parts = line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else ""
            sym, _, dso = parts.rpartition(" (")
            frames.append((sym.split("+")[0], dso))
    count(comm, frames)
    total = sum(c for c, _ in counts.values()) or 1
    shown = sorted(counts.items(), key=lambda item: -item[1][0])[:6]
    shown += [(name, counts.get(name, (0, 0))) for name in threads if name not in dict(shown)]
    text = ", ".join(f"{name} {n / total:.0%} ({w} samples with a file write)" for name, (n, w) in shown)
    for name, by_caller in callers.items():
        top = sorted(by_caller.items(), key=lambda item: -item[1])[:4]
        text += f"; writes of {name} from " + ", ".join(f"{sym} {n}" for sym, n in top)
    return text


class Bench:
    """The runs of one sitting, on one generated chain."""

    def __init__(self, args, meta, source, ports, folder):
        self.args = args
        self.meta = meta
        self.source = source
        self.ports = ports
        self.folder = folder
        self.cpus = parse_cpus(args.cpus) if args.cpus else set(range(os.cpu_count()))
        self.measured = launcher(args.node, args.cpus, None, folder)
        self.serving = launcher(args.node, args.source_cpus, args.source_nice, folder)
        self.par = [f"-par={args.par}"] if args.par else []
        self.results = []
        self.warm_dir = None

    def common(self):
        # Regtest turns the consistency checks on; the main network, which users sync, has them off.
        return ["-logtimemicros=1", "-dbcache=1000", "-checkblockindex=0", "-checkmempool=0", "-checkaddrman=0"]

    def record(self, label, node, sampler, cpu, threads, extra=""):
        per_second, seconds = rate(node, self.meta)
        times = tip_times(node)
        idle, cores = sampler.span(times[self.meta["start_height"]], times[self.meta["tip"]])
        busy = 1 - sum(idle.values()) / len(idle)
        self.results.append((label, per_second, seconds, busy, cores))
        log(f"{label}: {per_second:,.0f} inputs/s, {(self.meta['tip'] - self.meta['start_height']) / seconds:.1f} blocks/s ({seconds:.2f} s; "
            f"process CPU {cpu:.2f} s); node {cores:.2f} cores, cores {self.args.cpus or 'all'} busy {busy:.0%} "
            f"(idle {' '.join(f'{c}:{i:.0%}' for c, i in sorted(idle.items()))}); {load_text()}{extra}")
        log(f"  CPU seconds by thread (and seconds ready to run without a core): {threads}")

    def to_tip(self, node, what):
        """Samples the measured cores while the started `node` reaches the chain's tip: the sampler
        (stopped), the node's CPU seconds and its busiest threads, read while it still runs."""
        sampler = CoreSampler(self.cpus, node.process.pid)
        sampler.start()
        try:
            wait_until(lambda: node.rpc("getblockcount") == self.meta["tip"], timeout=1800, what=what)
            return sampler, cpu_seconds(node), thread_report(node, 12)
        finally:
            sampler.stop()

    def reindex(self, par):
        source = self.source
        clear_log(source)
        source.binary = self.measured
        read_files(source.path("blocks"))
        source.start(self.common() + ["-reindex-chainstate=1", *par])
        try:
            sampler, cpu, threads = self.to_tip(source, "reindex")
        finally:
            source.stop()
        self.record(f"-reindex-chainstate {' '.join(par) or 'default -par'}", source, sampler, cpu, threads)

    def serve(self):
        """Starts the chain's node as the serving peer, on its own cores."""
        clear_log(self.source)
        self.source.binary = self.serving
        read_files(self.source.path("blocks"))
        self.source.start(self.common() + self.args.source_arg + ["-listen=1", f"-bind=127.0.0.1:{self.source.p2p_port}"])

    def sync(self, kind, into=None):
        """A fresh node syncs the chain from the serving peer: "sync" into a new data directory,
        "sync-cold" the same after dropping the page cache, "sync-dear" after making new pages dear,
        "sync-warm" over the block files of an
        earlier sync, read back into the page cache, "sync-perf" as "sync" under perf. With
        `into`, an untimed sync into that folder, which is kept."""
        if kind == "sync-warm":
            base = self.prepare_warm()
        elif into is not None:
            base = into
        else:
            base = tempfile.mkdtemp(prefix="halmiret_sync_bench_peer_")
            if kind == "sync-cold":
                drop_page_cache()
        source, peer, perf, held = self.source, None, None, []
        try:
            self.serve()
            if kind == "sync-dear" and into is None:
                # After the serving node's start, which reads its block files and allocates its
                # caches: that would otherwise take the dear pages the sync is to meet.
                held, state = dear_pages.make_dear(self.folder)
                log(f"  dear pages: {state}")
            peer = make_node(1, base, self.measured, self.ports)
            if kind == "sync-warm":
                read_files(peer.path("blocks"))
            if kind == "sync-perf":
                # Of the measured cores, from before the node starts: perf takes a while to attach
                # on a busy machine, and a sync may be over by then.
                perf_path = os.path.join(self.folder, "sync.perf")
                perf = subprocess.Popen(["taskset", "-c", "0-4", "perf", "record", "--call-graph", "dwarf", "-e", "cpu-clock",
                                         "-F", "499", "-C", self.args.cpus or f"0-{os.cpu_count() - 1}", "-o", perf_path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_until(lambda: os.path.exists(perf_path) and os.path.getsize(perf_path) > 0, timeout=60, what="perf")
                time.sleep(1)
            peer.start(self.common() + self.par + self.args.peer_arg + [f"-connect=127.0.0.1:{source.p2p_port}"])
            try:
                sampler, cpu, threads = self.to_tip(peer, "sync")
            finally:
                if perf is not None:
                    perf.send_signal(signal.SIGINT)
                    perf.wait()
            source_threads = thread_report(source, 3)
            writer = sum(seconds for name, seconds, _ in thread_cpu(peer, top=None) if name == "b-blkwrite")
            peer.stop()
            source.stop()
            # What a MB written costs the writing thread tells whether the block files' new pages
            # were cheap or dear in this run (the kernel's allocation and zeroing of each page).
            extra = f"; block writer {writer * 1e3 / (self.meta['bytes'] / 1e6):.2f} CPU-ms per MB"
            if perf is not None:
                extra += f"\n  perf, share of samples by thread: {perf_summary(perf_path)}"
                if self.args.perf_keep:
                    shutil.copyfile(perf_path, self.args.perf_keep)
            label = {"sync": "P2P sync from one peer", "sync-cold": "P2P sync from one peer, cold",
                     "sync-dear": "P2P sync from one peer, dear pages",
                     "sync-warm": "P2P sync from one peer, warm", "sync-perf": "P2P sync under perf (not timed)"}[kind]
            if into is None:
                self.record(label, peer, sampler, cpu, f"{threads}; serving node: {source_threads}", extra)
            if self.args.peer_log:
                shutil.copyfile(peer.path("debug.log"), self.args.peer_log)
        finally:
            if perf is not None and perf.poll() is None:
                perf.kill()
                perf.wait()
            for node in (source, peer):
                if node is not None:
                    node.kill_if_running()
            dear_pages.release(held)
            if kind != "sync-warm" and into is None:
                shutil.rmtree(base, ignore_errors=True)

    def prepare_warm(self):
        """A data directory holding only the block and undo files of an earlier sync of the chain,
        which a sync then writes over in place."""
        if self.warm_dir is None:
            self.warm_dir = os.path.join(self.folder, "warm")
            log("a first sync, untimed, leaves the block files the warm runs write over")
            self.sync("sync", into=self.warm_dir)
        netdir = os.path.join(self.warm_dir, "node1", "regtest")
        blocks = os.path.join(netdir, "blocks")
        for folder, keep in ((netdir, ("blocks",)), (blocks, ("blk", "rev"))):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if name.startswith(keep):
                    continue
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
        return self.warm_dir

    def connect(self, count):
        """Opens `count` manual connections to the serving peer, one after the other, and gives the
        median delay from "Added connection" to the first handshake bytes and to the version."""
        base = tempfile.mkdtemp(prefix="halmiret_sync_bench_connect_")
        node = None
        try:
            self.serve()
            node = make_node(1, base, self.measured, self.ports)
            node.start(self.common() + ["-debug=net", "-listen=0"])
            address = f"127.0.0.1:{self.source.p2p_port}"
            for _ in range(count):
                node.rpc("addnode", address, "onetry")
                wait_until(lambda: any(p.get("version") for p in node.rpc("getpeerinfo")), timeout=30,
                           what="handshake")
                for peer in node.rpc("getpeerinfo"):
                    node.rpc("disconnectnode", "", peer["id"])
                wait_until(lambda: not node.rpc("getpeerinfo"), timeout=30, what="disconnection")
            text = node.debug_log()
        finally:
            for n in (node, self.source):
                if n is not None and n.process is not None:
                    n.stop()
            shutil.rmtree(base, ignore_errors=True)
        events = {}
        for pattern, key in ((r"Added connection.* peer=(\d+)", "added"), (r"start sending v2 handshake to peer=(\d+)", "v2"),
                             (r"sending version \(.* peer=(\d+)", "version")):
            for line in text.splitlines():
                m = re.search(pattern, line)
                if m:
                    events.setdefault(int(m.group(1)), {}).setdefault(key, log_time(line.split()[0]))
        delays = {"v2": [], "version": []}
        for peer in events.values():
            for key in delays:
                if "added" in peer and key in peer:
                    delays[key].append((peer[key] - peer["added"]) * 1000)
        summary = "; ".join(f"{key} +{statistics.median(values):.2f} ms median of {len(values)} "
                            f"({min(values):.2f}..{max(values):.2f})" for key, values in delays.items() if values)
        log(f"manual connection, from \"Added connection\": {summary}; {load_text()}")

    def summary(self):
        print("\nsummary (inputs/s; busy share of the measured cores over the span; node's CPU in cores):")
        for label, per_second, seconds, busy, cores in self.results:
            print(f"  {label:45s} {per_second:10,.0f}  ({seconds:.2f} s, busy {busy:.0%}, {cores:.2f} cores)")
        reindex = [r[1] for r in self.results if r[0].startswith("-reindex-chainstate") and "-par=1" not in r[0]]
        if not reindex:
            return
        base = statistics.median(reindex)
        for label in sorted({r[0] for r in self.results if r[0].startswith("P2P sync from")}):
            ratios = [r[1] / base for r in self.results if r[0] == label]
            print(f"  {label} / median reindex: {' '.join(f'{x:.2f}' for x in ratios)} "
                  f"(median {statistics.median(ratios):.2f})")


def log_time(stamp):
    return datetime.strptime(stamp.rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc).timestamp()


def parse_cpus(cpus):
    chosen = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(ROOT, "build", "bin", "halmiret-node-test"))
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "halmiret_sync_bench"),
                        help="where the generated chain is kept between runs")
    parser.add_argument("--blocks", type=int, default=120, help="blocks that spend ML-DSA coins")
    parser.add_argument("--txs-per-block", type=int, default=12, help=f"spends of {INPUTS_PER_TX} coins a block")
    parser.add_argument("--runs", type=int, default=1, help="repetitions of the measurements, interleaved")
    parser.add_argument("--kinds", default="reindex1,reindex,sync",
                        help="the measurements of a repetition, in order: reindex1 (-reindex-chainstate -par=1), "
                        "reindex (with --par), sync (into a new data directory), sync-cold (the same after dropping the page cache), sync-dear (after a 2 GB file written with fsync and deleted, and a pause), sync-warm (over the cached block "
                        "files of an earlier sync), sync-perf (a sync under perf record -g, not timed), connect "
                        "(--connections manual connections)")
    parser.add_argument("--only", choices=("reindex", "sync"), help="the old spelling of --kinds reindex1,reindex or sync")
    parser.add_argument("--par", default=None, help="the -par of the default runs (default: the node's own)")
    parser.add_argument("--cpus", help="CPUs of the measured node (the reindexing or syncing one), e.g. 10-14")
    parser.add_argument("--connections", type=int, default=12, help="manual connections of a connect run")
    parser.add_argument("--peer-arg", action="append", default=[],
                        help="an extra argument for the syncing node, e.g. -maxreceivebuffer=1000 (repeatable)")
    parser.add_argument("--source-arg", action="append", default=[],
                        help="an extra argument for the serving node of the sync run (repeatable)")
    parser.add_argument("--source-cpus", help="CPUs for the serving node in the sync run, e.g. 0-6: it stands for a "
                        "peer on another machine, so it should not share the measured node's cores")
    parser.add_argument("--source-nice", type=int, help="the serving node's niceness, e.g. -10 where its cores are shared")
    parser.add_argument("--peer-log", help="where to keep the syncing node's debug.log (e.g. with --peer-arg=-debug=net)")
    parser.add_argument("--perf-keep", help="where to keep the perf.data of a sync-perf run")
    args = parser.parse_args()
    kinds = {"reindex": "reindex1,reindex", "sync": "sync", None: args.kinds}[args.only].split(",")

    ports = free_ports(4, PORT_BASE + 9000)
    meta_path = os.path.join(args.cache, "chain.json")
    meta = None
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
        if meta.get("blocks") != args.blocks or meta.get("txs_per_block") != args.txs_per_block:
            meta = None
    source = make_node(0, args.cache, args.node, ports)
    folder = tempfile.mkdtemp(prefix="halmiret_sync_bench_")
    bench = Bench(args, meta, source, ports, folder)
    if meta is None:
        shutil.rmtree(args.cache, ignore_errors=True)
        source = bench.source = make_node(0, args.cache, args.node, ports)
        log(f"building {args.blocks} blocks of {args.txs_per_block * INPUTS_PER_TX} ML-DSA-87 inputs in {args.cache}")
        source.start(bench.common())
        try:
            start_height, inputs = build_chain(source, args.blocks, args.txs_per_block)
            meta = {"blocks": args.blocks, "txs_per_block": args.txs_per_block, "start_height": start_height,
                    "tip": source.rpc("getblockcount"), "inputs": inputs,
                    "bytes": sum(source.rpc("getblock", source.rpc("getblockhash", h), 1)["size"]
                                 for h in range(start_height + 1, source.rpc("getblockcount") + 1))}
        finally:
            source.stop()
        with open(meta_path, "w", encoding="utf8") as f:
            json.dump(meta, f)
        bench.meta = meta
    log(f"chain: heights {meta['start_height'] + 1}..{meta['tip']}, {meta['inputs']} ML-DSA-87 inputs, "
        f"{meta['bytes'] / 1e6:.0f} MB; {os.cpu_count()} cores; measured node on {args.cpus or 'any'}, serving node on "
        f"{args.source_cpus or 'any'} at nice {args.source_nice or 0}; {load_text()}")

    try:
        with open("/proc/sys/kernel/task_delayacct", encoding="utf8") as f:
            if f.read().strip() == "0":
                log("task delay accounting is off, so the kernel may count no time ready to run: the 'ready' "
                    "figures below then read 0 (echo 1 > /proc/sys/kernel/task_delayacct turns it on)")
    except OSError:
        pass

    try:
        for run in range(args.runs):
            for kind in kinds:
                if kind == "reindex1":
                    bench.reindex(["-par=1"])
                elif kind == "reindex":
                    bench.reindex(bench.par)
                elif kind in ("sync", "sync-cold", "sync-dear", "sync-warm", "sync-perf"):
                    bench.sync(kind)
                elif kind == "connect":
                    bench.connect(args.connections)
                else:
                    raise SystemExit(f"unknown kind {kind!r}")
    finally:
        bench.summary()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
