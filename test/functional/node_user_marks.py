#!/usr/bin/env python3
"""The user's decisions about blocks outlive what follows their answer. An invalidateblock or a
reconsiderblock answered and then killed (SIGKILL) holds after the restart; a dumptxoutset that rolls
back below the fork point of a branch the user rejected leaves the node on the user's branch, with
the mark in place, before and after a restart."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address
from test_framework.util import assert_equal

BASE = 60
BRANCH = 15
# The other branch is longer: only the user's mark keeps the node off it.
LONGER = BRANCH + 5


class NodeUserMarksTest(HalmiretTestFramework):
    num_nodes = 1

    @staticmethod
    def status(node, tip):
        return {t["hash"]: t["status"] for t in node.rpc("getchaintips")}.get(tip)

    def expect_on(self, node, branch, rejected, what):
        assert_equal(node.rpc("getbestblockhash"), branch[-1], what)
        assert_equal(self.status(node, rejected[-1]), "invalid", f"the rejected branch's tip {what}")

    def run_test(self):
        node = self.nodes[0]
        node.start()
        address = payout_address(node)
        # The key 2G: the two branches' blocks differ from their first coinbase on.
        two_g = "wpkh(02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5)"
        other = node.rpc("deriveaddresses", node.rpc("getdescriptorinfo", two_g)["descriptor"])[0]
        node.rpc("generatetoaddress", BASE, address, timeout=120)
        ours = node.rpc("generatetoaddress", BRANCH, address, timeout=120)
        node.rpc("invalidateblock", ours[0])
        theirs = node.rpc("generatetoaddress", LONGER, other, timeout=120)
        node.rpc("reconsiderblock", ours[0])
        assert_equal(node.rpc("getbestblockhash"), theirs[-1], "the node on the longer branch")
        # Everything so far on disk, so that a kill below loses only what its command left unwritten.
        node.stop()
        node.start()

        self.log("an answered invalidateblock survives a SIGKILL")
        node.rpc("invalidateblock", theirs[0])
        self.expect_on(node, ours, theirs, "after invalidateblock")
        node.kill()
        node.start()
        self.expect_on(node, ours, theirs, "after a kill that followed invalidateblock")

        self.log("an answered reconsiderblock survives a SIGKILL")
        node.rpc("reconsiderblock", theirs[0])
        assert_equal(node.rpc("getbestblockhash"), theirs[-1], "after reconsiderblock")
        node.kill()
        node.start()
        assert_equal(node.rpc("getbestblockhash"), theirs[-1], "after a kill that followed reconsiderblock")
        assert_equal(self.status(node, ours[-1]), "valid-fork", "the shorter branch")

        self.log("a rollback dump below the fork point keeps the user's mark")
        node.rpc("invalidateblock", theirs[0])
        self.expect_on(node, ours, theirs, "after invalidateblock")
        result = node.rpc("dumptxoutset", node.path("below.dat"), "rollback", {"rollback": BASE - 10}, timeout=120)
        assert_equal(result["base_height"], BASE - 10, "the dump's height")
        self.expect_on(node, ours, theirs, "after the rollback dump")
        node.stop()
        node.start()
        self.expect_on(node, ours, theirs, "after a restart that followed the rollback dump")
        node.kill()
        node.start()
        self.expect_on(node, ours, theirs, "after a kill that followed the restart")
        node.stop()


if __name__ == "__main__":
    NodeUserMarksTest().main()
