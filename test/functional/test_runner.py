#!/usr/bin/env python3
"""Runs the functional tests of the node, a few at a time, each with its own worker number (and so
its own block of loopback ports), and prints one line per test and a closing count.

Usage: test_runner.py [--node PATH] [--gui PATH] [--jobs N] [test.py ...]
(default: every node_*.py, wallet_*.py and gui_*.py here; the gui_ tests run halmiret-qt, --gui names it)
"""

import argparse
import concurrent.futures
import glob
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", help="the node executable")
    parser.add_argument("--gui", help="the interface executable, for the gui_ tests")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    tests = args.tests or sorted(os.path.basename(p) for pattern in ("node_*.py", "wallet_*.py", "gui_*.py")
                                 for p in glob.glob(os.path.join(HERE, pattern)))

    def run(numbered):
        worker, name = numbered
        env = dict(os.environ, TEST_WORKER=str(worker))
        binary = args.gui if name.startswith("gui_") else args.node
        command = [sys.executable, os.path.join(HERE, name)] + (["--node", binary] if binary else [])
        started = time.monotonic()
        result = subprocess.run(command, env=env, capture_output=True, text=True)
        return name, result, time.monotonic() - started

    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for name, result, seconds in pool.map(run, enumerate(tests)):
            if result.returncode == 0:
                passed += 1
                print(f"{name}: passed ({seconds:.1f} s)")
            else:
                failed += 1
                print(f"{name}: failed ({seconds:.1f} s)\n{result.stdout}{result.stderr}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    main()
