#!/usr/bin/env python3
"""A flood of unauthenticated HTTP connections that trickle their requests, against a node with an
open-files limit of 1024: the node keeps storing blocks from a peer, a working client is answered
promptly, the trickling connections are closed, and accept() failures do not fill the log."""

import base64
import json
import os
import resource
import select
import socket
import stat
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.peers import connect_once
from test_framework.util import TestFailure, assert_equal, wait_until

FLOOD = 1000
TRICKLE_SECONDS = 5
CLOSED_WITHIN = 120


def limited(node, tmpdir, soft, hard):
    """Makes `node` start under the given open-files limit, through a wrapper that execs it."""
    wrapper = os.path.join(tmpdir, f"node{node.index}_{soft}_{hard}.sh")
    with open(wrapper, "w", encoding="utf8") as f:
        f.write(f'#!/bin/sh\nexec prlimit --nofile={soft}:{hard} {node.original_binary} "$@"\n')
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    node.binary = wrapper


def soft_limit_of(pid):
    with open(f"/proc/{pid}/limits", encoding="utf8") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise TestFailure("no open-files line in /proc/PID/limits")


def timed_call(node, method, timeout=5):
    """One RPC on a fresh connection; the seconds it took, or None when it timed out."""
    auth = base64.b64encode(node.cookie.encode()).decode()
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": []}).encode()
    request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
               f"Content-Type: application/json\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=timeout) as sock:
            sock.sendall(request)
            reply = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except (socket.timeout, TimeoutError):
        return None
    except OSError as e:
        raise TestFailure(f"{method}: the connection failed: {e}")
    if not reply.startswith(b"HTTP/1.1 200"):
        raise TestFailure(f"{method} answered {reply[:200]!r}")
    return time.monotonic() - started


class RpcFloodTest(HalmiretTestFramework):
    num_nodes = 2

    def run_test(self):
        flooded, miner = self.nodes
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, FLOOD + 512)), hard))
        for node in self.nodes:
            node.original_binary = node.binary

        self.log("with soft 1024 and hard 4096 the node keeps 1024, and takes more only for a larger budget")
        limited(flooded, self.tmpdir, 1024, 4096)
        flooded.start()
        assert_equal(soft_limit_of(flooded.process.pid), 1024, "soft limit with the default budget")
        flooded.stop()
        notified = os.path.join(self.tmpdir, "child_limit.txt")
        flooded.start(["-maxconnections=1000", f"-blocknotify=ulimit -Sn > {notified}"])
        if soft_limit_of(flooded.process.pid) <= 1000 + 160:
            raise TestFailure(f"soft limit {soft_limit_of(flooded.process.pid)} for 1000 peers")
        flooded.rpc("generatetoaddress", 1, payout_address(flooded))
        wait_until(lambda: os.path.exists(notified) and os.path.getsize(notified) > 0, timeout=30,
                   what="the -blocknotify command")
        with open(notified, encoding="utf8") as f:
            assert_equal(f.read().strip(), "1024", "the soft limit a started command sees")
        flooded.stop()

        self.log(f"{FLOOD} trickling unauthenticated connections under 1024:1024")
        limited(flooded, self.tmpdir, 1024, 1024)
        flooded.start(["-listen=1", "-bind=127.0.0.1"])
        miner.start()
        connect_once(miner, flooded)
        height = flooded.rpc("getblockcount")

        flood = []
        for _ in range(FLOOD):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", flooded.rpc_port))
            flood.append(sock)
        open_socks = set(flood)
        opened = time.monotonic()
        sent_head = set()

        def trickle():
            """Sends the next byte on every socket still open; drops those the node closed."""
            _, writable, _ = select.select([], list(open_socks - sent_head), [], 0)
            for sock in writable:
                try:
                    sock.send(b"POST / HTTP/1.1\r\nHost: x\r\n")
                    sent_head.add(sock)
                except OSError:
                    open_socks.discard(sock)
            for sock in list(sent_head & open_socks):
                try:
                    sock.send(b"X")
                except OSError:
                    open_socks.discard(sock)

        def reap():
            readable, _, _ = select.select(list(open_socks), [], [], 0) if open_socks else ([], [], [])
            for sock in readable:
                try:
                    if sock.recv(4096) == b"":
                        open_socks.discard(sock)
                except OSError:
                    open_socks.discard(sock)

        slow_calls = 0
        last_trickle = 0.0
        mined = 0
        while open_socks and time.monotonic() - opened < CLOSED_WITHIN:
            if time.monotonic() - last_trickle >= TRICKLE_SECONDS:
                trickle()
                last_trickle = time.monotonic()
            took = timed_call(flooded, "getblockcount")
            if took is None or took > 5:
                slow_calls += 1
            if mined < 5:
                miner.rpc("generatetoaddress", 1, payout_address(miner))
                mined += 1
            reap()
            time.sleep(0.5)
        still_open = len(open_socks)
        closed_after = time.monotonic() - opened
        for sock in flood:
            sock.close()

        assert_equal(still_open, 0, f"trickling connections still open after {closed_after:.0f} s")
        if slow_calls > 1:
            raise TestFailure(f"{slow_calls} calls of the working client took over 5 s")
        wait_until(lambda: flooded.rpc("getblockcount") == height + mined, timeout=60,
                   what="the flooded node storing the peer's blocks")
        accept_errors = flooded.debug_log().count("Error from accept() call")
        if accept_errors > 10:
            raise TestFailure(f"{accept_errors} accept() errors logged")
        self.log(f"closed all in {closed_after:.0f} s, {slow_calls} slow calls, {accept_errors} accept() errors logged")
        miner.stop()
        flooded.stop()


if __name__ == "__main__":
    RpcFloodTest().main()
