"""Small helpers shared by the framework and the tests."""

import os
import time

#: How much longer every wait may take (the sanitizers' builds are several times slower).
TIMEOUT_FACTOR = float(os.environ.get("TIMEOUT_FACTOR", "1"))


def scaled(seconds):
    """`seconds` stretched by TIMEOUT_FACTOR: the bound of any wait on the programs under test."""
    return seconds * TIMEOUT_FACTOR


class TestFailure(Exception):
    pass


def wait_until(predicate, timeout=60, what="condition", interval=0.05):
    """Waits up to `timeout` seconds, stretched by TIMEOUT_FACTOR, for `predicate()`."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {scaled(timeout):g} s waiting for {what}")
        time.sleep(interval)


def assert_equal(actual, expected, what=""):
    if actual != expected:
        raise TestFailure(f"{what}: {actual!r} != {expected!r}" if what else f"{actual!r} != {expected!r}")


def assert_rpc_error(code, message, call, *args, **kwargs):
    """Runs `call`; it must fail with the JSON-RPC error `code` and exactly `message`."""
    from .node import RPCError
    try:
        call(*args, **kwargs)
    except RPCError as e:
        if e.code != code or e.message != message:
            raise TestFailure(f"error {e.code} {e.message!r}, expected {code} {message!r}")
        return
    raise TestFailure(f"no error, expected {code} {message!r}")


def rpcauth_entry(user, password, wallet=None):
    """The -rpcauth value "user:salt$hash[:wallet]" that lets `user` log in with `password`."""
    import hashlib
    import hmac
    import secrets
    salt = secrets.token_hex(16)
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    entry = f"{user}:{salt}${digest}"
    return entry if wallet is None else f"{entry}:{wallet}"
