#!/usr/bin/env python3
"""Reports the tests of a ctest run that took more than half their time limit, and every test that
has no limit at all.

    scripts/slow_tests.py BUILD JUNIT LOADS [--fail-when-idle]

BUILD is the build folder (its ctest gives each test's TIMEOUT, its Testing/Temporary/LastTest.log
the minutes each test ran in), JUNIT the file of ctest's --output-junit (each test's time), LOADS
a file of lines "<unix time> <1-minute load average>" sampled while the tests ran.

A test above half its limit is a test that a busier or smaller machine fails: each is printed with
its time, its limit, the load when the run ended and the highest load sampled while it ran.
Exits 1 when a test has no limit (a hang of it would hang the suite), and with --fail-when-idle
also when a test took more than half its limit although the load stayed below the number of
processors for the whole time it ran: such a test is slow by itself, not because the machine
was busy. A test that was slow while the machine was loaded is only warned about, so that load
alone never fails a run. Exits 0 otherwise."""

import calendar
import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

# LastTest.log gives a test's start and end to the minute: "<name>" start time: Jan 02 20:26 UTC
STAMP = re.compile(r'^"(?P<name>.+)" (?P<which>start|end) time: (?P<when>\w{3} \d{2} \d{2}:\d{2}) UTC$')


def limits(build):
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                           capture_output=True, text=True).stdout
    found = {}
    for test in json.loads(shown)["tests"]:
        timeout = None
        for prop in test.get("properties", []):
            if prop["name"] == "TIMEOUT":
                timeout = float(prop["value"])
        found[test["name"]] = timeout
    return found


def durations(junit):
    return {case.get("name"): float(case.get("time") or 0)
            for case in ET.parse(junit).getroot().iter("testcase")}


def windows(build):
    """Each test's span in unix seconds, widened to whole minutes (the log's resolution)."""
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    year = time.gmtime().tm_year
    spans = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                match = STAMP.match(line.rstrip("\n"))
                if not match:
                    continue
                stamp = calendar.timegm(time.strptime(f"{year} {match['when']}", "%Y %b %d %H:%M"))
                start, end = spans.get(match["name"], (None, None))
                if match["which"] == "start":
                    start = stamp
                else:
                    end = stamp + 60
                spans[match["name"]] = (start, end)
    except OSError:
        pass
    return spans


def samples(loads):
    found = []
    try:
        with open(loads) as file:
            for line in file:
                fields = line.split()
                if len(fields) == 2:
                    found.append((int(fields[0]), float(fields[1])))
    except (OSError, ValueError):
        pass
    return found


def main(argv):
    fail_when_idle = "--fail-when-idle" in argv
    args = [a for a in argv if a != "--fail-when-idle"]
    if len(args) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    build, junit, loads = args
    # Before ctest is asked for the limits: any ctest run writes LastTest.log anew.
    spans = windows(build)
    limit_of = limits(build)
    took = durations(junit)
    sampled = samples(loads)
    cores = os.cpu_count() or 1
    end_load = sampled[-1][1] if sampled else os.getloadavg()[0]
    status = 0
    unlimited = sorted(name for name, limit in limit_of.items() if not limit)
    for name in unlimited:
        print(f"slow_tests.py: {name} has no time limit: a hang of it hangs the suite")
        status = 1
    slow = []
    for name, seconds in took.items():
        limit = limit_of.get(name)
        if limit and seconds > limit / 2:
            slow.append((seconds / limit, name, seconds, limit))
    if not slow:
        print("Tests above half their time limit: none")
        return status
    print(f"Tests above half their time limit ({cores} processors; load {end_load:.1f} at the end):")
    for _, name, seconds, limit in sorted(slow, reverse=True):
        start, end = spans.get(name, (None, None))
        during = [load for when, load in sampled
                  if start is not None and end is not None and start <= when < end]
        highest = max(during) if during else None
        idle = highest is not None and highest < cores
        if highest is None:
            shown = "the load while it ran is not known"
        elif idle:
            shown = f"the load at most {highest:.1f} while it ran: slow on a machine that was not busy"
        else:
            shown = f"the load up to {highest:.1f} while it ran"
        print(f"  {name}: {seconds:.1f} s of its {limit:.0f} s limit ({shown})")
        if idle and fail_when_idle:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
