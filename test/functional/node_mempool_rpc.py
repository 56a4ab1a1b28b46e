#!/usr/bin/env python3
"""The mempool commands end to end on signed spends: getrawmempool in its three forms, entries,
ancestors and descendants along a 25-transaction chain and the refused 26th, testmempoolaccept
alone and as a package, sendrawtransaction's fee cap, burn cap and ignore list placements with
their error codes, and submitpackage lifting a parent below the relay fee by its child."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.keys import Wallet, to_amount, to_zelts
from test_framework.util import TestFailure, assert_equal

CHAIN = 25
ENTRY_KEYS = ["vsize", "weight", "time", "height", "startingpriority", "currentpriority", "descendantcount",
              "descendantsize", "ancestorcount", "ancestorsize", "wtxid", "hash", "fees", "depends", "spentby",
              "bip125-replaceable", "unbroadcast"]
# One zelt per virtual byte: a relay floor above the consensus minimum, so a parent can fall
# between the two and need its child's fee.
MIN_RELAY = "0.00001"


class NodeMempoolRpcTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start([f"-minrelaytxfee={MIN_RELAY}", "-mempooltruc=enforce"])
        self.node = node
        self.wallet = Wallet(node, keys=2)
        self.wallet.fund(8)
        self.chain_of_spends()
        self.acceptance_tests()
        self.broadcast_caps()
        self.package()
        node.stop()

    def chain_of_spends(self):
        self.log("a chain of 25 spends: entries, ancestors, descendants and the refused 26th")
        node, wallet = self.node, self.wallet
        chain = []  # (txid, fee, vsize)
        coin = wallet.take()
        for i in range(CHAIN):
            raw, txid, fee = wallet.send(fee=1000 + i, coin=coin)
            chain.append((txid, fee, node.rpc("decoderawtransaction", raw)["vsize"]))
            coin = wallet.coins.pop()
        raw, _, _ = wallet.send(fee=2000, coin=coin, broadcast=False)
        message = expect_error(-26, node.rpc, "sendrawtransaction", raw)
        if not message.startswith("too-long-mempool-chain"):
            raise TestFailure(f"the 26th spend: {message}")

        txids = [txid for txid, _, _ in chain]
        assert_equal(sorted(node.rpc("getrawmempool")), sorted(txids), "plain getrawmempool")
        verbose = node.rpc("getrawmempool", True)
        sequence = node.rpc("getrawmempool", False, True)
        assert_equal(sorted(sequence["txids"]), sorted(txids), "txids of the sequence form")
        if sequence["mempool_sequence"] < CHAIN:
            raise TestFailure(f"mempool_sequence {sequence['mempool_sequence']} after {CHAIN} additions")
        message = expect_error(-8, node.rpc, "getrawmempool", True, True)
        assert_equal(message, "Verbose results cannot contain mempool sequence values.", "verbose with sequence")

        for i, (txid, fee, vsize) in enumerate(chain):
            entry = node.rpc("getmempoolentry", txid)
            assert_equal(list(entry), ENTRY_KEYS, "keys of a pool entry")
            assert_equal(verbose[txid], entry, "getrawmempool verbose entry")
            above, below = chain[:i + 1], chain[i:]
            assert_equal((entry["ancestorcount"], entry["descendantcount"]), (i + 1, CHAIN - i), f"relatives of {i}")
            assert_equal(entry["ancestorsize"], sum(v for _, _, v in above), "ancestor size")
            assert_equal(entry["descendantsize"], sum(v for _, _, v in below), "descendant size")
            fees = entry["fees"]
            assert_equal((to_zelts(fees["base"]), to_zelts(fees["ancestor"]), to_zelts(fees["descendant"])),
                         (fee, sum(f for _, f, _ in above), sum(f for _, f, _ in below)), f"fees of {i}")
            assert_equal(entry["depends"], [chain[i - 1][0]] if i else [], "depends")
            assert_equal(entry["spentby"], [chain[i + 1][0]] if i + 1 < CHAIN else [], "spentby")
            ancestors = node.rpc("getmempoolancestors", txid)
            descendants = node.rpc("getmempooldescendants", txid)
            assert_equal(sorted(ancestors), sorted(txids[:i]), f"ancestors of {i}")
            assert_equal(sorted(descendants), sorted(txids[i + 1:]), f"descendants of {i}")
        spenders = node.rpc("gettxspendingprevout", [{"txid": t, "vout": 0} for t in txids])
        assert_equal([s.get("spendingtxid") for s in spenders], txids[1:] + [None], "gettxspendingprevout")
        middle = txids[12]
        assert_equal(node.rpc("getmempoolancestors", middle, True),
                     {t: verbose[t] for t in txids[:12]}, "verbose ancestors")
        assert_equal(node.rpc("getmempooldescendants", middle, True),
                     {t: verbose[t] for t in txids[13:]}, "verbose descendants")
        for command in ("getmempoolentry", "getmempoolancestors", "getmempooldescendants"):
            message = expect_error(-5, node.rpc, command, "11" * 32)
            assert_equal(message, "Transaction not in mempool", f"{command} of an unknown txid")
        info = node.rpc("getmempoolinfo")
        assert_equal((info["size"], info["bytes"]), (CHAIN, sum(v for _, _, v in chain)), "getmempoolinfo")
        assert_equal(to_zelts(info["total_fee"]), sum(f for _, f, _ in chain), "total fee of the pool")
        node.rpc("generatetoaddress", 1, wallet.key.address)
        wallet.coins.append(coin)
        assert_equal(node.rpc("getrawmempool"), [], "the pool after the chain was mined")

    def acceptance_tests(self):
        self.log("testmempoolaccept: alone, as a package, over the fee cap, and 26 transactions")
        node, wallet = self.node, self.wallet
        parent_raw, parent, parent_fee = wallet.send(fee=1500, broadcast=False)
        child_raw, child, child_fee = wallet.send(fee=1700, coin=wallet.coins.pop(), broadcast=False)
        alone = node.rpc("testmempoolaccept", [parent_raw])[0]
        assert_equal((alone["txid"], alone["allowed"], to_zelts(alone["fees"]["base"])), (parent, True, parent_fee),
                     "a parent tested alone")
        orphan = node.rpc("testmempoolaccept", [child_raw])[0]
        assert_equal((orphan["allowed"], orphan["reject-reason"]), (False, "missing-inputs"), "a child alone")
        if "reject-details" in orphan:
            raise TestFailure("missing inputs come with details")
        both = node.rpc("testmempoolaccept", [parent_raw, child_raw])
        assert_equal([(r["txid"], r["allowed"]) for r in both], [(parent, True), (child, True)], "a package")
        assert_equal(to_zelts(both[1]["fees"]["base"]), child_fee, "the child's fee in the package")
        reversed_order = node.rpc("testmempoolaccept", [child_raw, parent_raw])
        if any("allowed" in r for r in reversed_order) or not all("package-error" in r for r in reversed_order):
            raise TestFailure(f"a child before its parent: {reversed_order}")

        # 1,500 zelts on about 110 vB is ~13.6 zelts/vB: a cap of 0.0001 COIN/kvB (10 zelts/vB) refuses it.
        capped = node.rpc("testmempoolaccept", [parent_raw], "0.0001")[0]
        assert_equal((capped["allowed"], capped["reject-reason"]), (False, "max-fee-exceeded"), "under a fee cap")
        waived = node.rpc("testmempoolaccept", [parent_raw], "0.0001", ["max-fee-exceeded"])[0]
        assert_equal(waived["allowed"], True, "the fee cap waived")
        message = expect_error(-8, node.rpc, "testmempoolaccept", [parent_raw] * 26)
        assert_equal(message, "Array must contain between 1 and 25 transactions.", "26 transactions")
        expect_error(-8, node.rpc, "testmempoolaccept", [])
        assert_equal(node.rpc("getrawmempool"), [], "testmempoolaccept leaves the pool alone")
        self.pending = (parent_raw, parent, child_raw, child)

    def broadcast_caps(self):
        self.log("sendrawtransaction: fee cap, burn cap, ignore list placement and error codes")
        node, wallet = self.node, self.wallet
        parent_raw, parent, child_raw, child = self.pending
        message = expect_error(-8, node.rpc, "sendrawtransaction", parent_raw, 1)
        assert_equal(message, "Fee rates larger than or equal to 1 COIN/kvB are not accepted", "maxfeerate 1")
        message = expect_error(-25, node.rpc, "sendrawtransaction", parent_raw, "0.0001")
        assert_equal(message, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)", "over the cap")
        message = expect_error(-25, node.rpc, "sendrawtransaction", child_raw)
        if not message.startswith("bad-txns-inputs-missingorspent"):
            raise TestFailure(f"a spend of an unknown output: {message}")
        assert_equal(node.rpc("sendrawtransaction", parent_raw, "0.99999999"), parent, "just below 1 COIN/kvB")
        assert_equal(node.rpc("sendrawtransaction", parent_raw), parent, "a transaction already in the pool")
        assert_equal(node.rpc("sendrawtransaction", child_raw, 0), child, "no cap")

        # A replacement that pays less than the transaction it replaces is refused by the pool.
        decoded = node.rpc("decoderawtransaction", parent_raw)
        coin = {"txid": parent, "vout": 0, "value": to_zelts(decoded["vout"][0]["value"]), "script": wallet.key.script}
        double, _, _ = wallet.spend([coin], [(wallet.keys[1].address, coin["value"] - 1200)])
        message = expect_error(-26, node.rpc, "sendrawtransaction", double)
        if "insufficient fee" not in message:
            raise TestFailure(f"a cheaper replacement: {message}")

        # The ignore list in position 1 (default fee cap) and in position 2 (after a fee rate).
        costly, costly_txid, _ = wallet.send(fee=3_000_000, broadcast=False)  # ~27,000 zelts/vB, over 0.1 COIN/kvB
        expect_error(-25, node.rpc, "sendrawtransaction", costly)
        assert_equal(node.rpc("sendrawtransaction", costly, ["max-fee-exceeded"]), costly_txid, "list in position 1")
        cheap, cheap_txid, _ = wallet.send(fee=1500, broadcast=False)
        expect_error(-25, node.rpc, "sendrawtransaction", cheap, "0.0001")
        assert_equal(node.rpc("sendrawtransaction", cheap, "0.0001", ["max-fee-exceeded"]), cheap_txid,
                     "list in position 2")
        message = expect_error(-3, node.rpc, "sendrawtransaction", cheap, ["max-fee-exceeded"], 1)
        assert_equal(message, "Amount is not a number or string", "an array where the fee rate stands")

        burn_coin = wallet.take()
        unsigned = node.rpc("createrawtransaction", [{"txid": burn_coin["txid"], "vout": burn_coin["vout"]}],
                            [{wallet.key.address: to_amount(burn_coin["value"] - 20000)}, {"data": "00" * 8}])
        data_output = "00" * 8 + "0a6a08" + "00" * 8
        assert_equal(unsigned.count(data_output), 1, "the data output in the unsigned transaction")
        unsigned = unsigned.replace(data_output, "01" + "00" * 7 + "0a6a08" + "00" * 8)  # burns one zelt
        burning = wallet.sign(unsigned, [burn_coin])
        message = expect_error(-25, node.rpc, "sendrawtransaction", burning)
        assert_equal(message, "Unspendable output exceeds maximum configured by user (maxburnamount)", "burn")
        # With the burn allowed the node's own output rules still refuse a data output.
        expect_error(-26, node.rpc, "sendrawtransaction", burning, 0, 1)
        wallet.coins.append(burn_coin)
        expect_error(-22, node.rpc, "sendrawtransaction", "00")
        node.rpc("generatetoaddress", 1, wallet.key.address)
        message = expect_error(-27, node.rpc, "sendrawtransaction", child_raw)
        assert_equal(message, "Transaction outputs already in utxo set", "a confirmed transaction")
        expect_error(-25, node.rpc, "sendrawtransaction", parent_raw)  # confirmed, its one output spent

    def package(self):
        self.log("submitpackage: a child pays for a version-3 parent below the relay fee")
        node, wallet = self.node, self.wallet
        # Only a parent under the version-3 rules may enter below the relay fee, carried by its child.
        parent_raw, parent, parent_fee = wallet.send(fee=20, broadcast=False, version=3)
        child_raw, child, child_fee = wallet.send(fee=5000, coin=wallet.coins.pop(), broadcast=False, version=3)
        message = expect_error(-26, node.rpc, "sendrawtransaction", parent_raw)
        if not message.startswith("min relay fee not met"):
            raise TestFailure(f"the parent alone: {message}")
        result = node.rpc("submitpackage", [parent_raw, child_raw])
        assert_equal(result["package_msg"], "success", f"package result {result}")
        entries = {r["txid"]: r for r in result["tx-results"].values()}
        assert_equal(set(entries), {parent, child}, "package members")
        assert_equal(to_zelts(entries[parent]["fees"]["base"]), parent_fee, "the parent's fee")
        vsizes = entries[parent]["vsize"] + entries[child]["vsize"]
        package_rate = (parent_fee + child_fee) * 1000 // vsizes
        assert_equal(to_zelts(entries[parent]["fees"]["effective-feerate"]), package_rate, "package fee rate")
        assert_equal(sorted(node.rpc("getrawmempool")), sorted([parent, child]), "both in the pool")
        again = node.rpc("submitpackage", [parent_raw, child_raw])
        assert_equal(again["package_msg"], "success", "a package already in the pool")
        message = expect_error(-8, node.rpc, "submitpackage", [])
        if "between 1 and 25" not in message:
            raise TestFailure(f"an empty package: {message}")
        mined = node.rpc("generatetoaddress", 1, wallet.key.address)[0]
        assert_equal(set(node.rpc("getblock", mined)["tx"][1:]), {parent, child}, "the package mined together")


if __name__ == "__main__":
    NodeMempoolRpcTest().main()
