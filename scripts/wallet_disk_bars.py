#!/usr/bin/env python3
"""Wallet commands against real file-system faults, run by hand on regtest with a node of this
build. Bars, each on a node of its own:

1. The wallet folder on a tmpfs left with 8 to 128 kB free: keypoolrefill 2000, then address
   requests of every kind and chain. The node stays up, no address comes twice, none comes again
   after a restart with the space back, and each wallet's balance equals a scan of its
   descriptors once a sample of those addresses is paid.
2. An encrypted wallet whose ML-DSA pools fall short, on a full tmpfs and on an ext4 turned
   read-only under the node: walletpassphrase with a 3 s time-out leaves it locked 5 s later
   (and at once if it answered an error), walletpassphrasechange never calls the right
   passphrase incorrect, and a setwalletflag that fails leaves the flag unset, also after a
   restart.
3. The node under `prlimit --nofile=1024:1024`: at least 300 wallets fit, the one refused gets an
   RPC error, the node still answers, and the wallets load again after a restart.
4. A wallet on a full disk is never called corrupted and loads whole once space is back; no
   "wallet.dat.tmp*" survives a SIGKILL during restorewallet and the next start; a migratewallet
   on a nearly full disk leaves no empty ".legacy.bak" and migrates once space is back.
5. encryptwallet on an ext4 of its own (a loop device) that turns read-only (an ext4 error under
   errors=remount-ro) or dies (EXT4_IOC_SHUTDOWN) at a moment spread over the call's last part,
   where it rewrites the file; then walletpassphrase and either unloadwallet or stop, --trials
   times each: unloadwallet answers success and the wallet leaves listwallets, the node always
   exits with status 0 and never by a signal, and once the file system is repaired the wallet
   loads, its balance equals a scan and the passphrase the answer implies unlocks it.
6. Blocks that pay the wallet's bech32, mldsa44 and mldsa87 addresses (each first paid then, and
   one paid before) and a payment that stays in the pool, while the wallet's disk is a full tmpfs,
   an ext4 whose wallet files are immutable (chattr +i), or an ext4 turned read-only by an error:
   gettransaction finds every payment and getbalances counts it as its confirmations say. Once
   the disk takes writes again and one more block comes, the node's warning is gone and the
   wallet, then unloaded and loaded, then restarted, shows the same with a balance equal to a
   scan; the read-only ext4 is writable again only after a stop (exit 0) and a repair, where
   the restart shows every payment and a balance equal to a scan.
7. A node run with -prune=1 (pruning by pruneblockchain only) and -fastprune, whose 64 kB block
   files let a thousand small blocks span many files, with its wallet folder on a tmpfs: a block
   pays the wallet's bech32, mldsa44 and mldsa87 addresses while that disk is full, some blocks
   after the wallet last wrote its best block; then 900 more blocks, pruneblockchain up to the
   288 blocks the node keeps, and a restart, in three ways: space back before the blocks, space
   back only after the prune (the wallet keeps those blocks from pruning meanwhile), and the
   wallet unloaded on the full disk before the blocks. The wallet's lock is gone from
   listprunelocks once its records are written or it is unloaded. After each the wallet loads
   with its balance equal to a scan or refuses with the pruned-data text, never loads short;
   where space comes back only after the prune it must load, since on a node without a prune
   target nothing may drop its lock.
8. importdescriptors of a single key, of a ranged ML-DSA descriptor made active and of a wider
   range of a descriptor already imported, with 0 to 384 kB free on the wallets' tmpfs, and once
   on a dying ext4: each failed import answers -4 "Could not add descriptor '...'" with the write
   failure and leaves listdescriptors, public and private, and the birth time as they were, the
   node stays up, a retry with space back succeeds and a restart shows what memory did; after
   the dying disk a stop exits with status 0 and, once repaired, the wallet shows what it did
   before the imports.
9. A legacy wallet (an SQLite file of legacy records, with an HD seed and a key pool) whose keys
   are paid: encryptwallet on a fresh copy with 0 to 64 kB free, and once on a roomy disk. A
   refusal names the failed write, and every key stays usable (dumpprivkey, addresses, a send,
   unencrypted) at once and after a restart; a success unlocks after a restart. Then change and
   receiving addresses with 0 to 64 kB free, a SIGKILL or a stop, space back and more requests:
   no address comes twice, the file's key pool is the one the node showed and holds no key
   handed out, and every address handed out is the wallet's own after the restart.
10. sethdseed on a legacy HD wallet whose key pool is full and on a blank legacy wallet, each a
   fresh copy, with 0 to 64 kB free in 4 kB steps: a refusal is -4 "Error: " followed by the
   write failure ("Unable to write the database file <file>: <reason>"), and what getwalletinfo
   shows of the seed, the pools, "blank" and the birth time is what an unload and a load show
   once the space is back.
11. A node run with -prune=1 and -fastprune, the unnamed wallet "" on one tmpfs and the folder of
   the wallet "default wallet" (whose label is the same) on a second tmpfs inside it, both full
   while a block pays each: listprunelocks shows a lock of each wallet; setprunelock of a
   wallet's id answers -8 and changes nothing, and setprunelock "*" {} leaves both. Once
   "default wallet" writes its records, the lock and the warning of "" stay; after 900 blocks
   pruneblockchain <tip-300> prunes nothing "" still needs, and with space back the next start
   loads both with balances equal to a scan. A user's lock stored under the id "wallet [w]"
   before w is made stays listed beside w and after a restart.

Needs root (it mounts file systems and a loop device), so it is not part of the CI suite. Uses
only Python's standard library and the functional tests' framework. Every mount it makes is
undone before it ends, and every node it starts is stopped or killed.

    sudo scripts/wallet_disk_bars.py [--bars 1,2,3,4,5,6,7,8,9,10,11] [--node build/bin/halmiret-node-test] [--nocleanup]

Each bar prints what it measured and PASS or FAIL; the exit status is 0 only if all passed.
"""

import fcntl
import hashlib
import json
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "functional"))

from test_framework.framework import HalmiretTestFramework  # noqa: E402
from test_framework.helpers import (coinbase_payment, coins_on_chain, fill_disk, pay_from_coinbase,  # noqa: E402
                                    payout_address, wallet_coins)
from test_framework.keys import extended_private_key, to_zelts, wif  # noqa: E402
from test_framework.legacy_wallet import LegacyWallet, hash160, ser_string  # noqa: E402
from test_framework.node import RPCError, TestNode  # noqa: E402
from test_framework.util import TestFailure  # noqa: E402

KINDS = ("bech32", "mldsa44", "mldsa87")
FREE_KB = (8, 16, 24, 32, 48, 64, 128)
PASSPHRASE = "right horse battery"
WRONG_PASSPHRASE_WORDS = ("incorrect",)
# linux/ext4.h: _IOR('X', 125, __u32), and the flag that drops the journal's unwritten part.
EXT4_IOC_SHUTDOWN = 0x8004587D
EXT4_GOING_FLAGS_NOLOGFLUSH = 0x2
REWRITE_FAILED = "Rewriting the wallet file after encryption failed"
# The "blank" bit of a wallet's stored flags.
WALLET_FLAG_BLANK = 1 << 33


class Mounts:
    """The mounts and loop devices made so far, undone in reverse order."""

    def __init__(self):
        self.points = []
        self.devices = []

    def tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)
        self.points.append(path)

    def loop_ext4(self, path, image, size_mb):
        os.makedirs(path, exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        # mount -o loop frees the loop device at umount.
        subprocess.run(["mount", "-o", "loop,errors=remount-ro", image, path], check=True)
        self.points.append(path)

    def read_only(self, path):
        """Turns a mounted ext4 read-only under its users. A plain remount refuses while the node
        holds a file open for writing, so then the file system is made to fail as on an I/O
        error, which (errors=remount-ro) makes the kernel remount it read-only; answers how."""
        if subprocess.run(["mount", "-o", "remount,ro", path], capture_output=True).returncode == 0:
            return "remount,ro"
        device = os.path.basename(subprocess.run(["findmnt", "-no", "SOURCE", path], check=True,
                                                 capture_output=True, text=True).stdout.strip())
        with open(f"/sys/fs/ext4/{device}/trigger_fs_error", "w") as f:
            f.write("1")
        return "an ext4 error (errors=remount-ro)"

    def writable_again(self, path, image):
        """Makes a file system read_only() turned writable again; nothing may hold it open."""
        if subprocess.run(["mount", "-o", "remount,rw", path], capture_output=True).returncode == 0:
            return
        subprocess.run(["umount", path], check=True)
        self.points.remove(path)
        subprocess.run(["e2fsck", "-fy", image], capture_output=True)
        subprocess.run(["mount", "-o", "loop,errors=remount-ro", image, path], check=True)
        self.points.append(path)

    def loop_device(self, path, image, size_mb):
        """An ext4 on a loop device of its own (`losetup -f`), mounted errors=remount-ro at
        `path`; answers the device. Only a device attached here is ever detached."""
        os.makedirs(path, exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        device = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                                text=True).stdout.strip()
        self.devices.append(device)
        subprocess.run(["mount", "-o", "errors=remount-ro", device, path], check=True)
        self.points.append(path)
        return device

    @staticmethod
    def dying(path):
        """Makes the ext4 at `path` fail every later operation, as a dying disk does."""
        fd = os.open(path, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)

    def repaired(self, path, device):
        """Unmounts the file system at `path` (nothing may hold it open), checks and repairs it
        and mounts it again."""
        subprocess.run(["umount", path], check=True)
        self.points.remove(path)
        subprocess.run(["e2fsck", "-fy", device], capture_output=True)
        subprocess.run(["mount", "-o", "errors=remount-ro", device, path], check=True)
        self.points.append(path)

    def undo(self):
        while self.points:
            path = self.points.pop()
            subprocess.run(["umount", "-l", path], check=False)
        while self.devices:
            subprocess.run(["losetup", "-d", self.devices.pop()], check=False)


def call(node, method, *params, wallet=None, **kw):
    """(True, result) or (False, "code: message"); a dead node or a closed connection raises."""
    try:
        return True, node.rpc(method, *params, wallet=wallet, **kw)
    except RPCError as e:
        return False, f"{e.code}: {e.message}"


def alive(node):
    return node.process is not None and node.process.poll() is None


def stop_and_wait(node, timeout=120):
    """Asks the node to stop and waits for its process: (the answer, the exit status, whether it
    hung and was killed)."""
    reply = call(node, "stop")
    hung = False
    try:
        code = node.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        node.process.kill()
        code = node.process.wait()
        hung = True
    node.reap()
    return reply, code, hung


class Bars(HalmiretTestFramework):
    """The driver; run_test runs the bars chosen on the command line."""

    num_nodes = 1

    def add_options(self, parser):
        parser.add_argument("--bars", default="1,2,3,4,5,6,7,8,9,10,11", help="which bars to run, e.g. 1,3")
        parser.add_argument("--free-kb", default=",".join(map(str, FREE_KB)),
                            help="bar 1: the free space left on the wallets' disk, in kB, one size after another")
        parser.add_argument("--repeats", type=int, default=25, help="bar 1: requests per kind and chain and size")
        parser.add_argument("--kills", type=int, default=30, help="bar 4: SIGKILLs during restorewallet")
        parser.add_argument("--trials", type=int, default=20,
                            help="bar 5: trials per disk fault and way of ending")
        parser.add_argument("--import-free-kb", default="0,4,16,36,64,128,256,384",
                            help="bar 8: the free space left for the imports, in kB, one size after another")
        parser.add_argument("--legacy-free-kb", default="0,4,12,20,32,52,64,1024",
                            help="bar 9: the free space encryptwallet gets, in kB, one fresh copy each")
        parser.add_argument("--change-free-kb", default="0,0,8,8,24,24,64,64",
                            help="bar 9: the free space of each round of address requests, in kB")
        parser.add_argument("--seed-free-kb", default=",".join(str(kb) for kb in range(0, 65, 4)),
                            help="bar 10: the free space sethdseed gets, in kB, one fresh copy each")

    def run_test(self):
        if os.geteuid() != 0:
            raise TestFailure("the bars mount file systems: run as root")
        self.mounts = Mounts()
        self.results = []
        try:
            for bar in sorted({int(b) for b in self.options.bars.split(",")}):
                started = time.monotonic()
                self.failures = []
                try:
                    getattr(self, f"bar{bar}")()
                except TestFailure as e:
                    self.failures.append(str(e))
                except Exception:
                    self.failures.append(traceback.format_exc())
                finally:
                    for node in self.nodes:
                        node.kill_if_running()
                    self.mounts.undo()
                verdict = "PASS" if not self.failures else "FAIL"
                self.log(f"bar {bar}: {verdict} in {time.monotonic() - started:.0f} s")
                for failure in self.failures:
                    self.log(f"bar {bar}:   {failure}")
                self.results.append((bar, verdict))
        finally:
            self.mounts.undo()
        self.log("summary: " + ", ".join(f"bar {b} {v}" for b, v in self.results))
        if any(v != "PASS" for _, v in self.results):
            raise TestFailure("a bar failed")

    def expect(self, condition, text):
        if not condition:
            self.failures.append(text)
            self.log("  FAULT: " + text)

    def fresh_node(self, name):
        """A node of its own for one bar: a fresh data directory under the run's."""
        node = TestNode(0, os.path.join(self.tmpdir, name), self.options.node, self.nodes[0].p2p_port,
                        self.nodes[0].rpc_port, self.timeout_factor)
        node.new_ports = self.nodes[0].new_ports
        self.nodes = [node]
        return node

    def node_on_tmpfs(self, name, size, extra_args=()):
        """A fresh node started with its wallet folder on a tmpfs of `size`; answers both."""
        node = self.fresh_node(name)
        walletdir = os.path.join(self.tmpdir, name + "_wallets")
        self.mounts.tmpfs(walletdir, size)
        node.start([f"-walletdir={walletdir}", *extra_args])
        return node, walletdir

    @staticmethod
    def copy_wallet(node, walletdir, model, name):
        """Loads `name`, a fresh copy of the wallet file of `model`."""
        os.makedirs(os.path.join(walletdir, name))
        with open(os.path.join(walletdir, model, "wallet.dat"), "rb") as src, \
                open(os.path.join(walletdir, name, "wallet.dat"), "wb") as dst:
            dst.write(src.read())
        node.rpc("loadwallet", name)

    def mine(self, node, wallet, blocks):
        address = node.rpc("getnewaddress", wallet=wallet)
        node.rpc("generatetoaddress", blocks, address, 1000000, timeout=300)

    def synced(self, node, wallets):
        height = node.rpc("getblockcount")
        deadline = time.monotonic() + 60
        for name in wallets:
            while node.rpc("getwalletinfo", wallet=name)["lastprocessedblock"]["height"] != height:
                if time.monotonic() > deadline:
                    raise TestFailure(f"{name} did not reach height {height}")
                time.sleep(0.05)

    # ---- bar 1 ------------------------------------------------------------------------------

    def bar1(self):
        """keypoolrefill 2000 and address requests of every kind with a few kB left."""
        node, walletdir = self.node_on_tmpfs("bar1", "256m")
        node.rpc("createwallet", named={"wallet_name": "funder", "load_on_startup": True})
        self.mine(node, "funder", 120)
        handed = {}       # address -> (wallet, size, kind, chain)
        answers = {}      # size -> {"ok": n, "refused": n, "texts": set()}
        sizes = [int(kb) for kb in self.options.free_kb.split(",")]
        for kb in sizes:
            name = f"w{kb}"
            node.rpc("createwallet", named={"wallet_name": name, "load_on_startup": True})
            self.mine(node, name, 2)
            self.synced(node, ["funder", name])
            stats = answers[kb] = {"ok": 0, "refused": 0, "texts": set(), "refill": None}
            filler = fill_disk(walletdir, kb << 10)
            ok, reply = call(node, "keypoolrefill", 2000, wallet=name, timeout=600)
            stats["refill"] = "ok" if ok else reply
            for round_ in range(self.options.repeats):
                for kind in KINDS:
                    for method, chain in (("getnewaddress", "receive"), ("getrawchangeaddress", "change")):
                        params = ("", kind) if method == "getnewaddress" else (kind,)
                        try:
                            ok, reply = call(node, method, *params, wallet=name)
                        except (ConnectionError, OSError) as e:
                            self.expect(False, f"{kb} kB: {method} {kind}: the node is gone ({e}); "
                                               f"alive={alive(node)}\n{node.tails()}")
                            return
                        if ok:
                            stats["ok"] += 1
                            self.expect(reply not in handed, f"{kb} kB: {reply} handed out twice "
                                                             f"({handed.get(reply)} and now {kind} {chain})")
                            handed[reply] = (name, kb, kind, chain)
                        else:
                            stats["refused"] += 1
                            stats["texts"].add(reply)
            self.expect(alive(node), f"{kb} kB: node died")
            os.remove(filler)
            self.log(f"  {kb:>3} kB free: refill {stats['refill']}; {stats['ok']} addresses, "
                     f"{stats['refused']} refused {sorted(stats['texts'])}")

        self.log(f"  {len(handed)} distinct addresses handed out on the full disk; restart")
        node.restart()
        wallets = [f"w{kb}" for kb in sizes]
        self.synced(node, ["funder"] + wallets)
        again = 0
        for name in wallets:
            for kind in KINDS:
                for _ in range(5):
                    for method in ("getnewaddress", "getrawchangeaddress"):
                        params = ("", kind) if method == "getnewaddress" else (kind,)
                        address = node.rpc(method, *params, wallet=name)
                        if address in handed:
                            again += 1
                            self.expect(False, f"{name}: {address} handed out again after the restart "
                                               f"(first {handed[address]})")
                        handed[address] = (name, "after", kind, method)
        self.log(f"  after the restart: {len(wallets) * len(KINDS) * 10} more addresses, {again} seen before")
        # Pays a few of each wallet's full-disk addresses: the wallet must see them as its own.
        paid = 0
        for address, (name, kb, kind, chain) in list(handed.items()):
            if kb == "after":
                continue
            if paid % 7 == 0 or chain == "change":
                node.rpc("sendtoaddress", address, 0.5, wallet="funder")
            paid += 1
            if paid % 40 == 0:
                self.mine(node, "funder", 1)
        self.mine(node, "funder", 1)
        self.synced(node, ["funder"] + wallets)
        for name in wallets:
            on_chain, _ = coins_on_chain(node, name)
            held = wallet_coins(node, name)
            self.log(f"  {name}: balance {held} zelts, scan {on_chain}")
            self.expect(held == on_chain, f"{name}: balance {held} != scan {on_chain}")
        node.stop()

    # ---- bar 2 ------------------------------------------------------------------------------

    def bar2(self):
        """Unlock, passphrase change and a flag on a full tmpfs and on an ext4 gone read-only."""
        for disk in ("full tmpfs", "read-only ext4"):
            node = self.fresh_node("bar2_" + disk.split()[0].replace("-", ""))
            walletdir = os.path.join(self.tmpdir, "bar2_wallets_" + disk.split()[0].replace("-", ""))
            if disk == "full tmpfs":
                self.mounts.tmpfs(walletdir, "64m")
            else:
                self.mounts.loop_ext4(walletdir, walletdir + ".img", 64)
            node.start([f"-walletdir={walletdir}", "-keypool=3"])
            node.rpc("createwallet", named={"wallet_name": "q", "passphrase": PASSPHRASE, "load_on_startup": True})
            probe = node.rpc("getnewaddress", "", "bech32", wallet="q")
            # A locked wallet hands out no ML-DSA address and derives bech32 ones from public
            # data; its ML-DSA pools, made for a target of 3, fall far short of a larger target,
            # which the unlock then tries to fill.
            node.restart([f"-walletdir={walletdir}", "-keypool=400"])
            info = node.rpc("getwalletinfo", wallet="q")
            self.log(f"  {disk}: keypoolsize {info['keypoolsize']} under a target of 400")
            if disk == "full tmpfs":
                filler = fill_disk(walletdir)
            else:
                subprocess.run(["sync"], check=True)
                self.log(f"  {disk}: made read-only by {self.mounts.read_only(walletdir)}")
            passphrase = PASSPHRASE

            def locked():
                sign = call(node, "signmessage", probe, "probe", wallet="q")
                private = call(node, "listdescriptors", True, wallet="q")
                return not sign[0] and not private[0], sign, private

            ok, reply = call(node, "walletpassphrase", "not " + passphrase, 3, wallet="q")
            self.log(f"  {disk}: walletpassphrase with a wrong passphrase: {'ok' if ok else reply}")
            self.expect(not ok and reply.startswith("-14:") and locked()[0],
                        f"{disk}: a wrong passphrase answered {reply}")
            for attempt in range(3):
                ok, reply = call(node, "walletpassphrase", passphrase, 3, wallet="q")
                now = locked()
                self.log(f"  {disk}: walletpassphrase #{attempt}: {'ok' if ok else reply}; "
                         f"locked at once: {now[0]}; unlocked_until "
                         f"{node.rpc('getwalletinfo', wallet='q').get('unlocked_until')}")
                if not ok:
                    self.expect(now[0], f"{disk}: unlock answered {reply} yet the wallet is open: {now[1:]}")
                time.sleep(5)
                later = locked()
                self.expect(later[0], f"{disk}: still unlocked 5 s after a 3 s unlock: {later[1:]}")
            ok, reply = call(node, "walletpassphrasechange", passphrase, "new " + passphrase, wallet="q")
            self.log(f"  {disk}: walletpassphrasechange: {'ok' if ok else reply}")
            self.expect(ok or not any(w in reply.lower() for w in WRONG_PASSPHRASE_WORDS),
                        f"{disk}: the right passphrase called incorrect: {reply}")
            if ok:
                passphrase = "new " + passphrase
            self.expect(locked()[0], f"{disk}: open after walletpassphrasechange")
            ok, reply = call(node, "setwalletflag", "avoid_reuse", True, wallet="q")
            shown = node.rpc("getwalletinfo", wallet="q")["avoid_reuse"]
            self.log(f"  {disk}: setwalletflag avoid_reuse: {'ok' if ok else reply}; getwalletinfo {shown}")
            self.expect(shown == ok, f"{disk}: setwalletflag answered {'ok' if ok else reply}, flag shows {shown}")
            failed_topups = node.debug_log().count("The keypool could not be topped up")
            self.log(f"  {disk}: top-ups that failed: {failed_topups}")
            node.stop()
            if disk == "full tmpfs":
                os.remove(filler)
            else:
                self.mounts.writable_again(walletdir, walletdir + ".img")
            node.start(list(node.extra_args))
            after = node.rpc("getwalletinfo", wallet="q")
            self.log(f"  {disk}: after the restart avoid_reuse {after['avoid_reuse']}, "
                     f"unlocked_until {after.get('unlocked_until')}")
            self.expect(after["avoid_reuse"] == ok, f"{disk}: flag {after['avoid_reuse']} after the restart, "
                                                     f"setwalletflag answered {ok}")
            self.expect(locked()[0], f"{disk}: open after the restart")
            ok, reply = call(node, "walletpassphrase", passphrase, 2, wallet="q")
            self.expect(ok, f"{disk}: the passphrase in force does not unlock after the restart: {reply}")
            node.stop()
            self.mounts.undo()

    # ---- bar 3 ------------------------------------------------------------------------------

    def bar3(self):
        """300 wallets under 1024 descriptors, then the refusal and the operator's calls."""
        node = self.fresh_node("bar3")
        # The limit is set for the node alone, as an operator would start it; exec keeps the
        # process the framework waits for.
        wrapper = os.path.join(self.tmpdir, "node_under_prlimit")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec prlimit --nofile=1024:1024 -- "{os.path.abspath(node.binary)}" "$@"\n')
        os.chmod(wrapper, 0o755)
        node.binary = wrapper
        node.start(list(node.extra_args))
        created = 0
        started = time.monotonic()
        refusal = None
        while created < 2000:
            try:
                # Blank: a wallet's keys cost memory and time, not descriptors.
                node.rpc("createwallet", named={"wallet_name": f"w{created}", "blank": True,
                                                "disable_private_keys": True}, timeout=120)
            except RPCError as e:
                refusal = f"{e.code}: {e.message}"
                break
            except (ConnectionError, OSError) as e:
                self.expect(False, f"createwallet #{created} got no answer: {e!r}")
                break
            created += 1
            if created % 50 == 0:
                self.log(f"  {created} wallets in {time.monotonic() - started:.0f} s")
        self.log(f"  {created} wallets created, then: {refusal}")
        self.expect(created >= 300, f"only {created} wallets fit")
        self.expect(refusal is not None, "no refusal")
        for method, params in (("getblockcount", ()), ("unloadwallet", ("w0",)), ("listwallets", ())):
            t = time.monotonic()
            try:
                node.rpc(method, *params, timeout=10)
                self.log(f"  {method} answered in {time.monotonic() - t:.2f} s")
            except Exception as e:
                self.expect(False, f"{method}: {e!r}")
        node.restart()
        # Every wallet again, by loadwallet this time.
        loaded, refusal = 0, None
        t = time.monotonic()
        for i in range(created):
            try:
                node.rpc("loadwallet", f"w{i}", timeout=120)
                loaded += 1
            except RPCError as e:
                refusal = f"{e.code}: {e.message}"
                break
        self.log(f"  after a restart {loaded} wallets loaded in {time.monotonic() - t:.0f} s; then {refusal}")
        self.expect(loaded >= 300, f"only {loaded} wallets load")
        t = time.monotonic()
        node.rpc("getblockcount", timeout=10)
        node.rpc("unloadwallet", "w1", timeout=10)
        reply = node.rpc("stop", timeout=10)
        self.log(f"  getblockcount, unloadwallet, stop ({reply}) in {time.monotonic() - t:.2f} s")
        node.wait_for_exit()

    # ---- bar 4 ------------------------------------------------------------------------------

    def bar4(self):
        node, walletdir = self.node_on_tmpfs("bar4", "128m")
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        self.mine(node, "w", 110)
        self.synced(node, ["w"])
        before = wallet_coins(node, "w")

        self.log("  a full disk at load and at start-up")
        node.rpc("unloadwallet", "w")
        filler = fill_disk(walletdir)
        ok, reply = call(node, "loadwallet", "w")
        self.log(f"  loadwallet on a full disk: {'ok' if ok else reply}")
        self.expect(ok or "corrupt" not in reply.lower(), f"loadwallet: {reply}")
        if ok:
            node.rpc("unloadwallet", "w")
        node.stop()
        try:
            node.start([f"-walletdir={walletdir}", "-wallet=w"])
            self.log("  start-up on a full disk: the node started")
            node.stop()
        except TestFailure as e:
            text = "\n".join(line for line in (str(e) + node.debug_log()).splitlines() if "rror" in line)[-600:]
            self.log(f"  start-up on a full disk refused: {text}")
            self.expect("corrupt" not in text.lower(), f"start-up on a full disk: {text}")
            node.kill_if_running()
        os.remove(filler)
        node.start([f"-walletdir={walletdir}"])
        if "w" not in node.rpc("listwallets"):
            node.rpc("loadwallet", "w")
        self.synced(node, ["w"])
        on_chain, _ = coins_on_chain(node, "w")
        after = wallet_coins(node, "w")
        self.log(f"  space back: balance {after} (before {before}), scan {on_chain}")
        self.expect(after == on_chain == before, f"balance {after}, before {before}, scan {on_chain}")

        self.log("  SIGKILL during restorewallet")
        node.rpc("keypoolrefill", 4000, wallet="w", timeout=600)
        backup = os.path.join(walletdir, "..", "bar4_backup.dat")
        node.rpc("backupwallet", backup, wallet="w")
        size = os.path.getsize(backup)

        # A backup into, and a restore onto, the full disk: each says what failed and leaves nothing.
        filler = fill_disk(walletdir)
        before_files = set(files_under(walletdir))
        for method, params in (("backupwallet", (os.path.join(walletdir, "w.bak"),)),
                               ("restorewallet", ("full", backup))):
            ok, reply = call(node, method, *params, wallet="w" if method == "backupwallet" else None, timeout=120)
            self.log(f"  {method} on a full disk: {'ok' if ok else reply}")
            self.expect(not ok and "Unexpected exception" not in reply and ("full" in reply or "space" in reply),
                        f"{method} on a full disk answered {reply}")
        left = sorted(set(files_under(walletdir)) - before_files)
        self.log(f"  left by them: {left}")
        self.expect(not left, f"left on the full disk: {left}")
        os.remove(filler)
        seen_at_kill = 0
        left_after = []
        for k in range(self.options.kills):
            delay = 0.0005 * k * (1 + k % 3)
            name = f"r{k}"
            thread = threading.Thread(target=lambda n=name: call_quietly(node, "restorewallet", n, backup))
            thread.start()
            time.sleep(delay)
            node.process.send_signal(signal.SIGKILL)
            node.reap()
            thread.join()
            if temporaries(walletdir):
                seen_at_kill += 1
            node.start([f"-walletdir={walletdir}"])
            left_after += temporaries(walletdir)
        self.log(f"  {self.options.kills} kills over a {size}-byte backup: a temporary at {seen_at_kill} "
                 f"of the kills; after the next start: {left_after}")
        self.expect(not left_after, f"temporaries after the next start: {left_after}")

        self.log("  migratewallet on a full disk")
        wallet = LegacyWallet()
        for i in range(20):
            wallet.add_key((1000 + i).to_bytes(32, "big"))
        wallet.set_best_block([node.rpc("getblockhash", 0)])
        wallet.write(walletdir, "legacy")
        for attempt, leave in enumerate((0, 4096, 16384, 65536)):
            filler = fill_disk(walletdir, leave)
            ok, reply = call(node, "migratewallet", "legacy", timeout=120)
            os.remove(filler)
            empty = [os.path.join(r, f) for r, _, fs in os.walk(walletdir) for f in fs
                     if f.endswith(".legacy.bak") and os.path.getsize(os.path.join(r, f)) == 0]
            self.log(f"  migratewallet with {leave} bytes free: {'ok' if ok else reply}; empty backups {empty}")
            self.expect(not empty, f"empty backups {empty}")
            if ok:
                break
            # A backup is named by the second: each attempt gets a second of its own.
            node.rpc("setmocktime", int(time.time()) + 2 + attempt)
        if not ok:
            ok, reply = call(node, "migratewallet", "legacy", timeout=120)
            self.log(f"  migratewallet once space is back: {'ok' if ok else reply}")
            self.expect(ok, f"the legacy wallet does not migrate once space is back: {reply}")
        node.stop()

    # ---- bar 5 ------------------------------------------------------------------------------

    def bar5(self):
        node = self.fresh_node("bar5")
        walletdir = os.path.join(self.tmpdir, "bar5_wallets")
        image = walletdir + ".img"
        random.seed(5)
        # How long an encryption of such a wallet takes here, on a sound disk.
        device = self.mounts.loop_device(walletdir, image, 64)
        node.start([f"-walletdir={walletdir}"])
        durations = []
        for k in range(3):
            self.wallet_with_history(node, f"c{k}")
            started = time.monotonic()
            node.rpc("encryptwallet", "new pass", wallet=f"c{k}", timeout=120)
            durations.append(time.monotonic() - started)
            node.rpc("unloadwallet", f"c{k}")
        node.stop()
        self.mounts.undo()
        duration = sorted(durations)[1]
        self.log(f"  encryptwallet takes {duration:.2f} s; faults at 70-105 % of that")
        for fault in ("read-only", "dying"):
            for end in ("unloadwallet", "stop"):
                tally = {"encryption failed": 0, "rewrite failed": 0, "untouched": 0}
                for trial in range(self.options.trials):
                    outcome = self.bar5_trial(node, walletdir, image, fault, end,
                                              duration * random.uniform(0.70, 1.05), f"{fault} {end} #{trial}")
                    tally[outcome] += 1
                self.log(f"  {fault}, then {end}: {self.options.trials} trials: "
                         + ", ".join(f"{v} {k}" for k, v in tally.items()))

    def wallet_with_history(self, node, name):
        node.rpc("createwallet", named={"wallet_name": name, "load_on_startup": True})
        self.mine(node, name, 5)
        self.synced(node, [name])

    def bar5_trial(self, node, walletdir, image, fault, end, delay, label):
        device = self.mounts.loop_device(walletdir, image, 64)
        node.start([f"-walletdir={walletdir}"])
        self.wallet_with_history(node, "w")
        log_start = len(node.debug_log())
        answer = {}
        thread = threading.Thread(target=lambda: answer.update(
            reply=call(node, "encryptwallet", "new pass", wallet="w", timeout=120)))
        thread.start()
        time.sleep(delay)
        if fault == "read-only":
            with open(f"/sys/fs/ext4/{os.path.basename(device)}/trigger_fs_error", "w") as f:
                f.write("1")
        else:
            self.mounts.dying(walletdir)
        thread.join()
        encrypted, reply = answer["reply"]
        log = node.debug_log()[log_start:]
        outcome = ("rewrite failed" if REWRITE_FAILED in log else "untouched") if encrypted else "encryption failed"
        ok, unlock = call(node, "walletpassphrase", "new pass", 30, wallet="w")
        self.expect(ok == encrypted, f"{label}: encryptwallet {reply}, then walletpassphrase {unlock}")
        if end == "unloadwallet":
            ok, unloaded = call(node, "unloadwallet", "w")
            self.expect(ok, f"{label}: unloadwallet answered {unloaded}")
            self.expect("w" not in node.rpc("listwallets"), f"{label}: still in listwallets after the unload")
        started = time.monotonic()
        reply_stop, code, hung = stop_and_wait(node)
        self.expect(not hung, f"{label}: stop hung; killed")
        self.expect(code == 0, f"{label}: stop ({reply_stop}) ended the process with {code} after "
                               f"{time.monotonic() - started:.1f} s")
        self.mounts.repaired(walletdir, device)
        node.start([f"-walletdir={walletdir}"])
        if "w" not in node.rpc("listwallets"):
            ok, loaded = call(node, "loadwallet", "w")
            self.expect(ok, f"{label}: the wallet does not load after the repair: {loaded}")
            if not ok:
                node.stop()
                self.mounts.undo()
                return outcome
        self.synced(node, ["w"])
        if encrypted:
            ok, unlock = call(node, "walletpassphrase", "new pass", 30, wallet="w")
            self.expect(ok, f"{label}: the new passphrase does not unlock after the repair: {unlock}")
        else:
            self.expect(not node.rpc("getwalletinfo", wallet="w").get("unlocked_until"),
                        f"{label}: encrypted after encryptwallet answered {reply}")
        on_chain, _ = coins_on_chain(node, "w")
        coins = wallet_coins(node, "w")
        self.expect(coins == on_chain, f"{label}: balance {coins} against a scan of {on_chain}")
        node.stop()
        self.mounts.undo()
        return outcome

    # ---- bar 6 ------------------------------------------------------------------------------

    BAR6_CELLS = ("full tmpfs", "chattr +i", "read-only ext4")
    UNWRITTEN = "could not write its records of block"

    def bar6(self):
        """Blocks and a pool transaction that pay every kind of address while the disk is bad."""
        for cell in self.BAR6_CELLS:
            started = time.monotonic()
            self.log(f"  cell {cell}")
            self.bar6_cell(cell)
            load = " ".join(f"{x:.1f}" for x in os.getloadavg())
            self.log(f"  cell {cell}: {time.monotonic() - started:.0f} s (load {load})")

    def bar6_cell(self, cell):
        tag = {"full tmpfs": "full", "chattr +i": "immutable", "read-only ext4": "ro"}[cell]
        node = self.fresh_node("bar6_" + tag)
        walletdir = os.path.join(self.tmpdir, f"bar6_{tag}_wallets")
        if cell == "full tmpfs":
            self.mounts.tmpfs(walletdir, "64m")
        else:
            device = self.mounts.loop_device(walletdir, walletdir + ".img", 64)
        node.start([f"-walletdir={walletdir}"])
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        # Coinbases of a key no wallet holds pay while the wallet's disk cannot take a record.
        node.rpc("generatetoaddress", 120, payout_address(node), 1000000, timeout=300)
        coinbases = iter(range(1, 21))
        payments = {}  # txid -> what it paid, and whether a block holds it while the fault lasts

        def pay(address, what, amount):
            txid = pay_from_coinbase(node, next(coinbases), address, amount)
            payments[txid] = [what, to_zelts(amount), False]

        def mine(empty=False):
            """A block with the pool's transactions, or with none of them."""
            if empty:
                node.rpc("generateblock", payout_address(node), [])
            else:
                node.rpc("generatetoaddress", 1, payout_address(node), 1000000)
                for entry in payments.values():
                    entry[2] = True
            self.synced(node, ["w"])

        # Handed out while the file can take their positions; each paid first while it cannot.
        fresh = {kind: [node.rpc("getnewaddress", "", kind, wallet="w") for _ in range(4)] for kind in KINDS}
        paid_before = node.rpc("getnewaddress", wallet="w")
        pay(paid_before, "the address paid before, before", 0.5)
        mine()
        subprocess.run(["sync"], check=True)
        immutable = []
        if cell == "full tmpfs":
            filler = fill_disk(walletdir)
        elif cell == "chattr +i":
            immutable = [os.path.join(walletdir, "w")] + files_under(os.path.join(walletdir, "w"))
            subprocess.run(["chattr", "+i", *immutable], check=True)
        else:
            self.log(f"  {cell}: made read-only by {self.mounts.read_only(walletdir)}")
        try:
            for block in range(3):
                for kind in KINDS:
                    pay(fresh[kind][block], f"{kind} #{block}", 1 + block + KINDS.index(kind) / 10)
                if block == 0:
                    pay(paid_before, "the address paid before, again", 0.25)
                mine()
            pay(fresh["mldsa87"][3], "mldsa87 in the pool", 0.75)
            self.synced(node, ["w"])
            seen, balances = self.bar6_view(node, payments)
            self.log(f"  {cell}: while the fault lasts: {sum(c is not None for c in seen.values())} of "
                     f"{len(payments)} payments found; balances {balances}; the held-back records told "
                     f"in {self.bar6_warned(node)}")
            for txid, (what, _, mined) in payments.items():
                self.expect(seen[txid] is not None and (seen[txid] > 0) == mined,
                            f"{cell}: {what} ({txid}) shows confirmations {seen[txid]} while the fault lasts")
            confirmed = sum(amount for _, amount, mined in payments.values() if mined)
            pending = sum(amount for _, amount, mined in payments.values() if not mined)
            self.expect((balances["trusted"], balances["untrusted_pending"]) == (confirmed, pending),
                        f"{cell}: balances {balances} while the fault lasts; paid {confirmed} confirmed, "
                        f"{pending} pending")
        finally:
            if immutable:
                subprocess.run(["chattr", "-i", *immutable], check=True)

        if cell == "read-only ext4":
            # Writable again only once unmounted and repaired, which needs the node gone.
            reply, code, hung = stop_and_wait(node)
            self.expect(code == 0 and not hung, f"{cell}: stop ({reply}) ended the process with {code}"
                                                + (" after it hung" if hung else ""))
            self.mounts.repaired(walletdir, device)
            node.start([f"-walletdir={walletdir}"])
            self.synced(node, ["w"])
            self.bar6_after(node, cell, "the restart after the repair", payments, None)
            self.expect(not self.bar6_warned(node), f"{cell}: still warned of in {self.bar6_warned(node)} after "
                                                    f"the restart")
            mine()
            self.bar6_after(node, cell, "the restart and one block", payments, None)
            node.stop()
            return

        if cell == "full tmpfs":
            os.remove(filler)
        # The held-back records go with the next block, whether or not it holds a payment of the
        # wallet's: on the full disk it holds none, and the pool's payment stays there.
        mine(empty=cell == "full tmpfs")
        came = time.monotonic()
        while self.bar6_warned(node) and time.monotonic() < came + 30:
            time.sleep(0.1)
        self.expect(not self.bar6_warned(node), f"{cell}: still warned of in {self.bar6_warned(node)} 30 s after "
                                                f"the disk was writable again and one block came")
        self.log(f"  {cell}: the warning was gone {time.monotonic() - came:.1f} s after that block")
        view = self.bar6_after(node, cell, "one block with the disk writable again", payments, None)
        self.expect(all(c or not payments[t][2] for t, c in view[0].items()),
                    f"{cell}: confirmations {view[0]} after one block with the disk writable again")
        # First a restart that keeps no pool, so that the pool's payment comes from the wallet's
        # file alone; a load would take it from the pool again and write it.
        node.restart([f"-walletdir={walletdir}", "-persistmempool=0"])
        self.synced(node, ["w"])
        self.bar6_after(node, cell, "a restart", payments, view)
        node.rpc("unloadwallet", "w")
        node.rpc("loadwallet", "w")
        self.synced(node, ["w"])
        self.bar6_after(node, cell, "unloadwallet and loadwallet", payments, view)
        node.stop()

    def bar6_view(self, node, payments):
        """Each payment's confirmations as gettransaction shows them (None: not found), and the
        wallet's balances in zelts."""
        seen = {}
        for txid in payments:
            ok, reply = call(node, "gettransaction", txid, wallet="w")
            seen[txid] = reply["confirmations"] if ok else None
        balances = node.rpc("getbalances", wallet="w")["mine"]
        return seen, {key: to_zelts(balances[key]) for key in ("trusted", "untrusted_pending", "immature")}

    def bar6_warned(self, node):
        """Where the held-back records are still told of: the node's warnings and the wallet's."""
        shown = {method: node.rpc(method)["warnings"] for method in ("getnetworkinfo", "getblockchaininfo")}
        shown["getwalletinfo"] = node.rpc("getwalletinfo", wallet="w").get("warnings") or []
        return sorted(method for method, texts in shown.items() if any(self.UNWRITTEN in t for t in texts))

    def bar6_after(self, node, cell, moment, payments, before):
        """Checks the wallet after `moment`: every payment listed, the balance a scan's, and, given
        the view `before`, the same view; answers the view."""
        view = self.bar6_view(node, payments)
        seen, balances = view
        on_chain, _ = coins_on_chain(node, "w")
        found = sum(c is not None for c in seen.values())
        self.log(f"  {cell}: after {moment}: {found} of {len(payments)} payments found; balances {balances}; "
                 f"scan {on_chain}")
        self.expect(found == len(payments), f"{cell}: after {moment} missing: "
                                            f"{[payments[t][0] for t, c in seen.items() if c is None]}")
        # A scan reads the chain's coins, not the pool's.
        self.expect(balances["trusted"] + balances["immature"] == on_chain,
                    f"{cell}: after {moment} balances {balances}, scan {on_chain}")
        if before is not None:
            self.expect(view == before, f"{cell}: after {moment} {view}, before it {before}")
        return view


    # ---- bar 7 ------------------------------------------------------------------------------

    BAR7_UNWRITTEN = "could not write its records of block"
    BAR7_PRUNED = "Prune: last wallet synchronisation goes beyond pruned data"
    # What the log says of the wallet's records, its lock and the prune.
    BAR7_LOG_MARKS = ("could not write its records", "held back in memory are written", "The node keeps",
                      "Pruning no longer keeps", "Prune (Manual)", "Rescanning last", "goes beyond pruned data")
    # The blocks the node keeps below its tip whatever pruneblockchain asks.
    BAR7_KEPT = 288
    # Blocks that do not pay the wallet between its last record and the paying block: the wallet
    # writes its best block only with a record or every 144 blocks, so its file lags behind. Its
    # file then names block 144, in the first block file, and the paying block 208 is in the second.
    BAR7_QUIET = 100

    def bar7(self):
        """A pruned node whose wallet could not write the records of a block that paid it."""
        for variant in ("space back", "still full", "unloaded"):
            started = time.monotonic()
            self.bar7_variant(variant)
            self.log(f"  {variant}: {time.monotonic() - started:.0f} s, load {os.getloadavg()[0]:.1f}")

    def bar7_variant(self, variant):
        tag = "bar7_" + variant.replace(" ", "_")
        node = self.fresh_node(tag)
        walletdir = os.path.join(self.tmpdir, tag + "_wallets")
        self.mounts.tmpfs(walletdir, "32m")
        args = [f"-walletdir={walletdir}", "-prune=1", "-fastprune"]
        node.start(args)
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        foreign = payout_address(node)
        addresses = [node.rpc("getnewaddress", "", kind, wallet="w") for kind in KINDS for _ in range(2)]
        node.rpc("generatetoaddress", len(addresses), foreign, 1000000)
        self.mine(node, "w", 101)
        node.rpc("generatetoaddress", self.BAR7_QUIET, foreign, 1000000, timeout=120)
        payments = [self.bar7_payment(node, height, address) for height, address in enumerate(addresses, 1)]
        self.synced(node, ["w"])

        filler = fill_disk(walletdir)
        block = node.rpc("generateblock", foreign, [raw for _, raw in payments])["hash"]
        paid_height = node.rpc("getblock", block)["height"]
        self.synced(node, ["w"])
        found = sum(call(node, "gettransaction", txid, wallet="w")[0] for txid, _ in payments)
        warned = [t for t in node.rpc("getwalletinfo", wallet="w").get("warnings", []) if self.BAR7_UNWRITTEN in t]
        self.log(f"  {variant}: block {paid_height} pays {len(payments)} times on the full disk; "
                 f"{found} found by gettransaction; warning: {warned}; locks {self.bar7_locks(node)}")
        self.expect(warned, f"{variant}: no warning that the records of block {paid_height} were not written")

        if variant == "unloaded":
            ok, reply = call(node, "unloadwallet", "w")
            self.log(f"  {variant}: unloadwallet on the full disk: {reply}; locks {self.bar7_locks(node)}")
            self.expect(ok, f"{variant}: unloadwallet answered {reply}")
            self.expect(not self.bar7_locks(node), f"{variant}: a lock stays after the unload")
        if variant == "space back":
            os.remove(filler)
        node.rpc("generatetoaddress", 900, foreign, 1000000, timeout=300)
        if variant != "unloaded":
            self.synced(node, ["w"])
            warnings = node.rpc("getwalletinfo", wallet="w").get("warnings", [])
            self.log(f"  {variant}: 900 blocks later: warnings {warnings}; locks {self.bar7_locks(node)}")
            if variant == "space back":
                self.expect(not warnings, f"{variant}: the warning stays once space is back: {warnings}")
                self.expect(not self.bar7_locks(node), f"{variant}: a lock stays once the records are written")
        self.log(f"  {variant}: block files by height: {self.bar7_files(node)}")
        tip = node.rpc("getblockcount")
        pruned = node.rpc("pruneblockchain", tip - self.BAR7_KEPT)
        lowest = node.rpc("getblockchaininfo")["pruneheight"]
        files = len([f for f in os.listdir(node.path("blocks")) if f.startswith("blk")])
        self.log(f"  {variant}: pruneblockchain {tip - self.BAR7_KEPT} pruned to {pruned}; lowest block "
                 f"stored {lowest}; {files} block files left")
        # Pruning by height has no target the wallet's lock could take the files past.
        kept = variant == "still full"
        if kept:
            self.expect("Pruning no longer keeps the blocks" not in node.debug_log(),
                        f"{variant}: the node dropped the wallet's lock on a node without a prune target")
        node.stop()
        if variant != "space back":
            os.remove(filler)

        loaded, refusal = self.bar7_reload(node, args)
        if loaded:
            on_chain, _ = coins_on_chain(node, "w")
            coins = wallet_coins(node, "w")
            listed = {entry["txid"] for entry in node.rpc("listtransactions", "*", 10000, wallet="w")}
            self.log(f"  {variant}: reloaded: balance {coins}, scan {on_chain}, "
                     f"{sum(txid in listed for txid, _ in payments)} of {len(payments)} payments listed")
            self.expect(coins == on_chain, f"{variant}: balance {coins} against a scan of {on_chain}")
        else:
            self.log(f"  {variant}: the load refused: {refusal}")
            self.expect(self.BAR7_PRUNED in refusal and not kept,
                        f"{variant}: the load refused with {refusal}")
        seen = [line for line in node.debug_log().splitlines() if any(m in line for m in self.BAR7_LOG_MARKS)]
        self.log(f"  {variant}: the log:\n    " + "\n    ".join(line[:220] for line in seen))
        if alive(node):
            node.stop()
        self.mounts.undo()

    def bar7_payment(self, node, coinbase_height, address):
        """A transaction, signed but not sent, paying 10 to `address` from the coinbase of that
        height; answers its id and hex."""
        raw = coinbase_payment(node, coinbase_height, address, 10)
        return node.rpc("decoderawtransaction", raw)["txid"], raw

    @staticmethod
    def bar7_files(node):
        """The lowest and highest height of each block file, in file order."""
        files = []
        while True:
            ok, info = call(node, "getblockfileinfo", len(files))
            if not ok:
                return files
            files.append((info["lowest_block"], info["highest_block"]))

    @staticmethod
    def bar7_locks(node):
        return [(lock["id"], lock["height"]) for lock in node.rpc("listprunelocks")["prune_locks"]]

    def bar7_reload(self, node, args):
        """Starts the node again and loads the wallet where the start did not; answers whether it
        is loaded and, if not, the error that refused it."""
        try:
            node.start(args)
        except TestFailure as e:
            if node.process is not None:
                node.reap()
            refusal = [line for line in node.debug_log().splitlines()[-40:] if "rror" in line]
            return False, "start-up refused: " + (" / ".join(refusal) or str(e)[:400])
        if "w" in node.rpc("listwallets"):
            self.synced(node, ["w"])
            return True, None
        ok, reply = call(node, "loadwallet", "w", timeout=120)
        if ok:
            self.synced(node, ["w"])
        return ok, reply

    # ---- bar 8 ------------------------------------------------------------------------------

    def bar8(self):
        """importdescriptors on a tmpfs with little or no room, then on a dying disk."""
        node, walletdir = self.node_on_tmpfs("bar8", "256m")
        node.rpc("createwallet", named={"wallet_name": "imp", "load_on_startup": True})
        self.mine(node, "imp", 3)
        for kb in [int(kb) for kb in self.options.import_free_kb.split(",")]:
            started = time.monotonic()
            requests = self.bar8_requests(node, f"{kb} kB")
            filler = fill_disk(walletdir, kb << 10)
            failed = [(label, request) for label, request in requests
                      if not self.bar8_import(node, f"{kb:>3} kB free", label, request)]
            os.remove(filler)
            for label, request in failed:
                ok, reply = call(node, "importdescriptors", [request], wallet="imp", timeout=300)
                self.expect(ok and reply[0]["success"], f"{kb} kB: {label}: the retry with space back: {reply}")
            memory = import_view(node)
            node.restart()
            loaded = import_view(node)
            self.expect(loaded == memory, f"{kb} kB: a restart changed {view_changes(memory, loaded)}")
            self.log(f"  {kb:>3} kB free: {len(failed)} of {len(requests)} failed, each retried; "
                     f"{time.monotonic() - started:.1f} s (load {os.getloadavg()[0]:.2f})")
        node.stop()
        self.mounts.undo()

        self.log("  a dying disk")
        node = self.fresh_node("bar8_dying")
        walletdir = os.path.join(self.tmpdir, "bar8_dying_wallets")
        device = self.mounts.loop_device(walletdir, walletdir + ".img", 64)
        node.start([f"-walletdir={walletdir}"])
        node.rpc("createwallet", named={"wallet_name": "imp", "load_on_startup": True})
        requests = self.bar8_requests(node, "dying")
        before = import_view(node)
        self.mounts.dying(walletdir)
        for label, request in requests:
            self.expect(not self.bar8_import(node, "dying disk", label, request),
                        f"dying disk: {label} imported")
        try:
            node.stop()
        except TestFailure as e:
            self.expect(False, f"dying disk: stop: {e}")
            node.kill_if_running()
        self.mounts.repaired(walletdir, device)
        node.start([f"-walletdir={walletdir}"])
        loaded = import_view(node)
        self.expect(loaded == before, f"dying disk: after the repair {view_changes(before, loaded)}")
        node.stop()

    def bar8_requests(self, node, tag):
        """Three imports of keys of their own, each from time 0: a single key, a ranged ML-DSA
        descriptor made active, and a wider range of a ranged descriptor imported here first
        (from now, so that a failed import that lowers the birth time in memory shows)."""
        def checked(descriptor):
            return f"{descriptor}#{node.rpc('getdescriptorinfo', descriptor)['checksum']}"

        seed = tag.encode()
        secret = hashlib.sha256(b"bar 8 key " + seed).digest()
        ranged = checked(f"mldsa87({extended_private_key(b'bar 8 ranged ' + seed)}/0/*)")
        updated = checked(f"mldsa({extended_private_key(b'bar 8 updated ' + seed)}/0/*)")
        base = {"desc": updated, "timestamp": "now", "range": [0, 9]}
        ok, reply = call(node, "importdescriptors", [base], wallet="imp", timeout=300)
        if not ok or not reply[0]["success"]:
            raise TestFailure(f"{tag}: the descriptor to update does not import with room: {reply}")
        return [("single key", {"desc": checked(f"wpkh({wif(secret)})"), "timestamp": 0}),
                ("ranged ML-DSA", {"desc": ranged, "timestamp": 0, "range": [0, 999], "active": True}),
                ("wider range", base | {"timestamp": 0, "range": [0, 999]})]

    def bar8_import(self, node, where, label, request):
        """One import; answers whether it succeeded. A failure must name the descriptor and the
        write failure and leave the listings and the birth time as they were."""
        before = import_view(node)
        try:
            ok, reply = call(node, "importdescriptors", [request], wallet="imp", timeout=300)
        except (ConnectionError, OSError) as e:
            raise TestFailure(f"{where}: {label}: the node is gone ({e}); alive={alive(node)}\n{node.tails()}")
        if ok and reply[0]["success"]:
            self.log(f"  {where}: {label}: imported")
            return True
        error = reply[0]["error"] if ok else {"code": None, "message": reply}
        prefix = f"Could not add descriptor '{request['desc']}': "
        # The request's text holds its private key: the log shows the rest.
        self.log(f"  {where}: {label}: {error['code']}: {error['message'].replace(request['desc'], '...')}")
        self.expect(error["code"] == -4 and error["message"].startswith(prefix) and
                    len(error["message"]) > len(prefix), f"{where}: {label}: answered {error}")
        after = import_view(node)
        self.expect(after == before, f"{where}: {label}: {view_changes(before, after)}")
        self.expect(call(node, "getblockcount")[0], f"{where}: {label}: the node does not answer")
        return False


    # ---- bar 9 ------------------------------------------------------------------------------

    def bar9(self):
        """A legacy wallet: encryptwallet with little room, then change addresses across restarts."""
        node = self.fresh_node("bar9")
        walletdir = os.path.join(self.tmpdir, "bar9_wallets")
        self.mounts.tmpfs(walletdir, "64m")
        args = [f"-walletdir={walletdir}", "-keypool=20"]
        node.start(args)
        node.rpc("createwallet", named={"wallet_name": "funder", "load_on_startup": True})
        self.mine(node, "funder", 110)
        keys = self.bar9_model(node, walletdir)
        self.bar9_encryption(node, walletdir, args, keys)
        self.bar9_change(node, walletdir, args)
        node.stop()

    def bar9_model(self, node, walletdir):
        """The legacy wallet "model" (an HD seed, its key pool and three loose keys), each of its
        keys paid; answers {address: private key text}. The model is left unloaded, for copies."""
        wallet = LegacyWallet()
        wallet.set_hd_seed((9000).to_bytes(32, "big"))
        loose = [wallet.add_key((9001 + i).to_bytes(32, "big")) for i in range(3)]
        for pubkey in loose:
            wallet.add_script(b"\x00\x14" + hash160(pubkey))
        wallet.set_best_block([node.rpc("getblockhash", 0)])
        wallet.write_sqlite(walletdir, "model", os.path.join(walletdir, "funder", "wallet.dat"))
        node.rpc("loadwallet", "model")
        self.expect(node.rpc("getwalletinfo", wallet="model")["descriptors"] is False, "the model loads as descriptors")
        node.rpc("keypoolrefill", wallet="model")
        addresses = [node.rpc("getnewaddress", "", "bech32", wallet="model") for _ in range(3)]
        addresses += [node.rpc("getrawchangeaddress", "bech32", wallet="model") for _ in range(2)]
        for pubkey in loose:
            descriptor = node.rpc("getdescriptorinfo", f"wpkh({pubkey.hex()})")["descriptor"]
            addresses.append(node.rpc("deriveaddresses", descriptor)[0])
        # The copies share these coins, and each of them sends twice: a coin for every send.
        for _ in range(8):
            node.rpc("sendmany", "", {a: 1 for a in addresses}, wallet="funder")
        self.mine(node, "funder", 1)
        self.synced(node, ["model"])
        keys = {a: node.rpc("dumpprivkey", a, wallet="model") for a in addresses}
        self.log(f"  the model: {len(keys)} paid keys, {wallet_coins(node, 'model')} zelts, keypool "
                 f"{node.rpc('getwalletinfo', wallet='model')['keypoolsize']}")
        node.rpc("unloadwallet", "model")
        return keys

    def bar9_copy(self, node, walletdir, name):
        self.copy_wallet(node, walletdir, "model", name)
        self.synced(node, [name])

    def bar9_usable(self, node, name, keys, label):
        """Every key of a wallet told unencrypted is there, and it gives addresses and sends."""
        info = node.rpc("getwalletinfo", wallet=name)
        self.expect("unlocked_until" not in info, f"{label}: getwalletinfo shows it encrypted")
        for address, secret in keys.items():
            ok, reply = call(node, "dumpprivkey", address, wallet=name)
            self.expect(ok and reply == secret, f"{label}: dumpprivkey {address}: {reply}")
        for method, params in (("getnewaddress", ("", "bech32")), ("getrawchangeaddress", ("bech32",)),
                               ("sendtoaddress", (node.rpc("getnewaddress", wallet="funder"), 0.25))):
            ok, reply = call(node, method, *params, wallet=name)
            self.expect(ok, f"{label}: {method}: {reply}")

    def bar9_encryption(self, node, walletdir, args, keys):
        tally = {}
        for kb in (int(k) for k in self.options.legacy_free_kb.split(",")):
            name = f"e{kb}"
            self.bar9_copy(node, walletdir, name)
            filler = fill_disk(walletdir, kb << 10)
            started = time.monotonic()
            encrypted, reply = call(node, "encryptwallet", PASSPHRASE, wallet=name, timeout=120)
            took = time.monotonic() - started
            label = f"{kb} kB free"
            if not encrypted:
                refusal = "-16: Error: Failed to encrypt the wallet. Unable to write the database file "
                self.expect(reply.startswith(refusal) and len(reply) > len(refusal), f"{label}: encryptwallet {reply}")
                # Still on the nearly full disk: the keys at least must all be there.
                for address, secret in keys.items():
                    ok, answer = call(node, "dumpprivkey", address, wallet=name)
                    self.expect(ok and answer == secret, f"{label}: dumpprivkey {address} on the full disk: {answer}")
            os.remove(filler)
            if encrypted:
                ok, unlock = call(node, "walletpassphrase", PASSPHRASE, 30, wallet=name)
                self.expect(ok, f"{label}: encryptwallet answered ok, walletpassphrase {unlock}")
            else:
                self.bar9_usable(node, name, keys, label)
            tally[kb] = (encrypted, reply, took)
            self.log(f"  {label}: encryptwallet {'ok' if encrypted else reply} in {took:.2f} s "
                     f"(load {os.getloadavg()[0]:.2f})")
        self.mine(node, "funder", 1)
        balances = {kb: wallet_coins(node, f"e{kb}") for kb in tally}
        node.restart(args)
        for kb, (encrypted, reply, _) in tally.items():
            name, label = f"e{kb}", f"{kb} kB free, after a restart"
            node.rpc("loadwallet", name)
            self.synced(node, [name])
            self.expect(wallet_coins(node, name) == balances[kb],
                        f"{label}: balance {wallet_coins(node, name)}, before the restart {balances[kb]}")
            if encrypted:
                ok, unlock = call(node, "walletpassphrase", PASSPHRASE, 30, wallet=name)
                self.expect(ok, f"{label}: the passphrase does not unlock: {unlock}")
                for address, secret in keys.items():
                    ok, answer = call(node, "dumpprivkey", address, wallet=name)
                    self.expect(ok and answer == secret, f"{label}: dumpprivkey {address} unlocked: {answer}")
            else:
                self.bar9_usable(node, name, keys, label)
        self.log("  encryptwallet: " + ", ".join(f"{kb} kB {'encrypted' if e else 'refused'}"
                                                 for kb, (e, _, _) in tally.items()))

    @staticmethod
    def bar9_file_pool(path):
        """The key-pool entries of a legacy wallet file: (public key in hex, internal) each."""
        db = sqlite3.connect(path)
        try:
            rows = db.execute("SELECT value FROM main WHERE substr(key, 1, 5) = ?", (b"\x04pool",)).fetchall()
        finally:
            db.close()
        entries = []
        for (value,) in rows:
            # int32 version, int64 time, the key (a one-byte length and its bytes), the internal flag.
            size = value[12]
            entries.append((value[13:13 + size].hex(), value[13 + size:14 + size] == b"\x01"))
        return entries

    def bar9_change(self, node, walletdir, args):
        """Change and receiving addresses on a nearly full disk, then a SIGKILL or a stop."""
        self.bar9_copy(node, walletdir, "c")
        handed = {}  # address -> (where it was handed out, its public key)
        requests = (("getrawchangeaddress", ("bech32",)), ("getnewaddress", ("", "bech32")))

        def ask(where, count):
            answered, refused, texts = 0, 0, set()
            for _ in range(count):
                for method, params in requests:
                    ok, reply = call(node, method, *params, wallet="c")
                    if not ok:
                        refused += 1
                        texts.add(reply)
                        continue
                    answered += 1
                    self.expect(reply not in handed, f"{where}: {reply} handed out again (first {handed.get(reply)})")
                    handed[reply] = (where, node.rpc("getaddressinfo", reply, wallet="c")["pubkey"])
            return answered, refused, texts

        for round_, kb in enumerate(int(k) for k in self.options.change_free_kb.split(",")):
            end = ("SIGKILL", "stop")[round_ % 2]
            filler = fill_disk(walletdir, kb << 10)
            started = time.monotonic()
            answered, refused, texts = ask(f"{kb} kB free", 30)
            took = time.monotonic() - started
            info = node.rpc("getwalletinfo", wallet="c")
            in_memory = (info["keypoolsize"], info["keypoolsize_hd_internal"])
            if end == "SIGKILL":
                node.kill()
            else:
                node.stop()
            # The pool as the restart finds it, before the next load tops it up.
            entries = self.bar9_file_pool(os.path.join(walletdir, "c", "wallet.dat"))
            in_file = (sum(not internal for _, internal in entries), sum(internal for _, internal in entries))
            self.expect(in_file == in_memory, f"{kb} kB free: the pool (external, internal) in memory {in_memory}, "
                                              f"in the file after the {end} {in_file}")
            pooled = {pubkey for pubkey, _ in entries}
            kept = [a for a, (_, pubkey) in handed.items() if pubkey in pooled]
            self.expect(not kept, f"{kb} kB free: handed out and still in the file's pool: {kept}")
            os.remove(filler)
            node.start(args)
            node.rpc("loadwallet", "c")
            self.synced(node, ["c"])
            more, more_refused, more_texts = ask(f"after {kb} kB free and a {end}", 10)
            self.expect(not more_refused, f"after {kb} kB free and a {end}: refused {sorted(more_texts)}")
            self.log(f"  {kb} kB free: {answered} addresses, {refused} refused {sorted(texts)} in {took:.1f} s "
                     f"(load {os.getloadavg()[0]:.2f}); pool {in_memory}; after a {end}: {more} more")
        stray = [a for a in handed if not node.rpc("getaddressinfo", a, wallet="c")["ismine"]]
        self.expect(not stray, f"handed out but not the wallet's own: {stray}")
        self.log(f"  {len(handed)} distinct addresses handed out, none twice")

    # ---- bar 10 -----------------------------------------------------------------------------

    SEED_VIEW = ("blank", "hdseedid", "keypoolsize", "keypoolsize_hd_internal", "birthtime")

    def bar10(self):
        """sethdseed on a legacy HD wallet and on a blank legacy wallet with little room."""
        node, walletdir = self.node_on_tmpfs("bar10", "16m", ["-keypool=20"])
        node.rpc("createwallet", "funder")
        model_file = os.path.join(walletdir, "funder", "wallet.dat")
        seeded = LegacyWallet()
        seeded.set_hd_seed((10000).to_bytes(32, "big"))
        seeded.set_best_block([node.rpc("getblockhash", 0)])
        seeded.write_sqlite(walletdir, "seeded", model_file)
        blank = LegacyWallet()
        blank.put(ser_string("flags"), struct.pack("<Q", WALLET_FLAG_BLANK))
        blank.set_best_block([node.rpc("getblockhash", 0)])
        blank.write_sqlite(walletdir, "blank", model_file)
        node.rpc("unloadwallet", "funder")
        table = []
        for kb in (int(k) for k in self.options.seed_free_kb.split(",")):
            for kind in ("seeded", "blank"):
                table.append((kb, kind, self.bar10_cell(node, walletdir, kind, f"{kind}{kb}", kb)))
        node.stop()
        self.log("  sethdseed per free space: " + "; ".join(f"{kb} kB {kind}: {answer}" for kb, kind, answer in table))

    def bar10_view(self, node, name):
        info = node.rpc("getwalletinfo", wallet=name)
        return {field: info.get(field) for field in self.SEED_VIEW}

    def bar10_cell(self, node, walletdir, model, name, kb):
        """One fresh copy of `model`: sethdseed with `kb` kB free; answers the reply in short."""
        self.copy_wallet(node, walletdir, model, name)
        before = self.bar10_view(node, name)
        label = f"{kb} kB free, {model}"
        filler = fill_disk(walletdir, kb << 10)
        started = time.monotonic()
        ok, reply = call(node, "sethdseed", wallet=name)
        took = time.monotonic() - started
        memory = self.bar10_view(node, name)
        os.remove(filler)
        node.rpc("unloadwallet", name)
        node.rpc("loadwallet", name)
        reloaded = self.bar10_view(node, name)
        node.rpc("unloadwallet", name)
        self.expect(memory == reloaded, f"{label}: memory {memory}, a reload {reloaded} ({reply})")
        self.log(f"  {label}: sethdseed {'ok' if ok else reply} in {took:.2f} s (load {os.getloadavg()[0]:.2f})")
        if ok:
            self.expect(memory["hdseedid"] != before["hdseedid"] and not memory["blank"],
                        f"{label}: answered success, before {before}, after {memory}")
            return "ok"
        refusal = f"-4: Error: Unable to write the database file {os.path.join(walletdir, name, 'wallet.dat')}: "
        self.expect(reply.startswith(refusal) and len(reply) > len(refusal), f"{label}: sethdseed {reply}")
        self.expect(memory == before, f"{label}: refused, but before {before}, after {memory}")
        return reply.split(": ")[0] + " " + reply.rsplit(": ", 1)[-1]

    # ---- bar 11 -----------------------------------------------------------------------------

    BAR11_QUIET = 600

    def bar11(self):
        """Two wallets of one label on two full disks of a pruned node: a lock each."""
        node = self.fresh_node("bar11")
        walletdir = os.path.join(self.tmpdir, "bar11_wallets")
        self.mounts.tmpfs(walletdir, "32m")
        second = os.path.join(walletdir, "default wallet")
        self.mounts.tmpfs(second, "16m")
        args = [f"-walletdir={walletdir}", "-prune=1", "-fastprune"]
        node.start(args)
        names = ("", "default wallet")
        for name in names:
            node.rpc("createwallet", named={"wallet_name": name, "load_on_startup": True})
        foreign = payout_address(node)
        addresses = [node.rpc("getnewaddress", "", "bech32", wallet=name) for name in names]
        node.rpc("generatetoaddress", len(addresses), foreign, 1000000)
        # Enough blocks before the payment for whole block files below the wallets' locks.
        node.rpc("generatetoaddress", 101 + self.BAR11_QUIET, foreign, 1000000, timeout=300)
        payments = [self.bar7_payment(node, height, address) for height, address in enumerate(addresses, 1)]
        self.synced(node, names)

        fillers = [fill_disk(walletdir), fill_disk(second)]
        block = node.rpc("generateblock", foreign, [raw for _, raw in payments])["hash"]
        paid_height = node.rpc("getblock", block)["height"]
        self.synced(node, names)
        locks = self.bar11_wallet_locks(node)
        self.log(f"  block {paid_height} pays both on full disks; wallet locks {locks}")
        self.expect(len(locks) == 2, f"two wallets hold records back, the wallet locks are {locks}")
        for name in names:
            warned = [t for t in node.rpc("getwalletinfo", wallet=name).get("warnings", []) if self.BAR7_UNWRITTEN in t]
            self.expect(warned, f"'{name}': no warning that the records of block {paid_height} were not written")
        for lock_id in locks:
            ok, reply = call(node, "setprunelock", lock_id, {"desc": "mine", "height": 1})
            self.log(f"  setprunelock {lock_id!r}: {reply}")
            self.expect(not ok and reply.startswith(f'-8: id "{lock_id}" is held by wallet '),
                        f"setprunelock of a wallet's id answered {reply}")
        self.expect(self.bar11_wallet_locks(node) == locks, f"the locks changed: {self.bar11_wallet_locks(node)}")
        ok, reply = call(node, "setprunelock", "*", {})
        self.log(f"  setprunelock \"*\" {{}}: {reply}; wallet locks {self.bar11_wallet_locks(node)}")
        self.expect(self.bar11_wallet_locks(node) == locks, f"deleting all took a wallet's lock: {self.bar11_wallet_locks(node)}")

        os.remove(fillers[1])
        node.rpc("generatetoaddress", 1, foreign, 1000000)
        self.synced(node, names)
        after = self.bar11_wallet_locks(node)
        warned = [t for t in node.rpc("getwalletinfo", wallet="").get("warnings", []) if self.BAR7_UNWRITTEN in t]
        self.log(f"  'default wallet' wrote its records: wallet locks {after}; the warning of '': {warned}")
        unnamed = [lock_id for lock_id in locks if lock_id.endswith(os.path.join(walletdir, "wallet.dat"))]
        self.expect(len(after) == 1 and list(after) == unnamed, f"the locks after one wallet wrote: {after}")
        self.expect(warned, "the warning of '' went with the other wallet's records")

        node.rpc("generatetoaddress", 900, foreign, 1000000, timeout=300)
        self.synced(node, names)
        tip = node.rpc("getblockcount")
        pruned = node.rpc("pruneblockchain", tip - 300)
        lowest = node.rpc("getblockchaininfo")["pruneheight"]
        kept_from = min((heights[0] for heights in self.bar11_wallet_locks(node).values()), default=None)
        self.log(f"  pruneblockchain {tip - 300}: {pruned}; lowest block stored {lowest}; '' keeps from {kept_from}")
        self.expect(kept_from is not None and lowest <= kept_from,
                    f"blocks '' still needs were pruned: lowest {lowest}, kept from {kept_from}")
        node.stop()
        os.remove(fillers[0])

        node.start(args)
        for name in names:
            if name not in node.rpc("listwallets"):
                self.expect(False, f"'{name}' is not loaded after the restart")
                continue
            self.synced(node, [name])
            on_chain, _ = coins_on_chain(node, name)
            coins = wallet_coins(node, name)
            self.log(f"  '{name}' after the restart: balance {coins}, scan {on_chain}")
            self.expect(coins == on_chain, f"'{name}': balance {coins} against a scan of {on_chain}")

        node.rpc("setprunelock", "wallet [w]", {"desc": "the user's", "height": 1})
        node.rpc("createwallet", named={"wallet_name": "w", "load_on_startup": True})
        user = [lock for lock in node.rpc("listprunelocks")["prune_locks"] if lock["id"] == "wallet [w]"]
        self.expect(user and not user[0]["temporary"] and user[0]["desc"] == "the user's",
                    f"the user's lock beside w: {user}")
        node.restart(args)
        user = [lock for lock in node.rpc("listprunelocks")["prune_locks"] if lock["id"] == "wallet [w]"]
        self.log(f"  the user's lock \"wallet [w]\" after a restart: {user}")
        self.expect(user and user[0]["desc"] == "the user's", f"the user's lock after a restart: {user}")
        node.stop()

    @staticmethod
    def bar11_wallet_locks(node):
        """The wallets' locks: id to heights."""
        return {lock["id"]: lock["height"] for lock in node.rpc("listprunelocks")["prune_locks"]
                if lock["temporary"] and lock["id"].startswith("wallet ")}


def call_quietly(node, method, *params):
    try:
        node.rpc(method, *params, timeout=60)
    except Exception:
        pass


def files_under(directory):
    return [os.path.join(r, f) for r, _, fs in os.walk(directory) for f in fs]


def temporaries(walletdir):
    return sorted(os.path.join(r, f) for r, _, fs in os.walk(walletdir) for f in fs if f.startswith("wallet.dat.tmp"))


def import_view(node):
    """What an import changes in the wallet "imp" as its user sees it: listdescriptors, public and
    private (each as answered or as its error), and the birth time getwalletinfo shows."""
    view = {f"listdescriptors {private}": call(node, "listdescriptors", private, wallet="imp")
            for private in (False, True)}
    view["birthtime"] = node.rpc("getwalletinfo", wallet="imp").get("birthtime")
    return view


def view_changes(before, after):
    """What differs between two import_view(), descriptor by descriptor, in a line or two."""
    texts = []
    for field, old in before.items():
        new = after[field]
        if old == new:
            continue
        if field.startswith("listdescriptors") and old[0] and new[0]:
            old_set = {json.dumps(d, sort_keys=True) for d in old[1]["descriptors"]}
            new_set = {json.dumps(d, sort_keys=True) for d in new[1]["descriptors"]}
            texts.append(f"{field}: gone {sorted(old_set - new_set)}, new {sorted(new_set - old_set)}"[:600])
        else:
            texts.append(f"{field}: {old} then {new}"[:600])
    return "; ".join(texts)


if __name__ == "__main__":
    Bars().main()
