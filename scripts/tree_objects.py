#!/usr/bin/env python3
"""Prints the object files of a build folder that the tree's own sources compile to.

    scripts/tree_objects.py BUILD [--match REGEX] [--exclude REGEX]

One line per object of BUILD/compile_commands.json, relative to BUILD (a ninja target): the
objects of sources in the source tree and of the test targets' unity groups, not of files the
build generated (moc, resources). With --match only sources whose path matches REGEX, and with
--exclude none whose path matches it; a unity group is picked when any of the files it includes
is."""

import json
import os
import re
import shlex
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "src") + os.sep
UNITY_INCLUDE = re.compile(r'^#include\s+"([^"]+)"', re.M)


def output_of(entry):
    """The object the entry's command writes (its -o), relative to the build folder."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    return entry.get("output") or args[args.index("-o") + 1]


def sources_of(path, build):
    """The tree's sources that the compile of `path` reads as its own: itself, or for a unity
    group the files it includes."""
    if path.startswith(build + os.sep) and os.sep + "Unity" + os.sep in path:
        with open(path) as unity:
            # A group names its files by their path under src/.
            return [os.path.normpath(os.path.join(SOURCE, name)) for name in UNITY_INCLUDE.findall(unity.read())]
    if path.startswith(SOURCE) and path.endswith((".cpp", ".cc", ".c")):
        return [path]
    return []


def main():
    argv = sys.argv[1:]
    if not argv:
        sys.exit(__doc__)
    build, match, exclude = os.path.abspath(argv[0]), None, None
    rest = argv[1:]
    while rest:
        if rest[0] in ("--match", "--exclude") and len(rest) > 1:
            if rest[0] == "--match":
                match = re.compile(rest[1])
            else:
                exclude = re.compile(rest[1])
            rest = rest[2:]
        else:
            sys.exit(f"tree_objects.py: unknown argument {rest[0]}")
    objects = []
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        picked = [source for source in sources_of(path, build)
                  if (not match or match.search(source)) and not (exclude and exclude.search(source))]
        if picked:
            objects.append(output_of(entry))
    print("\n".join(sorted(set(objects))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
