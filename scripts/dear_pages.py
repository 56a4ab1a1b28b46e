#!/usr/bin/env python3
"""Puts a virtual machine in the state where its new page-cache pages are dear, and runs a command
in that state.

A guest kernel with free page reporting tells its host of free blocks of a page block (2 MB) and
larger once they have stayed free some seconds, and the host takes that memory back: a page of
such a block costs its zeroing again (a fault in the host) when the kernel next hands it out.
Smaller free blocks are never reported, and the kernel serves small allocations, such as the page
cache of writes that do not start on a 2 MB boundary, from the smallest free blocks first: on a
machine whose free memory is fragmented those come cheap, however long it was idle. The dear state
is the one where the free memory lies in large, reported blocks. This makes it: it writes a 2 GB
file with fsync and deletes it, holds the small free blocks of the Normal zone's movable memory
with anonymous 4 KiB pages of its own (keeping at least 4 GB free, so that the kernel reclaims
nothing, which would free small blocks again), and pauses 15 s so that the large blocks are
reported. Then it runs the command, and gives the held memory back when it ends. Nothing else may
free memory meanwhile: a build, say, spoils the state. Reads /proc/pagetypeinfo (root on most
systems). Run it by hand; it is no part of the test suite.

  scripts/dear_pages.py [--pause 15] [--folder DIR] -- COMMAND [ARG...]
"""

import argparse
import mmap
import os
import subprocess
import sys
import tempfile
import time

FILE_BYTES = 2 << 30
PAUSE_SECONDS = 15
# Left free while holding: below the kernel's watermarks it would reclaim page cache, whose freed
# pages are small blocks again.
KEEP_FREE_BYTES = 4 << 30
# Held in steps of this, until the small free blocks left are fewer than one step.
HOLD_STEP = 64 << 20
PAGE = mmap.PAGESIZE


def small_free_bytes():
    """Free bytes of the Normal zone's movable memory in blocks smaller than a page block."""
    block_order = None
    total = 0
    with open("/proc/pagetypeinfo") as info:
        for line in info:
            fields = line.split()
            if line.startswith("Page block order:"):
                block_order = int(fields[-1])
            elif fields[:1] == ["Node"] and len(fields) > 6 and fields[3] == "Normal," and fields[5] == "Movable":
                # A count past the kernel's limit reads ">100000": at least that many.
                counts = [int(count.lstrip(">")) for count in fields[6:]]
                total += sum(count * (PAGE << order) for order, count in enumerate(counts[:block_order]))
    if block_order is None:
        raise RuntimeError("/proc/pagetypeinfo names no page block order")
    return total


def free_bytes():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemFree:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("/proc/meminfo has no MemFree")


def write_and_delete(folder):
    """A 2 GB file written with fsync and deleted, as `dd conv=fsync` would: its page cache goes
    back to the system in large blocks."""
    path = os.path.join(folder, "dear_pages.tmp")
    chunk = b"\xa5" * (1 << 24)
    with open(path, "wb") as f:
        for _ in range(FILE_BYTES // len(chunk)):
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())
    os.remove(path)


def hold_small_free_blocks():
    """Takes the small free blocks with 4 KiB pages of this process; returns the mappings holding
    them, for release()."""
    held = []
    while small_free_bytes() >= HOLD_STEP and free_bytes() > KEEP_FREE_BYTES + HOLD_STEP:
        mapping = mmap.mmap(-1, HOLD_STEP, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        # Huge pages would come from the large blocks, the ones to leave free.
        mapping.madvise(mmap.MADV_NOHUGEPAGE)
        mapping[0::PAGE] = b"\x01" * (HOLD_STEP // PAGE)
        held.append(mapping)
    return held


def release(held):
    for mapping in held:
        mapping.close()
    held.clear()


def make_dear(folder, pause=PAUSE_SECONDS):
    """Makes the state; returns the held memory, for release() once the measurement is over,
    and a line describing it."""
    write_and_delete(folder)
    held = hold_small_free_blocks()
    time.sleep(pause)
    line = (f"{len(held) * HOLD_STEP >> 20} MB held in small blocks, {small_free_bytes() >> 20} MB of them left free, "
            f"{free_bytes() >> 20} MB free")
    return held, line


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pause", type=float, default=PAUSE_SECONDS)
    parser.add_argument("--folder", default=tempfile.gettempdir(), help="where the 2 GB file is written")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    held, line = make_dear(args.folder, args.pause)
    print(f"dear pages: {line}", file=sys.stderr, flush=True)
    try:
        return subprocess.run(command).returncode
    finally:
        release(held)


if __name__ == "__main__":
    sys.exit(main())
