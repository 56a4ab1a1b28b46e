#!/usr/bin/env python3
"""Descriptor export and import: listdescriptors with private keys from one wallet, imported into
a blank wallet, gives the same next addresses and, after the rescan, the same balance; a
timestamp of 0 finds an old payment and "now" does not; abortrescan during a long import's rescan
ends the call with -1 and keeps the descriptors; a locked wallet refuses even watch-only
requests (-13); the public listing's forms."""

import threading

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address, wait_for_scanning
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, wait_until

UNLOCK_NEEDED = "Error: Please enter the wallet passphrase with walletpassphrase first."
ARGS = ["-keypool=5"]
# The wallet's default descriptors: ML-DSA-87, ML-DSA-44 and bech32, receive and change.
ADDRESS_TYPES = ("mldsa87", "mldsa44", "bech32")


def import_requests(listing, timestamp):
    """The import requests that rebuild the listed descriptors."""
    requests = []
    for entry in listing["descriptors"]:
        request = {key: entry[key] for key in ("desc", "active", "internal", "range", "next_index") if key in entry}
        request["timestamp"] = timestamp
        requests.append(request)
    return requests



def synced(node, wallet):
    """Waits until `wallet` has processed the node's tip (blocks reach wallets through a queue)."""
    height = node.rpc("getblockcount")
    wait_until(lambda: node.rpc("getwalletinfo", wallet=wallet)["lastprocessedblock"]["height"] == height,
               what=f"{wallet} at height {height}")

class WalletDescriptorsTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        foreign = payout_address(node)
        node.rpc("createwallet", "src")

        def src(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="src", **kwargs)

        self.log("an old payment, then two hours and more of later blocks")
        node.rpc("generatetoaddress", 1, src("getnewaddress", "", "bech32"), 1000000)
        node.rpc("generatetoaddress", 100, foreign, 1000000, timeout=120)
        start = node.rpc("getblockheader", node.rpc("getbestblockhash"))["time"]
        node.rpc("setmocktime", start + 20000)
        node.rpc("generatetoaddress", 12, foreign, 1000000)
        synced(node, "src")
        balance = src("getbalance")
        if balance <= 0:
            raise TestFailure(f"the source wallet has no balance ({balance})")

        self.log("the public listing")
        public = src("listdescriptors")
        assert_equal(public["wallet_name"], "src", "wallet name")
        texts = [d["desc"] for d in public["descriptors"]]
        assert_equal(texts, sorted(texts), "sorted by text")
        assert_equal(len(texts), 6, "six default descriptors")
        for entry in public["descriptors"]:
            assert_equal(entry["next"], entry["next_index"], "next is next_index")
            assert_equal(entry["active"], True, "defaults are active")
        assert_equal(sum(d["internal"] for d in public["descriptors"]), 3, "three change descriptors")
        private = src("listdescriptors", True)
        assert_equal(len(private["descriptors"]), 6, "private listing")

        self.log("private descriptors into a blank wallet: same addresses, same balance")
        node.rpc("createwallet", named={"wallet_name": "copy", "blank": True})
        reply = node.rpc("importdescriptors", import_requests(private, 0), wallet="copy", timeout=120)
        assert_equal(reply, [{"success": True}] * 6, "every request imported")
        assert_equal(node.rpc("getbalance", wallet="copy"), balance, "balance after the rescan")
        for address_type in ADDRESS_TYPES:
            assert_equal(node.rpc("getnewaddress", "", address_type, wallet="copy"),
                         src("getnewaddress", "", address_type), f"next {address_type} receive address")
            assert_equal(node.rpc("getrawchangeaddress", address_type, wallet="copy"),
                         src("getrawchangeaddress", address_type), f"next {address_type} change address")
        copied = node.rpc("listdescriptors", True, wallet="copy")
        assert_equal([d["desc"] for d in copied["descriptors"]], [d["desc"] for d in private["descriptors"]],
                     "the same descriptors")

        self.log("timestamp \"now\" skips the old payment")
        node.rpc("createwallet", named={"wallet_name": "late", "blank": True})
        reply = node.rpc("importdescriptors", import_requests(private, "now"), wallet="late")
        assert_equal(reply, [{"success": True}] * 6, "imported with now")
        assert_equal(node.rpc("getbalance", wallet="late"), 0, "nothing found from now")
        assert_equal(node.rpc("rescanblockchain", wallet="late")["start_height"], 0, "full rescan")
        assert_equal(node.rpc("getbalance", wallet="late"), balance, "found by a full rescan")

        self.log("a request without a timestamp fails the call and imports nothing")
        node.rpc("createwallet", named={"wallet_name": "none", "blank": True})
        requests = import_requests(private, 0)
        del requests[1]["timestamp"]
        assert_rpc_error(-3, "Missing required timestamp field for key", node.rpc, "importdescriptors", requests,
                         wallet="none")
        assert_equal(node.rpc("listdescriptors", wallet="none")["descriptors"], [], "nothing imported")

        self.log("a locked wallet refuses even watch-only requests")
        node.rpc("createwallet", named={"wallet_name": "locked", "passphrase": "secret"})
        watch = [{"desc": node.rpc("getdescriptorinfo", f"addr({foreign})")["descriptor"], "timestamp": "now"}]
        assert_rpc_error(-13, UNLOCK_NEEDED, node.rpc, "importdescriptors", watch, wallet="locked")
        assert_rpc_error(-13, UNLOCK_NEEDED, node.rpc, "listdescriptors", True, wallet="locked")
        assert_equal(len(node.rpc("listdescriptors", wallet="locked")["descriptors"]), 6, "public while locked")
        node.rpc("createwallet", named={"wallet_name": "watch", "disable_private_keys": True, "blank": True})
        assert_equal(node.rpc("importdescriptors", watch, wallet="watch"), [{"success": True}], "watch-only import")
        assert_rpc_error(-4, "Can't get descriptor string.", node.rpc, "listdescriptors", True, wallet="watch")

        self.log("abortrescan during a long import keeps the descriptors")
        node.rpc("generatetoaddress", 2000, foreign, 1000000, timeout=600)
        for attempt in range(5):
            name = f"abort{attempt}"
            node.rpc("createwallet", named={"wallet_name": name, "blank": True})
            call = BackgroundImport(node, name, import_requests(private, 0))
            if not wait_for_scanning(node, name, call.thread):
                call.thread.join()
                continue
            aborted = node.rpc("abortrescan", wallet=name)
            call.thread.join()
            if not aborted:
                continue
            if call.error is None:
                # A request that comes after the scan's last block aborts nothing: the scan then
                # says it completed, and the import's success is the truth.
                if f"[{name}] Rescan completed" not in node.debug_log():
                    raise TestFailure(f"the aborted import answered {call.result}")
                continue
            assert_equal((call.error.code, call.error.message), (-1, "Rescan aborted by user."), "aborted import")
            assert_equal(len(node.rpc("listdescriptors", wallet=name)["descriptors"]), 6, "descriptors kept")
            break
        else:
            raise TestFailure("no import's rescan was caught running in five attempts")
        node.stop()


class BackgroundImport:
    """importdescriptors on a thread of its own."""

    def __init__(self, node, wallet, requests):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(node, wallet, requests))
        self.thread.start()

    def _run(self, node, wallet, requests):
        try:
            self.result = node.rpc("importdescriptors", requests, wallet=wallet, timeout=600)
        except RPCError as e:
            self.error = e


if __name__ == "__main__":
    WalletDescriptorsTest().main()
