#!/usr/bin/env python3
"""Times -reindex-chainstate over a chain of many coins, two binaries in turns, so that the cost of
how the coin database reads its tables shows (e.g. a build whose tables are read with pread beside
one whose tables are mapped).

Builds the chain once (each block: --txs-per-block payments of --outputs outputs each, to a wallet
that is not loaded, so that the paying wallet stays small) and keeps it in --cache. With --spends N
the coins go to test keys instead, and blocks of payments of --inputs-per-spend inputs then spend
N of them taken at random, so that the rebuild also reads old coins back. With the default
-dbcache=4 the coins cache and the coin database's block cache hold a few MiB, against about 80 MB
of chain state for a million coins, so the rebuild flushes again and again and reads what it
spends from the database's tables. Each run times --node and --compare on the same data directory,
in an order that alternates from run to run, in each state --states names:
  - cold: the page cache dropped before each start (needs root), so block files and tables come
    from the disk;
  - warm: the block files and the chain state read into the page cache before each start.
Each figure is the seconds from the process's start to the RPC answering the tip's height, with
the first-to-last tip-update span, the process's CPU time and the machine's load (1, 5 and 15
minute averages) beside it. The disk is synced before every start, so that the write-back of the
run before is not charged to the next. The two runs of a state in one round make a pair, and the
order within a pair alternates (ABBA...), so that whatever the first or second run of a pair pays
falls on both binaries alike; the summary gives each pair's ratio, their median and quartiles.
--cpus pins both binaries to the same cores (e.g. cores nothing else runs on).
Run it by hand on a quiet machine; it is no part of the test suite.

  scripts/reindex_reads_bench.py --node BINARY --compare BINARY [--coins 1000000] [--runs 5]
                                 [--spends 200000] [--states cold,warm] [--par 4] [--dbcache 4]
                                 [--cache DIR] [--cpus 11-14] [--json FILE]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from sync_bench import clear_log, cpu_seconds, free_ports, launcher, log, make_node, tip_times  # noqa: E402
from test_framework.framework import PORT_BASE  # noqa: E402
from test_framework.keys import Wallet, to_zelts  # noqa: E402
from test_framework.util import wait_until  # noqa: E402

COINBASE_MATURITY = 100
COMMON = ["-logtimemicros=1", "-checkblockindex=0", "-checkmempool=0", "-checkaddrman=0", "-listen=0"]


def load():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def build_chain(node, coins, outputs, txs_per_block):
    node.rpc("createwallet", "sink")
    addresses = [node.rpc("getnewaddress", "", "bech32", wallet="sink") for _ in range(outputs)]
    node.rpc("unloadwallet", "sink")
    node.rpc("createwallet", "bench")
    w = lambda *a, **k: node.rpc(*a, wallet="bench", **k)  # noqa: E731
    mine_to = w("getnewaddress", "", "bech32")
    blocks = -(-coins // (outputs * txs_per_block))
    node.rpc("generatetoaddress", COINBASE_MATURITY + blocks, mine_to, 1000000, timeout=600)
    for b in range(blocks):
        for _ in range(txs_per_block):
            w("sendmany", named={"dummy": "", "amounts": {a: "0.0001" for a in addresses}, "fee_rate": 2}, timeout=300)
        node.rpc("generatetoaddress", 1, mine_to, 1000000, timeout=300)
        if (b + 1) % 10 == 0:
            log(f"  {b + 1}/{blocks} blocks")


def build_spending_chain(node, coins, outputs, txs_per_block, spends, inputs_per_spend):
    """A chain of `coins` coins paid to test keys, then blocks that spend `spends` of them, taken
    at random, so that a rebuild with a small coins cache reads them back from the database."""
    wallet = Wallet(node, first_key=1, keys=outputs)
    keys = wallet.keys
    wifs = [k.wif for k in keys]
    payer = keys[0]
    fan_outs = -(-coins // outputs)
    # Enough coinbases for one payment of `outputs` outputs each, split in two steps so that each
    # payment stays a standard size.
    funds = -(-fan_outs // outputs) + 1
    hashes = node.rpc("generatetoaddress", funds, payer.address, 1000000, timeout=600)
    node.rpc("generatetoaddress", COINBASE_MATURITY, payer.address, 1000000, timeout=600)
    mids = []
    for block_hash in hashes:
        cb = node.rpc("getblock", block_hash, 2)["tx"][0]
        coin = {"txid": cb["txid"], "vout": 0, "value": to_zelts(cb["vout"][0]["value"]), "script": payer.script}
        payees = [k.address for k in keys]
        made = Wallet.split(coin, 2 * 40 * outputs, payees)
        raw, txid, _ = wallet.spend([coin], made)
        node.rpc("sendrawtransaction", raw)
        mids += [{"txid": txid, "vout": v, "value": value, "script": keys[v].script}
                 for v, (_, value) in enumerate(made)]
        node.rpc("generatetoaddress", 1, payer.address, 1000000, timeout=300)
    pool = []
    for n, mid in enumerate(mids[:fan_outs]):
        made = Wallet.split(mid, 2 * 40 * outputs, [k.address for k in keys])
        raw, txid, _ = wallet.spend([mid], made)
        node.rpc("sendrawtransaction", raw)
        pool += [{"txid": txid, "vout": v, "value": value, "script": keys[v].script}
                 for v, (_, value) in enumerate(made)]
        if (n + 1) % txs_per_block == 0:
            node.rpc("generatetoaddress", 1, payer.address, 1000000, timeout=300)
        if (n + 1) % 100 == 0:
            log(f"  {n + 1}/{fan_outs} payments")
    node.rpc("generatetoaddress", 1, payer.address, 1000000, timeout=300)
    rng = random.Random(1)
    rng.shuffle(pool)
    for n in range(spends // inputs_per_spend):
        inputs = pool[n * inputs_per_spend:(n + 1) * inputs_per_spend]
        total = sum(c["value"] for c in inputs)
        unsigned = wallet.build(inputs, [(payer.address, total - 70 * inputs_per_spend)])
        signed = node.rpc("signrawtransactionwithkey", unsigned, wifs, Wallet.prevtxs(inputs), timeout=300)
        node.rpc("sendrawtransaction", signed["hex"])
        if (n + 1) % txs_per_block == 0:
            node.rpc("generatetoaddress", 1, payer.address, 1000000, timeout=300)
        if (n + 1) % 50 == 0:
            log(f"  {(n + 1) * inputs_per_spend}/{spends} spends")
    node.rpc("generatetoaddress", 1, payer.address, 1000000, timeout=300)


def read_tree(folder):
    """Reads every file under `folder`, leaving it in the page cache."""
    for base, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                while f.read(1 << 24):
                    pass


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w", encoding="utf8") as f:
        f.write("3\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", default=os.path.join(ROOT, "build", "bin", "halmiret-node-test"))
    parser.add_argument("--compare", required=True, help="a second binary, timed in turns with --node")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "halmiret_reindex_reads_bench"))
    parser.add_argument("--coins", type=int, default=1_000_000)
    parser.add_argument("--outputs", type=int, default=1000, help="outputs of each payment")
    parser.add_argument("--txs-per-block", type=int, default=10)
    parser.add_argument("--spends", type=int, default=0,
                        help="coins spent at random after the payments (paid to test keys, not a wallet)")
    parser.add_argument("--inputs-per-spend", type=int, default=500)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--states", default="cold,warm")
    parser.add_argument("--par", type=int, default=4)
    parser.add_argument("--dbcache", type=int, default=4)
    parser.add_argument("--cpus", help="cores both binaries run on (taskset -c)")
    parser.add_argument("--json", help="a file that gets every run's figures")
    args = parser.parse_args()
    states = args.states.split(",")
    binaries = [(label, launcher(binary, args.cpus, None, tempfile.mkdtemp(prefix=f"reindex_reads_{label}_")))
                for label, binary in (("node", args.node), ("compare", args.compare))]

    ports = free_ports(2, PORT_BASE + 9300)
    shape = {"coins": args.coins, "outputs": args.outputs, "txs_per_block": args.txs_per_block, "spends": args.spends}
    meta_path = os.path.join(args.cache, "chain.json")
    meta = None
    if os.path.exists(meta_path):
        with open(meta_path, encoding="utf8") as f:
            meta = json.load(f)
    if meta is None or {"spends": 0, **meta["shape"]} != shape:
        shutil.rmtree(args.cache, ignore_errors=True)
        node = make_node(0, args.cache, args.node, ports)
        log(f"building a chain of {args.coins} coins in {args.cache}")
        node.start(COMMON + ["-dbcache=1000"])
        try:
            if args.spends:
                build_spending_chain(node, args.coins, args.outputs, args.txs_per_block, args.spends,
                                     args.inputs_per_spend)
            else:
                build_chain(node, args.coins, args.outputs, args.txs_per_block)
            info = node.rpc("gettxoutsetinfo", timeout=600)
            meta = {"shape": shape, "tip": node.rpc("getblockcount"), "coins": info["txouts"]}
        finally:
            node.stop()
        with open(meta_path, "w", encoding="utf8") as f:
            json.dump(meta, f)
    node = make_node(0, args.cache, args.node, ports)
    # Other suites on the machine take ports too: a start whose ports were taken moves on.
    node.new_ports = lambda: tuple(free_ports(2, PORT_BASE + 9300 + random.randrange(0, 20000, 2)))
    chainstate = os.path.dirname(node.path("chainstate", "x"))
    log(f"chain: {meta['tip']} blocks, {meta['coins']} coins; {os.cpu_count()} cores; load {load()}")

    results = []
    for run in range(args.runs):
        order = binaries if run % 2 == 0 else binaries[::-1]
        for state in states:
            for label, binary in order:
                node.binary = binary
                clear_log(node)
                if state == "cold":
                    drop_page_cache()
                else:
                    read_tree(os.path.dirname(node.path("blocks", "x")))
                    read_tree(chainstate)
                    os.sync()
                node.p2p_port, node.rpc_port = node.new_ports()
                node.write_config()
                load_before = load()
                started = time.monotonic()
                node.start(COMMON + [f"-dbcache={args.dbcache}", "-reindex-chainstate=1", f"-par={args.par}"])
                try:
                    wait_until(lambda: node.rpc("getblockcount") == meta["tip"], timeout=3600, what="reindex",
                               interval=0.05)
                    seconds = time.monotonic() - started
                    cpu = cpu_seconds(node)
                    if run == 0 and state == states[0]:
                        info = node.rpc("gettxoutsetinfo", timeout=600)
                        if info["txouts"] != meta["coins"]:
                            raise RuntimeError(
                                f"{label}: {info['txouts']} coins after the reindex, {meta['coins']} before")
                finally:
                    node.stop()
                times = tip_times(node)
                span = times[meta["tip"]] - times[min(times)]
                results.append({"run": run, "state": state, "label": label, "seconds": seconds, "cpu": cpu,
                                "load_before": load_before, "load_after": load()})
                if args.json:
                    with open(args.json, "w", encoding="utf8") as f:
                        json.dump({"chain": meta, "args": vars(args), "runs": results}, f, indent=1)
                log(f"run {run + 1}, {state}, {label}: {seconds:.2f} s to the tip (tip updates {span:.2f} s; "
                    f"process CPU {cpu:.2f} s); load {load_before} -> {load()}")
    if results:
        summarise(results, states)


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def summarise(results, states):
    print("\nsummary (seconds from start to tip; process CPU seconds; node/compare of each pair):")
    for state in states:
        runs = [r for r in results if r["state"] == state]
        pairs = []
        for run in sorted({r["run"] for r in runs}):
            pair = {r["label"]: r for r in runs if r["run"] == run}
            if len(pair) == 2:
                pairs.append(pair["node"]["seconds"] / pair["compare"]["seconds"])
        loads = [float(r[key].split("/")[0]) for r in runs for key in ("load_before", "load_after")]
        for label in ("node", "compare"):
            seconds = [r["seconds"] for r in runs if r["label"] == label]
            cpu = [r["cpu"] for r in runs if r["label"] == label]
            print(f"  {state:5} {label:7} median {statistics.median(seconds):.2f} s, CPU {statistics.median(cpu):.2f} s"
                  f" (" + " ".join(f"{s:.2f}/{c:.2f}" for s, c in zip(seconds, cpu)) + ")")
        if pairs:
            low, high = quartiles(pairs)
            print(f"  {state:5} pairs   median {statistics.median(pairs):.3f}, quartiles {low:.3f}-{high:.3f}, "
                  f"range {min(pairs):.3f}-{max(pairs):.3f} (" + " ".join(f"{p:.3f}" for p in pairs) + ")")
        print(f"  {state:5} 1-minute load {min(loads):.1f}-{max(loads):.1f}")

if __name__ == "__main__":
    main()
