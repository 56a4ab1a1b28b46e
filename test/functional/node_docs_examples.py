#!/usr/bin/env python3
"""The example calls of README.md and doc/rpc.md work against a regtest node as written: every
block fenced as "sh doc-example" runs command by command (with the test node's data directory
and RPC port in place of the regtest defaults), each must exit 0 and answer JSON without an
error; the "sh doc-rpcauth" block makes an -rpcauth entry that the node accepts, with the
printed password, and refuses with another."""

import json
import os
import re
import subprocess

from test_framework.framework import HalmiretTestFramework
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCUMENTS = ("README.md", os.path.join("doc", "rpc.md"))
REGTEST_RPC = "127.0.0.1:25443"
REGTEST_DIR = "~/.halmiret/regtest/"


def fenced_blocks(path, info):
    """The bodies of the blocks of `path` whose fence line is exactly ```<info>."""
    with open(path, encoding="utf8") as f:
        text = f.read()
    return re.findall(r"^```" + re.escape(info) + r"\n(.*?)^```$", text, flags=re.M | re.S)


def commands(block):
    """The shell commands of a block: comment and blank lines dropped, continued lines joined."""
    result, current = [], ""
    for line in block.splitlines():
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        current += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            result.append(current)
            current = ""
    if current:
        raise TestFailure(f"a block ends inside a continued line: {current!r}")
    return result


class NodeDocsExamplesTest(HalmiretTestFramework):
    num_nodes = 1

    def localise(self, command):
        node = self.nodes[0]
        return command.replace(REGTEST_DIR, node.netdir + os.sep).replace(REGTEST_RPC, f"127.0.0.1:{node.rpc_port}")

    def run_command(self, command):
        done = subprocess.run(["bash", "-c", self.localise(command)], capture_output=True, text=True,
                              timeout=60 * self.timeout_factor)
        if done.returncode != 0:
            raise TestFailure(f"exit {done.returncode}: {command}\n{done.stderr}")
        return done.stdout

    def run_test(self):
        node = self.nodes[0]
        node.start(["-rest"])

        examples = []
        for document in DOCUMENTS:
            for block in fenced_blocks(os.path.join(ROOT, document), "sh doc-example"):
                examples += [(document, command) for command in commands(block)]
        if not any(doc == "README.md" for doc, _ in examples) or not any(doc != "README.md" for doc, _ in examples):
            raise TestFailure(f"no example blocks found in one of {DOCUMENTS}")

        for document, command in examples:
            self.log(f"{document}: {command[:100]}")
            output = self.run_command(command)
            try:
                reply = json.loads(output)
            except ValueError:
                raise TestFailure(f"{document}: the answer is no JSON: {output[:200]!r}\n{command}")
            if isinstance(reply, dict) and reply.get("error"):
                raise TestFailure(f"{document}: the call failed: {reply['error']}\n{command}")

        self.log("the documented -rpcauth entry logs in with its password, and only with it")
        (block,) = fenced_blocks(os.path.join(ROOT, "doc", "rpc.md"), "sh doc-rpcauth")
        printed = self.run_command(block).splitlines()
        entry = next(line for line in printed if line.startswith("rpcauth="))
        password = next(line for line in printed if line.startswith("password: "))[len("password: "):]
        user = entry[len("rpcauth="):].split(":", 1)[0]
        node.restart(["-rest", "-" + entry])
        assert_equal(node.rpc("getblockcount", auth=f"{user}:{password}"), node.rpc("getblockcount"),
                     "getblockcount with the -rpcauth login")
        try:
            node.rpc("getblockcount", auth=f"{user}:{password}x")
        except (RPCError, TestFailure):
            pass
        else:
            raise TestFailure("a wrong password was accepted")
        node.stop()


if __name__ == "__main__":
    NodeDocsExamplesTest().main()
