#!/usr/bin/env python3
"""A crash around a -reindex: killed at the end of the reading of the block files, while the
rebuilt chain is connected, or 1, 5 and 30 s after the reindex finished, the node comes back at its
old tip from its own block files at the next plain start, with no peer; and the transaction index
never answers with a block the block index does not know, nor with one it has not reached."""

import re
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 400
RESTART_LIMIT = 120
ATTEMPTS = 10
UPDATE_TIP = re.compile(r"UpdateTip: new best=\S+ height=(\d+)")


class NodeReindexCrashTest(HalmiretTestFramework):
    num_nodes = 1

    def check_answers(self, node, txids):
        """Every answer of the transaction index names a block the block index knows, at or below
        the index's best block."""
        for txid in txids:
            try:
                found = node.rpc("getrawtransaction", txid, 1)
            except RPCError:
                continue
            best = node.rpc("getindexinfo", "txindex")["txindex"]["best_block_height"]
            try:
                header = node.rpc("getblockheader", found["blockhash"])
            except RPCError as e:
                raise TestFailure(f"txindex placed {txid} in {found['blockhash']}, which getblockheader "
                                  f"does not know: {e.message}")
            if header["height"] > best:
                raise TestFailure(f"txindex placed {txid} at height {header['height']}, above its best block {best}")

    def check_caught_up(self, node, txids, tip):
        """Once the index has caught up, coinbases are found in their blocks."""
        expected = {"txindex": {"synced": True, "best_block_height": BLOCKS}}
        wait_until(lambda: node.rpc("getindexinfo") == expected, timeout=60, what="txindex at the tip")
        for height in (1, BLOCKS // 2, BLOCKS):
            found = node.rpc("getrawtransaction", txids[height - 1], 1)
            assert_equal(found["blockhash"], node.rpc("getblockhash", height), f"block of coinbase {height}")
        assert_equal(node.rpc("getbestblockhash"), tip, "tip once the index caught up")

    def wait_for_line(self, node, before, pattern, what):
        """Waits for a debug.log line past offset `before` matching `pattern`; the match."""
        found = []

        def seen():
            match = re.search(pattern, node.debug_log()[before:])
            if match:
                found.append(match)
            return bool(match)

        wait_until(seen, timeout=120, what=what, interval=0.01)
        return found[0]

    def run_test(self):
        node = self.nodes[0]
        node.start(["-txindex"])
        node.rpc("generatetoaddress", BLOCKS, payout_address(node), timeout=300)
        tip = node.rpc("getbestblockhash")
        txids = [node.rpc("getblock", node.rpc("getblockhash", h))["tx"][0] for h in range(1, BLOCKS + 1)]
        node.stop()

        moments = [
            ("as the reading of the block files ends", None, 0),
            ("while the rebuilt chain is connected", UPDATE_TIP, 0),
            ("1 s after the reindex", None, 1),
            ("5 s after the reindex", None, 5),
            ("30 s after the reindex", None, 30),
        ]
        for name, activation, delay in moments:
            self.log(f"killed {name}: the next start is back at the old tip")
            # A loaded machine can read the log too late for a kill inside the activation; such a
            # kill is a crash to come back from as well, and the reindex is started again.
            for attempt in range(ATTEMPTS if activation else 1):
                before = len(node.debug_log())
                # The RPC port is bound before the block files are read, so a start that lost
                # its ports ends before this line and is moved to fresh ones.
                if not node.start_until(lambda: "Reindexing finished" in node.debug_log()[before:],
                                        ["-txindex", "-reindex"], timeout=120, what="the end of the reindex",
                                        interval=0.01):
                    raise TestFailure(f"the reindex start ended early with {node.process.returncode}\n{node.tails()}")
                self.wait_for_line(node, before, r"Reindexing finished", "the end of the reindex")
                if activation:
                    # A tip well inside the chain: more blocks stay to be connected.
                    self.wait_for_line(node, before, r"UpdateTip: new best=\S+ height=([1-9]\d{1,2}) ",
                                       "the activation of the rebuilt chain")
                time.sleep(delay)
                node.kill()
                # Read after the kill: the log is unbuffered, so it ends where the process did.
                heights = [int(h) for h in UPDATE_TIP.findall(node.debug_log()[before:])]
                self.check_restart(node, txids, tip, name)
                if not activation or (heights and heights[-1] < BLOCKS):
                    break
                self.log(f"  the kill came after the activation (tips {heights[-3:]}); again")
            else:
                raise TestFailure(f"no kill {name} in {ATTEMPTS} reindexes")

    def check_restart(self, node, txids, tip, name):
        started = time.monotonic()
        node.start(["-txindex"])
        # At once, while the chain and the index may still be catching up.
        self.check_answers(node, txids)
        wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout=RESTART_LIMIT,
                   what=f"the old tip after a kill {name}")
        self.log(f"  at the old tip {time.monotonic() - started:.1f} s after the start")
        assert_equal(node.rpc("getconnectioncount"), 0, "peers")
        info = node.rpc("getblockchaininfo")
        assert_equal((info["blocks"], info["headers"]), (BLOCKS, BLOCKS), "blocks and headers")
        assert_equal(node.rpc("getblockheader", tip)["height"], BLOCKS, "header of the old tip")
        self.check_caught_up(node, txids, tip)
        node.stop()

if __name__ == "__main__":
    NodeReindexCrashTest().main()
