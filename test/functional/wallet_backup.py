#!/usr/bin/env python3
"""Backup and restore, and funds from pruned blocks. backupwallet then restorewallet under a new
name gives the same balance, descriptors and transactions, with and without
-blockfilterindex=1; an existing name is -36, a missing backup -8, the wallet's own file is
refused (-4) and the wallet goes on working. On a node run with -prune and -fastprune,
importprunedfunds takes a payment the watching wallet never scanned, with gettxoutproof's
proof; removeprunedfunds drops it and fails (-4) the second time; a proof of a block left on a
stale branch is refused."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, wait_until

ARGS = ["-keypool=5"]


def txids(node, wallet):
    return sorted(e["txid"] for e in node.rpc("listtransactions", "*", 1000, wallet=wallet))



def synced(node, wallet):
    """Waits until `wallet` has processed the node's tip (blocks reach wallets through a queue)."""
    height = node.rpc("getblockcount")
    wait_until(lambda: node.rpc("getwalletinfo", wallet=wallet)["lastprocessedblock"]["height"] == height,
               what=f"{wallet} at height {height}")

class WalletBackupTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(ARGS)
        foreign = payout_address(node)
        node.rpc("createwallet", "w")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        self.log("a wallet with coins and a payment")
        node.rpc("generatetoaddress", 3, w("getnewaddress", "", "bech32"), 1000000)
        node.rpc("generatetoaddress", 100, foreign, 1000000, timeout=120)
        w("sendtoaddress", w("getnewaddress"), 1)
        node.rpc("generatetoaddress", 1, foreign, 1000000)
        synced(node, "w")
        balance = w("getbalance")
        descriptors = w("listdescriptors", True)["descriptors"]
        history = txids(node, "w")

        self.log("backupwallet, then restorewallet under a new name")
        backup = os.path.join(self.tmpdir, "w.bak")
        assert_equal(w("backupwallet", backup), None, "backupwallet")
        assert_equal(node.rpc("restorewallet", "restored", backup), {"name": "restored"}, "restorewallet")
        assert_equal(node.rpc("getbalance", wallet="restored"), balance, "restored balance")
        assert_equal(node.rpc("listdescriptors", True, wallet="restored")["descriptors"], descriptors, "descriptors")
        assert_equal(txids(node, "restored"), history, "transactions")

        self.log("refusals")
        message = expect_error(-36, lambda: node.rpc("restorewallet", "restored", backup))
        if not message.startswith("Failed to restore wallet. Database file exists"):
            raise TestFailure(f"restore over an existing wallet: {message}")
        assert_rpc_error(-8, "Backup file does not exist", node.rpc, "restorewallet", "other",
                         os.path.join(self.tmpdir, "missing.bak"))
        own = node.path("wallets", "w", "wallet.dat")
        if not os.path.exists(own):
            raise TestFailure(f"no wallet file at {own}")
        exists = (f"Error: Wallet backup failed! '{own}' already exists; a backup never replaces a file, "
                  "so move it out of the way first")
        assert_rpc_error(-4, exists, w, "backupwallet", own)
        assert_rpc_error(-4, exists, w, "backupwallet", os.path.dirname(own))
        assert_equal(w("getbalance"), balance, "the wallet works after the refused backup")
        node.stop()

        self.log("the same restore with block filters")
        node.start(ARGS + ["-blockfilterindex=1"])
        node.rpc("loadwallet", "w")
        assert_equal(node.rpc("restorewallet", "filtered", backup), {"name": "filtered"}, "restorewallet")
        assert_equal(node.rpc("getbalance", wallet="filtered"), balance, "balance with filters")
        assert_equal(txids(node, "filtered"), history, "equal transactions with filters")
        node.stop()

        self.log("funds from a pruned node")
        node.start(ARGS + ["-prune=1", "-fastprune"])
        node.rpc("loadwallet", "w")
        node.rpc("createwallet", named={"wallet_name": "watch", "disable_private_keys": True, "blank": True})
        address = w("getnewaddress", "", "bech32")
        txid = w("sendtoaddress", address, 2)
        block = node.rpc("generatetoaddress", 1, foreign, 1000000)[0]
        raw = w("gettransaction", txid)["hex"]
        proof = node.rpc("gettxoutproof", [txid], block)
        # The watching wallet learns of the address after the payment's block was processed.
        start = node.rpc("getblockheader", node.rpc("getbestblockhash"))["time"]
        node.rpc("setmocktime", start + 20000)
        node.rpc("generatetoaddress", 12, foreign, 1000000)
        desc = node.rpc("getdescriptorinfo", f"addr({address})")["descriptor"]
        assert_equal(node.rpc("importdescriptors", [{"desc": desc, "timestamp": "now"}], wallet="watch"),
                     [{"success": True}], "watch the address")
        assert_equal(node.rpc("listtransactions", wallet="watch"), [], "the payment was not scanned")

        assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", node.rpc,
                         "importprunedfunds", "", proof, wallet="watch")
        assert_rpc_error(-5, "Something wrong with merkleblock", node.rpc, "importprunedfunds", raw,
                         proof[:-2] + ("00" if proof[-2:] != "00" else "01"), wallet="watch")
        message = expect_error(-1, lambda: node.rpc("importprunedfunds", raw, proof[:100], wallet="watch"))
        assert_equal(message, "DataStream::read(): end of data: iostream error", "a short proof")
        assert_equal(node.rpc("importprunedfunds", raw, proof, wallet="watch"), None, "importprunedfunds")
        assert_equal(node.rpc("importprunedfunds", raw, proof, wallet="watch"), None, "a second time")
        listed = node.rpc("listtransactions", "*", 10, 0, True, wallet="watch")
        assert_equal([e["txid"] for e in listed], [txid], "one entry")
        assert_equal(listed[0]["blockhash"], block, "confirmed in the proof's block")
        assert_equal(node.rpc("getbalance", wallet="watch"), 2, "the imported funds")

        assert_equal(node.rpc("removeprunedfunds", txid, wallet="watch"), None, "removeprunedfunds")
        assert_equal(node.rpc("listtransactions", "*", 10, 0, True, wallet="watch"), [], "removed")
        assert_rpc_error(-4, f"Transaction {txid} does not belong to this wallet", node.rpc, "removeprunedfunds", txid,
                         wallet="watch")

        self.log("a proof of a block on a stale branch")
        stale_txid = w("sendtoaddress", address, 3)
        stale_block = node.rpc("generatetoaddress", 1, foreign, 1000000)[0]
        stale_raw = w("gettransaction", stale_txid)["hex"]
        stale_proof = node.rpc("gettxoutproof", [stale_txid], stale_block)
        node.rpc("invalidateblock", stale_block)
        # A later clock, so that the replacement is not the invalidated block again.
        node.rpc("setmocktime", start + 30000)
        node.rpc("generatetoaddress", 2, foreign, 1000000)
        synced(node, "watch")
        assert_rpc_error(-5, "Block not found in chain", node.rpc, "importprunedfunds", stale_raw, stale_proof,
                         wallet="watch")
        node.stop()


if __name__ == "__main__":
    WalletBackupTest().main()
