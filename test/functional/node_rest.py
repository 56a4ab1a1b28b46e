#!/usr/bin/env python3
"""The REST interface of a running node: without -rest every path is 404; with it, blocks,
headers, chain and deployment information, the memory pool and UTXO queries answer with the
same documents as the JSON-RPC commands, transactions come from the pool and the transaction
index, block filters come from the filter index, a block off
the active chain has no headers, and a POST is served like a GET."""

import http.client
import json

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import payout_address, payout_wif
from test_framework.util import TestFailure, assert_equal, wait_until

BLOCKS = 110


def rest(node, path, method="GET", body=b""):
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30 * node.timeout_factor)
    try:
        conn.request(method, path, body)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


def rest_json(node, path):
    status, content_type, body = rest(node, path)
    if status != 200:
        raise TestFailure(f"{path}: HTTP {status}: {body[:200]!r}")
    assert_equal(content_type, "application/json", f"content type of {path}")
    assert_equal(body[-1:], b"\n", f"line feed after {path}")
    return json.loads(body)


class NodeRestTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]

        self.log("without -rest every REST path is 404 with an empty body")
        node.start()
        genesis = node.rpc("getblockhash", 0)
        for path in ("/rest/chaininfo.json", f"/rest/block/{genesis}.bin", "/rest/mempool/info.json",
                     "/rest/getutxos.bin", f"/rest/headers/1/{genesis}.json"):
            status, _, body = rest(node, path)
            assert_equal((status, body), (404, b""), path)
        node.stop()

        node.start(["-rest", "-blockfilterindex=basic", "-txindex"])
        address = payout_address(node)
        hashes = node.rpc("generatetoaddress", BLOCKS, address, timeout=120)
        tip = hashes[-1]

        self.log("a block and its headers are the RPC documents")
        for verbosity, path in ((3, f"/rest/block/{tip}.json"), (1, f"/rest/block/notxdetails/{tip}.json")):
            assert_equal(rest_json(node, path), node.rpc("getblock", tip, verbosity), path)
        status, content_type, raw = rest(node, f"/rest/block/{tip}.bin")
        assert_equal((status, content_type), (200, "application/octet-stream"), "block bin")
        assert_equal(raw.hex(), node.rpc("getblock", tip, 0), "block bin bytes")
        assert_equal(rest(node, f"/rest/block/{tip}.hex")[2], raw.hex().encode() + b"\n", "block hex")
        headers = rest_json(node, f"/rest/headers/3/{hashes[5]}.json")
        assert_equal(headers, [node.rpc("getblockheader", h) for h in hashes[5:8]], "headers json")
        header_hex = "".join(node.rpc("getblockheader", h, False) for h in hashes[5:8])
        assert_equal(rest(node, f"/rest/headers/{hashes[5]}.hex?count=3")[2], header_hex.encode() + b"\n", "headers hex")
        assert_equal(rest_json(node, "/rest/blockhashbyheight/7.json"), {"blockhash": node.rpc("getblockhash", 7)}, "hash by height")

        self.log("chain, deployment and pool documents are the RPC documents")
        # The progress estimate moves with the clock, so it is left out of the comparison.
        chaininfo = rest_json(node, "/rest/chaininfo.json")
        rpc_chaininfo = node.rpc("getblockchaininfo")
        for info in (chaininfo, rpc_chaininfo):
            info.pop("verificationprogress")
        assert_equal(chaininfo, rpc_chaininfo, "chaininfo")
        assert_equal(rest_json(node, "/rest/deploymentinfo.json"), node.rpc("getdeploymentinfo"), "deploymentinfo")
        assert_equal(rest_json(node, f"/rest/deploymentinfo/{hashes[3]}.json"), node.rpc("getdeploymentinfo", hashes[3]),
                     "deploymentinfo of a block")

        # A pool transaction: block 1's coinbase, mature now, sent back to the payout address.
        coinbase = node.rpc("getblock", hashes[0], 2)["tx"][0]
        prevout = coinbase["vout"][0]
        raw_tx = node.rpc("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}],
                          [{address: round(prevout["value"] - 0.001, 8)}])
        wif = payout_wif()
        signed = node.rpc("signrawtransactionwithkey", raw_tx, [wif],
                          [{"txid": coinbase["txid"], "vout": 0, "scriptPubKey": prevout["scriptPubKey"]["hex"],
                            "amount": prevout["value"]}])
        if not signed.get("complete"):
            raise TestFailure(f"signing failed: {signed}")
        txid = node.rpc("sendrawtransaction", signed["hex"])
        assert_equal(rest_json(node, "/rest/mempool/info.json"), node.rpc("getmempoolinfo"), "mempool info")
        assert_equal(rest_json(node, "/rest/mempool/contents.json"), node.rpc("getrawmempool", True), "mempool contents")
        assert_equal(rest_json(node, "/rest/mempool/contents.json?verbose=false&mempool_sequence=true"),
                     node.rpc("getrawmempool", False, True), "mempool ids with sequence")
        pool_tx = rest_json(node, f"/rest/tx/{txid}.json")
        assert_equal(pool_tx["hex"], signed["hex"], "pool transaction")
        assert_equal("blockhash" in pool_tx, False, "a pool transaction has no block")
        wait_until(lambda: node.rpc("getindexinfo").get("txindex", {}).get("synced"), timeout=60, what="txindex synced")
        confirmed = rest_json(node, f"/rest/tx/{coinbase['txid']}.json")
        assert_equal(confirmed["blockhash"], hashes[0], "block of a confirmed transaction")
        assert_equal(confirmed["vout"], coinbase["vout"], "outputs as getblock shows them")

        self.log("a UTXO query reports the outputs as the block shows them, and the pool's spends")
        second = node.rpc("getblock", hashes[1], 2)["tx"][0]
        outpoints = f"{second['txid']}-0/{coinbase['txid']}-0/{second['txid']}-5"
        chain_view = rest_json(node, f"/rest/getutxos/{outpoints}.json")
        assert_equal(chain_view["bitmap"], "110", "bitmap without the pool")
        assert_equal(chain_view["chainHeight"], BLOCKS, "height")
        assert_equal(chain_view["chaintipHash"], tip, "tip")
        expected = dict(second["vout"][0])
        expected.pop("n", None)
        utxo = dict(chain_view["utxos"][0])
        assert_equal(utxo.pop("height"), 2, "coin height")
        assert_equal(utxo["value"], expected["value"], "coin value")
        for key in utxo["scriptPubKey"]:
            assert_equal(utxo["scriptPubKey"][key], expected["scriptPubKey"].get(key), f"scriptPubKey {key}")
        pool_view = rest_json(node, f"/rest/getutxos/checkmempool/{outpoints}/{txid}-0.json")
        assert_equal(pool_view["bitmap"], "1001", "bitmap with the pool")
        assert_equal(pool_view["utxos"][1]["height"], 2147483647, "height of a pool output")
        status, _, body = rest(node, "/rest/getutxos.hex", "POST", b"zz")
        assert_equal((status, body), (400, b"Parse error\r\n"), "a hex body that is not hex")

        self.log("filters come from the filter index")
        wait_until(lambda: node.rpc("getindexinfo").get("basic block filter index", {}).get("synced"),
                   timeout=60, what="filter index synced")
        status, _, filter_bin = rest(node, f"/rest/blockfilter/basic/{hashes[9]}.bin")
        assert_equal(status, 200, "filter bin")
        assert_equal(filter_bin[0], 0, "filter type byte")
        assert_equal(filter_bin[1:33][::-1].hex(), hashes[9], "filter block hash")
        assert_equal(filter_bin[33], len(filter_bin) - 34, "filter length")
        assert_equal(rest_json(node, f"/rest/blockfilter/basic/{hashes[9]}.json"), {"filter": filter_bin[34:].hex()}, "filter json")
        filter_headers = rest_json(node, f"/rest/blockfilterheaders/basic/{hashes[-3]}.json")
        assert_equal(len(filter_headers), 3, "filter headers stop at the tip")
        status, _, body = rest(node, f"/rest/blockfilter/v0/{tip}.json")
        assert_equal((status, body), (400, b"Index is not enabled for filtertype v0\r\n"), "filter type without an index")

        self.log("a block off the active chain has no headers; a POST is a GET")
        node.rpc("invalidateblock", hashes[-2])
        assert_equal(rest(node, f"/rest/headers/5/{tip}.json")[2], b"[]\n", "headers of an invalidated block")
        assert_equal(rest(node, "/rest/blockhashbyheight/110.json")[2], b"Block height out of range\r\n", "height above the tip")
        node.rpc("reconsiderblock", hashes[-2])
        assert_equal(rest(node, f"/rest/headers/5/{hashes[0]}.json", "POST"), rest(node, f"/rest/headers/5/{hashes[0]}.json"),
                     "POST and GET")
        node.stop()


if __name__ == "__main__":
    NodeRestTest().main()
