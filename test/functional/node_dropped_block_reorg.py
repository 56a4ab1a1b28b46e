#!/usr/bin/env python3
"""A node V whose newest blocks are damaged on disk (the tip record cut short, or zeros over the
record two below the tip) while the network moved to a fork that leaves them: its only peer N
follows the fork and has marked its own copy of V's last blocks invalid, so it will not serve
them. V's plain start drops the unreadable block's data and comes up; the fork's chain waits for
that block, since V cannot disconnect a block it cannot read. V stays up on its chain (with the
block-index check on), warns of the block within seconds, and does so again after a restart.
Once a peer M that still has the block is added, V moves to the fork's tip with the fork's coin
set; with M there from the start it does so unaided. A -reindex-chainstate start of a waiting V
also ends on the fork. A peer P syncing only from V waits for the block with little traffic and
reaches V's tip soon after V stores it again. Below the blocks the start-up check reads, a block
record zeroed, or one whose bytes still read but with one bit of a transaction flipped, is found
before the disconnection and fetched again the same way, with no fatal stop."""

import hashlib
import os
import shutil
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.peers import connect_once
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 20
# N forks off below V's block 17: its chain ends at 16 + FORK_BLOCKS, more work than V's 20.
FORK_BASE = 16
FORK_BLOCKS = 6
# The key of secret 2: N's fork pays it, so that its blocks differ from V's.
OTHER_KEY = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
LISTEN = ["-listen=1", "-bind=127.0.0.1", "-blocksxor=0"]
CHECKED = LISTEN + ["-checkblockindex=1"]
# A second fork, from below V's block 9, ends at 8 + DEEP_BLOCKS; the block damaged then lies
# below the 6 blocks the start-up check reads.
DEEP_BASE = 8
DEEP_BLOCKS = 14
DEEP_DAMAGED = 12


def warning_lines(node, text):
    return [w for w in node.rpc("getblockchaininfo")["warnings"] if text in w]


def stored(node, block_hash):
    try:
        return node.rpc("getblock", block_hash, 0) is not None
    except RPCError:
        return False


class DroppedBlockReorgTest(HalmiretTestFramework):
    num_nodes = 4

    def damage(self, node, block_hash, how):
        raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
        previous = node.rpc("getblockheader", block_hash)["previousblockhash"]
        node.stop()
        if how == "undo":
            # A block of the coinbase alone undoes nothing: its undo record is an empty list and
            # the checksum over the parent's hash and that list. One byte of the checksum torn.
            what = "the undo record's checksum"
            file = node.path("blocks", "rev00000.dat")
            raw = hashlib.sha256(hashlib.sha256(bytes.fromhex(previous)[::-1] + b"\x00").digest()).digest()
        else:
            what = "the block's bytes"
            file = node.path("blocks", "blk00000.dat")
        with open(file, "rb") as f:
            data = bytearray(f.read())
        position = data.find(raw)
        if position < 0 or data.find(raw, position + 1) >= 0:
            raise TestFailure(f"{what} are not in {os.path.basename(file)} exactly once")
        if how == "undo":
            data[position + 7] ^= 0x5a
        elif how == "flipped":
            # One bit of the coinbase's lock time: the record reads, its header hashes right, and
            # only the merkle root no longer matches.
            data[position + len(raw) - 1] ^= 0x01
        elif how == "torn":
            # What a power cut leaves of a record the disk had not written whole.
            del data[position + len(raw) // 2:]
        else:
            data[position:position + len(raw)] = bytes(len(raw))
        with open(file, "wb") as f:
            f.write(data)

    def start_damaged(self, victim, block_hash, how, args=LISTEN):
        """V from the saved copy, the block damaged, started plainly."""
        self.restore(victim, "victim")
        victim.start(args)
        self.damage(victim, block_hash, how)
        victim.start(args)

    def save(self, node, name):
        shutil.copytree(node.netdir, os.path.join(self.options_dir, name))

    def restore(self, node, name):
        shutil.rmtree(node.netdir)
        shutil.copytree(os.path.join(self.options_dir, name), node.netdir)

    def expect_waiting(self, victim, tip, dropped_hash, dropped_height):
        """V is up on its chain and warns, within 10 s, that the fork waits for the block."""
        expected = (f"Block {dropped_hash} at height {dropped_height} of the active chain has no readable data; "
                    "waiting for a peer to send it again; a chain with more work waits for it")
        wait_until(lambda: expected in warning_lines(victim, dropped_hash), timeout=10,
                   what="the warning of the missing block")
        assert_equal(victim.rpc("getbestblockhash"), tip, "V stays on its chain")
        if "Fatal" in victim.debug_log() or "Assertion" in victim.debug_log():
            raise TestFailure("V stopped on a fatal error or an assertion")

    def expect_never_stopped(self, victim):
        log = victim.debug_log()
        for sign in ("Failed to disconnect block", "Assertion", "Fatal"):
            if sign in log:
                raise TestFailure(f"V's log shows {sign!r}")

    def expect_on_fork(self, victim, fork):
        wait_until(lambda: victim.rpc("getbestblockhash") == fork.rpc("getbestblockhash"),
                   timeout=60 * victim.timeout_factor, what="V on the fork's tip")
        assert_equal(victim.rpc("gettxoutsetinfo", "muhash")["muhash"], fork.rpc("gettxoutsetinfo", "muhash")["muhash"],
                     "V's coin set is the fork's")
        wait_until(lambda: not warning_lines(victim, "of the active chain has no readable data"),
                   timeout=10 * victim.timeout_factor, what="the warning gone")

    def run_test(self):
        victim, fork, holder, syncing = self.nodes
        self.options_dir = os.path.join(os.path.dirname(victim.datadir), "saved")
        os.makedirs(self.options_dir)

        self.log("V mines the chain; M and N copy it; N then leaves V's last blocks for a fork of its own")
        victim.start(LISTEN)
        hashes = victim.rpc("generatetoaddress", BLOCKS, payout_address(victim))
        for peer in (holder, fork):
            peer.start(LISTEN)
            connect_once(peer, victim)
            wait_until(lambda: peer.rpc("getblockcount") == BLOCKS, timeout=60, what=f"node{peer.index} synced")
            peer.stop()
        victim.stop()
        self.save(fork, "fork_synced")
        fork.start(LISTEN)
        fork.rpc("invalidateblock", hashes[FORK_BASE])
        # Paid elsewhere, so that its first block is not the one it just marked invalid.
        elsewhere = fork.rpc("getdescriptorinfo", f"wpkh({OTHER_KEY})")["descriptor"]
        fork.rpc("generatetodescriptor", FORK_BLOCKS, elsewhere)
        assert_equal(fork.rpc("getblockcount"), FORK_BASE + FORK_BLOCKS, "N's fork")
        fork.stop()
        self.save(victim, "victim")

        for how, height in (("torn", BLOCKS), ("zeroed", BLOCKS - 2)):
            dropped = hashes[height - 1]
            for with_holder in (False, True):
                self.log(f"  the block at {height} {how}, M {'there from the start' if with_holder else 'added later'}")
                self.start_damaged(victim, dropped, how)
                fork.start(LISTEN)
                if with_holder:
                    holder.start(LISTEN)
                    connect_once(victim, holder)
                connect_once(fork, victim)
                if not with_holder:
                    self.expect_waiting(victim, hashes[-1], dropped, height)
                    self.log("    the same after a plain restart")
                    victim.stop()
                    victim.start(LISTEN)
                    connect_once(fork, victim)
                    self.expect_waiting(victim, hashes[-1], dropped, height)
                    holder.start(LISTEN)
                    connect_once(victim, holder)
                self.expect_on_fork(victim, fork)
                for node in (victim, fork, holder):
                    node.stop()

        self.log("a -reindex-chainstate start of a waiting node ends on the fork")
        self.start_damaged(victim, hashes[BLOCKS - 3], "zeroed")
        fork.start(LISTEN)
        connect_once(fork, victim)
        self.expect_waiting(victim, hashes[-1], hashes[BLOCKS - 3], BLOCKS - 2)
        victim.stop()
        victim.start(LISTEN + ["-reindex-chainstate"])
        connect_once(fork, victim)
        self.expect_on_fork(victim, fork)
        victim.stop()
        fork.stop()

        self.log("a peer syncing only from V waits for the dropped block quietly, then follows V")
        self.start_damaged(victim, hashes[BLOCKS - 3], "zeroed")
        syncing.start(LISTEN)
        connect_once(syncing, victim)
        wait_until(lambda: syncing.rpc("getblockcount") == BLOCKS - 3, timeout=60, what="P below the dropped block")
        before = sum(p["bytesrecv"] + p["bytessent"] for p in syncing.rpc("getpeerinfo"))
        started = time.monotonic()
        time.sleep(30)
        after = sum(p["bytesrecv"] + p["bytessent"] for p in syncing.rpc("getpeerinfo"))
        per_minute = (after - before) * 60 / (time.monotonic() - started)
        if per_minute >= 100_000:
            raise TestFailure(f"P and V exchange {per_minute:.0f} bytes a minute while V lacks the block")
        assert_equal(syncing.rpc("getblockcount"), BLOCKS - 3, "P still waits")
        self.log(f"    {per_minute:.0f} bytes a minute between P and V meanwhile")
        holder.start(LISTEN)
        connect_once(victim, holder)
        wait_until(lambda: stored(victim, hashes[BLOCKS - 3]), timeout=60, what="V to store the block again")
        stored_at = time.monotonic()
        wait_until(lambda: syncing.rpc("getbestblockhash") == victim.rpc("getbestblockhash"), timeout=60,
                   what="P at V's tip")
        self.log(f"    P reached V's tip {time.monotonic() - stored_at:.1f} s after V stored the block")
        for node in (syncing, holder, victim):
            node.stop()

        self.log("N moves to a fork from further below, under the blocks V's start-up check reads")
        self.restore(fork, "fork_synced")
        fork.start(LISTEN)
        fork.rpc("invalidateblock", hashes[DEEP_BASE])
        fork.rpc("generatetodescriptor", DEEP_BLOCKS, elsewhere)
        assert_equal(fork.rpc("getblockcount"), DEEP_BASE + DEEP_BLOCKS, "N's deeper fork")
        fork.stop()
        dropped = hashes[DEEP_DAMAGED - 1]
        for how, args in (("zeroed", CHECKED), ("flipped", CHECKED), ("undo", CHECKED),
                          ("zeroed", CHECKED + ["-prune=1"])):
            self.log(f"  the {'undo record' if how == 'undo' else 'block record'} at {DEEP_DAMAGED} {how}, "
                     f"started with {' '.join(args[len(LISTEN):])}")
            self.start_damaged(victim, dropped, how, args)
            fork.start(LISTEN)
            connect_once(fork, victim)
            if how != "undo":
                self.expect_waiting(victim, hashes[-1], dropped, DEEP_DAMAGED)
                holder.start(LISTEN)
                connect_once(victim, holder)
            self.expect_on_fork(victim, fork)
            self.expect_never_stopped(victim)
            for node in (victim, fork, holder):
                if node.process:
                    node.stop()


if __name__ == "__main__":
    DroppedBlockReorgTest().main()
