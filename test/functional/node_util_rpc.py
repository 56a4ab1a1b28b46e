#!/usr/bin/env python3
"""The node and utility commands over RPC: validateaddress of every address kind regtest knows,
getdescriptorinfo, deriveaddresses over key-hash and ML-DSA-87 ranges, createmultisig against the
matching descriptors, legacy and BIP 322 message proofs, logging categories, getmemoryinfo, echo,
and setmocktime moving the clock that mined blocks take their time from."""

import base64
import json
import time

from test_framework.blocks import compact_size, dsha256, tagged_hash
from test_framework.framework import HalmiretTestFramework
from test_framework.helpers import expect_error
from test_framework.keys import extended_private_key, test_secret, wif, witness_stacks
from test_framework.util import TestFailure, assert_equal

# A published BIP 322 key-hash proof (message "Hello World"): signed under the classic hash
# type 0x01, which key-hash signatures of this network never verify under.
BIP322_SCRIPT = "00142b05d564e6a7a33c087f16e0f730d1440123799d"
BIP322_PUBLISHED = ("Hello World", "AkcwRAIgZRfIY3p7/DoVTty6YZbWS71bc5Vct9p9Fia83eRmw2QCICK/ENGfwLtptFluMGs2KsqoNSk89p"
                    "O7F29zJLUx9a/sASECx/EgAxlkQpQ9hYjgGu6EBCPMVPwVIVJqO4XCsMvViHI=")


def bip322_transactions(script, message):
    """The BIP 322 to_spend transaction and txid, and the unsigned to_sign transaction, for a
    message and an output script."""
    message_hash = tagged_hash("BIP0322-signed-message", message.encode())
    script_sig = b"\x00\x20" + message_hash
    to_spend = (bytes(4) + b"\x01" + bytes(32) + b"\xff\xff\xff\xff" + compact_size(len(script_sig)) + script_sig
                + bytes(4) + b"\x01" + bytes(8) + compact_size(len(script)) + script + bytes(4))
    txid = dsha256(to_spend)
    to_sign = bytes(4) + b"\x01" + txid + bytes(4) + b"\x00" + bytes(4) + b"\x01" + bytes(8) + b"\x01\x6a" + bytes(4)
    return to_spend.hex(), txid[::-1].hex(), to_sign.hex()


def simple_proof(stack):
    """The simple form of a BIP 322 proof: the witness stack serialized, in base64."""
    return base64.b64encode(compact_size(len(stack)) + b"".join(compact_size(len(i)) + i for i in stack)).decode()


class NodeUtilRpcTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        self.node = node
        self.keys = [wif(test_secret(i)) for i in range(3)]
        self.pubkeys = [self.info(f"wpkh({k})")["descriptor"][5:71] for k in self.keys]
        self.addresses()
        self.ranges()
        self.multisig()
        self.messages()
        self.node_commands()
        self.mock_time()
        node.stop()

    def info(self, descriptor):
        return self.node.rpc("getdescriptorinfo", descriptor)

    def checked(self, descriptor):
        return f"{descriptor}#{self.info(descriptor)['checksum']}"

    def derive(self, descriptor, *range_args):
        return self.node.rpc("deriveaddresses", self.checked(descriptor), *range_args)

    def addresses(self):
        self.log("validateaddress of each address kind, and getdescriptorinfo")
        node = self.node
        k0, k1 = self.keys[0], self.keys[1]
        kinds = [  # descriptor, script prefix, isscript, witness version
            (f"pkh({k0})", "76a914", False, None),
            (f"sh(wpkh({k0}))", "a914", True, None),
            (f"wpkh({k0})", "0014", False, 0),
            (f"wsh(multi(1,{k0},{k1}))", "0020", True, 0),
            (f"mldsa({k0})", "20", True, None),
            (f"mldsa87({k0})", "20", True, None),
            (f"mldsapolicy(1,{k0},{k1})", "51", True, None),
            (f"mldsapolicy87(2,{k0},{k1})", "52", True, None),
        ]
        seen = set()
        for descriptor, prefix, isscript, version in kinds:
            address = self.derive(descriptor)[0]
            answer = node.rpc("validateaddress", address)
            assert_equal((answer["isvalid"], answer["address"], answer["isscript"]), (True, address, isscript),
                         f"validateaddress of {descriptor[:12]}")
            if not answer["scriptPubKey"].startswith(prefix):
                raise TestFailure(f"{descriptor[:12]} pays {answer['scriptPubKey']}")
            assert_equal(answer.get("witness_version"), version, f"witness version of {descriptor[:12]}")
            seen.add(answer["scriptPubKey"])
        assert_equal(len(seen), len(kinds), "every kind pays its own script")
        # The two ML-DSA kinds differ in their kind opcode only at the end of the script.
        assert_equal([node.rpc("validateaddress", self.derive(f"{d}({k0})")[0])["scriptPubKey"][-6:]
                      for d in ("mldsa", "mldsa87")], ["5151bb", "5152bb"], "ML-DSA kind opcodes")

        valid = self.derive(f"wpkh({k0})")[0]
        refused = {
            valid[:-1] + ("q" if valid[-1] != "q" else "p"): "checksum",
            "bc1q9vza2e8x573nczrlzms0wvx3gsqjx7vavgkx0l": "main network",
        }
        for address, what in refused.items():
            answer = node.rpc("validateaddress", address)
            if answer["isvalid"] or not answer.get("error"):
                raise TestFailure(f"the address with a wrong {what} was taken: {answer}")
        tr = node.rpc("validateaddress", "ghlmrt1p" + "q" * 58)
        assert_equal(tr["isvalid"], False, "a taproot address")

        described = self.info(f"wpkh({k0})")
        assert_equal((described["isrange"], described["issolvable"], described["hasprivatekeys"]),
                     (False, True, True), "a private key-hash descriptor")
        public = self.info(described["descriptor"])
        assert_equal((public["descriptor"], public["hasprivatekeys"]), (described["descriptor"], False),
                     "its public form")
        if k0 in json.dumps(described):
            raise TestFailure("getdescriptorinfo shows the private key")
        expect_error(-5, node.rpc, "getdescriptorinfo", "wpkh(nokey)")
        message = expect_error(-5, node.rpc, "deriveaddresses", f"wpkh({k0})#aaaaaaaa")
        if "checksum" not in message.lower():
            raise TestFailure(f"a wrong checksum: {message}")

    def ranges(self):
        self.log("deriveaddresses over ranges of key-hash and ML-DSA-87 keys")
        node = self.node
        xprv = extended_private_key(b"halmiret functional test seed")
        for kind in ("wpkh", "mldsa87"):
            descriptor = f"{kind}({xprv}/0/*)"
            started = time.monotonic()
            addresses = self.derive(descriptor, [0, 19])
            elapsed = time.monotonic() - started
            assert_equal(len(set(addresses)), 20, f"{kind}: distinct addresses")
            assert_equal(self.derive(descriptor, [7, 7]), addresses[7:8], f"{kind}: one index")
            assert_equal(self.derive(descriptor, 4), addresses[:5], f"{kind}: a range given as its end")
            self.log(f"{kind}: 20 addresses in {elapsed * 1000:.0f} ms")
            change = self.derive(f"{kind}({xprv}/1/*)", [0, 19])
            if set(change) & set(addresses):
                raise TestFailure(f"{kind}: the change chain repeats receive addresses")
        public = self.info(f"wpkh({xprv}/0/*)")["descriptor"]
        assert_equal(node.rpc("deriveaddresses", public, [0, 19]), self.derive(f"wpkh({xprv}/0/*)", [0, 19]),
                     "key-hash addresses from the public form")
        ml_public = self.info(f"mldsa87({xprv}/0/*)")["descriptor"]
        expect_error(-5, node.rpc, "deriveaddresses", ml_public, [0, 1])  # no public derivation of ML-DSA keys
        message = expect_error(-8, node.rpc, "deriveaddresses", self.checked(f"wpkh({xprv}/0/*)"))
        assert_equal(message, "Range must be specified for a ranged descriptor", "a range missing")
        message = expect_error(-8, node.rpc, "deriveaddresses", self.checked(f"wpkh({self.keys[0]})"), [0, 2])
        assert_equal(message, "Range should not be specified for an un-ranged descriptor", "a range not wanted")
        expect_error(-8, node.rpc, "deriveaddresses", self.checked(f"wpkh({xprv}/0/*)"), [5, 2])

    def multisig(self):
        self.log("createmultisig against the matching descriptors")
        node = self.node
        keys = ",".join(self.pubkeys)
        for args, template in (((), "sh({})"), (("bech32",), "wsh({})"), (({"address_type": "bech32"},), "wsh({})")):
            made = node.rpc("createmultisig", 2, self.pubkeys, *args)
            descriptor = template.format(f"multi(2,{keys})")
            assert_equal(made["address"], self.derive(descriptor)[0], f"address of {args}")
            assert_equal(made["descriptor"], self.info(descriptor)["descriptor"], f"descriptor of {args}")
            decoded = node.rpc("decodescript", made["redeemScript"])
            assert_equal(decoded["asm"].split()[1:4], self.pubkeys, f"redeem script keys of {args}")
        in_order = sorted(self.pubkeys, key=bytes.fromhex)
        made = node.rpc("createmultisig", 2, self.pubkeys, {"sort": True})
        assert_equal(made["address"], self.derive(f"sh(sortedmulti(2,{keys}))")[0], "a sorted multisig")
        assert_equal(node.rpc("decodescript", made["redeemScript"])["asm"].split()[1:4], in_order, "sorted keys")
        expect_error(-8, node.rpc, "createmultisig", 4, self.pubkeys)
        expect_error(-5, node.rpc, "createmultisig", 1, self.pubkeys, "bech32m")
        expect_error(-3, node.rpc, "createmultisig", 1, self.pubkeys, {"address_type": "bech32", "other": 1})
        expect_error(-5, node.rpc, "createmultisig", 1, ["02" + "00" * 32])

    def messages(self):
        self.log("signmessagewithprivkey and verifymessage: legacy and BIP 322 proofs")
        node = self.node
        address = self.derive(f"pkh({self.keys[0]})")[0]
        signature = node.rpc("signmessagewithprivkey", self.keys[0], "Halmiret")
        assert_equal(len(base64.b64decode(signature)), 65, "a compact legacy signature")
        assert_equal(node.rpc("verifymessage", address, signature, "Halmiret"), True, "the signed message")
        assert_equal(node.rpc("verifymessage", address, signature, "Halmiret!"), False, "another message")
        other = self.derive(f"pkh({self.keys[1]})")[0]
        assert_equal(node.rpc("verifymessage", other, signature, "Halmiret"), False, "another key's address")
        expect_error(-5, node.rpc, "signmessagewithprivkey", "notakey", "Halmiret")
        expect_error(-3, node.rpc, "verifymessage", address, "%%%", "Halmiret")
        if self.keys[0] in node.debug_log():
            raise TestFailure("a private key reached the log")

        # A BIP 322 proof made here: the to_sign transaction built in Python (its to_spend txid
        # built as the published vectors build theirs), signed by the node's key-only signer, its
        # witness stack the simple-form proof.
        wpkh = self.derive(f"wpkh({self.keys[0]})")[0]
        script = bytes.fromhex(node.rpc("validateaddress", wpkh)["scriptPubKey"])
        _, to_spend, to_sign = bip322_transactions(script, "proof of funds")
        signed = node.rpc("signrawtransactionwithkey", to_sign, [self.keys[0]],
                          [{"txid": to_spend, "vout": 0, "scriptPubKey": script.hex(), "amount": 0}])
        assert_equal(signed["complete"], True, "the to_sign transaction signed")
        proof = simple_proof(witness_stacks(signed["hex"])[0][0])
        assert_equal(node.rpc("verifymessage", wpkh, proof, "proof of funds"), True, "a BIP 322 proof")
        assert_equal(node.rpc("verifymessage", wpkh, proof, "proof of fund"), False, "another message")
        other_wpkh = self.derive(f"wpkh({self.keys[1]})")[0]
        assert_equal(node.rpc("verifymessage", other_wpkh, proof, "proof of funds"), False, "another address")
        message, published = BIP322_PUBLISHED
        assert_equal(node.rpc("verifymessage", self.derive(f"raw({BIP322_SCRIPT})")[0], published, message), False,
                     "a published proof signed under the classic hash type")

        # An ML-DSA-87 proof, signed through a PSBT that names the to_spend transaction.
        mldsa = self.derive(f"mldsa87({self.keys[0]})")[0]
        script = bytes.fromhex(node.rpc("validateaddress", mldsa)["scriptPubKey"])
        to_spend_tx, _, to_sign = bip322_transactions(script, "post-quantum")
        signed = node.rpc("descriptorprocesspsbt", node.rpc("converttopsbt", to_sign),
                          [self.checked(f"mldsa87({self.keys[0]})")], {"prevtxs": [to_spend_tx]})
        assert_equal(signed["complete"], True, "the ML-DSA to_sign transaction signed")
        proof = simple_proof(witness_stacks(signed["hex"])[0][0])
        assert_equal(node.rpc("verifymessage", mldsa, proof, "post-quantum"), True, "an ML-DSA-87 proof")
        assert_equal(node.rpc("verifymessage", mldsa, proof, "pre-quantum"), False, "an ML-DSA-87 proof, other text")

        # A key-hash witness address takes a legacy signature of its key too.
        assert_equal(node.rpc("verifymessage", wpkh, signature, "Halmiret"), True, "legacy signature, witness address")

    def node_commands(self):
        self.log("logging categories, getmemoryinfo and echo")
        node = self.node
        before = node.rpc("logging")
        assert_equal((before["rpc"], before["mempool"]), (True, False), "categories from the configuration")
        after = node.rpc("logging", ["mempool", "net"])
        assert_equal((after["mempool"], after["net"], after["rpc"]), (True, True, True), "categories switched on")
        after = node.rpc("logging", [], ["net"])
        assert_equal((after["mempool"], after["net"]), (True, False), "a category switched off")
        assert_equal(set(node.rpc("logging", ["all"]).values()), {True}, "all categories")
        assert_equal(set(node.rpc("logging", [], ["all"]).values()), {False}, "none left")
        node.rpc("logging", ["rpc", "http"])
        message = expect_error(-8, node.rpc, "logging", ["nosuch"])
        assert_equal(message, "unknown logging category nosuch", "an unknown category")

        locked = node.rpc("getmemoryinfo")["locked"]
        assert_equal(sorted(locked), sorted(["used", "free", "total", "locked", "chunks_used", "chunks_free"]),
                     "locked memory statistics")
        assert_equal(locked["used"] + locked["free"], locked["total"], "used and free locked memory")
        if not node.rpc("getmemoryinfo", "mallocinfo").startswith("<malloc"):
            raise TestFailure("mallocinfo is no malloc_info document")
        expect_error(-8, node.rpc, "getmemoryinfo", "everything")
        assert_equal(node.rpc("echo", "a", 1, None, [2]), ["a", 1, None, [2]], "echo")

    def mock_time(self):
        self.log("setmocktime moves the clock that new blocks take their time from")
        node = self.node
        payout = self.derive(f"wpkh({self.keys[0]})")[0]
        node.rpc("generatetoaddress", 1, payout)
        ahead = int(time.time()) + 5000
        node.rpc("setmocktime", ahead)
        block = node.rpc("generatetoaddress", 1, payout)[0]
        assert_equal(node.rpc("getblockheader", block)["time"], ahead, "a block mined at the mock time")
        node.rpc("setmocktime", ahead + 100)
        block = node.rpc("generatetoaddress", 1, payout)[0]
        assert_equal(node.rpc("getblockheader", block)["time"], ahead + 100, "the clock follows the mock time")
        for refused in (-1, 9223372037):
            message = expect_error(-8, node.rpc, "setmocktime", refused)
            assert_equal(message, f"Mocktime must be in the range [0, 9223372036], not {refused}.", "mock time range")
        node.rpc("setmocktime", 9223372036)  # the largest whole second the clock holds
        node.rpc("setmocktime", 0)
        # Back on the real clock a new block still takes a time after its parents' median.
        block = node.rpc("generatetoaddress", 1, payout)[0]
        header = node.rpc("getblockheader", block)
        parent = node.rpc("getblockheader", header["previousblockhash"])
        if header["time"] <= parent["mediantime"]:
            raise TestFailure(f"block time {header['time']} not after the median time {parent['mediantime']}")


if __name__ == "__main__":
    NodeUtilRpcTest().main()
