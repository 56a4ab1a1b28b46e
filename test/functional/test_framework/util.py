"""Small helpers shared by the framework and the tests."""

import time


class TestFailure(Exception):
    pass


def wait_until(predicate, timeout=60, what="condition", interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def assert_equal(actual, expected, what=""):
    if actual != expected:
        raise TestFailure(f"{what}: {actual!r} != {expected!r}" if what else f"{actual!r} != {expected!r}")
