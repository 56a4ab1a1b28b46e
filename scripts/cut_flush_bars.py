#!/usr/bin/env python3
"""A coin flush cut short over a damaged block, and the speed of serving a sync, against a node of
this build, run by hand on regtest (loopback only); no part of the test suite. Node P mines a
chain of 100 + --blocks blocks, each above 100 with one payment of 200 outputs, kept in --cache.

cut     --runs times: node A syncs the chain from P alone with -dbcache=400 -dbbatchsize=262144
        -dbcrashratio=2 and is stopped, so that its one coin flush is cut ("Simulating a crash")
        after a few batches; one bit of block 300's coinbase value is flipped in A's block file; a
        plain start must either refuse, naming the block, or come up with P's coin hash (never
        with another); then a -reindex-chainstate start with P as its only peer must reach P's
        tip with P's coin hash and verifychain 4 0 true.
serve   --runs times, the binaries in turns: a fresh node syncs the chain from P alone; the
        seconds from its first to its last tip update, with the machine's load beside them.
        --compare names the binary P runs in the other turn.
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))
sys.path.insert(0, HERE)

from sync_bench import free_ports, log, log_time, make_node, TIP_LINE  # noqa: E402
from test_framework.framework import PORT_BASE  # noqa: E402
from test_framework.node import RPCError  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

OUTPUTS = 200
COMMON = ["-logtimemicros=1", "-blocksxor=0"]
CUT = ["-dbcache=400", "-dbbatchsize=262144", "-dbcrashratio=2", "-debug=coindb"]
DAMAGED = 300


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def build_chain(node, blocks):
    node.rpc("createwallet", "sink")
    addresses = [node.rpc("getnewaddress", "", "bech32", wallet="sink") for _ in range(OUTPUTS)]
    node.rpc("unloadwallet", "sink")
    node.rpc("createwallet", "pay")
    mine_to = node.rpc("getnewaddress", "", "bech32", wallet="pay")
    node.rpc("generatetoaddress", 100 + blocks // 2, mine_to, timeout=600)
    while node.rpc("getblockcount") < 100 + blocks:
        node.rpc("sendmany", named={"dummy": "", "amounts": {a: "0.0001" for a in addresses}, "fee_rate": 2},
                 wallet="pay", timeout=120)
        node.rpc("generatetoaddress", 1, mine_to, timeout=300)


def tip_seconds(node):
    times = {}
    for line in node.debug_log().splitlines():
        m = TIP_LINE.match(line)
        if m:
            times[int(m.group(3))] = log_time(m.group(1))
    return times[max(times)] - times[min(times)]


def start_source(cache, binary, ports):
    source = make_node(0, cache, binary, ports)
    # What a run ended by a failure left behind.
    for name in (".cookie", "halmiretd.pid"):
        if os.path.exists(source.path(name)):
            os.remove(source.path(name))
    source.start(COMMON + ["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
    return source


def flip_coinbase_value(node, height):
    """Flips the lowest bit of the coinbase's first output value in the block's record (stopped)."""
    block_hash = node.rpc("getblockhash", height)
    raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
    coinbase = node.rpc("getblock", block_hash, 2)["tx"][0]
    sats = round(coinbase["vout"][0]["value"] * 100_000_000)
    return block_hash, raw, coinbase, sats.to_bytes(8, "little")


def cut_run(args, ports, tip):
    source = start_source(args.cache, args.node, ports)
    work = tempfile.mkdtemp(prefix="halmiret_cut_flush_")
    a = make_node(1, work, args.node, ports)
    try:
        a.start(COMMON + CUT + [f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_until(lambda: a.rpc("getblockcount") == tip, timeout=600, what="A synced")
        block_hash, raw, coinbase, value = flip_coinbase_value(a, DAMAGED)
        peer_coins = source.rpc("gettxoutsetinfo", "muhash")["muhash"]
        try:
            a.rpc("stop")
        except (RPCError, OSError):
            pass
        a.reap()
        crashed = "Simulating a crash. Goodbye." in a.debug_log()
        batches = a.debug_log().count("Writing partial batch")
        path = a.path("blocks", "blk00000.dat")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        at = data.find(raw)
        inside = raw.find(value)
        if at < 0 or inside < 0:
            raise TestFailure("the block or its coinbase value is not where expected")
        data[at + inside] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        # The plain start, without a peer.
        refused = None
        try:
            a.start(COMMON)
            plain = f"up at {a.rpc('getblockcount')}"
            coins_ok = a.rpc("gettxoutsetinfo", "muhash")["muhash"] == peer_coins
            a.stop()
        except TestFailure:
            a.kill_if_running()
            log_text = a.debug_log()[a.log_start:]
            refused = f"The stored data of block {block_hash} at height {DAMAGED} is damaged" in log_text
            plain = "refused naming the block" if refused else "exited without naming the block"
            coins_ok = None
        # The way out, with P.
        a.start(COMMON + ["-reindex-chainstate", f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_until(lambda: a.rpc("getbestblockhash") == source.rpc("getbestblockhash"), timeout=300,
                   what="A at P's tip")
        coins = a.rpc("gettxoutsetinfo", "muhash")["muhash"] == peer_coins
        verified = a.rpc("verifychain", 4, 0, timeout=600)
        a.stop()
        invalid = [t for t in source.rpc("getchaintips") if t["status"] == "invalid"]
        source.stop()
        ok = crashed and (refused or coins_ok) and coins and verified is True and not invalid
        log(f"cut: {'PASS' if ok else 'FAIL'}: the flush cut {crashed} after {batches} partial batches; "
            f"the plain start {plain}{'' if coins_ok is None else f', coin hash equal {coins_ok}'}; "
            f"after -reindex-chainstate with P: at P's tip, coin hash equal {coins}, verifychain {verified}; "
            f"load {load()}")
        return ok
    finally:
        for node in (a, source):
            node.kill_if_running()
        shutil.rmtree(work, ignore_errors=True)


def serve_run(args, ports, tip, binary):
    source = start_source(args.cache, binary, ports)
    work = tempfile.mkdtemp(prefix="halmiret_serve_")
    peer = make_node(1, work, args.node, ports)
    try:
        before = load()
        peer.start(COMMON + [f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_until(lambda: peer.rpc("getblockcount") == tip, timeout=600, what="sync")
        peer.stop()
        source.stop()
        return tip_seconds(peer), f"{before} -> {load()}"
    finally:
        for node in (peer, source):
            node.kill_if_running()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(HERE, "..", "build", "bin", "halmiret-node-test"))
    parser.add_argument("--compare", help="the other binary P runs in the serve bar")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "halmiret_cut_flush_chain"))
    parser.add_argument("--blocks", type=int, default=373)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--bars", default="cut,serve")
    args = parser.parse_args()
    ports = free_ports(4, PORT_BASE + 17300)
    if not os.path.exists(os.path.join(args.cache, "node0", "regtest", "blocks")):
        shutil.rmtree(args.cache, ignore_errors=True)
        source = make_node(0, args.cache, args.node, ports)
        source.start(COMMON)
        log(f"building {100 + args.blocks} blocks in {args.cache}")
        build_chain(source, args.blocks)
        source.stop()
    source = start_source(args.cache, args.node, ports)
    tip = source.rpc("getblockcount")
    source.stop()
    log(f"chain: {tip} blocks; load {load()}")
    results = []
    if "cut" in args.bars:
        results += [cut_run(args, ports, tip) for _ in range(args.runs)]
    if "serve" in args.bars:
        binaries = [("new", args.node)] + ([("old", args.compare)] if args.compare else [])
        figures = {label: [] for label, _ in binaries}
        for run in range(args.runs):
            for label, binary in binaries if run % 2 == 0 else binaries[::-1]:
                seconds, loads = serve_run(args, ports, tip, binary)
                figures[label].append(seconds)
                log(f"serve run {run + 1}, P {label}: {seconds:.2f} s; load {loads}")
        for label, values in figures.items():
            log(f"serve {label}: " + " ".join(f"{s:.2f}" for s in values))
        if args.compare:
            log(f"serve new/old: {sum(figures['new']) / sum(figures['old']):.3f}")
    if not all(results):
        sys.exit(1)


if __name__ == "__main__":
    main()
