#!/usr/bin/env python3
"""Measures how fast a node validates blocks full of ML-DSA-87 inputs, with every core and with one.

Builds a regtest chain once (a wallet pays ML-DSA-87 coins to itself, a few hundred inputs a
block) and keeps it in --cache. Then, back to back on that chain:
  - -reindex-chainstate with -par=1 and with the default -par;
  - a fresh second node syncing the chain from the first over 127.0.0.1 (default -par).
Each figure is inputs per second over the blocks that spend ML-DSA coins, timed by the nodes' own
tip-update log lines, with the CPU time the measured node used in all (start-up included): CPU
time over the interval shows how many cores the run really got on a shared machine. Run it by
hand on a quiet machine; it is no part of the test suite.

  scripts/sync_bench.py [--blocks 120] [--cache DIR] [--runs 1] [--only reindex|sync] [--peer-arg ARG]
                        [--source-cpus 0-6] [--peer-log FILE]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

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
            stamp = datetime.strptime(m.group(1).rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f")
            times[int(m.group(3))] = stamp.timestamp()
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


def pin(node, cpus):
    """Moves every thread of a running node onto the given CPUs ("0-6" or "0,2,4")."""
    chosen = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    for tid in os.listdir(f"/proc/{node.process.pid}/task"):
        os.sched_setaffinity(int(tid), chosen)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(ROOT, "build", "bin", "halmiret-node-test"))
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "halmiret_sync_bench"),
                        help="where the generated chain is kept between runs")
    parser.add_argument("--blocks", type=int, default=120, help="blocks that spend ML-DSA coins")
    parser.add_argument("--txs-per-block", type=int, default=12, help=f"spends of {INPUTS_PER_TX} coins a block")
    parser.add_argument("--runs", type=int, default=1, help="repetitions of each measurement")
    parser.add_argument("--only", choices=("reindex", "sync"))
    parser.add_argument("--par", default=None, help="the -par of the default runs (default: the node's own)")
    parser.add_argument("--peer-arg", action="append", default=[],
                        help="an extra argument for the syncing node, e.g. -maxreceivebuffer=1000 (repeatable)")
    parser.add_argument("--source-arg", action="append", default=[],
                        help="an extra argument for the serving node of the sync run (repeatable)")
    parser.add_argument("--source-cpus", help="CPUs for the serving node in the sync run, e.g. 0-6: it stands for a "
                        "peer on another machine, so it should not share the measured node's cores")
    parser.add_argument("--peer-log", help="where to keep the syncing node's debug.log (e.g. with --peer-arg=-debug=net)")
    args = parser.parse_args()

    ports = free_ports(4, PORT_BASE + 9000)
    meta_path = os.path.join(args.cache, "chain.json")
    meta = None
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
        if meta.get("blocks") != args.blocks or meta.get("txs_per_block") != args.txs_per_block:
            meta = None
    source = make_node(0, args.cache, args.node, ports)
    # Regtest turns the consistency checks on; the main network, which users sync, has them off.
    common = ["-logtimemicros=1", "-dbcache=1000", "-checkblockindex=0", "-checkmempool=0", "-checkaddrman=0"]
    if meta is None:
        shutil.rmtree(args.cache, ignore_errors=True)
        source = make_node(0, args.cache, args.node, ports)
        log(f"building {args.blocks} blocks of {args.txs_per_block * INPUTS_PER_TX} ML-DSA-87 inputs in {args.cache}")
        source.start(common)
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
    log(f"chain: heights {meta['start_height'] + 1}..{meta['tip']}, {meta['inputs']} ML-DSA-87 inputs, "
        f"{meta['bytes'] / 1e6:.0f} MB; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}")

    try:
        with open("/proc/sys/kernel/task_delayacct", encoding="utf8") as f:
            if f.read().strip() == "0":
                log("task delay accounting is off, so the kernel may count no time ready to run: the 'ready' "
                    "figures below then read 0 (echo 1 > /proc/sys/kernel/task_delayacct turns it on)")
    except OSError:
        pass

    par = [f"-par={args.par}"] if args.par else []
    results = []
    for run in range(args.runs):
        if args.only in (None, "reindex"):
            for label, extra in (("-reindex-chainstate -par=1", ["-par=1"]), ("-reindex-chainstate default -par", par)):
                clear_log(source)
                source.start(common + ["-reindex-chainstate=1", *extra])
                wait_until(lambda: source.rpc("getblockcount") == meta["tip"], timeout=1800, what="reindex")
                cpu = cpu_seconds(source)
                threads = thread_report(source, 12)
                source.stop()
                per_second, seconds = rate(source, meta)
                results.append((label, per_second, seconds))
                log(f"{label}: {per_second:,.0f} inputs/s ({seconds:.2f} s; process CPU {cpu:.2f} s); "
                    f"load {os.getloadavg()[0]:.1f}")
                log(f"  CPU seconds by thread (and seconds ready to run without a core): {threads}")
        if args.only in (None, "sync"):
            sync_dir = tempfile.mkdtemp(prefix="halmiret_sync_bench_peer_")
            try:
                clear_log(source)
                source.start(common + args.source_arg + ["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
                if args.source_cpus:
                    pin(source, args.source_cpus)
                peer = make_node(1, sync_dir, args.node, ports)
                peer.start(common + par + args.peer_arg + [f"-connect=127.0.0.1:{source.p2p_port}"])
                wait_until(lambda: peer.rpc("getblockcount") == meta["tip"], timeout=1800, what="sync")
                cpu = cpu_seconds(peer)
                threads = thread_report(peer, 12)
                source_threads = thread_report(source, 3)
                peer.stop()
                source.stop()
                per_second, seconds = rate(peer, meta)
                if args.peer_log:
                    shutil.copyfile(peer.path("debug.log"), args.peer_log)
                results.append(("P2P sync from one peer", per_second, seconds))
                log(f"P2P sync from one peer: {per_second:,.0f} inputs/s ({seconds:.2f} s; process CPU {cpu:.2f} s); "
                    f"load {os.getloadavg()[0]:.1f}")
                log(f"  CPU seconds by thread (and seconds ready to run without a core), syncing node: {threads}; "
                    f"serving node: {source_threads}")
            finally:
                for node in (source, locals().get("peer")):
                    if node is not None:
                        node.kill_if_running()
                shutil.rmtree(sync_dir, ignore_errors=True)
    print("\nsummary (inputs/s):")
    for label, per_second, seconds in results:
        print(f"  {label:40s} {per_second:10,.0f}  ({seconds:.2f} s)")


if __name__ == "__main__":
    main()
