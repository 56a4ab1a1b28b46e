#!/usr/bin/env python3
"""Checks that the lock analysis still rejects each contract broken on purpose in test/lock_plants/.

    scripts/lock_plants.py BUILD

BUILD is the folder scripts/thread_safety.sh configured. Every test/lock_plants/*.cpp breaks one
lock contract of the tree's headers and says, in its leading comments, which tree source's
compile command it borrows (`// like: src/...`, for that library's include folders, defines and
analysis flags) and what clang must answer (`// expect: TEXT`, one or more). Each plant is
compiled with that command, syntax only. It passes when clang fails, every expected text is in
its answer and every error clang gives is one of them; otherwise a contract has stopped being
checked (a GUARDED_BY or EXCLUSIVE_LOCKS_REQUIRED lost or weakened), or the plant broke for
another reason. Prints one line per plant and exits 1 when one passed the analysis."""

import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLANTS = os.path.join(ROOT, "test", "lock_plants")


def header(path):
    """The `like` source and the expected texts of a plant's leading comments."""
    like, expect = None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("//"):
                break
            text = line[2:].strip()
            if text.startswith("like:"):
                like = os.path.normpath(os.path.join(ROOT, text[len("like:"):].strip()))
            elif text.startswith("expect:"):
                expect.append(text[len("expect:"):].strip())
    return like, expect


def command_for(entries, source, plant):
    """The compile command of `source` made a syntax-only compile of `plant`, or None."""
    for entry in entries:
        if os.path.normpath(os.path.join(entry["directory"], entry["file"])) != source:
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        out, skip = [], 0
        for arg in args:
            if skip:
                skip -= 1
            elif arg in ("-o", "-MF", "-MT", "-MQ", "-c"):
                skip = 1
            elif arg not in ("-MD", "-MMD"):
                out.append(arg)
        # ccache first when the build goes through it: the plant is compiled anew each time.
        if os.path.basename(out[0]) == "ccache":
            out = out[1:]
        return out + ["-fsyntax-only", plant], entry["directory"]
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
    plants = sorted(name for name in os.listdir(PLANTS) if name.endswith(".cpp"))
    if not plants:
        sys.exit("lock_plants.py: no plant in test/lock_plants/")
    failed = 0
    for name in plants:
        path = os.path.join(PLANTS, name)
        like, expect = header(path)
        found = command_for(entries, like, path) if like else None
        if not expect or not found:
            print(f"lock_plants: test/lock_plants/{name}: needs a '// like:' source of the build and an '// expect:' text")
            failed += 1
            continue
        args, directory = found
        run = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        answer = run.stdout + run.stderr
        errors = [line for line in answer.splitlines() if " error: " in line]
        missing = [text for text in expect if text not in answer]
        strays = [line for line in errors if not any(text in line for text in expect)]
        if run.returncode != 0 and not missing and not strays:
            print(f"lock_plants: {name}: rejected, as it must be")
            continue
        failed += 1
        if run.returncode == 0 or missing:
            print(f"lock_plants: {name}: NOT rejected with: {'; '.join(missing) or 'any error'}")
        for line in strays:
            print(f"lock_plants: {name}: rejected for another reason: {line}")
    if failed:
        print(f"lock_plants: {failed} of {len(plants)} plants not rejected as they must be", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
