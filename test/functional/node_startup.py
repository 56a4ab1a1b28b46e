#!/usr/bin/env python3
"""Start-up and shutdown around a running node: an option error stops start-up cleanly; a second
process on the same data directory is refused and the first stays healthy; -startupnotify sees a
node out of warm-up; -shutdownnotify still reaches RPC; a second stop during shutdown returns at
once; a start-up error caused by a file or an option names it on standard error; an emptied
blocks-directory key file is filled again from the first block file; block files on a disk that is
not mounted are named, with no rebuild advised and nothing written in their place."""

import os
import shutil
import subprocess
import sys
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, wait_until


RPC_CALL = """
import base64, http.client, json, sys
cookie, port, method, out = sys.argv[1:5]
auth = base64.b64encode(open(cookie).read().strip().encode()).decode()
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": []})
conn.request("POST", "/", body, {"Authorization": "Basic " + auth})
open(out, "w").write(conn.getresponse().read().decode())
"""


class NodeStartupTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]

        self.log("a start-up error ends the process with 1, before any process-id file, and shuts down")
        bad = subprocess.run([node.binary, f"-datadir={node.datadir}", "-maxuploadtarget=abc"],
                             capture_output=True, text=True, timeout=60)
        assert_equal(bad.returncode, 1, "exit code after a start-up error")
        if "Unable to parse -maxuploadtarget: 'abc'" not in bad.stderr:
            raise TestFailure(f"start-up error said: {bad.stderr!r}")
        if os.path.exists(node.path("halmiretd.pid")):
            raise TestFailure("a process-id file was written before the option error")

        node.start()

        self.log("a second process on the same data directory fails with the lock error")
        second = subprocess.run([node.binary, f"-datadir={node.datadir}", "-rpcport=1", "-port=2"],
                                capture_output=True, text=True, timeout=60)
        assert_equal(second.returncode, 1, "exit code of the second process")
        if "Cannot obtain a lock on directory" not in second.stderr:
            raise TestFailure(f"second process said: {second.stderr!r}")
        assert_equal(node.rpc("getblockcount"), 0, "first node after the refused second one")
        node.stop()

        self.log("a chainstate folder that cannot be written is named with the cause, and no rebuild is advised")
        chainstate = node.path("chainstate")
        immutable = subprocess.run(["chattr", "+i", chainstate], capture_output=True).returncode == 0
        if immutable:
            subprocess.run(["chattr", "-i", chainstate], check=True)
        if os.geteuid() == 0 and not immutable:
            # Permission bits do not stop root, and this file system has no immutable flag.
            self.log("skipped: chattr +i is not available here for a process run as root")
        else:
            if os.geteuid() == 0:
                # Permission bits do not stop root; the immutable flag does.
                def setup():
                    subprocess.run(["chattr", "+i", chainstate], check=True)

                def undo():
                    subprocess.run(["chattr", "-i", chainstate], check=True)
            else:
                def setup():
                    os.chmod(chainstate, 0o555)

                def undo():
                    os.chmod(chainstate, 0o755)
            run = self.expect_start_failure(
                node, [], [f"Error opening coins database: Cannot open the database in {chainstate}: "], setup, undo)
            if "reindex" in run.stderr:
                raise TestFailure(f"a rebuild was advised for a database that is intact: {run.stderr!r}")
        node.start()
        node.stop()

        self.log("-startupnotify runs once warm-up has ended; -shutdownnotify while RPC still serves")
        # The cookie changes at every start, so the commands read it from the file themselves.
        script = os.path.join(self.tmpdir, "rpc_call.py")
        with open(script, "w", encoding="utf8") as f:
            f.write(RPC_CALL)
        startup_out = os.path.join(self.tmpdir, "startup.json")
        shutdown_out = os.path.join(self.tmpdir, "shutdown.json")
        call = f"{sys.executable} {script} {node.path('.cookie')} {node.rpc_port} getblockcount"
        node.start([f"-startupnotify={call} {startup_out}", f"-shutdownnotify={call} {shutdown_out}"])
        wait_until(lambda: os.path.exists(startup_out) and os.path.getsize(startup_out) > 0, timeout=30,
                   what="the -startupnotify command")
        with open(startup_out, encoding="utf8") as f:
            text = f.read()
        if '"result":0' not in text.replace(" ", ""):
            raise TestFailure(f"-startupnotify saw {text!r}")

        self.log("a second stop during shutdown returns at once")
        assert_equal(node.rpc("stop"), "Halmiret stopping", "first stop")
        begun = time.monotonic()
        try:
            node.rpc("stop", timeout=10)
        except (RPCError, TestFailure, OSError):
            pass  # the server may be gone already; what matters is that the call does not hang
        if time.monotonic() - begun > 5:
            raise TestFailure("a second stop during shutdown waited")
        node.wait_for_exit()
        with open(shutdown_out, encoding="utf8") as f:
            text = f.read()
        if '"result":0' not in text.replace(" ", ""):
            raise TestFailure(f"-shutdownnotify saw {text!r}")

        self.log("start-up errors name their cause, with the file or option")
        settings = node.path("settings.json")

        def settings_unreadable():
            os.rename(settings, settings + ".kept")
            os.mkdir(settings)

        def settings_back():
            os.rmdir(settings)
            os.rename(settings + ".kept", settings)

        self.expect_start_failure(node, [], ["Settings file could not be read:\n" + settings + ". Please check permissions."],
                                  setup=settings_unreadable, undo=settings_back)
        xor = node.path("blocks", "xor.dat")
        first_file = node.path("blocks", "blk00000.dat")
        with open(xor, "rb") as f:
            key = f.read()
        with open(first_file, "rb") as f:
            first_bytes = f.read(8)

        def overwrite(path, data):
            with open(path, "r+b") as f:
                f.write(data)

        def key_and_genesis_gone():
            open(xor, "wb").close()
            overwrite(first_file, bytes(8))

        # An emptied key file cannot be filled from a first block file that is damaged too.
        self.expect_start_failure(node, [], [f"The blocksdir XOR key file {xor} holds 0 bytes instead of 8, and the key "
                                             f"cannot be read back from {first_file}",
                                             "delete the blocks and chainstate folders"],
                                  setup=key_and_genesis_gone, undo=lambda: overwrite(first_file, first_bytes))
        # With that file whole, the key is read back from it and written again.
        node.start()
        with open(xor, "rb") as f:
            assert_equal(f.read(), key, "the key file after the start")
        if f"held 0 bytes instead of 8; the key was read back from {first_file}" not in node.debug_log():
            raise TestFailure("the key's recovery is not logged")
        node.stop()
        self.expect_start_failure(node, ["-rpcauth=alice:nosalt"],
                                  ["Unable to start HTTP server. See debug log for details.",
                                   "Invalid -rpcauth argument: value 1 of 1 is not of the form"])
        conf = os.path.join(self.tmpdir, "nul.conf")
        with open(conf, "wb") as f:
            f.write(b"regtest=1\n[regtest]\nlisten=\0\n")
        self.expect_start_failure(node, [f"-conf={conf}"], ["parse error on line 3: the value of regtest.listen holds a NUL byte"])
        node.start()
        assert_equal(node.rpc("getblockcount"), 0, "the node starts again once the causes are gone")
        node.stop()

        self.log("block files on a -blocksdir disk that is not mounted are named, nothing is written there")
        mount = os.path.join(self.tmpdir, "mount")
        away = os.path.join(self.tmpdir, "unmounted")
        os.mkdir(mount)
        # A node whose block files are on that disk from the start.
        for folder in ("blocks", "chainstate"):
            shutil.rmtree(node.path(folder))
        node.start([f"-blocksdir={mount}"])
        node.rpc("generatetoaddress", 3, payout_address(node))
        node.stop()
        blocks = os.path.join(mount, "regtest", "blocks")
        for args in ([f"-blocksdir={mount}"], [f"-blocksdir={mount}", "-reindex=auto"]):
            run = self.expect_start_failure(
                node, args, [f"Block file blk00000.dat is missing from {blocks}, which does not exist",
                             "Is the disk that holds them mounted?"],
                setup=lambda: os.rename(os.path.join(mount, "regtest"), away))
            if "reindex" in run.stderr:
                raise TestFailure(f"a rebuild was advised for files that are elsewhere: {run.stderr!r}")
            assert_equal(os.listdir(mount), [], "the empty mount point after the start")
            os.rename(away, os.path.join(mount, "regtest"))
        node.start([f"-blocksdir={mount}"])
        assert_equal(node.rpc("getblockcount"), 3, "the height once the disk is back")
        node.stop()

    @staticmethod
    def expect_start_failure(node, args, texts, setup=None, undo=None):
        """Starts the node with `args` after `setup`; it must exit with 1 and say every one of
        `texts` on standard error. `undo` runs afterwards, whatever happened. A start whose ports
        another process took since they were probed moves to fresh ports and runs again (twice at
        most). Answers the run."""
        for attempt in range(3):
            log_start = len(node.debug_log())
            if setup:
                setup()
            try:
                run = subprocess.run([node.binary, f"-datadir={node.datadir}", *args], capture_output=True,
                                     text=True, timeout=120)
            finally:
                if undo:
                    undo()
            if attempt == 2 or node.new_ports is None or "Unable to bind" not in node.debug_log()[log_start:]:
                break
            node.p2p_port, node.rpc_port = node.new_ports()
            node.write_config()
        assert_equal(run.returncode, 1, f"exit code with {args} ({run.stderr!r})")
        for text in texts:
            if text not in run.stderr:
                raise TestFailure(f"start-up error without {text!r}: {run.stderr!r}")
        return run


if __name__ == "__main__":
    NodeStartupTest().main()
