#!/usr/bin/env python3
"""A node syncing onto a disk whose writes fail for a while, run by hand on regtest. Not part of
the suite: it needs root (a FUSE mount, a loop device, mount), Debian's fuse3 and libfuse3-dev,
and a C compiler.

The disk: scripts/failing_disk_fuse.c serves a sparse image file through FUSE; a loop device on
the served file (buffered, so the loop driver writes through to the server) holds an ext4, mounted
as the data directory of the node V. Once V has made blocks/blk00000.dat (preallocated, so its
extents are known before its blocks are written back), the extents `filefrag -e` gives are the
image's byte ranges whose writes fail with EIO, as failing sectors do, until V's chain reaches
--lift-at (or V stops), after which every write succeeds again. The kernel reports such a failed
write-back once to the file's open descriptors and marks the pages clean: the disk never gets
those bytes.

Per run: V (no peer until then) is given one peer M, a node outside the image holding
--blocks blocks (from 101 on each with a payment of --coins coins, ~10 MB), and syncs from it.
V is stopped with RPC `stop` (or has stopped by itself); its `warnings` and exit status are kept.
The file system is unmounted and mounted again, so that no page of the block files is left in the
page cache. V starts again with no peer: every height's `getblock` is compared with M's, and
`verifychain 4 0` must be true; then it starts with M and must have M's tip within 60 s.

A run is sound when V either stopped with "Flushing block file to disk failed. This is likely the
result of an I/O error." (or the undo file's text) or has every block, and its restart names no
block whose bytes it cannot read; a stop with exit 0 and no warning over a block V cannot read
afterwards is the fault looked for. With --outside-fsync another process syncs the block file
just before the writes succeed again, taking the failure's report if nobody took it before: the
node's flush must still fail.

    sudo scripts/node_failing_disk.py [--runs 10] [--lift-at 330] [--node build/bin/halmiret-node-test]
        [--v-node OTHER_BUILD/bin/halmiret-node-test] [--outside-fsync]

With --lift-at 200 the writes succeed again before V's first flush in most runs, so that a
failed write-back is heard by the page give-back alone, if at all; with the default, V's flush
meets the failure itself. --v-node runs V with another build (M stays on --node). V's debug log
of each run is kept as run<N>-debug.log in the test's folder (with --nocleanup, or when a run is
unsound). Prints one line per run and a summary; exit status 0 only if every run was sound. Every
mount, loop device and node it makes is undone or stopped before it ends.
"""

import errno
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from node_power_cut_images import mine_coin_rich_chain  # noqa: E402
from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.node import TestNode  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

IMAGE_MB = 256
#: The give-back's refusal is a debug line of this category.
V_ARGS = ["-debug=blockstorage"]
#: Who heard of the failed write-back, by the lines they log: the page give-back (as an error, or
#: as the debug line of a refused hint), the sync-ahead's file-system sync, a flush's own sync.
HEARD = {"give-back": "could not be written to disk up to", "give-back hint": "Could not give back the pages",
         "sync-ahead": "Syncing the file system of", "flush": "Flush: failed to"}
FLUSH_FAILED = ("Flushing block file to disk failed. This is likely the result of an I/O error.",
                "Flushing undo file to disk failed. This is likely the result of an I/O error.")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class FailingDisk:
    """An ext4 on a loop device on a FUSE-served image whose writes to chosen ranges can fail."""

    def __init__(self, server, folder):
        self.server = server
        self.folder = folder
        self.image = os.path.join(folder, "image")
        self.served = os.path.join(folder, "served")
        self.mount_point = os.path.join(folder, "fs")
        self.process = None
        self.device = None
        self.mounted = False

    def create(self):
        os.makedirs(self.served, exist_ok=True)
        os.makedirs(self.mount_point, exist_ok=True)
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_MB << 20)
        with open(os.path.join(self.folder, "fuse.log"), "w") as log:
            self.process = subprocess.Popen([self.server, self.image, self.served, "-f", "-s"],
                                            stdout=log, stderr=log)
        wait_until(lambda: os.path.exists(os.path.join(self.served, "faults")), timeout=10, what="the FUSE mount")
        disk = os.path.join(self.served, "disk")
        run("mkfs.ext4", "-q", "-F", "-E", "nodiscard", disk)
        # A device of its own, buffered: its writes go through the page cache to the server.
        self.device = run("losetup", "-f", "--show", "--direct-io=off", disk).strip()
        self.mount()

    def mount(self):
        run("mount", self.device, self.mount_point)
        self.mounted = True

    def umount(self):
        if self.mounted:
            run("umount", self.mount_point)
            self.mounted = False

    def remount(self):
        """Unmounted and mounted again: the file system's pages are gone from the page cache, as
        after a reboot, and what is read next comes from the disk."""
        self.umount()
        self.mount()

    def fail(self, ranges):
        with open(os.path.join(self.served, "faults"), "w") as f:
            f.write("fail " + " ".join(f"{start} {length}" for start, length in ranges) + "\n")

    def fail_reads(self, ranges):
        with open(os.path.join(self.served, "faults"), "w") as f:
            f.write("failreads " + " ".join(f"{start} {length}" for start, length in ranges) + "\n")

    def lift(self):
        """Every write and read succeeds again."""
        with open(os.path.join(self.served, "faults"), "w") as f:
            f.write("off\n")

    def status(self):
        with open(os.path.join(self.served, "faults")) as f:
            return f.read()

    def failed_writes(self):
        return int(re.search(r"(\d+) writes failed", self.status()).group(1))

    def teardown(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.mount_point], check=False, capture_output=True)
            self.mounted = False
        if self.device:
            subprocess.run(["losetup", "-d", self.device], check=False, capture_output=True)
            self.device = None
        if self.process is not None:
            subprocess.run(["fusermount3", "-u", self.served], check=False, capture_output=True)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        if os.path.exists(self.image):
            os.remove(self.image)


def extents(path):
    """The byte ranges of the disk that hold `path`'s blocks."""
    out = run("filefrag", "-e", "-b4096", path)
    ranges = []
    for line in out.splitlines():
        m = re.match(r"\s*\d+:\s*\d+\.\.\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+):", line)
        if m:
            ranges.append((int(m.group(1)) * 4096, int(m.group(2)) * 4096))
    if not ranges:
        raise TestFailure(f"no extents of {path}: {out}")
    return ranges


class FailingDiskRuns(HalmiretTestFramework):
    """The driver: one peer, then --runs runs of V on a failing disk."""

    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--runs", type=int, default=10)
        parser.add_argument("--lift-at", type=int, default=330, help="V's height at which writes succeed again; "
                                                                    "0: only once V stopped")
        parser.add_argument("--blocks", type=int, default=473, help="M's chain")
        parser.add_argument("--coins", type=int, default=900, help="coins paid by each block from 101 on")
        parser.add_argument("--v-node", help="V's executable (default: --node)")
        parser.add_argument("--outside-fsync", action="store_true",
                            help="before the writes succeed again, another process opens blk00000.dat read-only "
                                 "and fsyncs it, as `sync FILE` or a backup does")

    def run_test(self):
        if os.geteuid() != 0:
            raise TestFailure("the failing disk needs FUSE, a loop device and mount: run as root")
        self.server = os.path.join(self.tmpdir, "failing_disk_fuse")
        flags = run("pkg-config", "fuse3", "--cflags", "--libs").split()
        run("cc", "-O2", "-o", self.server, os.path.join(HERE, "failing_disk_fuse.c"), *flags)
        self.v_binary = self.options.v_node or self.options.node
        self.peer = None
        self.disk = None
        outcomes = []
        try:
            self.peer = self.make_peer()
            for i in range(self.options.runs):
                try:
                    outcome = self.one_run(i)
                except TestFailure as e:
                    outcome = {"fault": str(e).splitlines()[0][:300]}
                finally:
                    for node in self.nodes:
                        node.kill_if_running()
                    # The image goes; V's log of the run stays beside it.
                    for node in self.nodes:
                        if os.path.exists(node.path("debug.log")):
                            subprocess.run(["cp", node.path("debug.log"),
                                            os.path.join(self.tmpdir, f"run{i}-debug.log")], check=False)
                    if self.disk is not None:
                        self.disk.teardown()
                        self.disk = None
                outcomes.append(outcome)
                self.log(f"run {i}: " + ", ".join(f"{k}={v}" for k, v in outcome.items()))
        finally:
            for node in self.nodes:
                node.kill_if_running()
            if self.disk is not None:
                self.disk.teardown()
            if self.peer is not None:
                self.peer.stop()
        faults = [o for o in outcomes if o.get("fault")]
        flush_stops = [o for o in outcomes if o.get("stopped_for_flush")]
        self.log(f"summary: {len(outcomes) - len(faults)} of {len(outcomes)} runs sound; "
                 f"{len(flush_stops)} stopped for a failed flush, "
                 f"{sum(1 for o in flush_stops if not o.get('fault'))} of them restarted claiming only readable blocks")
        if faults:
            raise TestFailure(f"{len(faults)} runs unsound")

    def make_peer(self):
        """M: outside the image, --blocks blocks, each from 101 on paying --coins coins."""
        peer = TestNode(1, os.path.join(self.tmpdir, "peer"), self.options.node, *self.new_ports(1),
                        self.timeout_factor)
        peer.new_ports = lambda: self.new_ports(1)
        peer.start(["-listen=1", "-bind=127.0.0.1"])
        mine_coin_rich_chain(peer, self.options.blocks, self.options.coins)
        self.hashes = [peer.rpc("getblockhash", h) for h in range(self.options.blocks + 1)]
        size = sum(peer.rpc("getblock", block_hash, 1)["size"] for block_hash in self.hashes)
        self.log(f"M holds {self.options.blocks} blocks, {size} bytes")
        return peer

    def one_run(self, i):
        self.disk = FailingDisk(self.server, os.path.join(self.tmpdir, f"run{i}"))
        self.disk.create()
        v = TestNode(0, self.disk.mount_point, self.v_binary, *self.new_ports(0), self.timeout_factor)
        v.new_ports = lambda: self.new_ports(0)
        self.nodes = [v]
        v.start(V_ARGS)
        ranges = extents(v.path("blocks", "blk00000.dat"))
        self.disk.fail(ranges)
        lifted_at = []
        outside = []

        def lift_when_due():
            while not lifted_at:
                height = None
                try:
                    height = v.rpc("getblockcount", timeout=5)
                except Exception:  # noqa: BLE001 - V stopped or is stopping: lifted below
                    return
                if self.options.lift_at and height >= self.options.lift_at:
                    if self.options.outside_fsync:
                        outside.append(outside_fsync(v.path("blocks", "blk00000.dat")))
                    self.disk.lift()
                    lifted_at.append(height)
                    return
                time.sleep(0.05)

        watcher = threading.Thread(target=lift_when_due, daemon=True)
        watcher.start()
        v.rpc("addnode", f"127.0.0.1:{self.peer.p2p_port}", "onetry")
        tip = self.options.blocks
        deadline = time.monotonic() + 300
        height, alive = -1, True
        while time.monotonic() < deadline:
            if v.process.poll() is not None:
                alive = False
                break
            try:
                height = v.rpc("getblockcount", timeout=5)
            except Exception:  # noqa: BLE001 - stopping by itself
                time.sleep(0.1)
                continue
            if height >= tip:
                break
            time.sleep(0.1)
        warnings = ""
        if alive:
            try:
                warnings = v.rpc("getblockchaininfo")["warnings"]
                v.rpc("stop")
            except Exception:  # noqa: BLE001 - it stopped by itself meanwhile
                pass
        code = v.reap(timeout=120)
        self.disk.lift()
        watcher.join(timeout=10)
        log = v.debug_log()
        stopped_for_flush = any(text in log for text in FLUSH_FAILED)
        heard = [f"{who} {log.count(line)}" for who, line in HEARD.items() if line in log]
        outcome = {"synced_to": height, "lifted_at": lifted_at[0] if lifted_at else "stop",
                   **({"outside_fsync": outside[0] if outside else "none"} if self.options.outside_fsync else {}),
                   "failed_writes": self.disk.failed_writes(), "heard": "/".join(heard) or "none", "exit": code,
                   "warnings": "none" if not warnings else repr(warnings)[:120],
                   "stopped_for_flush": stopped_for_flush}

        # The block files' pages gone: what V reads next comes from the disk.
        for name in os.listdir(v.path("blocks")):
            if name.endswith(".dat"):
                fd = os.open(v.path("blocks", name), os.O_RDONLY)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.close(fd)
        self.disk.remount()

        v.start(V_ARGS)
        restart_tip = v.rpc("getblockcount")
        unreadable, differing = [], []
        for h in range(restart_tip + 1):
            block_hash = v.rpc("getblockhash", h)
            if h >= len(self.hashes) or block_hash != self.hashes[h]:
                differing.append(h)
                continue
            try:
                mine = v.rpc("getblock", block_hash, 0)
            except Exception:  # noqa: BLE001 - "Block not found on disk" and the like
                unreadable.append(h)
                continue
            if mine != self.peer.rpc("getblock", block_hash, 0):
                differing.append(h)
        verified = v.rpc("verifychain", 4, 0, timeout=300)
        outcome.update({"restart_tip": restart_tip, "unreadable": summary(unreadable),
                        "differing": summary(differing), "verifychain": verified})
        v.rpc("stop")
        code2 = v.reap(timeout=120)

        v.start([*V_ARGS, f"-connect=127.0.0.1:{self.peer.p2p_port}"])
        started = time.monotonic()
        caught_up = None
        while time.monotonic() - started < 60:
            if v.rpc("getbestblockhash") == self.hashes[-1]:
                caught_up = round(time.monotonic() - started, 1)
                break
            time.sleep(0.2)
        v.rpc("stop")
        v.reap(timeout=120)
        outcome["M_tip_after_s"] = caught_up

        faults = []
        if code == 0 and not warnings and (unreadable or differing) and restart_tip >= 0:
            faults.append("stopped with exit 0 and no warning, yet blocks are unreadable")
        if not stopped_for_flush and (restart_tip != tip or unreadable or differing):
            faults.append("no stop for a failed flush and not every block")
        if unreadable or differing:
            faults.append("the restart names blocks it cannot read")
        if not verified:
            faults.append("verifychain 4 0 false")
        if code2 != 0:
            faults.append(f"the restart with no peer exited {code2}")
        if caught_up is None:
            faults.append("no M tip within 60 s")
        if faults:
            outcome["fault"] = "; ".join(faults)
        return outcome


def outside_fsync(path):
    """What another process's fsync of the file hears: "ok" or the error's name."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    finally:
        os.close(fd)


def summary(heights):
    """Heights as "n (first-last)", or 0."""
    return f"{len(heights)} ({heights[0]}-{heights[-1]})" if heights else 0


if __name__ == "__main__":
    FailingDiskRuns().main()
