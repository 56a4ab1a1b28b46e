"""Helpers the tests share: refused calls, stored blocks and a fixed payout address with its private key."""

import errno
import http.client
import os
import time

from test_framework.keys import to_zelts, wif
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

# The secp256k1 generator as a compressed key: a fixed payout with no wallet.
PAYOUT_KEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
# Its private key: the generator is 1 times itself.
PAYOUT_SECRET = (1).to_bytes(32, "big")


def expect_error(code, call, *args):
    """Calls call(*args), which must fail with the RPC error `code`; returns its message."""
    try:
        call(*args)
    except RPCError as e:
        assert_equal(e.code, code, f"error code of {args[0] if args else call} ({e.message})")
        return e.message
    shown = ", ".join(repr(a) if len(repr(a)) < 80 else repr(a)[:76] + "...'" for a in args)
    raise TestFailure(f"({shown}) succeeded where error {code} was expected")


def rest_get(node, path):
    """The status and body of the node's REST answer to `path` (the node runs with -rest)."""
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30 * node.timeout_factor)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read().decode()
    finally:
        conn.close()


def stored_block(node, block_hash):
    """The block's bytes as the node serves them, or None while it has not stored them."""
    try:
        return node.rpc("getblock", block_hash, 0)
    except RPCError:
        return None


def flip_middle_byte(path):
    """Flips (xor 0x5A) the byte in the middle of the file at `path`."""
    with open(path, "r+b") as f:
        middle = os.path.getsize(path) // 2
        f.seek(middle)
        byte = f.read(1)[0]
        f.seek(middle)
        f.write(bytes([byte ^ 0x5A]))


def payout_address(node):
    """The regtest address of PAYOUT_KEY's key-hash output, as the node spells it."""
    descriptor = node.rpc("getdescriptorinfo", f"wpkh({PAYOUT_KEY})")["descriptor"]
    return node.rpc("deriveaddresses", descriptor)[0]


def payout_wif():
    """PAYOUT_KEY's regtest private-key text, for signing its coins without a wallet."""
    return wif(PAYOUT_SECRET)


def coinbase_payment(node, height, address, amount):
    """A transaction, signed but not sent, paying `amount` to `address` from the coinbase of block
    `height`, which paid payout_address(), with no wallet: the change goes back to that address.
    Answers its hex."""
    foreign = payout_address(node)
    coinbase = node.rpc("getblock", node.rpc("getblockhash", height), 2)["tx"][0]
    value, script = coinbase["vout"][0]["value"], coinbase["vout"][0]["scriptPubKey"]["hex"]
    raw = node.rpc("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}],
                   [{address: amount}, {foreign: round(value - amount - 0.001, 8)}])
    signed = node.rpc("signrawtransactionwithkey", raw, [payout_wif()],
                      [{"txid": coinbase["txid"], "vout": 0, "scriptPubKey": script, "amount": value}])
    return signed["hex"]


def pay_from_coinbase(node, height, address, amount):
    """Sends coinbase_payment(); answers the transaction's id once the pool holds it."""
    return node.rpc("sendrawtransaction", coinbase_payment(node, height, address, amount))


def wait_for_scanning(node, wallet, thread, limit=30):
    """True once `wallet` reports a running scan, False when `thread` (the call that scans) ended first."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if node.rpc("getwalletinfo", wallet=wallet)["scanning"] is not False:
            return True
        if not thread.is_alive():
            return False
        time.sleep(0.01)
    return False


def coins_on_chain(node, wallet):
    """What the chain holds (in zelts, by scantxoutset) for the descriptors `wallet` stores, and
    how many descriptors those are."""
    scan = [{"desc": d["desc"], "range": d["range"]} if "range" in d else d["desc"]
            for d in node.rpc("listdescriptors", True, wallet=wallet)["descriptors"]]
    return to_zelts(node.rpc("scantxoutset", "start", scan, timeout=120)["total_amount"]), len(scan)


def wallet_coins(node, wallet):
    """The wallet's own coins in zelts: trusted, pending and immature."""
    balances = node.rpc("getbalances", wallet=wallet)["mine"]
    return sum(to_zelts(balances[key]) for key in ("trusted", "untrusted_pending", "immature"))


def fill_disk(directory, leave=0):
    """Takes the free space of `directory`'s file system down to `leave` bytes, or with 0 to the
    last byte, by a file "filler" there; returns its path."""
    path = os.path.join(directory, "filler")
    with open(path, "ab", buffering=0) as f:
        st = os.statvfs(directory)
        room = st.f_bavail * st.f_frsize - leave
        if room > 0:
            os.posix_fallocate(f.fileno(), f.seek(0, os.SEEK_END), room)
        chunk = b"\0" * 65536
        # What a whole block could not take, byte by byte down to the last one.
        while leave == 0:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(chunk) == 1:
                    break
                chunk = chunk[: len(chunk) // 2]
    return path
