#!/usr/bin/env python3
"""Runs the compile commands of a clang build folder's compile database as syntax checks.

    scripts/clang_syntax_check.py BUILD [--match REGEX] [--at-least N] [-- FLAG...]

Each command of BUILD/compile_commands.json whose source lies in the source tree, or is a unity
group of such sources (not another file the build generated), and matches REGEX runs as it
stands with -fsyntax-only and the given FLAGs added, writing nothing, on as many processors as
the machine has (JOBS overrides). Without REGEX the precompiled headers the commands read are
built first, by their own commands. A file that fails has its diagnostics printed; the exit
status is 1 when any failed, and 2 when fewer than N files matched (a pattern that no longer
finds what it was written for)."""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def is_precompiled_header(entry):
    return entry["file"].endswith("cmake_pch.hxx.cxx")


def syntax_command(entry, extra):
    """The entry's compiler command with its outputs (object, dependency file) dropped; a
    precompiled header's keeps its output, which the other commands read."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    header = is_precompiled_header(entry)
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-MF", "-MT", "-MQ") or (arg == "-o" and not header):
            skip = True
        elif arg not in ("-MD", "-MMD") and (header or arg != "-c"):
            kept.append(arg)
    return kept + extra if header else kept + ["-fsyntax-only"] + extra


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    if not argv:
        sys.exit(__doc__)
    build, pattern, at_least = os.path.abspath(argv[0]), None, 1
    rest = argv[1:]
    while rest:
        if rest[0] == "--match" and len(rest) > 1:
            pattern, rest = re.compile(rest[1]), rest[2:]
        elif rest[0] == "--at-least" and len(rest) > 1:
            at_least, rest = int(rest[1]), rest[2:]
        else:
            sys.exit(f"clang_syntax_check.py: unknown argument {rest[0]}")
    source = os.path.join(ROOT, "src") + os.sep
    entries, headers = [], []
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if is_precompiled_header(entry):
            headers.append((path, entry))
            continue
        # A unity group of the test targets is the tree's own sources, included one by one.
        unity = path.startswith(build + os.sep) and os.sep + "Unity" + os.sep in path
        if not unity and (not path.startswith(source) or not path.endswith((".cpp", ".cc", ".c"))):
            continue
        if pattern and not pattern.search(path):
            continue
        entries.append((path, entry))
    entries.sort()
    if len(entries) < at_least:
        print(f"clang_syntax_check.py: only {len(entries)} files matched, {at_least} expected:",
              [path for path, _ in entries], file=sys.stderr)
        return 2

    def check(item):
        path, entry = item
        run = subprocess.run(syntax_command(entry, extra), cwd=entry["directory"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return path, run.returncode, run.stdout

    start = time.monotonic()
    failed = []
    jobs = int(os.environ.get("JOBS") or os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # The precompiled headers that the other commands read, first (only when some command
        # checked reads them: a pattern leaves them out).
        for step in ([headers, entries] if pattern is None else [entries]):
            for path, code, output in pool.map(check, step):
                if code != 0:
                    failed.append(path)
                    sys.stdout.write(output)
    took = time.monotonic() - start
    for path in failed:
        print(f"clang_syntax_check.py: {os.path.relpath(path, ROOT)} failed", file=sys.stderr)
    print(f"clang_syntax_check.py: {len(entries) - len(failed)} of {len(entries)} files passed "
          f"in {took:.0f} s on {jobs} jobs")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
