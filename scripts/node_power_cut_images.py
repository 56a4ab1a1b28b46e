#!/usr/bin/env python3
"""Power cuts on a real file system, run by hand on regtest with a node of this build. The node's
data directory lives on an ext4 in a loop device. At a random moment of an operation the node is
frozen (SIGSTOP), the device's writes are held back (throttled to a byte a second), and the loop
device's backing file is copied: the copy holds what the disk had at that moment, without what
was still in the page cache, as a power cut would leave it. The copy is repaired with `e2fsck
-fy`, mounted, and a node is started on it with a plain start. Per operation:

- first-start: a new data directory from its first start, cut 0.3 to 10 s in, mining in every
  other image and syncing from a peer (a node outside the images) in the others, which must then
  catch up with the peer;
- invalidateblock: a chain of 200 blocks, one invalidateblock after another, cut 0 to 2 s in;
  every one answered before the cut holds after the start;
- setban: one setban after another, cut 0 to 2 s in; every ban answered before the cut holds;
- rollback: dumptxoutset rolling a chain of 400 blocks back to 100, cut 0 to 3 s in; the start
  comes back to the old tip, with no invalid chain tip;
- prune: a node pruning manually (-prune=1 -fastprune) a chain of 700 blocks, cut 0 to 2 s in;
- prune-sync: a pruning node with a small cache (-prune=1 -fastprune -dbcache=4) on a slow disk
  syncing a chain of PRUNE_PEER_BLOCKS blocks rich in coins from a peer, with pruneblockchain
  <height-20> every 0.1 s from height 300 on, cut at a random moment past height 300; after the
  start and the catch-up its coin set's muhash at the tip equals the peer's;
- sync-flush: a node with a large cache (-dbcache=400) syncing the coin-rich chain from a peer on
  a slow disk, with no flush until gettxoutsetinfo asks for one at the tip; cut inside that
  flush, whose partial batches span two of the coin database's logs, and in every other image
  0 to 0.5 s after its last write returned; after the start and the catch-up its coin set's
  muhash at the tip equals the peer's;
- index-catch-up: the three optional indexes (-txindex -coinstatsindex -blockfilterindex
  -dbcache=4) started over a node that holds the coin-rich chain, on a slow disk, cut inside
  their catch-up; the start rebuilds none of them, and at the tip the coin-statistics index's
  muhash equals the coin set's;
- mining-flush: coin-rich blocks mined over that chain with a small cache (-dbcache=4) and a
  flush after each block, cut 0 to 20 s in; the start never finds a lost MANIFEST edit, and its
  chain verifies (after a restart with a cache that holds the coins the check undoes);
- full-disk (no power cut): a dumptxoutset on a data disk filled to the byte, then the space back
  and 5 blocks mined: either no fatal stop and all 5 there after a restart, or a stop at the
  failed write that names the full disk and a restart with every block accepted.

Each image must start with a plain start (no -reindex), its chain must verify, and what the
operation answered must hold. Per operation the run counts the images whose start repaired a log
or a MANIFEST (the start's "Dropped the torn end", "Emptied" and "Dropped the torn last edit"
lines): a cut that never met a torn log tested none of that repair. Needs root (it mounts file
systems and loop devices), so it is not part of the CI suite. Every mount it makes is undone
before it ends, and every node it starts is stopped or killed.

    sudo scripts/node_power_cut_images.py
        [--operations first-start,invalidateblock,setban,rollback,prune,prune-sync,sync-flush,
                      index-catch-up,mining-flush,full-disk]
        [--images 20] [--node build/bin/halmiret-node-test] [--keep-failed] [--tmpdir DIR]
        [--prune-sync-window 40]

Prints one line per image and per operation the count of images that started; the exit status is
0 only if every image started and kept what was answered.
"""

import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.helpers import PAYOUT_KEY, payout_address, payout_wif  # noqa: E402
from test_framework.keys import base58check  # noqa: E402
from test_framework.node import TestNode  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

OPERATIONS = ("first-start", "invalidateblock", "setban", "rollback", "prune", "prune-sync", "sync-flush",
              "index-catch-up", "mining-flush", "full-disk")
IMAGE_MB = 512
#: The chain a first start syncs from; long enough that the sync outlasts the moments cut.
PEER_BLOCKS = 4000
#: The chain a pruning node syncs from. From block 101 on every block pays COINS_PER_BLOCK new
#: coins, so that one flush of a small cache spans several of the coin database's logs.
PRUNE_PEER_BLOCKS = 900
COINS_PER_BLOCK = 500
#: The slow disk: the loop device's writes throttled to this many bytes and operations a second.
SLOW_BPS = 4 << 20
SLOW_IOPS = 200
THROTTLE = "/sys/fs/cgroup/blkio/blkio.throttle.write_{}_device"
#: The cache of the sync-flush node: the whole coin-rich chain's coins stay in it until the tip.
LARGE_DBCACHE = 400
INDEX_ARGS = ("-txindex", "-coinstatsindex", "-blockfilterindex", "-dbcache=4")
#: The lines of the start's repair of the databases' logs and MANIFESTs.
REPAIR_LINES = ("Dropped the torn end of", "Emptied ", "Dropped the torn last edit of")
LOST_EDIT = "has lost an edit of its MANIFEST"
#: The version of a regtest extended public key: the payees are the children of one.
TEST_XPUB_PREFIX = bytes([0x04, 0x35, 0xFC, 0x1E])


def run(*command):
    subprocess.run(command, check=True, capture_output=True)


class Image:
    """An ext4 in a sparse file, mounted through a loop device while in use."""

    def __init__(self, path, mount_point):
        self.path = path
        self.mount_point = mount_point
        self.mounted = False
        self.slow = False

    def create(self):
        with open(self.path, "wb") as f:
            f.truncate(IMAGE_MB << 20)
        run("mkfs.ext4", "-q", "-F", self.path)

    def mount(self):
        os.makedirs(self.mount_point, exist_ok=True)
        # A device of its own, detached by umount and by nothing else: other programs on this
        # machine may use loop devices too.
        self.device = subprocess.run(["losetup", "-f", "--show", self.path], check=True, capture_output=True,
                                     text=True).stdout.strip()
        try:
            run("mount", self.device, self.mount_point)
        except subprocess.CalledProcessError:
            subprocess.run(["losetup", "-d", self.device], check=False, capture_output=True)
            raise
        self.device_number = subprocess.run(["lsblk", "-dno", "MAJ:MIN", self.device], check=True,
                                            capture_output=True, text=True).stdout.strip()
        self.mounted = True

    def throttle(self, bps, iops):
        """Limits the device's writes, those the kernel writes back included; 0 lifts a limit."""
        for kind, limit in (("bps", bps), ("iops", iops)):
            with open(THROTTLE.format(kind), "w") as f:
                f.write(f"{self.device_number} {limit}\n")

    def slow_down(self):
        """Throttles the device's writes until umount."""
        self.slow = True
        self.throttle(SLOW_BPS, SLOW_IOPS)

    def umount(self):
        if self.mounted:
            # Before the device goes: its number would limit the next device given it.
            self.throttle(0, 0)
            self.slow = False
            subprocess.run(["umount", "-l", self.mount_point], check=False, capture_output=True)
            # Busy still after a lazy umount, it is detached once the file system lets go of it.
            subprocess.run(["losetup", "-d", self.device], check=False, capture_output=True)
            self.mounted = False

    def copy_to(self, path):
        """What the device holds now, page cache of the mounted file system left out. The writes
        the device took are finished first and the next ones held back while the file is copied:
        written back meanwhile, a table of extents could name blocks whose data the copy read
        before, a state no disk passes through."""
        # A byte a second holds back every write with data; a flush alone changes nothing.
        self.throttle(1, 1)
        inflight = f"/sys/block/{os.path.basename(self.device)}/inflight"
        try:
            def settled():
                with open(inflight) as f:
                    return f.read().split() == ["0", "0"]
            wait_until(settled, timeout=30, interval=0.01, what=f"the writes under way on {self.device}")
            run("cp", "--sparse=always", self.path, path)
        finally:
            if self.slow:
                self.throttle(SLOW_BPS, SLOW_IOPS)
            else:
                self.throttle(0, 0)
        return Image(path, self.mount_point + "_cut")


def call_height(node):
    try:
        return node.rpc("getblockcount", timeout=5)
    except Exception:  # noqa: BLE001
        return "?"


def call_quietly(node, method, *params, **kw):
    """Whether the call was answered without an error: a call cut by the freeze or the kill is not."""
    try:
        node.rpc(method, *params, **kw)
        return True
    except Exception:  # noqa: BLE001
        return False


class PowerCuts(HalmiretTestFramework):
    """The driver; run_test runs the operations chosen on the command line."""

    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--operations", default=",".join(OPERATIONS), help="which operations, e.g. rollback,prune")
        parser.add_argument("--images", type=int, default=20, help="power-cut images per operation")
        parser.add_argument("--keep-failed", action="store_true",
                            help="keep the cut copy of every image that failed, as the power cut and e2fsck "
                                 "left it (before the start), as <name>_failed.img in the test's directory, "
                                 "for reading its data directory afterwards")
        parser.add_argument("--prune-sync-window", type=float, default=40.0,
                            help="prune-sync: the latest cut, in seconds past height 300 (default 40)")

    def run_test(self):
        if os.geteuid() != 0:
            raise TestFailure("the power cuts mount file systems: run as root")
        self.images = []
        self.peer = None
        self.prune_peer = None
        self.synced = None
        results = []
        try:
            for operation in self.options.operations.split(","):
                if operation not in OPERATIONS:
                    raise TestFailure(f"unknown operation {operation}")
                started = time.monotonic()
                self.repaired = 0
                good, faults = self.operation(operation)
                results.append((operation, good, faults))
                self.log(f"{operation}: {good} of {self.options.images} images started with a plain start and kept "
                         f"what was answered, {self.repaired} of them after a repair of a torn log or MANIFEST "
                         f"({time.monotonic() - started:.0f} s, load {os.getloadavg()[0]:.1f})")
                for fault in faults:
                    self.log(f"{operation}:   {fault}")
        finally:
            for node in self.nodes:
                node.kill_if_running()
            for peer in (self.peer, self.prune_peer):
                if peer is not None:
                    peer.stop()
            for image in self.images:
                image.umount()
        self.log("summary: " + ", ".join(f"{o} {g}/{self.options.images}" for o, g, _ in results))
        if any(g != self.options.images for _, g, _ in results):
            raise TestFailure("an image did not start, or lost what was answered")

    # ---- one image --------------------------------------------------------------------------

    def node_on(self, image, extra_args=()):
        node = TestNode(0, image.mount_point, self.options.node, self.nodes[0].p2p_port, self.nodes[0].rpc_port,
                        self.timeout_factor)
        node.new_ports = self.nodes[0].new_ports
        node.extra_args = tuple(extra_args)
        self.nodes = [node]
        return node

    def work_image(self, name, base=None):
        """A fresh image, or a copy of `base` (an unmounted prepared image), mounted."""
        path = os.path.join(self.tmpdir, name + ".img")
        image = Image(path, os.path.join(self.tmpdir, name))
        if base is None:
            image.create()
        else:
            run("cp", "--sparse=always", base.path, path)
        image.mount()
        self.images.append(image)
        return image

    def cut(self, node, image, name):
        """Freezes the node, copies the disk, kills the node; answers the repaired copy, mounted."""
        node.process.send_signal(signal.SIGSTOP)
        copy = image.copy_to(os.path.join(self.tmpdir, name + "_cut.img"))
        node.process.send_signal(signal.SIGKILL)
        node.reap()
        image.umount()
        os.remove(image.path)
        fsck = subprocess.run(["e2fsck", "-fy", copy.path], capture_output=True, text=True)
        # 0: clean, 1: errors corrected; anything else leaves a file system not worth a start.
        if fsck.returncode not in (0, 1):
            raise TestFailure(f"e2fsck could not repair the copy ({fsck.returncode}): {fsck.stdout[-400:]}")
        if self.options.keep_failed:
            # As the power cut left it: the start after it changes the copy.
            run("cp", "--sparse=always", copy.path, os.path.join(self.tmpdir, name + "_before_start.img"))
        copy.mount()
        self.images.append(copy)
        # A restarted machine has them too; the node writes its own again, and the start waits
        # for those.
        for stale in (".cookie", "halmiretd.pid"):
            path = os.path.join(copy.mount_point, "node0", "regtest", stale)
            if os.path.exists(path):
                os.remove(path)
        return copy

    def plain_start(self, copy, extra_args=()):
        """Starts a node on the cut copy; answers it, or the reason it did not start."""
        node = self.node_on(copy, extra_args)
        try:
            node.start(extra_args)
        except TestFailure as e:
            text = str(e).splitlines()
            return None, " | ".join(line for line in text if "Error" in line or "error" in line)[:400] or text[0]
        return node, None

    def cut_and_start(self, node, image, name, args, how):
        """Cuts the power under `node` and starts a node plainly on the repaired copy. Answers that
        node (None if it did not start), the copy, `how` with the height the cut fell at, and the
        refusal."""
        how = f"{how} at height {call_height(node)}"
        copy = self.cut(node, image, name)
        node, refusal = self.plain_start(copy, args)
        return node, copy, how, refusal

    def count_repairs(self, node, name):
        """Counts and logs the repairs of torn logs and MANIFESTs that the start of `node` made."""
        lines = [line for line in node.debug_log()[node.log_start:].splitlines()
                 if any(mark in line for mark in REPAIR_LINES)]
        if lines:
            self.repaired += 1
        for line in lines:
            self.log(f"  {name}: {line.split(' ', 1)[-1][:300]}")
        return lines

    def finish(self, node, copy):
        if node is not None:
            node.stop()
        copy.umount()
        os.remove(copy.path)

    # ---- operations -------------------------------------------------------------------------

    def prepared(self, name, blocks, extra_args=()):
        """An unmounted image holding a node's chain of `blocks`, stopped cleanly."""
        image = self.work_image(name)
        node = self.node_on(image, extra_args)
        node.start(extra_args)
        address = payout_address(node)
        while node.rpc("getblockcount") < blocks:
            node.rpc("generatetoaddress", min(100, blocks - node.rpc("getblockcount")), address, timeout=300)
        node.stop()
        image.umount()
        return image

    def operation(self, operation):
        base = None
        if operation == "invalidateblock":
            base = self.prepared("base_invalidate", 200)
        elif operation == "setban":
            base = self.prepared("base_setban", 10)
        elif operation == "rollback":
            base = self.prepared("base_rollback", 400)
        elif operation == "prune":
            base = self.prepared("base_prune", 700, ["-prune=1", "-fastprune"])
        elif operation == "full-disk":
            base = self.prepared("base_full", 200)
        elif operation in ("sync-flush", "index-catch-up", "mining-flush"):
            base = self.synced_base()
        good, faults = 0, []
        for i in range(self.options.images):
            name = f"{operation}{i}"
            try:
                fault = getattr(self, "cut_" + operation.replace("-", "_"))(name, base)
            except TestFailure as e:
                fault = str(e)
            except Exception:  # noqa: BLE001 - reported, and the next image goes on
                fault = traceback.format_exc()
            for node in self.nodes:
                node.kill_if_running()
            for image in self.images:
                image.umount()
            self.images = [image for image in self.images if image is base or image is self.synced]
            kept = os.path.join(self.tmpdir, f"{name}_before_start.img")
            if fault is not None and self.options.keep_failed and os.path.exists(kept):
                os.replace(kept, os.path.join(self.tmpdir, f"{name}_failed.img"))
            for leftover in (f"{name}.img", f"{name}_cut.img", f"{name}_before_start.img"):
                if os.path.exists(os.path.join(self.tmpdir, leftover)):
                    os.remove(os.path.join(self.tmpdir, leftover))
            self.log(f"  {name}: {'ok' if fault is None else 'FAULT: ' + fault}")
            if fault is None:
                good += 1
            else:
                faults.append(f"{name}: {fault}")
        return good, faults

    def background(self, body):
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                try:
                    answered = body()
                except Exception:  # noqa: BLE001 - the node is frozen or gone
                    answered = False
                if not answered:
                    time.sleep(0.01)
        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        return stop

    def serving_peer(self):
        """A node outside the images holding PEER_BLOCKS blocks, listening on loopback."""
        if self.peer is None:
            self.peer = TestNode(1, os.path.join(self.tmpdir, "peer"), self.options.node, *self.new_ports(1),
                                 self.timeout_factor)
            self.peer.new_ports = lambda: self.new_ports(1)
            args = ["-listen=1", "-bind=127.0.0.1"]
            self.peer.start(args)
            address = payout_address(self.peer)
            while self.peer.rpc("getblockcount") < PEER_BLOCKS:
                self.peer.rpc("generatetoaddress", min(200, PEER_BLOCKS - self.peer.rpc("getblockcount")), address,
                              timeout=300)
        return self.peer

    def coin_rich_peer(self):
        """A node outside the images holding PRUNE_PEER_BLOCKS blocks, each from 101 on with a
        payment of COINS_PER_BLOCK coins from the coinbase 100 blocks below it."""
        if self.prune_peer is None:
            peer = TestNode(2, os.path.join(self.tmpdir, "prune_peer"), self.options.node, *self.new_ports(2),
                            self.timeout_factor)
            peer.new_ports = lambda: self.new_ports(2)
            self.prune_peer = peer
            peer.start(["-listen=1", "-bind=127.0.0.1"])
            mine_coin_rich_chain(peer, PRUNE_PEER_BLOCKS, COINS_PER_BLOCK)
            self.log(f"the coin-rich peer holds {peer.rpc('gettxoutsetinfo', timeout=120)['txouts']} coins")
        return self.prune_peer

    def cut_prune_sync(self, name, _base):
        peer = self.coin_rich_peer()
        args = ["-prune=1", "-fastprune", "-dbcache=4", f"-connect=127.0.0.1:{peer.p2p_port}"]
        image = self.work_image(name)
        image.slow_down()
        node = self.node_on(image, args)
        node.start(args)
        started = time.monotonic()
        wait_until(lambda: isinstance(height := call_height(node), int) and height >= 300, timeout=600,
                   what="height 300")
        past_300 = time.monotonic() - started

        def prune():
            height = node.rpc("getblockcount", timeout=5)
            call_quietly(node, "pruneblockchain", height - 20, timeout=10)
            time.sleep(0.1)
            return True
        stop = self.background(prune)
        moment = random.uniform(0.0, self.options.prune_sync_window)
        time.sleep(moment)
        stop.set()
        node, copy, how, refusal = self.cut_and_start(
            node, image, name, args, f"cut {past_300 + moment:.1f} s into the sync ({moment:.1f} s past height 300)")
        if node is None:
            return f"{how}: {refusal}"
        height = node.rpc("getblockcount")
        tip = peer.rpc("getbestblockhash")
        try:
            wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=300, what="the peer's tip")
        except TestFailure:
            behind = node.rpc("getblockcount")
            self.finish(node, copy)
            return f"{how}: started at height {height}, never caught up with the peer (stays at {behind})"
        mine = node.rpc("gettxoutsetinfo", "muhash", timeout=120)
        theirs = peer.rpc("gettxoutsetinfo", "muhash", timeout=120)
        self.finish(node, copy)
        self.log(f"  {name}: {how}, started at height {height}, {mine['txouts']} coins at the tip")
        if mine["muhash"] != theirs["muhash"]:
            return (f"{how}: started at height {height}; at the tip {mine['txouts']} coins, muhash {mine['muhash']}, "
                    f"the peer's {theirs['txouts']} coins, muhash {theirs['muhash']}")
        return None

    def synced_base(self):
        """An unmounted image holding a node that synced the coin-rich chain with a large cache and
        flushed it on a slow disk at the tip, stopped cleanly. On the way it measures how long that
        flush and the optional indexes' catch-up over the chain take: the cuts aimed into them fall
        within those times."""
        if self.synced is not None:
            return self.synced
        peer = self.coin_rich_peer()
        args = self.sync_flush_args(peer)
        image = self.work_image("base_synced")
        node = self.node_on(image, args)
        node.start(args)
        wait_until(lambda: node.rpc("getbestblockhash") == peer.rpc("getbestblockhash"), timeout=900,
                   what="the coin-rich peer's tip")
        image.slow_down()
        since = len(node.debug_log())
        node.rpc("gettxoutsetinfo", "none", timeout=300)
        flushed = re.search(r"write coins cache to disk \((\d+) coins, .*? completed \(([\d.]+)ms\)",
                            node.debug_log()[since:])
        if flushed is None:
            raise TestFailure("gettxoutsetinfo wrote no coins: the sync flushed them before its tip")
        self.flush_seconds = float(flushed.group(2)) / 1000
        node.stop()
        image.umount()
        self.synced = image
        trial = self.work_image("trial_catch_up", image)
        trial.slow_down()
        node = self.node_on(trial, INDEX_ARGS)
        started = time.monotonic()
        node.start(INDEX_ARGS)
        wait_until(lambda: indexes_synced(node), timeout=900, what="the indexes' catch-up")
        self.catch_up_seconds = time.monotonic() - started
        node.stop()
        trial.umount()
        os.remove(trial.path)
        self.images.remove(trial)
        self.log(f"the synced chain: {flushed.group(1)} coins flushed in {self.flush_seconds:.1f} s, the indexes "
                 f"caught up in {self.catch_up_seconds:.1f} s on the slow disk (load {os.getloadavg()[0]:.1f})")
        return image

    @staticmethod
    def sync_flush_args(peer):
        return [f"-dbcache={LARGE_DBCACHE}", "-debug=bench", f"-connect=127.0.0.1:{peer.p2p_port}"]

    def cut_sync_flush(self, name, _base):
        peer = self.coin_rich_peer()
        args = self.sync_flush_args(peer)
        image = self.work_image(name)
        node = self.node_on(image, args)
        node.start(args)
        tip = peer.rpc("getbestblockhash")
        wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=900, what="the peer's tip")
        image.slow_down()
        since = len(node.debug_log())
        flush = threading.Thread(target=lambda: call_quietly(node, "gettxoutsetinfo", "none", timeout=300),
                                 daemon=True)
        flush.start()
        wait_until(lambda: "write coins cache to disk (" in node.debug_log()[since:], timeout=60,
                   what="the flush's start")
        if int(name[len("sync-flush"):]) % 2 == 0:
            moment = random.uniform(0.0, self.flush_seconds)
            time.sleep(moment)
            how = f"cut {moment:.1f} s into the flush (of {self.flush_seconds:.1f} s)"
        else:
            # Every other image just after the flush's last write returned: the partial batch
            # before it is still in a log of its own that LevelDB is turning into a table, and
            # only the sync of every log before that write keeps it under the best block.
            wait_until(lambda: re.search(r"write coins cache to disk \(\d+ coins, [^)]*\) completed",
                                         node.debug_log()[since:]),
                       timeout=120, interval=0.01, what="the flush's end")
            moment = random.uniform(0.0, 0.5)
            time.sleep(moment)
            how = f"cut {moment:.2f} s after the flush's last write returned"
        copy = self.cut(node, image, name)
        chainstate = os.path.join(copy.mount_point, "node0", "regtest", "chainstate")
        logs = sorted(f for f in os.listdir(chainstate) if f.endswith(".log"))
        sizes = ", ".join(f"{f} {os.path.getsize(os.path.join(chainstate, f))} bytes" for f in logs)
        how += f", the coin database's logs {sizes}"
        node, refusal = self.plain_start(copy, args)
        if node is None:
            return f"{how}: {refusal}"
        self.count_repairs(node, name)
        height = node.rpc("getblockcount")
        try:
            wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=300, what="the peer's tip")
        except TestFailure:
            behind = node.rpc("getblockcount")
            self.finish(node, copy)
            return f"{how}: started at height {height}, never caught up with the peer (stays at {behind})"
        mine = node.rpc("gettxoutsetinfo", "muhash", timeout=120)
        theirs = peer.rpc("gettxoutsetinfo", "muhash", timeout=120)
        self.finish(node, copy)
        self.log(f"  {name}: {how}, started at height {height}")
        if mine["muhash"] != theirs["muhash"]:
            return (f"{how}: started at height {height}; at the tip {mine['txouts']} coins, muhash {mine['muhash']}, "
                    f"the peer's {theirs['txouts']} coins, muhash {theirs['muhash']}")
        return None

    def cut_index_catch_up(self, name, base):
        image = self.work_image(name, base)
        image.slow_down()
        node = self.node_on(image, INDEX_ARGS)
        started = time.monotonic()
        node.start(INDEX_ARGS)
        moment = random.uniform(0.0, self.catch_up_seconds)
        time.sleep(max(0.0, started + moment - time.monotonic()))
        node, copy, how, refusal = self.cut_and_start(
            node, image, name, INDEX_ARGS, f"cut {moment:.1f} s into the catch-up (of {self.catch_up_seconds:.1f} s)")
        if node is None:
            return f"{how}: {refusal}"
        self.count_repairs(node, name)
        try:
            wait_until(lambda: indexes_synced(node), timeout=600, what="the indexes' catch-up")
        except TestFailure:
            info = node.rpc("getindexinfo")
            self.finish(node, copy)
            return f"{how}: the indexes never caught up: {info}"
        log = node.debug_log()[node.log_start:]
        rebuilt = [line for line in log.splitlines() if "rebuil" in line or "database is damaged" in line]
        indexed = node.rpc("gettxoutsetinfo", named={"hash_type": "muhash", "use_index": True}, timeout=120)
        walked = node.rpc("gettxoutsetinfo", named={"hash_type": "muhash", "use_index": False}, timeout=120)
        self.finish(node, copy)
        self.log(f"  {name}: {how}")
        if rebuilt:
            return f"{how}: an index was rebuilt: {rebuilt[0][:300]}"
        if indexed["muhash"] != walked["muhash"]:
            return f"{how}: the coin-statistics index's muhash {indexed['muhash']}, the coin set's {walked['muhash']}"
        return None

    def cut_mining_flush(self, name, base):
        args = ["-dbcache=4"]
        image = self.work_image(name, base)
        node = self.node_on(image, args)
        node.start(args)
        address = payout_address(node)
        payees = coin_rich_payees(node, COINS_PER_BLOCK)

        def mine():
            mine_coin_rich_block(node, address, payees)
            # Each block's coins and index entries written at once.
            node.rpc("gettxoutsetinfo", "none", timeout=60)
            return True
        stop = self.background(mine)
        moment = random.uniform(0.0, 20.0)
        time.sleep(moment)
        stop.set()
        node, copy, how, refusal = self.cut_and_start(node, image, name, args, f"cut {moment:.1f} s into the mining")
        if node is None:
            return f"{how}: {refusal}"
        self.count_repairs(node, name)
        lost = LOST_EDIT in node.debug_log()[node.log_start:]
        height = node.rpc("getblockcount")
        # The small cache skips the coin checks of the verification; a larger one holds the
        # undone blocks' coins.
        node.stop()
        node.start(["-dbcache=100"])
        verified = node.rpc("verifychain", 4, 20, timeout=120)
        self.finish(node, copy)
        self.log(f"  {name}: {how}, started at height {height}")
        if lost:
            return f"{how}: the start found a lost MANIFEST edit"
        return None if verified else f"{how}: verifychain false"

    def cut_first_start(self, name, _base):
        # Every other image syncs from a peer instead of mining.
        syncing = int(name[len("first-start"):]) % 2 == 1
        args = [f"-connect=127.0.0.1:{self.serving_peer().p2p_port}"] if syncing else []
        image = self.work_image(name)
        node = self.node_on(image, args)
        started = time.monotonic()
        node.start(args)
        if not syncing:
            address = payout_address(node)
            stop = self.background(lambda: call_quietly(node, "generatetoaddress", 1, address, timeout=10))
        moment = random.uniform(0.3, 10.0)
        time.sleep(max(0.0, started + moment - time.monotonic()))
        if not syncing:
            stop.set()
        what = f"cut {moment:.1f} s after the start{' of a sync' if syncing else ''}"
        node, copy, how, refusal = self.cut_and_start(node, image, name, args, what)
        if node is None:
            return f"{how}: {refusal}"
        height = node.rpc("getblockcount")
        verified = node.rpc("verifychain", 4, 0, timeout=120)
        caught_up = True
        if syncing:
            tip = self.peer.rpc("getbestblockhash")
            try:
                wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=300, what="the peer's tip")
            except TestFailure:
                caught_up = False
        self.finish(node, copy)
        self.log(f"  {name}: {how}, started at height {height}")
        if not verified:
            return f"{how}: verifychain false at height {height}"
        return None if caught_up else f"{how}: never caught up with the peer"

    def cut_while_answering(self, name, base, call):
        """Cuts the power while `call` runs again and again on a node started on a new image;
        `call` returns what it decided once the node answered it, or None. Gives the node started
        plainly on the copy (or None), the refusal, and the answered decisions."""
        image = self.work_image(name, base)
        node = self.node_on(image)
        node.start()
        answered = []
        lock = threading.Lock()

        def once():
            decided = call(node)
            if decided is None:
                # Only answered decisions count.
                return False
            with lock:
                answered.append(decided)
            return True
        stop = self.background(once)
        time.sleep(random.uniform(0.0, 2.0))
        with lock:
            # Frozen with the lock held, so that no answer is counted after the freeze.
            stop.set()
            decisions = list(answered)
            copy = self.cut(node, image, name)
        node, refusal = self.plain_start(copy)
        return node, copy, refusal, decisions

    def cut_invalidateblock(self, name, base):
        def invalidate(node):
            height = node.rpc("getblockcount")
            block = node.rpc("getblockhash", max(1, height - 3))
            return block if call_quietly(node, "invalidateblock", block, timeout=10) else None
        node, copy, refusal, marks = self.cut_while_answering(name, base, invalidate)
        if node is None:
            return f"after {len(marks)} answered marks: {refusal}"
        # A block marked invalid is never in the active chain.
        lost = [m for m in marks if node.rpc("getblockheader", m).get("confirmations", -1) != -1]
        self.finish(node, copy)
        self.log(f"  {name}: {len(marks)} answered marks")
        return None if not lost else f"{len(lost)} of {len(marks)} answered marks lost, e.g. {lost[0]}"

    def cut_setban(self, name, base):
        counter = [0]

        def ban(node):
            counter[0] += 1
            address = f"10.{counter[0] >> 16 & 255}.{counter[0] >> 8 & 255}.{counter[0] & 255}"
            return address if call_quietly(node, "setban", address, "add", 86400, timeout=10) else None
        node, copy, refusal, bans = self.cut_while_answering(name, base, ban)
        if node is None:
            return f"after {len(bans)} answered bans: {refusal}"
        held = {entry["address"].split("/")[0] for entry in node.rpc("listbanned")}
        lost = [b for b in bans if b not in held]
        self.finish(node, copy)
        self.log(f"  {name}: {len(bans)} answered bans")
        return None if not lost else f"{len(lost)} of {len(bans)} answered bans lost, e.g. {lost[0]}"

    def cut_rollback(self, name, base):
        image = self.work_image(name, base)
        node = self.node_on(image)
        node.start()
        tip = node.rpc("getbestblockhash")
        dump = threading.Thread(
            target=lambda: call_quietly(node, "dumptxoutset", node.path("cut.dat"), "rollback", {"rollback": 100},
                                        timeout=300), daemon=True)
        dump.start()
        moment = random.uniform(0.0, 3.0)
        time.sleep(moment)
        copy = self.cut(node, image, name)
        node, refusal = self.plain_start(copy)
        if node is None:
            return f"cut {moment:.1f} s into the dump: {refusal}"
        try:
            wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=120, what="the old tip")
        except TestFailure:
            height = node.rpc("getblockcount")
            self.finish(node, copy)
            return f"cut {moment:.1f} s into the dump: the node stays at height {height}"
        invalid = [t for t in node.rpc("getchaintips") if t["status"] == "invalid"]
        self.finish(node, copy)
        self.log(f"  {name}: cut {moment:.1f} s into the dump")
        return None if not invalid else f"invalid chain tips after the start: {invalid}"

    def cut_prune(self, name, base):
        args = ["-prune=1", "-fastprune"]
        image = self.work_image(name, base)
        node = self.node_on(image, args)
        node.start(args)
        address = payout_address(node)
        height = node.rpc("getblockcount")
        target = [height - 400]

        def prune():
            call_quietly(node, "generatetoaddress", 5, address, timeout=30)
            answered = call_quietly(node, "pruneblockchain", target[0], timeout=60)
            target[0] += 10
            return answered
        stop = self.background(prune)
        moment = random.uniform(0.0, 2.0)
        time.sleep(moment)
        stop.set()
        copy = self.cut(node, image, name)
        node, refusal = self.plain_start(copy, args)
        if node is None:
            return f"cut {moment:.1f} s into the pruning: {refusal}"
        # The blocks a prune always keeps; below them the walk would stop at pruned data.
        verified = node.rpc("verifychain", 4, 200, timeout=120)
        height = node.rpc("getblockcount")
        self.finish(node, copy)
        self.log(f"  {name}: cut {moment:.1f} s into the pruning, height {height}")
        return None if verified else f"verifychain false at height {height}"

    def cut_full_disk(self, name, base):
        """Not a power cut: a dumptxoutset on a disk filled to the byte, then the space back and
        5 blocks mined. Either the node runs on, with no fatal stop, and has all 5 after a
        restart, or it stopped at the failed write, saying why, and restarts with every block it
        had accepted."""
        image = self.work_image(name, base)
        node = self.node_on(image)
        node.start()
        address = payout_address(node)
        accepted = node.rpc("getblockcount")
        filler = os.path.join(image.mount_point, "filler")
        # A little room left at random, so that the failure meets the write at other points.
        fill_to_the_byte(filler, leave=random.choice((0, 0, 4096, 65536, 1 << 20)))
        try:
            node.rpc("dumptxoutset", node.path("full.dat"), "latest", timeout=120)
            dumped = True
        except Exception as e:  # noqa: BLE001 - the refusal, or a node that stopped meanwhile
            dumped, refusal = False, str(e)
        # A stop the full disk caused has begun by now.
        time.sleep(2)
        stopped_on_full_disk = node.process.poll() is not None
        os.remove(filler)
        if dumped:
            self.log(f"  {name}: the dump found room")
        else:
            self.log(f"  {name}: the dump answered {refusal[:200]}")
        mined = []
        if not stopped_on_full_disk:
            for _ in range(5):
                try:
                    mined += node.rpc("generatetoaddress", 1, address, timeout=60)
                except Exception:  # noqa: BLE001 - the node stopped; judged below
                    break
            time.sleep(1)
        if node.process.poll() is None:
            if len(mined) != 5:
                return f"only {len(mined)} of 5 blocks mined on a disk with room"
            node.stop()
        else:
            code = node.reap()
            log = node.debug_log()
            if not stopped_on_full_disk:
                return (f"a fatal stop (exit {code}) on a disk with room, {len(mined)} of 5 blocks mined: "
                        f"{[line for line in log.splitlines() if 'rror' in line][-1:]}")
            if "No space left on device" not in log and "Disk space is too low" not in log:
                return f"stopped (exit {code}) without naming the full disk: {log.splitlines()[-3:]}"
            self.log(f"  {name}: stopped at the failed write (exit {code})")
            # The stop's error lines stay out of the next run's check of its log.
            os.replace(node.path("debug.log"), node.path("debug.log.stopped"))
        accepted += len(mined)
        node, refusal = self.plain_start(image)
        if node is None:
            return f"no start after the space came back: {refusal}"
        height = node.rpc("getblockcount")
        missing = [h for h in mined if node.rpc("getblockheader", h).get("confirmations", -1) < 1]
        self.finish(node, image)
        if height < accepted or missing:
            return f"restarted at height {height}, {len(missing)} of the blocks mined gone; {accepted} accepted"
        return None


def mine_coin_rich_chain(peer, blocks, coins):
    """Mines `peer`'s chain up to `blocks` blocks, each from 101 on with a payment of `coins` coins
    from the coinbase 100 blocks below it."""
    address = payout_address(peer)
    peer.rpc("generatetoaddress", 100, address, timeout=300)
    payees = coin_rich_payees(peer, coins)
    while peer.rpc("getblockcount") < blocks:
        mine_coin_rich_block(peer, address, payees)


def coin_rich_payees(node, coins):
    """The `coins` addresses that each coin-rich block pays."""
    xpub = base58check(TEST_XPUB_PREFIX + bytes(9) + bytes([2]) * 32 + bytes.fromhex(PAYOUT_KEY))
    descriptor = node.rpc("getdescriptorinfo", f"wpkh({xpub}/*)")["descriptor"]
    return node.rpc("deriveaddresses", descriptor, [0, coins - 1])


def mine_coin_rich_block(node, address, payees):
    """Mines a block on `node` with a payment to each of `payees` from the coinbase 100 blocks
    below it, which must pay `address`."""
    height = node.rpc("getblockcount")
    coinbase = node.rpc("getblock", node.rpc("getblockhash", height - 99), 2)["tx"][0]
    value, script = coinbase["vout"][0]["value"], coinbase["vout"][0]["scriptPubKey"]["hex"]
    coin = 0.00001  # above the dust limit of a key-hash output
    outputs = [{payee: coin} for payee in payees]
    outputs.append({address: round(value - coin * len(payees) - 0.001, 8)})
    raw = node.rpc("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}], outputs)
    signed = node.rpc("signrawtransactionwithkey", raw, [payout_wif()],
                      [{"txid": coinbase["txid"], "vout": 0, "scriptPubKey": script, "amount": value}])
    node.rpc("sendrawtransaction", signed["hex"])
    node.rpc("generatetoaddress", 1, address, timeout=60)


def indexes_synced(node):
    """Whether every optional index of `node` has caught up with its tip."""
    height = node.rpc("getblockcount")
    info = node.rpc("getindexinfo")
    return bool(info) and all(i["synced"] and i["best_block_height"] == height for i in info.values())


def fill_to_the_byte(path, leave=0):
    """Writes `path` until the file system has no room left but `leave` bytes."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 20, 4096, 512, 1):
            chunk = b"\0" * size
            try:
                while True:
                    f.write(chunk)
            except OSError:
                pass
        os.fsync(f.fileno())
    if leave:
        with open(path, "r+b") as f:
            f.truncate(max(0, os.path.getsize(path) - leave))


if __name__ == "__main__":
    PowerCuts().main()
