#!/usr/bin/env python3
"""Raw transactions and PSBTs end to end with -txindex: getrawtransaction at verbosity 0/1/2
from the pool, the index and a given block; createrawtransaction and decoderawtransaction;
signrawtransactionwithkey; the PSBT road create -> utxoupdate -> descriptorprocess (one key per
copy) -> combine -> finalize -> send, with analyzepsbt's roles; ML-DSA-87 single-key spends and
2-of-3 policy copies merged by combinerawtransaction; inclusion proofs of txids and wtxids."""

from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.keys import (Wallet, read_compact_size, test_secret, to_amount, to_zelts, wif, with_witness,
                                 witness_stacks)
from test_framework.util import TestFailure, assert_equal, wait_until


class NodeRawTxPsbtTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start(["-txindex"])
        self.node = node
        self.wallet = Wallet(node, keys=2)
        self.wallet.fund(10)
        self.lookups()
        self.create_and_decode()
        self.sign_with_key()
        self.psbt_road()
        self.mldsa_spends()
        self.proofs()
        node.stop()

    def mine(self):
        node = self.node
        block = node.rpc("generatetoaddress", 1, self.wallet.key.address)[0]
        height = node.rpc("getblockcount")
        wait_until(lambda: node.rpc("getindexinfo", "txindex")["txindex"]["best_block_height"] == height,
                   timeout=30, what="the transaction index at the tip")
        return block

    def lookups(self):
        self.log("getrawtransaction from the pool, the index and a given block")
        node, wallet = self.node, self.wallet
        coin = wallet.coins[0]
        raw, txid, fee = wallet.send(fee=2500)
        decoded = node.rpc("decoderawtransaction", raw)
        assert_equal(node.rpc("getrawtransaction", txid), raw, "hex from the pool")
        pooled = node.rpc("getrawtransaction", txid, 1)
        assert_equal(pooled, decoded | {"hex": raw}, "verbose form from the pool")
        assert_equal(node.rpc("getrawtransaction", txid, True), pooled, "verbose given as true")

        block = self.mine()
        header = node.rpc("getblockheader", block)
        for lookup in ((txid, 2), (txid, 2, block)):
            found = node.rpc("getrawtransaction", *lookup)
            assert_equal((found["blockhash"], found["confirmations"], found["blocktime"]),
                         (block, 1, header["time"]), f"block fields of {lookup[2:] or 'the index'}")
            assert_equal(to_zelts(found["fee"]), fee, "fee at verbosity 2")
            prevout = found["vin"][0]["prevout"]
            assert_equal((to_zelts(prevout["value"]), prevout["scriptPubKey"]["hex"], prevout["generated"]),
                         (coin["value"], coin["script"], True), "prevout at verbosity 2")
            if "prevout" in node.rpc("getrawtransaction", *lookup[:1], 1, *lookup[2:])["vin"][0]:
                raise TestFailure("verbosity 1 shows a prevout")
        assert_equal(node.rpc("getrawtransaction", txid, 1, block)["in_active_chain"], True, "in the active chain")
        assert_equal(node.rpc("getrawtransaction", txid, 0, block), raw, "hex from a given block")

        node.rpc("invalidateblock", block)
        assert_equal(node.rpc("getrawtransaction", txid, 1, block)["in_active_chain"], False, "after invalidation")
        assert_equal(node.rpc("getrawtransaction", txid), raw, "back in the pool after invalidation")
        node.rpc("reconsiderblock", block)
        assert_equal(node.rpc("getrawtransaction", txid, 3), node.rpc("getrawtransaction", txid, 2), "verbosity 3")
        assert_equal(node.rpc("getrawtransaction", txid, -1), raw, "a negative verbosity")
        message = expect_error(-5, node.rpc, "getrawtransaction", txid, 0, "11" * 32)
        assert_equal(message, "Block hash not found", "unknown block")

    def create_and_decode(self):
        self.log("createrawtransaction and decoderawtransaction round trip")
        node, wallet = self.node, self.wallet
        a, b = wallet.coins[0], wallet.coins[1]
        inputs = [{"txid": a["txid"], "vout": a["vout"], "sequence": 7}, {"txid": b["txid"], "vout": b["vout"]}]
        outputs = [{wallet.keys[1].address: "1.25"}, {wallet.keys[0].address: "0.00000546"}]
        unsigned = node.rpc("createrawtransaction", inputs, outputs, 150)
        decoded = node.rpc("decoderawtransaction", unsigned)
        assert_equal([(i["txid"], i["vout"], i["sequence"]) for i in decoded["vin"]],
                     [(a["txid"], a["vout"], 7), (b["txid"], b["vout"], 0xFFFFFFFD)], "inputs")
        assert_equal([(o["scriptPubKey"]["address"], to_zelts(o["value"])) for o in decoded["vout"]],
                     [(wallet.keys[1].address, 125_000_000), (wallet.keys[0].address, 546)], "outputs")
        assert_equal((decoded["version"], decoded["locktime"]), (2, 150), "version and lock time")
        signed = wallet.sign(unsigned, [a, b])
        signed_decoded = node.rpc("decoderawtransaction", signed)
        assert_equal(signed_decoded["txid"], decoded["txid"], "signing keeps the txid")
        if signed_decoded["hash"] == decoded["hash"]:
            raise TestFailure("the witness does not change the wtxid")
        stripped = (signed_decoded["weight"] - signed_decoded["size"]) // 3
        assert_equal(stripped, decoded["size"], "stripped size of the signed transaction")
        expect_error(-8, node.rpc, "createrawtransaction", inputs, [{wallet.key.address: 1}, {wallet.key.address: 2}])
        expect_error(-5, node.rpc, "createrawtransaction", inputs, [{"ghlmrt1qinvalid": 1}])
        expect_error(-22, node.rpc, "decoderawtransaction", "0011")

    def sign_with_key(self):
        self.log("signrawtransactionwithkey: fee, a foreign key, a missing amount")
        node, wallet = self.node, self.wallet
        coin = wallet.coins[0]
        unsigned = wallet.build([coin], [(wallet.keys[1].address, coin["value"] - 1234)])
        signed = node.rpc("signrawtransactionwithkey", unsigned, [wallet.key.wif], wallet.prevtxs([coin]))
        assert_equal((signed["complete"], to_zelts(signed["fee"])), (True, 1234), "a signed spend and its fee")
        foreign = node.rpc("signrawtransactionwithkey", unsigned, [wif(test_secret(99))], wallet.prevtxs([coin]))
        assert_equal(foreign["complete"], False, "signed with a foreign key")
        assert_equal([(e["txid"], e["vout"]) for e in foreign["errors"]], [(coin["txid"], coin["vout"])], "errors")
        without_amount = [{k: v for k, v in p.items() if k != "amount"} for p in wallet.prevtxs([coin])]
        without_amount[0]["txid"] = "11" * 32  # an output the node does not know, so only the caller could say
        other = wallet.build([{"txid": "11" * 32, "vout": 0}], [(wallet.key.address, 1000)])
        message = expect_error(-3, node.rpc, "signrawtransactionwithkey", other, [wallet.key.wif], without_amount)
        if not message.startswith("Missing amount for"):
            raise TestFailure(f"a missing amount: {message}")
        expect_error(-5, node.rpc, "signrawtransactionwithkey", unsigned, ["notakey"])

    def psbt_road(self):
        self.log("PSBT: create, update, one signature per copy, combine, finalize, send")
        node, wallet = self.node, self.wallet
        wallet.send(fee=1000, outputs=2)  # one coin for each key
        self.mine()
        a, b = wallet.coins[-2], wallet.coins[-1]
        total = a["value"] + b["value"]
        inputs = [{"txid": c["txid"], "vout": c["vout"]} for c in (a, b)]
        outputs = [{wallet.key.address: to_amount(total - 3000)}]
        psbt = node.rpc("createpsbt", inputs, outputs)
        assert_equal(node.rpc("converttopsbt", node.rpc("createrawtransaction", inputs, outputs)), psbt,
                     "converttopsbt of the same transaction")
        created = node.rpc("analyzepsbt", psbt)
        assert_equal((created["next"], [i["has_utxo"] for i in created["inputs"]]), ("updater", [False, False]),
                     "a created PSBT")

        descriptors = [k.private_descriptor for k in wallet.keys]
        updated = node.rpc("utxoupdatepsbt", psbt, descriptors)
        analysis = node.rpc("analyzepsbt", updated)
        assert_equal((analysis["next"], to_zelts(analysis["fee"])), ("signer", 3000), "an updated PSBT")
        assert_equal([i["missing"]["signatures"] for i in analysis["inputs"]],
                     [[wallet.keys[0].script[4:]], [wallet.keys[1].script[4:]]], "signatures still missing")
        decoded = node.rpc("decodepsbt", updated)
        assert_equal(to_zelts(decoded["fee"]), 3000, "decodepsbt fee")
        if not all("non_witness_utxo" in i for i in decoded["inputs"]):
            raise TestFailure("the index's previous transactions are missing from the updated PSBT")

        copies = []
        for key in wallet.keys:
            # Not finalized, so the combined PSBT still needs a finalizer.
            processed = node.rpc("descriptorprocesspsbt", updated, [key.private_descriptor], None, True, False)
            assert_equal(processed["complete"], False, "one of two keys")
            copies.append(processed["psbt"])
        combined = node.rpc("combinepsbt", copies)
        assert_equal(node.rpc("analyzepsbt", combined)["next"], "finalizer", "a combined PSBT")
        finalized_psbt = node.rpc("finalizepsbt", combined, False)
        assert_equal((finalized_psbt["complete"], node.rpc("analyzepsbt", finalized_psbt["psbt"])["next"]),
                     (True, "extractor"), "finalized without extraction")
        final = node.rpc("finalizepsbt", combined)
        assert_equal(final["complete"], True, "finalizepsbt")
        accepted = node.rpc("testmempoolaccept", [final["hex"]])[0]
        assert_equal((accepted["allowed"], to_zelts(accepted["fees"]["base"])), (True, 3000), "the finished spend")
        txid = node.rpc("sendrawtransaction", final["hex"])
        assert_equal(txid, node.rpc("decodepsbt", psbt)["tx"]["txid"], "the sent transaction is the PSBT's")
        wallet.coins.remove(a)
        wallet.coins.remove(b)

        joined = node.rpc("joinpsbts", [node.rpc("createpsbt", [i], []) for i in inputs])
        assert_equal(sorted((i["txid"], i["vout"]) for i in node.rpc("decodepsbt", joined)["tx"]["vin"]),
                     sorted((i["txid"], i["vout"]) for i in inputs), "joined inputs")
        message = expect_error(-8, node.rpc, "combinepsbt", [])
        assert_equal(message, "Parameter 'txs' cannot be empty", "combinepsbt of nothing")
        expect_error(-22, node.rpc, "decodepsbt", "notbase64")
        self.mine()

    def mldsa_spends(self):
        self.log("ML-DSA-87: a single-key spend, and 2-of-3 policy copies merged into one spend")
        node, wallet = self.node, self.wallet
        mldsa = Wallet(node, first_key=30, kind="mldsa87")
        _, funding, _ = wallet.send(fee=2000, to=mldsa.key.address)
        funded = node.rpc("getrawtransaction", funding, 1)["vout"][0]
        coin = {"txid": funding, "vout": 0, "value": to_zelts(funded["value"]), "script": mldsa.key.script}
        assert_equal(funded["scriptPubKey"]["hex"], mldsa.key.script, "the ML-DSA output script")
        self.mine()

        unsigned = mldsa.build([coin], [(wallet.key.address, coin["value"] - 40000)])
        refused = node.rpc("signrawtransactionwithkey", unsigned, [mldsa.key.wif], mldsa.prevtxs([coin]))
        assert_equal((refused["complete"], len(refused["errors"])), (False, 1), "keys alone cannot sign ML-DSA")
        raw, txid, _ = mldsa.spend([coin], [(wallet.key.address, coin["value"] - 40000)])
        node.rpc("sendrawtransaction", raw)
        block = self.mine()
        assert_equal(node.rpc("getrawtransaction", txid, 1)["blockhash"], block, "the ML-DSA spend mined")

        policy_wifs = [wif(test_secret(40 + i)) for i in range(3)]
        policy = self.descriptor(f"mldsapolicy87(2,{','.join(policy_wifs)})")
        address = node.rpc("deriveaddresses", policy)[0]
        _, funding, _ = wallet.send(fee=2000, to=address)
        funded = node.rpc("getrawtransaction", funding, 1)["vout"][0]
        self.mine()
        value = to_zelts(funded["value"])
        psbt = node.rpc("createpsbt", [{"txid": funding, "vout": 0}], [{wallet.key.address: to_amount(value - 40000)}])
        full = node.rpc("descriptorprocesspsbt", psbt, [policy])
        assert_equal(full["complete"], True, "two of three keys sign the policy")
        slots = witness_stacks(full["hex"])[0][0]
        assert_equal([len(s) > 0 for s in slots], [True, True, False], "signature slots (at most k are signed)")
        # Copies that each carry one signature, as separate signers return them (the third repeats
        # the first).
        first = with_witness(full["hex"], 0, [slots[0], b"", b""])
        second = with_witness(full["hex"], 0, [b"", slots[1], b""])
        for alone in (first, second):
            if node.rpc("testmempoolaccept", [alone])[0]["allowed"]:
                raise TestFailure("one signature of a 2-of-3 policy was accepted")
        merged = node.rpc("combinerawtransaction", [first, second, first])
        assert_equal(witness_stacks(merged)[0][0], slots, "the merged slots")
        accepted = node.rpc("testmempoolaccept", [merged])[0]
        assert_equal(accepted["allowed"], True, f"the merged policy spend: {accepted}")

        # A copy whose first slot carries the second key's signature must not be merged in,
        # though that signature is valid for the transaction.
        intruder = with_witness(full["hex"], 0, [slots[1], b"", b""])
        message = expect_error(-25, node.rpc, "combinerawtransaction", [intruder, second])
        assert_equal(message, "Unable to combine Dilithium slot witnesses", "a slot with another key")
        assert_equal(node.rpc("sendrawtransaction", merged), node.rpc("decoderawtransaction", merged)["txid"],
                     "the merged spend is sent")
        self.mine()

    def descriptor(self, text):
        return f"{text}#{self.node.rpc('getdescriptorinfo', text)['checksum']}"

    def proofs(self):
        self.log("gettxoutproof and verifytxoutproof for txids and wtxids, and tampered proofs")
        node, wallet = self.node, self.wallet
        txids = [wallet.send(fee=1000 + i)[1] for i in range(3)]
        block = self.mine()
        in_block = node.rpc("getblock", block)["tx"]
        assert_equal(sorted(in_block[1:]), sorted(txids), "the block's spends")
        proof = node.rpc("gettxoutproof", [txids[0]])
        assert_equal(node.rpc("verifytxoutproof", proof), [txids[0]], "proof of one txid through the index")
        pair = node.rpc("gettxoutproof", txids[1:], block)
        assert_equal(sorted(node.rpc("verifytxoutproof", pair)), sorted(txids[1:]), "proof of two txids")

        witness = node.rpc("gettxoutproof", [txids[0]], block, {"prove_witness": True})
        wtxid = node.rpc("getrawtransaction", txids[0], 1)["hash"]
        assert_equal((witness["proven"]["blockhash"], [t["wtxid"] for t in witness["proven"]["tx"]]),
                     (block, [wtxid]), "what the witness proof proves")
        verified = node.rpc("verifytxoutproof", witness["proof"], {"verify_witness": True})
        assert_equal(([t["wtxid"] for t in verified["tx"]], verified["blockhash"], verified["confirmations"]),
                     ([wtxid], block, 1), "a verified witness proof")

        # A witness tree claiming one leaf more than the block holds must not verify. Its leaf
        # count follows the marker, the header, the transaction tree and the coinbase.
        raw = bytes.fromhex(witness["proof"])
        pos = 4 + 166 + 4
        hashes, pos = read_compact_size(raw, pos)
        flags, pos = read_compact_size(raw, pos + 32 * hashes)
        pos += flags + len(node.rpc("getrawtransaction", in_block[0], 0, block)) // 2
        assert_equal(raw[pos:pos + 4], len(in_block).to_bytes(4, "little"), "leaf count of the witness tree")
        forged = (raw[:pos] + (len(in_block) + 1).to_bytes(4, "little") + raw[pos + 4:]).hex()
        assert_equal(node.rpc("verifytxoutproof", forged, {"verify_witness": True}), {}, "a forged witness proof")
        tampered = bytearray(bytes.fromhex(proof))
        tampered[-40] ^= 1  # inside the last hash of the transaction tree
        assert_equal(node.rpc("verifytxoutproof", tampered.hex()), [], "a proof with a changed hash")
        message = expect_error(-5, node.rpc, "gettxoutproof", [txids[0]], node.rpc("getblockhash", 1))
        assert_equal(message, "Not all transactions found in specified or retrieved block", "wrong block")


if __name__ == "__main__":
    NodeRawTxPsbtTest().main()
