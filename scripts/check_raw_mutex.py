#!/usr/bin/env python3
"""Fails when code in src/ names a standard mutex type outside the folders that may.

    scripts/check_raw_mutex.py

Every lock of the program is one of util/sync.h's Mutex, RecursiveMutex or SharedMutex: the
compiler's lock analysis sees those as capabilities (a member GUARDED_BY one is checked) and the
lock-order check records them. A std::mutex, std::recursive_mutex, std::shared_mutex or one of
their timed kinds is invisible to both, so only util/ (which builds the lock types on them) and
the test and benchmark folders (which exercise those) may name one. Comments and string literals
are not code and are skipped. Prints each offending line and exits 1; exits 0 when there is none."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
ALLOWED = ("util", "test", "bench", os.path.join("qt", "test"))
RAW = re.compile(r"\bstd\s*::\s*((?:recursive_|shared_)?(?:timed_)?mutex)\b")
# A comment, or a string or character literal (escapes kept inside), in one pass so that a
# quote in a comment or a comment marker in a string is not taken for the other.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(match):
    """The match with every character but newlines made a space, so line numbers stay."""
    return re.sub(r"[^\n]", " ", match.group(0))


def offences(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = NOT_CODE.sub(blank, f.read())
    for number, line in enumerate(code.split("\n"), 1):
        for m in RAW.finditer(line):
            yield number, m.group(1)


def main():
    found = 0
    for folder, subfolders, files in os.walk(SRC):
        rel = os.path.relpath(folder, SRC)
        if rel != "." and any(rel == a or rel.startswith(a + os.sep) for a in ALLOWED):
            subfolders[:] = []
            continue
        subfolders.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                continue
            path = os.path.join(folder, name)
            for number, kind in offences(path):
                print(f"{os.path.relpath(path, ROOT)}:{number}: std::{kind} outside src/util/; use Mutex, "
                      "RecursiveMutex or SharedMutex from util/sync.h, which the lock analysis and the "
                      "lock-order check see")
                found += 1
    if found:
        print(f"check_raw_mutex: {found} standard mutex(es) outside src/util/, src/test/, src/bench/ and "
              "src/qt/test/", file=sys.stderr)
        return 1
    print("check_raw_mutex: no standard mutex outside src/util/, src/test/, src/bench/ and src/qt/test/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
