#!/usr/bin/env python3
"""getblocktemplate with fee-paying transactions (fees, sigops, weight, depends), its rules,
sizes, work kinds and cache, a long poll woken by a block, proposals, and a block built in
Python from a template (166-byte header, BLAKE2b work) through submitblock and submitheader."""

import threading
import time

from test_framework.blocks import Header, block_from_template, build_block, decode_compact, merkle_root
from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.keys import Wallet, to_zelts
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal

RULES = {"rules": ["segwit", "blake2b"]}
CEILING = 87841638446235


class NodeMiningTemplatesTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        # Without the coin-age pass every transaction is chosen by its fee rate alone.
        node.start(["-blockprioritysize=0"])
        self.node = node
        self.wallet = Wallet(node)
        self.wallet.fund(6)
        self.template_requests()
        self.template_transactions()
        self.cache()
        self.long_poll()
        self.submission()
        self.stop_during_long_poll()

    def gbt(self, **fields):
        return self.node.rpc("getblocktemplate", RULES | fields)

    def template_requests(self):
        self.log("rules, sizes and work kinds of a request")
        node = self.node
        message = expect_error(-8, node.rpc, "getblocktemplate", {"rules": ["segwit"]})
        assert_equal(message, "Support for 'blake2b' rule requires explicit client support", "without blake2b")
        message = expect_error(-8, node.rpc, "getblocktemplate", {"rules": ["blake2b"]})
        if "segwit rule set" not in message:
            raise TestFailure(f"without segwit: {message}")
        template = self.gbt()
        assert_equal(template["rules"][:6], ["csv", "!segwit", "!blake2b", "!sha256d", "!fp8gym", "!poseidon2"],
                     "rules")
        assert_equal(template["height"], node.rpc("getblockcount") + 1, "template height")
        if template["version"] < 1 << 31:
            raise TestFailure(f"the version-2 bit is missing from {template['version']:#x}")
        for name in ("blockmaxweight", "blockmaxsize"):
            message = expect_error(-8, node.rpc, "getblocktemplate", RULES | {name: CEILING + 1})
            if "exceeds consensus maximum" not in message:
                raise TestFailure(f"{name} over the ceiling: {message}")
            node.rpc("getblocktemplate", RULES | {name: CEILING})
        for number, kind in enumerate(["blake2b", "sha256d", "fp8gym", "poseidon2"]):
            template = self.gbt(work_kind=kind)
            assert_equal(template["work_kind"], kind, "template work kind")
            assert_equal((template["version"] >> 8) & 3, number, f"{kind} bits of the version")
        expect_error(-8, node.rpc, "getblocktemplate", RULES | {"work_kind": "scrypt"})

    def template_transactions(self):
        self.log("a parent and child in the pool: fees, sigops, weight and depends")
        wallet = self.wallet
        _, parent, parent_fee = wallet.send(fee=3000)
        child_coin = wallet.coins.pop()
        _, child, child_fee = wallet.send(fee=5000, coin=child_coin)
        _, lone, lone_fee = wallet.send(fee=1000)
        template = self.gbt(minfeerate=1)  # a fee floor of its own: built now, not taken from the cache
        listed = {t["txid"]: (position, t) for position, t in enumerate(template["transactions"], start=1)}
        assert_equal(set(listed), {parent, child, lone}, "transactions of the template")
        for txid, fee in ((parent, parent_fee), (child, child_fee), (lone, lone_fee)):
            position, entry = listed[txid]
            decoded = self.node.rpc("decoderawtransaction", entry["data"])
            assert_equal(entry["fee"], fee, "fee of a template transaction")
            assert_equal(entry["weight"], decoded["weight"], "weight of a template transaction")
            assert_equal(entry["hash"], decoded["hash"], "wtxid of a template transaction")
            assert_equal(entry["sigops"], 1, "sigop cost of one key-hash input")
            if "priority" in entry:
                raise TestFailure("a coin-age priority without the coin-age pass")
        assert_equal(listed[child][1]["depends"], [listed[parent][0]], "the child depends on its parent")
        assert_equal(listed[parent][1]["depends"], [], "the parent spends a confirmed coin")
        if listed[parent][0] > listed[child][0]:
            raise TestFailure("the child comes before its parent")
        subsidy = self.node.rpc("getblock", self.node.rpc("getbestblockhash"), 2)["tx"][0]["vout"][0]["value"]
        assert_equal(template["coinbasevalue"], to_zelts(subsidy) + parent_fee + child_fee + lone_fee,
                     "coinbase value: subsidy and fees")
        # About 9 zelts per virtual byte for the lone spend, 27 and 45 for parent and child.
        floored = {t["txid"] for t in self.gbt(minfeerate=20)["transactions"]}
        assert_equal(floored, {parent, child}, "transactions above a fee floor of 20 zelts/vB")
        self.node.rpc("generatetoaddress", 1, self.wallet.key.address)

    def cache(self):
        self.log("the template cache: kept within 5 s of a pool change, never filled without the validity test")
        node = self.node
        now = int(time.time())
        node.rpc("setmocktime", now)

        def listed(**fields):
            return {t["txid"] for t in self.gbt(**fields)["transactions"]}

        assert_equal(listed(), set(), "a template built on the new tip")
        first = self.wallet.send(fee=2000)[1]
        assert_equal(listed(), set(), "template within 5 s of the pool change")
        assert_equal(listed(capabilities=["skip_validity_test"]), set(), "skip_validity_test within 5 s")
        node.rpc("setmocktime", now + 6)
        assert_equal(listed(capabilities=["skip_validity_test"]), {first}, "skip_validity_test 6 s later")
        # Had that one-off entered the cache, the next call would answer it unchanged.
        second = self.wallet.send(fee=2000)[1]
        assert_equal(listed(), {first, second}, "the plain template after a skipped-validity one")
        self.wallet.send(fee=2000)
        assert_equal(listed(), {first, second}, "the refreshed template is cached")
        node.rpc("setmocktime", 0)
        node.rpc("generatetoaddress", 1, self.wallet.key.address)

    def long_poll(self):
        self.log("a long poll returns once a block arrives")
        node = self.node
        template = self.gbt()
        answer = {}

        def poll():
            answer["template"] = node.rpc("getblocktemplate", RULES | {"longpollid": template["longpollid"]},
                                          timeout=60)

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        time.sleep(0.5)
        if "template" in answer:
            raise TestFailure("the long poll returned before anything changed")
        mined = node.rpc("generatetoaddress", 1, self.wallet.key.address)[0]
        poller.join(30)
        if poller.is_alive() or "template" not in answer:
            raise TestFailure("the long poll did not return after a new block")
        assert_equal(answer["template"]["previousblockhash"], mined, "long-poll template builds on the new block")

    def submission(self):
        self.log("a block built in Python from a template: proposal, submitblock, duplicates")
        node = self.node
        self.wallet.send(fee=4000)
        self.wallet.send(fee=4000, coin=self.wallet.coins.pop())
        template = self.gbt(minfeerate=1)
        assert_equal(len(template["transactions"]), 2, "transactions to include")
        block, header = block_from_template(template, self.wallet.key.script)

        unsolved, _ = block_from_template(template, self.wallet.key.script, solve=False)
        assert_equal(node.rpc("getblocktemplate", {"mode": "proposal", "data": unsolved}), None,
                     "a valid proposal (the work is not checked)")
        broken = unsolved[:len(unsolved) - 8] + "ffffffff"  # the last transaction's lock time
        assert_equal(node.rpc("getblocktemplate", {"mode": "proposal", "data": broken}), "bad-txnmrklroot",
                     "a proposal whose transactions do not match the merkle root")
        expect_error(-22, node.rpc, "getblocktemplate", {"mode": "proposal", "data": "00"})
        args = (template["version"], template["previousblockhash"], template["height"], template["curtime"],
                int(template["bits"], 16))
        greedy, greedy_header = build_block(*args, template["coinbasevalue"] + 1, self.wallet.key.script,
                                            template["transactions"])
        assert_equal(node.rpc("getblocktemplate", {"mode": "proposal", "data": greedy}), "bad-cb-amount",
                     "a proposal whose coinbase pays one zelt too much")
        parent = node.rpc("getblockheader", template["previousblockhash"])["previousblockhash"]
        aside, _ = build_block(template["version"], parent, template["height"] - 1, template["curtime"],
                               int(template["bits"], 16), 1, self.wallet.key.script, solve=False)
        assert_equal(node.rpc("getblocktemplate", {"mode": "proposal", "data": aside}),
                     "inconclusive-not-best-prevblk", "a proposal that does not build on the tip")

        assert_equal(node.rpc("submitblock", greedy), "bad-cb-amount", "submitblock of a greedy coinbase")
        assert_equal(node.rpc("getbestblockhash"), template["previousblockhash"], "the greedy block refused")
        assert_equal(node.rpc("submitblock", block), None, "submitblock of the Python block")
        assert_equal(node.rpc("getbestblockhash"), header.hash_hex(), "the Python block is the tip")
        assert_equal(node.rpc("getblock", header.hash_hex(), 1)["tx"][1:],
                     [t["txid"] for t in template["transactions"]],
                     "transactions of the submitted block")
        assert_equal(node.rpc("getrawmempool"), [], "the pool after the block")
        assert_equal(node.rpc("submitblock", block), "duplicate", "a block submitted twice")
        assert_equal(node.rpc("getblocktemplate", {"mode": "proposal", "data": block}), "duplicate",
                     "a proposal of a connected block")
        expect_error(-22, node.rpc, "submitblock", "")
        expect_error(-22, node.rpc, "submitblock", block[:-2])

        self.log("submitheader: a known parent, an unknown one and an invalid header")
        tip = node.rpc("getblockheader", header.hash_hex())
        later = Header(template["version"], header.hash_hex(), merkle_root([bytes(32)]), tip["time"] + 1,
                       int(template["bits"], 16), 1, tip["height"] + 1)
        later.solve()
        assert_equal(node.rpc("submitheader", later.serialize().hex()), None, "a header on the tip")
        tips = {t["hash"]: t["status"] for t in node.rpc("getchaintips")}
        assert_equal(tips.get(later.hash_hex()), "headers-only", "status of the submitted header")
        assert_equal(node.rpc("submitheader", later.serialize().hex()), None, "a known header again")
        orphan = Header(template["version"], "11" * 32, bytes(32), tip["time"] + 1, int(template["bits"], 16), 1,
                        tip["height"] + 1)
        message = expect_error(-25, node.rpc, "submitheader", orphan.serialize().hex())
        assert_equal(message, f"Must submit previous header ({'11' * 32}) first", "unknown parent")
        while int.from_bytes(later.hash(), "little") < decode_compact(later.bits):  # work that falls short
            later.nonce += 1
        message = expect_error(-25, node.rpc, "submitheader", later.serialize().hex())
        assert_equal(message, "high-hash", "a header without enough work")
        expect_error(-22, node.rpc, "submitheader", later.serialize().hex()[:-2])

    def stop_during_long_poll(self):
        self.log("a pending long poll does not hold up the node's shutdown")
        node = self.node
        template = self.gbt()
        ended = threading.Event()

        def poll():
            try:
                node.rpc("getblocktemplate", RULES | {"longpollid": template["longpollid"]}, timeout=60)
            except (RPCError, OSError):
                pass  # the poll may be answered, refused or cut off while the node stops
            ended.set()

        threading.Thread(target=poll, daemon=True).start()
        time.sleep(0.5)
        node.stop()
        if node.last_stop_seconds > 10 or not ended.wait(10):
            raise TestFailure(f"the stop took {node.last_stop_seconds:.1f} s with a long poll pending")


if __name__ == "__main__":
    NodeMiningTemplatesTest().main()
