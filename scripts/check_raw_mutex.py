#!/usr/bin/env python3
"""Fails when code in src/ names a standard mutex type outside the files that may.

    scripts/check_raw_mutex.py

Every lock of the program is one of util/sync.h's Mutex, RecursiveMutex or SharedMutex: the
compiler's lock analysis sees those as capabilities (a member GUARDED_BY one is checked) and the
lock-order check records them. A std::mutex, std::recursive_mutex, std::shared_mutex or one of
their timed kinds is invisible to both, so only the files that build the lock types on them
(src/util/sync.*), the two small primitives below them that the lock types cannot serve (a
semaphore and the interrupt flag, each a mutex and a condition variable kept inside the class)
and the test, benchmark and window-test folders (which exercise those) may name one. A `using`
or `typedef` of a type that names a standard mutex is a lock type, so it is refused outside
src/util/sync.*, and the alias names it declares are refused wherever a standard mutex is.
Comments and string literals are not code and are skipped. Prints each offending line and exits
1; exits 0 when there is none. It also adds each raw lock planted on purpose in
test/raw_mutex_plants/ to the tree in memory and fails unless every one is refused, so a rule
that is lost or weakened shows."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
PLANTS = os.path.join(ROOT, "test", "raw_mutex_plants")
ALLOWED_FOLDERS = ("test", "bench", os.path.join("qt", "test"))
LOCK_TYPE_FILES = (os.path.join("util", "sync.h"), os.path.join("util", "sync.cpp"))
ALLOWED_FILES = LOCK_TYPE_FILES + (os.path.join("util", "semaphore.h"), os.path.join("util", "threadinterrupt.h"))
RAW_KIND = r"\bstd\s*::\s*((?:recursive_|shared_)?(?:timed_)?mutex)\b"
RAW = re.compile(RAW_KIND)
# `using NAME = ...;` or `typedef ... NAME;` whose type names a standard mutex.
BARE = re.compile(r"\s*(?:typename\s+)?(?:const\s+)?" + RAW_KIND + r"\s*")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=([^;]*);|\btypedef\b([^;]*?)(\w+)\s*;")
# A comment, or a string or character literal (escapes kept inside), in one pass so that a
# quote in a comment or a comment marker in a string is not taken for the other.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(match):
    """The match with every character but newlines made a space, so line numbers stay."""
    return re.sub(r"[^\n]", " ", match.group(0))


def code_of(path):
    """The file's text with comments and literals blanked."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return NOT_CODE.sub(blank, f.read())


def aliases(code):
    """(line number, alias name, the standard mutex it names, whether it is that mutex itself
    rather than a type built on one) of each alias naming a standard mutex in `code`."""
    for m in ALIAS.finditer(code):
        name, target = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
        kind = RAW.search(target)
        if kind:
            bare = BARE.fullmatch(target) is not None
            yield code.count("\n", 0, m.start()) + 1, name, kind.group(1), bare


def offences(code, alias_names):
    """(line number, what it names) of each standard mutex or alias of one in `code`."""
    named = re.compile(RAW_KIND + (r"|\b(" + "|".join(map(re.escape, sorted(alias_names))) + r")\b" if alias_names else ""))
    for number, line in enumerate(code.split("\n"), 1):
        for m in named.finditer(line):
            yield number, f"std::{m.group(1)}" if m.group(1) else f"{m.group(2)} (an alias of a standard mutex)"


def sources():
    """(path relative to src/, full path) of every C++ file under src/ outside the test folders."""
    for folder, subfolders, files in os.walk(SRC):
        rel = os.path.relpath(folder, SRC)
        if rel != "." and any(rel == a or rel.startswith(a + os.sep) for a in ALLOWED_FOLDERS):
            subfolders[:] = []
            continue
        subfolders.sort()
        for name in sorted(files):
            if name.endswith((".h", ".cpp", ".hpp", ".cc")):
                path = os.path.join(folder, name)
                yield os.path.normpath(os.path.relpath(path, SRC)), path


def findings(codes):
    """(path relative to src/, line number, message) of each offence in `codes`, a map of path
    relative to src/ to code."""
    found = []
    alias_names = set()
    for rel, code in codes.items():
        if rel in LOCK_TYPE_FILES:
            continue
        for number, name, kind, bare in aliases(code):
            if bare:
                alias_names.add(name)
            found.append((rel, number, f"{name} is an alias of std::{kind}: a lock type is declared only in "
                                       "src/util/sync.h, where the lock analysis and the lock-order check see it"))
    for rel, code in codes.items():
        if rel in ALLOWED_FILES:
            continue
        for number, what in offences(code, alias_names):
            found.append((rel, number, f"{what}: use Mutex, RecursiveMutex or SharedMutex from util/sync.h, "
                                       "which the lock analysis and the lock-order check see"))
    return found


def check_plants(codes):
    """Each folder of test/raw_mutex_plants/ holds files under src/ whose text is added to the
    tree's file of that path (or is the file, when the tree has none): raw locks planted on
    purpose. Each must be refused in every file it plants in; the count of plants not refused."""
    failed = 0
    plants = sorted(os.listdir(PLANTS)) if os.path.isdir(PLANTS) else []
    for plant in plants:
        planted = dict(codes)
        files = []
        for folder, _, names in os.walk(os.path.join(PLANTS, plant, "src")):
            for name in names:
                path = os.path.join(folder, name)
                rel = os.path.normpath(os.path.relpath(path, os.path.join(PLANTS, plant, "src")))
                planted[rel] = planted.get(rel, "") + "\n" + code_of(path)
                files.append(rel)
        refused = {rel for rel, _, _ in findings(planted)} - {rel for rel, _, _ in findings(codes)}
        missed = sorted(set(files) - refused)
        if files and not missed:
            print(f"check_raw_mutex: plant {plant}: refused, as it must be")
        else:
            print(f"check_raw_mutex: plant {plant}: NOT refused in {', '.join('src/' + m for m in missed) or 'any file'}")
            failed += 1
    return failed


def main():
    codes = {rel: code_of(path) for rel, path in sources()}
    found = findings(codes)
    for rel, number, message in found:
        print(f"src/{rel}:{number}: {message}")
    failed_plants = check_plants(codes)
    where = "src/util/sync.*, src/util/semaphore.h, src/util/threadinterrupt.h and the test folders"
    if found:
        print(f"check_raw_mutex: {len(found)} standard mutex(es) or alias(es) of one outside {where}", file=sys.stderr)
    if failed_plants:
        print(f"check_raw_mutex: {failed_plants} plant(s) in test/raw_mutex_plants/ not refused", file=sys.stderr)
    if found or failed_plants:
        return 1
    print(f"check_raw_mutex: no standard mutex outside {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
