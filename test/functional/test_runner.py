#!/usr/bin/env python3
"""Runs the functional tests of the node, a few at a time, each with its own worker number (and so
its own block of loopback ports), and prints one line per test and a closing count.

Usage: test_runner.py [--node PATH] [--gui PATH] [--jobs N] [--timeout SECONDS] [test.py ...]
(default: every node_*.py, wallet_*.py and gui_*.py here; the gui_ tests run halmiret-qt, --gui names it)

A test that runs longer than the time-out is killed with every process it started (its nodes
among them) and counts as failed; the failure names it and shows the last lines of its output
and of its nodes' logs, so a hung test never blocks the run.
"""

import argparse
import concurrent.futures
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAIL_LINES = 30


def tail(path, lines=TAIL_LINES):
    try:
        with open(path, encoding="utf8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def run_one(command, timeout, tmpdir, env):
    """Runs `command` in a session of its own; returns (return code or None on time-out, output)."""
    with tempfile.TemporaryFile(mode="w+", encoding="utf8", errors="replace") as output:
        process = subprocess.Popen(command + (["--tmpdir", tmpdir] if tmpdir else []), stdout=output,
                                   stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True)
        try:
            code = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # The whole session: the test and the nodes it started.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            code = None
        output.seek(0)
        return code, output.read()


def timeout_report(name, timeout, text, tmpdir):
    report = [f"{name}: timed out after {timeout} s; its last output:", *text.splitlines()[-TAIL_LINES:]]
    for log in sorted(glob.glob(os.path.join(tmpdir, "**", "debug.log"), recursive=True)) if tmpdir else []:
        report += [f"--- last lines of {log}:", tail(log).rstrip("\n")]
    if tmpdir:
        report.append(f"{name}: files kept in {tmpdir}")
    return "\n".join(report) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", help="the node executable")
    parser.add_argument("--gui", help="the interface executable, for the gui_ tests")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=int, default=600, help="seconds one test may take (default: 600)")
    parser.add_argument("--par", type=int, help="the -par of every node of the framework's tests")
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    tests = args.tests or sorted(os.path.basename(p) for pattern in ("node_*.py", "wallet_*.py", "gui_*.py")
                                 for p in glob.glob(os.path.join(HERE, pattern)))

    def run(numbered):
        worker, name = numbered
        binary = args.gui if name.startswith("gui_") else args.node
        path = os.path.join(HERE, name)
        command = [sys.executable, path] + (["--node", binary] if binary else [])
        # Tests on the shared framework keep their nodes' files where the runner can find them.
        with open(path, encoding="utf8") as f:
            framework = "HalmiretTestFramework" in f.read()
        tmpdir = tempfile.mkdtemp(prefix=f"halmiret_{os.path.splitext(os.path.basename(name))[0]}_") if framework else None
        started = time.monotonic()
        env = dict(os.environ, TEST_WORKER=str(worker))
        if args.par is not None:
            env["HALMIRET_TEST_PAR"] = str(args.par)
        code, text = run_one(command, args.timeout, tmpdir, env)
        if code is None:
            text = timeout_report(name, args.timeout, text, tmpdir)
        elif code == 0 and tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)
        return name, code, text, time.monotonic() - started

    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for name, code, text, seconds in pool.map(run, enumerate(tests)):
            if code == 0:
                passed += 1
                print(f"{name}: passed ({seconds:.1f} s)")
            else:
                failed += 1
                print(f"{name}: failed ({seconds:.1f} s)\n{text}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    main()
