"""One node process under test: its data directory, configuration, ports, RPC client and the
checks made when it stops."""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import time
import urllib.parse

from .util import TestFailure, wait_until

RPC_IN_WARMUP = -28

# Lines that must never appear in a debug log of a node that ran and stopped normally.
BAD_LOG_LINES = ("Internal bug detected", "Assertion", "A fatal internal error", "Fatal error", "[fatal]")


class RPCError(Exception):
    def __init__(self, error):
        super().__init__(f"{error.get('code')}: {error.get('message')}")
        self.code = error.get("code")
        self.message = error.get("message")


def port_is_free(port):
    """Whether both loopback addresses can bind the port (the node binds both for RPC)."""
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((address, port))
        except OSError:
            if family == socket.AF_INET6 and not socket.has_ipv6:
                continue
            return False
        finally:
            sock.close()
    return True


class TestNode:
    def __init__(self, index, base_dir, binary, p2p_port, rpc_port, timeout_factor=1.0, lock_order_checks=True,
                 par=None):
        self.index = index
        #: The node's -par, written into its configuration; None leaves the node's default.
        self.par = par
        # Off only where a node is timed: the check's records are shared by every thread.
        self.lock_order_checks = lock_order_checks
        self.binary = binary
        self.datadir = os.path.join(base_dir, f"node{index}")
        self.netdir = os.path.join(self.datadir, "regtest")
        self.p2p_port = p2p_port
        self.rpc_port = rpc_port
        self.timeout_factor = timeout_factor
        self.process = None
        #: The arguments of the last start, which a restart uses again.
        self.extra_args = ()
        self.stdout = None
        self.stderr = None
        self.cookie = None
        self.log_start = 0
        self.last_start_seconds = None
        self.last_stop_seconds = None
        #: Gives a new (p2p, rpc) port pair when a start finds its ports taken; set by the framework.
        self.new_ports = None
        os.makedirs(self.datadir, exist_ok=True)
        self.write_config()

    # ---- files -----------------------------------------------------------------------------

    def write_config(self):
        with open(os.path.join(self.datadir, "halmiret.conf"), "w", encoding="utf8") as conf:
            conf.write("regtest=1\n[regtest]\n")
            for line in (
                "server=1",
                f"port={self.p2p_port}",
                f"rpcport={self.rpc_port}",
                "listen=0",
                "dnsseed=0",
                "fixedseeds=0",
                "listenonion=0",
                "natpmp=0",
                "upnp=0",
                "discover=0",
                "printtoconsole=0",
                "rpcdoccheck=1",
                "debug=rpc",
                "debug=http",
            ):
                conf.write(line + "\n")
            if self.par is not None:
                conf.write(f"par={int(self.par)}\n")

    def path(self, *parts):
        return os.path.join(self.netdir, *parts)

    def debug_log(self):
        try:
            with open(self.path("debug.log"), encoding="utf8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def tails(self):
        """The ends of standard error and the debug log, for failure messages."""
        text = []
        for name, content in (("stderr", self._read(self.stderr)), ("debug.log", self.debug_log())):
            text.append(f"--- {name} (tail) ---\n" + "\n".join(content.splitlines()[-30:]))
        return "\n".join(text)

    @staticmethod
    def _read(handle):
        if handle is None:
            return ""
        # Closed once the process has been waited for; what it wrote is in the file by then.
        if not handle.closed:
            handle.flush()
        with open(handle.name, encoding="utf8", errors="replace") as f:
            return f.read()

    # ---- process ---------------------------------------------------------------------------

    def start(self, extra_args=(), wait_for_rpc=True):
        """Starts the node; when another process took its ports since they were probed, moves to
        fresh ports and tries again (twice at most)."""
        self.extra_args = tuple(extra_args)
        for attempt in range(3):
            try:
                return self._start(extra_args, wait_for_rpc)
            except TestFailure as e:
                if attempt == 2 or self.new_ports is None or "Unable to bind" not in str(e):
                    raise
                self.move_ports()

    def start_until(self, ready, extra_args=(), timeout=60, what="the start", interval=0.05):
        """Starts the node without waiting for its RPC and waits until `ready()` holds or the
        process has ended, asking every `interval` seconds. A start that ended because another
        process took its ports since they were probed moves to fresh ports and starts again (twice
        at most). Answers whether the process still runs or `ready()` held; a start that must be
        refused passes a `ready` that never holds and then waits for the exit."""
        for attempt in range(3):
            self.start(extra_args, wait_for_rpc=False)
            wait_until(lambda: ready() or self.process.poll() is not None, timeout=timeout, what=what,
                       interval=interval)
            if self.process.poll() is None or ready():
                return True
            if attempt == 2 or self.new_ports is None or "Unable to bind" not in self.debug_log()[self.log_start:]:
                return False
            self.process = None
            self.stdout.close()
            self.stderr.close()
            self.move_ports()
        return False

    def move_ports(self):
        """Takes a fresh pair of ports (the node is stopped): another process took one of its own."""
        self.p2p_port, self.rpc_port = self.new_ports()
        self.write_config()

    def _start(self, extra_args, wait_for_rpc):
        if self.process is not None:
            raise TestFailure(f"node{self.index} is already running")
        self.stdout = open(os.path.join(self.datadir, "stdout.txt"), "w", encoding="utf8")
        self.stderr = open(os.path.join(self.datadir, "stderr.txt"), "w", encoding="utf8")
        # The absolute data directory keeps the relative-path warning out of the way, and a
        # permissive umask here proves that the node makes its own files private.
        self.log_start = len(self.debug_log())
        old_umask = os.umask(0o022)
        try:
            started = time.monotonic()
            # Every node but a timed one runs with the lock-order check on: a pair of locks taken in both
            # orders stops it with both orders on its standard error.
            self.process = subprocess.Popen(
                [self.binary, f"-datadir={self.datadir}", *extra_args],
                stdout=self.stdout, stderr=self.stderr, stdin=subprocess.DEVNULL,
                env={**os.environ, "HALMIRET_CHECK_LOCK_ORDER": "1" if self.lock_order_checks else "0"})
        finally:
            os.umask(old_umask)
        if wait_for_rpc:
            self.wait_for_rpc()
            self.last_start_seconds = time.monotonic() - started

    def wait_for_rpc(self):
        cookie_path = self.path(".cookie")
        # What earlier starts on this data directory logged is not this start's.
        log_start = self.log_start

        def cookie_ready():
            self._check_alive()
            if os.path.exists(cookie_path):
                return True
            # The window reports a port taken since it was probed in a message box and waits for
            # it to be closed: end it, so that start() can move to fresh ports.
            if "Unable to bind" in self.debug_log()[log_start:]:
                self.process.kill()
                self.process.wait()
                self.process = None
                self.stdout.close()
                self.stderr.close()
                raise TestFailure(f"node{self.index} could not bind its ports\n{self.tails()}")
            return False

        wait_until(cookie_ready, timeout=60, what=f"node{self.index} cookie")
        with open(cookie_path, encoding="utf8") as f:
            self.cookie = f.read().strip()

        def warmed_up():
            self._check_alive()
            try:
                self.rpc("getblockcount")
                return True
            except RPCError as e:
                if e.code == RPC_IN_WARMUP:
                    return False
                raise
            except (ConnectionError, OSError):
                return False

        wait_until(warmed_up, timeout=60, what=f"node{self.index} warm-up")

    def _check_alive(self):
        if self.process is not None and self.process.poll() is not None:
            code = self.process.returncode
            self.process = None
            raise TestFailure(f"node{self.index} exited early with {code}\n{self.tails()}")

    def rpc(self, method, *params, timeout=30, wallet=None, named=None, auth=None):
        """Calls `method` with positional `params`, or with `named` (a dict sent as the params
        object). `wallet` sends the call to "/wallet/" and the percent-encoded name, which selects
        that wallet; `auth` is "user:password" to log in with instead of the cookie."""
        if named is not None and params:
            raise TestFailure(f"{method}: positional and named parameters in one call")
        if auth is None:
            if self.cookie is None:
                raise TestFailure(f"node{self.index} has no cookie yet")
            auth = self.cookie
        path = "/" if wallet is None else "/wallet/" + urllib.parse.quote(wallet, safe="")
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                           "params": named if named is not None else list(params)})
        auth = base64.b64encode(auth.encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=timeout * self.timeout_factor)
        try:
            conn.request("POST", path, body, {"Authorization": f"Basic {auth}", "Content-Type": "application/json"})
            response = conn.getresponse()
            payload = response.read()
        finally:
            conn.close()
        try:
            reply = json.loads(payload)
        except ValueError:
            raise TestFailure(f"{method}: HTTP {response.status} with a body that is no JSON: {payload[:200]!r}")
        if reply.get("error"):
            raise RPCError(reply["error"])
        return reply["result"]

    def stop(self, expected_code=0):
        """Asks the node to stop over RPC and checks what it leaves behind."""
        started = time.monotonic()
        reply = self.rpc("stop")
        if reply != "Halmiret stopping":
            raise TestFailure(f"stop answered {reply!r}")
        self.wait_for_exit(expected_code, started)

    def restart(self, extra_args=None):
        """Stops the node over RPC and starts it again on the same data directory, with the
        arguments of its last start unless others are given."""
        args = self.extra_args if extra_args is None else extra_args
        self.stop()
        self.start(args)

    def signal(self, signum, expected_code=0):
        started = time.monotonic()
        self.process.send_signal(signum)
        self.wait_for_exit(expected_code, started)

    def wait_for_exit(self, expected_code=0, started=None, timeout=60):
        started = started if started is not None else time.monotonic()
        try:
            code = self.process.wait(timeout=timeout * self.timeout_factor)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.process = None
            raise TestFailure(f"node{self.index} did not exit within {timeout} s; killed\n{self.tails()}")
        self.last_stop_seconds = time.monotonic() - started
        self.process = None
        self.stdout.close()
        self.stderr.close()
        if code != expected_code:
            raise TestFailure(f"node{self.index} exited with {code}, expected {expected_code}\n{self.tails()}")
        self.check_clean_exit()

    def check_clean_exit(self):
        for name in (".cookie", "halmiretd.pid"):
            if os.path.exists(self.path(name)):
                raise TestFailure(f"node{self.index} left {name} behind")
        log = self.debug_log()
        for line in log.splitlines():
            if any(bad in line for bad in BAD_LOG_LINES):
                raise TestFailure(f"node{self.index} logged: {line}")
        if "Shutdown: done" not in log:
            raise TestFailure(f"node{self.index} never finished its shutdown\n{self.tails()}")

    def kill(self, keep_files=False):
        """Ends the node with SIGKILL, as a crash would; see reap()."""
        self.process.send_signal(signal.SIGKILL)
        self.reap(keep_files=keep_files)

    def reap(self, keep_files=False, timeout=None):
        """Waits for the node's process to end (a test hook may stop it) and answers its exit
        status. Unless `keep_files`, the cookie and process-id files a crash leaves are removed,
        so that the next start waits for its own."""
        code = self.process.wait(timeout=None if timeout is None else timeout * self.timeout_factor)
        self.process = None
        self.stdout.close()
        self.stderr.close()
        if not keep_files:
            for name in (".cookie", "halmiretd.pid"):
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
        return code

    def kill_if_running(self):
        """Cleanup after a failure: the node must not outlive the test."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.process = None
