#!/usr/bin/env python3
"""The RPC server across crashes and at its limits: after a SIGKILL the cookie left behind is gone
before the next start accepts, so a client that reads the cookie as soon as the port accepts is
never refused; a second process that fails on the lock, or a start without a cookie, leaves a
running node's cookie alone; a request body over the server's limit is answered with 413 and a
JSON-RPC error that names the limit, not with a cut connection."""

import base64
import json
import os
import re
import socket
import subprocess
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.util import TestFailure, assert_equal

CYCLES = 20


def post(port, auth, body, timeout=30):
    """Sends one POST with `body` (bytes) and reads the whole reply: (status, body)."""
    head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
            f"Authorization: Basic {base64.b64encode(auth.encode()).decode()}\r\nContent-Length: {len(body)}\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(head.encode() + body)
        reply = b""
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            reply += chunk
    head, _, payload = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), payload


def call(method, *params):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()


class RpcLimitsTest(HalmiretTestFramework):
    num_nodes = 1

    def lost_its_port(self, node):
        """Whether the answer came from another process: one that took the node's RPC port since
        it was probed, so that this start could not bind it and ends; the start then moves to
        fresh ports, and the stale cookie's removal is still what the cycle checks."""
        deadline = time.monotonic() + 10 * node.timeout_factor
        while "Unable to bind" not in node.debug_log()[node.log_start:]:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def answered(self, node, cookie_path, cycle):
        """Whether the node answered a call made with the cookie read as soon as its port
        accepted; a refusal of that cookie by the node itself fails the test."""
        try:
            socket.create_connection(("127.0.0.1", node.rpc_port), timeout=1).close()
        except OSError:
            return False
        try:
            with open(cookie_path, encoding="utf8") as f:
                cookie = f.read().strip()
        except FileNotFoundError:
            return False
        try:
            status, _ = post(node.rpc_port, cookie, call("getblockcount"))
        except OSError:
            return False
        if status != 401:
            return True
        if self.lost_its_port(node):
            return False
        raise TestFailure(f"cycle {cycle}: 401 with the cookie read as the port accepted")

    def run_test(self):
        node = self.nodes[0]
        cookie_path = node.path(".cookie")

        self.log(f"{CYCLES} SIGKILL and restart cycles; the cookie read as the port accepts is the server's")
        node.start()
        for cycle in range(CYCLES):
            node.kill(keep_files=True)
            if not os.path.exists(cookie_path):
                raise TestFailure("the killed node left no cookie to be stale")
            if not node.start_until(lambda: self.answered(node, cookie_path, cycle), timeout=120,
                                    what=f"an answer in cycle {cycle}", interval=0.01):
                raise TestFailure(f"cycle {cycle}: the node ended with {node.process.returncode}\n{node.tails()}")
        node.wait_for_rpc()

        self.log("neither a second process refused the lock nor a start without a cookie removes it")
        with open(cookie_path, encoding="utf8") as f:
            live = f.read().strip()
        for args in ([f"-datadir={node.datadir}", "-rpcport=1", "-port=2"],
                     [f"-datadir={node.datadir}", "-rpcport=1", "-port=2", "-rpcpassword=x", "-rpcuser=u"],
                     [f"-datadir={node.datadir}", "-rpcport=1", "-port=2", "-server=0"]):
            second = subprocess.run([node.binary, *args], capture_output=True, text=True, timeout=60)
            assert_equal(second.returncode, 1, f"exit code of a second process with {args[1:]}")
            with open(cookie_path, encoding="utf8") as f:
                assert_equal(f.read().strip(), live, f"the running node's cookie after a second process with {args[1:]}")
        assert_equal(node.rpc("getblockcount"), 0, "the running node after the second processes")

        self.log("a body over the limit gets 413 and a JSON-RPC error naming the limit")
        oversized = call("walletprocesspsbt", "A" * (32 << 20))
        status, payload = post(node.rpc_port, node.cookie, oversized, timeout=60)
        assert_equal(status, 413, "status of an oversized request")
        error = json.loads(payload)["error"]
        assert_equal(error["code"], -32600, "error code of an oversized request")
        found = re.search(r"limit of (\d+) bytes", error["message"])
        if not found:
            raise TestFailure(f"the refusal does not name the limit: {error['message']!r}")
        limit = int(found.group(1))
        padding = limit - len(call("echo", ""))
        status, payload = post(node.rpc_port, node.cookie, call("echo", "A" * padding), timeout=60)
        assert_equal(status, 200, f"status of a request of exactly {limit} bytes")
        status, _ = post(node.rpc_port, node.cookie, call("echo", "A" * (padding + 1)), timeout=60)
        assert_equal(status, 413, f"status of a request of {limit + 1} bytes")
        assert_equal(node.rpc("getblockcount"), 0, "the server after the refusals")
        node.stop()


if __name__ == "__main__":
    RpcLimitsTest().main()
