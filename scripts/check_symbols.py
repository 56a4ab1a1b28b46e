#!/usr/bin/env python3
"""Fails when one strong symbol is defined in two of the build's static libraries.

The linker keeps the first definition it meets and never reports the second, so a source
compiled into two libraries (or two sources defining one function) goes unnoticed until the
copies differ. Only strong text, data, read-only and zero-initialised symbols count (nm types T, D, R, B):
inline functions, templates and other weak or unique symbols are meant to be repeated.

Usage: scripts/check_symbols.py [BUILD_DIR]   (default: build; reads the BUILD_DIR/lib/*.a the
build makes)
"""

import collections
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STRONG = {"T", "D", "B", "R"}


def defined(archive):
    out = subprocess.run(["nm", "--defined-only", "--no-sort", archive], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3 and parts[1] in STRONG:
            symbols.add(parts[2])
    return symbols


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    archives = sorted(glob.glob(os.path.join(build, "lib", "*.a")))
    # An archive of a library the build no longer makes may linger in an old build folder.
    ninja = os.path.join(build, "build.ninja")
    if os.path.isfile(ninja):
        with open(ninja, encoding="utf-8", errors="replace") as f:
            made = set(re.findall(r"^build (lib/[^ :]+\.a)", f.read(), re.M))
        archives = [a for a in archives if os.path.relpath(a, build) in made]
    if not archives:
        sys.exit(f"check_symbols: no static libraries under {build}/lib; build first")
    where = collections.defaultdict(list)
    for archive in archives:
        for symbol in defined(archive):
            where[symbol].append(os.path.basename(archive))
    twice = {s: libs for s, libs in where.items() if len(libs) > 1}
    for symbol, libs in sorted(twice.items()):
        demangled = subprocess.run(["c++filt", symbol], stdout=subprocess.PIPE, text=True).stdout.strip()
        print(f"{demangled}: defined in {', '.join(libs)}")
    if twice:
        print(f"check_symbols: {len(twice)} symbol(s) defined in more than one library", file=sys.stderr)
        return 1
    print(f"check_symbols: {len(where)} strong symbols in {len(archives)} libraries, each defined once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
