#!/usr/bin/env python3
"""A PSBT too large for the request that would carry it back is never handed out: with 1,000
key-hash inputs, each carrying its parent of 500 outputs, walletcreatefundedpsbt answers an error
that names the server's request body limit, the same limit the server names when it refuses a
body over it, and the coins it locked for lockUnspents are free again; with half the inputs the
PSBT fits, and walletprocesspsbt reads it back and signs it."""

import re
import time

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error, payout_address
from test_framework.util import TestFailure, assert_equal

COIN = 100_000_000
PARENTS = 2
OUTPUTS = 500
AMOUNT = "0.00100000"
LIMIT_TEXT = re.compile(r"exceeds the server's request body limit of (\d+) bytes")


class WalletPsbtLimitTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(["-keypool=5"])
        node.rpc("createwallet", "w")

        def w(method, *params, **kwargs):
            return node.rpc(method, *params, wallet="w", **kwargs)

        foreign = payout_address(node)
        started = time.monotonic()

        self.log(f"{PARENTS} payments of {OUTPUTS} key-hash outputs each to the wallet's own addresses")
        node.rpc("generatetoaddress", 101, w("getnewaddress", "", "bech32"))
        # The wallet's key-hash descriptor, widened to hold every output's address at once.
        desc = next(d for d in w("listdescriptors", True)["descriptors"]
                    if d["desc"].startswith("wpkh(") and d["active"] and not d["internal"])
        count = PARENTS * OUTPUTS
        imported = w("importdescriptors", [{"desc": desc["desc"], "range": [0, count + 10], "active": True,
                                            "timestamp": "now"}])
        assert_equal(imported[0]["success"], True, f"widening the descriptor: {imported}")
        public = next(d["desc"] for d in w("listdescriptors")["descriptors"]
                      if d["desc"].startswith("wpkh(") and d["active"] and not d["internal"])
        # Index 0 took the block rewards.
        addresses = node.rpc("deriveaddresses", public, [1, count])
        for p in range(PARENTS):
            w("sendmany", "", {a: AMOUNT for a in addresses[p * OUTPUTS:(p + 1) * OUTPUTS]}, timeout=120)
        node.rpc("generatetoaddress", 1, foreign)
        coins = [{"txid": u["txid"], "vout": u["vout"]} for u in w("listunspent", 1, 9999999, addresses)]
        assert_equal(len(coins), count, "coins paid to the addresses")
        self.log(f"  ready in {time.monotonic() - started:.1f} s")

        def fund(inputs):
            total = len(inputs) * round(float(AMOUNT) * COIN)
            return w("walletcreatefundedpsbt", inputs, {foreign: f"{total // COIN}.{total % COIN:08d}"}, 0,
                     {"add_inputs": False, "lockUnspents": True, "fee_rate": 1, "subtractFeeFromOutputs": [0]},
                     timeout=120)

        self.log(f"{count} inputs: refused with the limit named, no coin left locked")
        message = expect_error(-1, lambda: fund(coins))
        found = LIMIT_TEXT.search(message)
        if not found:
            raise TestFailure(f"the refusal does not name the limit: {message!r}")
        limit = int(found.group(1))
        assert_equal(len(w("listlockunspent")), 0, "coins locked after the refusal")

        self.log("the server names the same limit when it refuses a body over it")
        text = expect_error(-32600, node.rpc, "walletprocesspsbt", "A" * limit)
        assert_equal(text, f"Request body exceeds the server's limit of {limit} bytes", "the server's refusal")

        self.log(f"{count // 2} inputs: handed out, read back and signed by walletprocesspsbt")
        half = fund(coins[:count // 2])
        size = len(half["psbt"])
        self.log(f"  {size} bytes in base64 of a {limit}-byte limit")
        if size > limit:
            raise TestFailure(f"a PSBT of {size} bytes was handed out over the {limit}-byte limit")
        processed = w("walletprocesspsbt", half["psbt"], timeout=120)
        assert_equal(processed["complete"], True, "the signed PSBT is complete")
        assert_equal(len(w("listlockunspent")), count // 2, "coins locked by the PSBT handed out")
        node.stop()


if __name__ == "__main__":
    WalletPsbtLimitTest().main()
