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
