#!/usr/bin/env python3
"""test_runner.py's time-out: a test that hangs (and leaves a child process hanging with it) is
killed after the time-out with everything it started, and the failure names it and shows the
last lines of its output and of its node's log. A test that passes still passes."""

import os
import subprocess
import sys
import tempfile
import time

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_runner.py")

# Looks like a test on the shared framework (HalmiretTestFramework), so the runner hands it
# --tmpdir; it writes a node log there, starts a child that would outlive it, and hangs.
HANGING = r'''
import os, subprocess, sys, tempfile, time
tmpdir = sys.argv[sys.argv.index("--tmpdir") + 1] if "--tmpdir" in sys.argv else tempfile.mkdtemp()
os.makedirs(os.path.join(tmpdir, "node0", "regtest"), exist_ok=True)
with open(os.path.join(tmpdir, "node0", "regtest", "debug.log"), "w") as log:
    log.write("\n".join(f"log line {i}" for i in range(100)) + "\nthe node's last word\n")
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open(sys.argv[0] + ".child", "w") as f:
    f.write(str(child.pid))
print("started the child", flush=True)
print("about to hang", flush=True)
time.sleep(600)
'''


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def main():
    with tempfile.TemporaryDirectory() as folder:
        hanging = os.path.join(folder, "node_hangs.py")
        with open(hanging, "w") as f:
            f.write("# HalmiretTestFramework\n" + HANGING)
        passing = os.path.join(folder, "node_passes.py")
        with open(passing, "w") as f:
            f.write("print('fine')\n")

        started = time.monotonic()
        try:
            # The runner keeps a timed-out test's files for the reader; here they go with the folder.
            run = subprocess.run([sys.executable, RUNNER, "--timeout", "3", "--jobs", "2", hanging, passing],
                                 capture_output=True, text=True, timeout=30, env=dict(os.environ, TMPDIR=folder))
        except subprocess.TimeoutExpired:
            if os.path.exists(hanging + ".child"):
                with open(hanging + ".child") as f:
                    os.kill(int(f.read()), 9)
            sys.exit("FAILED: the runner itself hung on a hanging test")
        took = time.monotonic() - started
        out = run.stdout
        problems = []
        if run.returncode != 1:
            problems.append(f"runner exit code {run.returncode}, wanted 1")
        for wanted in ("node_hangs.py: timed out after 3 s", "about to hang", "the node's last word",
                       "node_passes.py: passed", "1 passed, 1 failed"):
            if wanted not in out:
                problems.append(f"output lacks {wanted!r}")
        if "log line 10\n" in out:
            problems.append("the whole node log was printed, not its last lines")
        if not os.path.exists(hanging + ".child"):
            problems.append("the hanging test never ran")
        else:
            with open(hanging + ".child") as f:
                child = int(f.read())
            deadline = time.monotonic() + 5
            while alive(child) and time.monotonic() < deadline:
                time.sleep(0.1)
            if alive(child):
                problems.append(f"the hanging test's child {child} outlived the time-out")
                os.kill(child, 9)
        if problems:
            print(out + run.stderr)
            sys.exit("FAILED: " + "; ".join(problems))
        print(f"runner_timeout: passed ({took:.1f} s)")


if __name__ == "__main__":
    main()
