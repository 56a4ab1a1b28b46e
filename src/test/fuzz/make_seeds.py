#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (corpus/<target>/): a handful of meaningful inputs each,
valid forms built here or taken from the test vectors in src/test/data, and edge cases. Each seed
is named after what it holds. Run again after changing a target's input layout:

    src/test/fuzz/make_seeds.py

Seeds found by fuzzing are added beside these and kept: minimised crashes, and inputs named by
their SHA-1 that scripts/fuzz.sh runs found. Those were chosen by merging a run's inputs into a
copy of the corpus (FUZZ=<target> build-fuzz/bin/fuzz -merge=1 COPY build-fuzz/corpus/<target>)
and keeping the smallest that added coverage, up to a few dozen seeds a target."""

import base64
import hashlib
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from test_framework.blocks import Header, build_block, coinbase, compact_size, dsha256, witness_commitment  # noqa: E402
from test_framework.keys import base58check, test_secret, wif  # noqa: E402

DATA = os.path.join(ROOT, "src", "test", "data")
CORPUS = os.path.join(HERE, "corpus")
REGTEST_GENESIS_BITS = 0x207FFFFF


def u8(n):
    return bytes([n & 0xFF])


def u16(n):
    return struct.pack("<H", n)


def u32(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


def chunk(data):
    """A piece with the two-byte length prefix the targets read."""
    return u16(len(data)) + data


def vector(path):
    with open(os.path.join(DATA, path), encoding="utf-8") as f:
        return json.load(f)


SEEDS = {}


def seed(target, name, *parts):
    """One seed of `target`: the parts joined, text as UTF-8."""
    data = b"".join(p.encode() if isinstance(p, str) else p for p in parts)
    SEEDS.setdefault(target, {})[name] = bytes(data)


BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_address(hrp, version, program):
    """BIP 173/350 segwit address (bech32 for version 0, bech32m otherwise)."""
    def polymod(values):
        chk = 1
        for v in values:
            top = chk >> 25
            chk = (chk & 0x1FFFFFF) << 5 ^ v
            for i, g in enumerate([0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]):
                chk ^= g if (top >> i) & 1 else 0
        return chk
    acc, bits, data = 0, 0, [version]
    for b in program:
        acc, bits = (acc << 8) | b, bits + 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    const = 1 if version == 0 else 0x2BC830A3
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    mod = polymod(expanded + data + [0] * 6) ^ const
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + [(mod >> 5 * (5 - i)) & 31 for i in range(6)])


REGTEST_HRP = "ghlmrt"
P2WPKH_ADDRESS = bech32_address(REGTEST_HRP, 0, bytes(range(20)))

# ---- Consensus objects -------------------------------------------------------------------------

PAYOUT = bytes.fromhex("0014") + bytes(range(20))
block_hex, header = build_block(0x80000000, "00" * 32, 1, 1_700_000_000, REGTEST_GENESIS_BITS, 50 * 10**8,
                                PAYOUT.hex(), solve=False)
BLOCK = bytes.fromhex(block_hex)
HEADER = header.serialize()
COINBASE, _ = coinbase(1, 50 * 10**8, PAYOUT, b"")
CLASSIC_HEADER = u32(1) + bytes(32) + bytes(range(32)) + u32(1_700_000_000) + u32(REGTEST_GENESIS_BITS) + u32(7)


def legacy_tx(inputs=1, outputs=1, script_sig=b"\x51", script=b"\x51"):
    body = u32(2) + compact_size(inputs)
    for i in range(inputs):
        body += bytes([i + 1]) * 32 + u32(i) + compact_size(len(script_sig)) + script_sig + u32(0xFFFFFFFE)
    body += compact_size(outputs)
    for i in range(outputs):
        body += struct.pack("<q", 1000 * (i + 1)) + compact_size(len(script)) + script
    return body + u32(0)


def witness_tx():
    inputs = compact_size(1) + bytes([7]) * 32 + u32(0) + b"\x00" + u32(0xFFFFFFFF)
    outputs = compact_size(1) + struct.pack("<q", 5000) + compact_size(len(PAYOUT)) + PAYOUT
    witness = compact_size(2) + compact_size(72) + bytes(72) + compact_size(33) + b"\x02" + bytes(32)
    return u32(2) + b"\x00\x01" + inputs + outputs + witness + u32(0)


TX = legacy_tx()
WTX = witness_tx()

for name, data in [("header_v2", HEADER), ("header_classic", CLASSIC_HEADER), ("truncated_v2", HEADER[:100]),
                   ("v2_flag_classic_size", HEADER[:80]), ("empty", b"")]:
    seed("block_header", name, data)

seed("tx_block", "tx_legacy", u8(0) + TX)
seed("tx_block", "tx_witness", u8(0) + WTX)
seed("tx_block", "tx_two_in_two_out", u8(0) + legacy_tx(2, 2))
seed("tx_block", "block_coinbase_only", u8(1) + BLOCK)
seed("tx_block", "block_with_pow_check", u8(3) + BLOCK)
seed("tx_block", "block_truncated", u8(1) + BLOCK[:200])

seed("locator", "empty", compact_size(0) + bytes(32))
seed("locator", "one_hash", u32(70016) + compact_size(1) + bytes(range(32)) + bytes(32))
seed("locator", "huge_count", u32(70016) + b"\xfe\xff\xff\xff\x7f")
# A getheaders payload at the most hashes a peer may send, one over, and one cut inside a hash.
seed("locator", "max_hashes", u32(70016) + compact_size(101) + b"".join(bytes([i]) * 32 for i in range(101)) + bytes(32))
seed("locator", "one_over", u32(70016) + compact_size(102) + bytes(32 * 102) + bytes(32))
seed("locator", "cut_in_hash", u32(70016) + compact_size(2) + bytes(40))
seed("locator", "no_stop_hash", u32(70016) + compact_size(1) + bytes(32))
# Entries zero but for their first byte name the target's blocks: 0-24 its chain (the active
# chain ends at 18), 25-28 a side branch off 10.
def indexed(*numbers):
    return b"".join(bytes([n]) + bytes(31) for n in numbers)


seed("locator", "side_then_chain", u32(70016) + compact_size(3) + indexed(27, 12, 0) + indexed(5))
seed("locator", "ahead_of_the_tip", u32(70016) + compact_size(2) + indexed(22, 3) + indexed(30))
seed("locator", "unknown_then_side", u32(70016) + compact_size(2) + bytes(range(1, 33)) + indexed(26) + bytes(32))

cmpct = HEADER + struct.pack("<Q", 42) + compact_size(0) + compact_size(1) + compact_size(0) + COINBASE
seed("compact_block", "coinbase_prefilled", u8(0) + chunk(cmpct))
seed("compact_block", "one_short_id", u8(0) + chunk(HEADER + struct.pack("<Q", 1) + compact_size(1) + bytes(6)
                                                    + compact_size(1) + compact_size(0) + COINBASE)
     + bytes(32) + compact_size(1) + TX)
seed("compact_block", "getblocktxn", u8(1) + bytes(32) + compact_size(3) + compact_size(0) + compact_size(0)
     + compact_size(5))
seed("compact_block", "no_transactions", u8(0) + chunk(HEADER + bytes(8) + compact_size(0) + compact_size(0)))

bloom = compact_size(8) + bytes([0xFF] * 8) + u32(5) + u32(0x1234) + u8(1)
seed("bloom_filter", "filter_and_tx", chunk(bloom) + chunk(TX) + chunk(b"key"))
seed("bloom_filter", "too_many_funcs", chunk(compact_size(1) + b"\x00" + u32(51) + u32(0) + u8(0)))
seed("bloom_filter", "oversized", chunk(compact_size(36001) + bytes(36001) + u32(1) + u32(0) + u8(0)))

seed("headers_presync", "one_header", u32(1000) + u8(0) + u8(0) + chunk(compact_size(1) + HEADER))
seed("headers_presync", "two_batches", u32(1) + u8(8) + u8(1) + chunk(compact_size(1) + HEADER)
     + u8(0) + chunk(compact_size(2) + HEADER + HEADER))
seed("headers_presync", "classic_header", u32(5) + u8(0) + u8(0) + chunk(compact_size(1) + CLASSIC_HEADER))

# ---- Peer messages -----------------------------------------------------------------------------


def msg(index, payload):
    return u8(index) + chunk(payload)


def version_payload(version=70016, services=0x409, relay=True):
    addr = struct.pack("<Q", 0) + bytes(10) + b"\xff\xff" + bytes([127, 0, 0, 1]) + struct.pack(">H", 18444)
    return (struct.pack("<iQq", version, services, 1_700_000_000) + addr + addr + struct.pack("<Q", 99)
            + compact_size(6) + b"/fuzz/" + struct.pack("<i", 0) + (b"\x01" if relay else b"\x00"))


def addr_v1(n):
    out = compact_size(n)
    for i in range(n):
        out += u32(1_700_000_000) + struct.pack("<Q", 1) + bytes(10) + b"\xff\xff" + bytes([10, 0, (i + 1) >> 8, (i + 1) & 0xFF]) \
            + struct.pack(">H", 18444)
    return out


def addr_v2():
    entries = [(1, bytes([1, 2, 3, 4])), (2, bytes(range(16))), (4, bytes(32)), (5, bytes(32)), (6, b"\xfc" + bytes(15)),
               (3, bytes(10))]
    out = compact_size(len(entries))
    for net, raw in entries:
        out += u32(1_700_000_000) + compact_size(1) + u8(net) + compact_size(len(raw)) + raw + struct.pack(">H", 8333)
    return out


INV = compact_size(2) + u32(1) + bytes(range(32)) + u32(2) + bytes(32)
LOCATOR = u32(70016) + compact_size(1) + bytes(32) + bytes(32)
# The families' type lists, in the order of p2p.cpp.
seed("p2p_version", "handshake", u8(0) + msg(0, version_payload()) + msg(1, b""))
seed("p2p_version", "before_version", u8(1) + msg(8, struct.pack("<Q", 5)) + msg(0, version_payload()) + msg(2, b"")
     + msg(3, b"") + msg(1, b""))
seed("p2p_version", "old_version", u8(0) + msg(0, version_payload(version=209)))
seed("p2p_version", "short_version", u8(1) + msg(0, version_payload()[:30]))
seed("p2p_version", "sendtxrcncl_after_verack", u8(1) + msg(0, version_payload()) + msg(6, u32(1) + struct.pack("<Q", 7))
     + msg(1, b"") + msg(7, struct.pack("<q", 1000)))
seed("p2p_addr", "addr", u8(0) + msg(0, addr_v1(3)))
seed("p2p_addr", "addrv2_every_network", u8(1) + msg(1, addr_v2()))
seed("p2p_addr", "addr_too_many", u8(0) + msg(0, compact_size(1001)))
seed("p2p_addr", "getaddr", u8(1) + msg(2, b""))
seed("p2p_inv", "inv", u8(0) + msg(0, INV))
seed("p2p_inv", "getdata", u8(1) + msg(1, INV))
seed("p2p_inv", "notfound", u8(0) + msg(2, INV))
seed("p2p_inv", "inv_too_many", u8(0) + msg(0, compact_size(50001)))
seed("p2p_headers", "headers_v2", u8(0) + msg(0, compact_size(1) + HEADER + b"\x00"))
seed("p2p_headers", "headers_classic", u8(0) + msg(0, compact_size(1) + CLASSIC_HEADER + b"\x00"))
seed("p2p_headers", "getheaders", u8(1) + msg(1, LOCATOR))
seed("p2p_headers", "getblocks", u8(0) + msg(2, LOCATOR) + msg(3, b""))
seed("p2p_tx_block", "tx", u8(2) + msg(0, TX))
seed("p2p_tx_block", "tx_witness", u8(2) + msg(0, WTX))
seed("p2p_tx_block", "block", u8(0) + msg(1, BLOCK))
seed("p2p_compact", "sendcmpct_cmpctblock", u8(0) + msg(0, b"\x01" + struct.pack("<Q", 2)) + msg(1, cmpct))
seed("p2p_compact", "getblocktxn", u8(1) + msg(2, bytes(32) + compact_size(1) + compact_size(0)))
seed("p2p_compact", "blocktxn", u8(0) + msg(3, bytes(32) + compact_size(1) + TX))
seed("p2p_bloom", "filterload_add_clear", u8(2) + msg(0, bloom) + msg(1, compact_size(3) + b"abc") + msg(2, b"")
     + msg(3, b""))
seed("p2p_bloom", "filteradd_too_long", u8(2) + msg(0, bloom) + msg(1, compact_size(521) + bytes(521)))
seed("p2p_cfilters", "getcfilters", u8(0) + msg(0, u8(0) + u32(0) + bytes(32)))
seed("p2p_cfilters", "getcfheaders", u8(1) + msg(1, u8(0) + u32(0) + bytes(32)))
seed("p2p_cfilters", "getcfcheckpt", u8(0) + msg(2, u8(0) + bytes(32)))
seed("p2p_control", "sendcmpct_v2", u8(0) + msg(0, b"\x01" + struct.pack("<Q", 2)))
seed("p2p_control", "feefilter", u8(1) + msg(1, struct.pack("<q", 1000)))
seed("p2p_control", "feefilter_negative", u8(1) + msg(1, struct.pack("<q", -1)))
seed("p2p_control", "sendtxrcncl", u8(0) + msg(2, u32(1) + struct.pack("<Q", 1)))
seed("p2p_control", "ping_pong", u8(0) + msg(3, struct.pack("<Q", 9)) + msg(4, struct.pack("<Q", 9)))


# ---- Signatures and keys -----------------------------------------------------------------------

mldsa = vector("mldsa/sigver.json")
cases = mldsa if isinstance(mldsa, list) else mldsa.get("cases", mldsa.get("tests", []))
MLDSA44_PK, MLDSA44_SIG = bytes(1312), bytes(2420)
for case in cases if isinstance(cases, list) else []:
    pk, sig = case.get("pk_hex"), case.get("signature_hex")
    if pk and sig and len(pk) == 2 * 1312 and len(sig) == 2 * 2420:
        MLDSA44_PK, MLDSA44_SIG = bytes.fromhex(pk), bytes.fromhex(sig)
        break
seed("mldsa", "single44", u8(0) + chunk(MLDSA44_PK + MLDSA44_SIG))
seed("mldsa", "single87_zero", u8(1) + chunk(bytes(2592 + 4627)))
seed("mldsa", "policy44_two_keys", u8(2) + chunk(MLDSA44_PK + MLDSA44_SIG) + chunk(MLDSA44_PK + bytes(2420)))
seed("mldsa", "short_item", u8(0) + chunk(bytes(100)))
seed("mldsa", "empty_witness", u8(0))

seed("sighash", "legacy_all", chunk(TX) + u8(0) + u32(1) + bytes(7) + chunk(b"\x51") + u8(1) + b"\x51" + bytes(7) + u8(1))
seed("sighash", "unified", chunk(WTX) + u8(0) + u32(0x21) + bytes(7) + chunk(PAYOUT) + u8(len(PAYOUT)) + PAYOUT
     + bytes(7) + u8(1))
seed("sighash", "single_no_output", chunk(legacy_tx(2, 1)) + u8(1) + u32(3) + bytes(7) + chunk(b""))
seed("sighash", "taproot_default", chunk(WTX) + u8(0) + u32(0) + bytes(7) + chunk(b"") + u8(34) + b"\x51\x20"
     + bytes(32) + bytes(7) + u8(1))

bip322 = vector("bip322/basic-test-vectors.json")
for i, case in enumerate(bip322["simple"][:2]):
    for j, signature in enumerate(case["bip322_signatures"][:1] if isinstance(case["bip322_signatures"], list) else []):
        seed("message_verify", f"bip322_simple_{i}", f"{P2WPKH_ADDRESS}\n{signature}\n{case['message']}")
seed("message_verify", "bip322_witness_form", f"{P2WPKH_ADDRESS}\n" + base64.b64encode(
    compact_size(2) + compact_size(71) + bytes(71) + compact_size(33) + b"\x02" + bytes(32)).decode() + "\nHello World")
seed("message_verify", "legacy_bad", "mipcBbFg9gMiCh81Kj8tqqdgoZub1ZJRfn\nH" + "A" * 87 + "=\nhello")
seed("message_verify", "empty", "\n\n")

# ---- Text and HTTP -----------------------------------------------------------------------------

for name, text in [("object", '{"a": [1, 2.5e10, "x\\u00e9"], "b": null, "c": true}'), ("nested", "[" * 40 + "]" * 40),
                   ("too_deep", "[" * 600 + "]" * 600), ("surrogate", '"\\ud800"'), ("number", "-0.000000001e-5"),
                   ("trailing", "{} x")]:
    seed("json", name, text)
seed("rpc_args", "sendtoaddress", "sendtoaddress\nbcrt1qxyz\n0.1\n\n\ntrue")
seed("rpc_args", "named", "getblock\nblockhash=00\nverbosity=2")
seed("rpc_args", "json_arg", 'createrawtransaction\n[{"txid":"00","vout":0}]\n{"data":"00"}')
seed("rpc_args", "bad_json", "getblockstats\n{\nstats=[")
seed("hex_forms", "tx", u8(0), TX.hex())
seed("hex_forms", "tx_witness_extended", u8(24), WTX.hex())
seed("hex_forms", "block", u8(1), BLOCK.hex())
seed("hex_forms", "header", u8(2), HEADER.hex())
seed("hex_forms", "odd_hex", u8(0), "abc")
for name, text in [("p2pkh", "DUP HASH160 0x14 0x" + "00" * 20 + " EQUALVERIFY CHECKSIG"), ("numbers", "1 -1 1000 0x4c 0x01 0x07 ADD"),
                   ("quoted", "'hello' 'x' OP_DROP"), ("bad_word", "NOTANOPCODE"), ("big_push", "0x4e 0xffffffff")]:
    seed("script_text", name, text)
seed("http_auth", "basic_good", u8(0), "Basic " + base64.b64encode(b"fuzz:password").decode())
seed("http_auth", "basic_no_colon", u8(0), "Basic " + base64.b64encode(b"user").decode())
seed("http_auth", "base64_padding", u8(1), "YQ==")
seed("http_auth", "base32", u8(2), "mzxw6ytb")
seed("http_auth", "url_component", u8(3), "wallet%20one%2F%zz")
seed("http_auth", "query", u8(4), "/rest/mempool/contents.json?verbose=false&mempool_sequence=true\nverbose")


def rpcauth(user, salt, password, wallet=None):
    import hashlib
    import hmac
    entry = f"{user}:{salt}${hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()}"
    return entry if wallet is None else f"{entry}:{wallet}"


for name, entry, password in [("match", rpcauth("alice", "0123456789abcdef", "pw"), "pw"),
                              ("wrong_password", rpcauth("alice", "0123456789abcdef", "pw"), "pW"),
                              ("password_with_colon", rpcauth("bob", "s", "a:b"), "a:b"),
                              ("wallet", rpcauth("carol", "salt", "pw", "w1"), "pw"),
                              ("no_wallet_access", rpcauth("dave", "salt", "pw", "-"), "pw"),
                              ("empty_wallet", rpcauth("erin", "salt", "pw", ""), "pw"),
                              ("fifth_field", rpcauth("frank", "salt", "pw", "w:x"), "pw"),
                              ("empty_parts", ":$", ""),
                              ("no_dollar", "user:saltnohash", "pw"),
                              ("two_dollars", "user:a$b$c", "pw"),
                              ("upper_case_hash", rpcauth("gina", "salt", "pw").upper(), "pw"),
                              ("carriage_return", rpcauth("hal", "salt", "pw") + "\r", "pw")]:
    seed("rpc_auth", name, entry + "\n" + password)

seed("rest_uri", "block_json", u8(0), "/" + "00" * 32 + ".json")
seed("rest_uri", "headers_count", u8(0), "/5/" + "ab" * 32 + ".bin?count=5")
seed("rest_uri", "getutxos_path", u8(0), "/checkmempool/" + "11" * 32 + "-0/" + "22" * 32 + "-4294967295.hex")
seed("rest_uri", "getutxos_body", u8(1) + u8(1) + compact_size(2) + bytes(32) + u32(0) + bytes([1]) * 32 + u32(7))
seed("rest_uri", "getutxos_body_huge_count", u8(1) + u8(0) + b"\xfe\xff\xff\xff\x00")
OUTPOINT_PIECE = "11" * 32 + "-0"


def outpoint_body(n, check=1):
    return u8(check) + compact_size(n) + b"".join(bytes([i]) * 32 + u32(i) for i in range(n))


for name, uri, body in [("path_checkmempool", "/checkmempool/" + OUTPOINT_PIECE + "/" + "22" * 32 + "-7.json", b""),
                        ("path_only_checkmempool", "/checkmempool.json", b""),
                        ("path_and_binary_body", "/" + OUTPOINT_PIECE + ".bin", b"x"),
                        ("path_and_empty_hex_body", "/" + OUTPOINT_PIECE + ".hex", b""),
                        ("path_and_hex_body", "/" + OUTPOINT_PIECE + ".hex", b"00"),
                        ("path_and_bad_hex_body", "/" + OUTPOINT_PIECE + ".hex", b"zz"),
                        ("binary_body", ".bin", outpoint_body(2)),
                        ("hex_body_at_limit", ".hex", outpoint_body(15).hex().encode()),
                        ("hex_body_over_limit", ".hex", outpoint_body(16).hex().encode()),
                        ("hex_body_odd", ".hex", outpoint_body(1).hex().encode()[:-1]),
                        ("binary_body_short", ".bin", outpoint_body(2)[:-3]),
                        ("json_body", ".json", outpoint_body(1)),
                        ("no_format", "/" + OUTPOINT_PIECE, b"")]:
    seed("rest_params", name, u8(0), uri + "\n", body)
for name, text in [("height_zero", "0"), ("height_max", "2147483647"), ("height_over", "2147483648"),
                   ("height_negative", "-1"), ("height_plus", "+5"), ("height_zeros", "007"), ("height_empty", "")]:
    seed("rest_params", name, u8(0x80), text)

# ---- Formats -----------------------------------------------------------------------------------

psbts = vector("psbt/bip174_371.json")
count = 0
for group in psbts.values():
    if not isinstance(group, dict):
        continue
    for kind in ("valid", "invalid"):
        for case in group.get(kind, [])[:4]:
            if isinstance(case, dict) and case.get("hex"):
                seed("psbt", f"{kind}_{count}", u8(0) + bytes.fromhex(case["hex"]))
                count += 1
seed("psbt", "base64_magic_only", u8(1), base64.b64encode(b"psbt\xff\x00").decode())

WIF1, WIF2 = wif(test_secret(1)), wif(test_secret(2))
for name, text in [("raw", "raw(51)"), ("pk", f"pk({WIF1})"), ("wpkh", f"wpkh({WIF1})"), ("sh_wpkh", f"sh(wpkh({WIF1}))"),
                   ("multi", f"wsh(multi(1,{WIF1},{WIF2}))"), ("sortedmulti", f"sh(sortedmulti(2,{WIF1},{WIF2}))"),
                   ("miniscript", f"wsh(and_v(v:pk({WIF1}),older(144)))"), ("tr", f"tr({WIF1},pk({WIF2}))"),
                   ("combo", f"combo({WIF1})"), ("mldsa", f"mldsa({WIF1})"), ("mldsa87", f"mldsa87({WIF1})"),
                   ("bad_checksum", "raw(51)#aaaaaaaa"), ("nested_deep", "sh(" * 50 + "raw(51)" + ")" * 50)]:
    seed("descriptor", name, text)
for name, script in [("p2pk_like", b"\x21\x02" + bytes(32) + b"\xac"),
                     ("and_v_older", b"\x21\x02" + bytes(32) + b"\xad\x02\x90\x00\xb2"),
                     ("multi", b"\x51\x21\x02" + bytes(32) + b"\x21\x03" + bytes(32) + b"\x52\xae"),
                     ("hashlock", b"\x82\x01\x20\x88\xa8\x20" + bytes(32) + b"\x87"), ("empty", b"")]:
    seed("miniscript", name, script)

bech = vector("bip173_350/vectors.json")
n = 0
for kind in ("bech32", "bech32m"):
    for case in bech[kind]["valid"][:2]:
        seed("address", f"{kind}_valid_{n}", case["string"])
        n += 1
for case in bech["segwit_program"]["valid"][:3]:
    program = bytes.fromhex(case["program_hex"])
    seed("address", f"regtest_v{case['witness_version']}_{len(program)}", bech32_address(REGTEST_HRP, case["witness_version"], program))
seed("address", "regtest_v1_taproot", bech32_address(REGTEST_HRP, 1, bytes(32)))
seed("address", "regtest_mixed_case", P2WPKH_ADDRESS[:8].upper() + P2WPKH_ADDRESS[8:])
seed("address", "base58_p2pkh", base58check(b"\x6f" + bytes(20)))
seed("address", "base58_bad_checksum", base58check(b"\x6f" + bytes(20))[:-1] + "1")
seed("keys", "wif", WIF1)
seed("keys", "wif_uncompressed", wif(test_secret(3), compressed=False))
seed("keys", "extended_private", base58check(bytes.fromhex("04358394") + bytes(9) + bytes(range(32)) + b"\x00"
                                             + test_secret(4)))
seed("keys", "extended_public", base58check(bytes.fromhex("043587cf") + bytes(9) + bytes(range(32)) + b"\x02"
                                            + bytes(range(32))))
codex = vector("bip93/vectors.json")
for i, case in enumerate(codex.get("valid", [])[:4]):
    seed("codex32", f"valid_{i}", case.get("secret_string") or case.get("string", ""))
for i, case in enumerate(codex.get("invalid", [])[:3]):
    seed("codex32", f"invalid_{i}", case if isinstance(case, str) else case.get("string", ""))

tree = u32(1) + compact_size(1) + bytes(32) + compact_size(1) + b"\x01"
seed("merkle_proof", "one_tx", u8(0) + HEADER + tree)
seed("merkle_proof", "witness_form", u8(1) + struct.pack("<i", -1) + HEADER + tree + COINBASE + u8(1))
seed("merkle_proof", "too_many_hashes", u8(0) + HEADER + u32(1) + compact_size(5) + bytes(160) + compact_size(1) + b"\xff")

# ---- Files -------------------------------------------------------------------------------------

REGTEST_MAGIC = bytes.fromhex("fce71ec7")
seed("peers_dat", "empty_v3", REGTEST_MAGIC + u8(3) + u8(35) + bytes(32) + u32(0) + u32(0) + u32(1024 ^ (1 << 30)))
seed("peers_dat", "truncated", REGTEST_MAGIC + u8(4))
seed("peers_dat", "future_version", REGTEST_MAGIC + u8(250) + u8(250))
seed("anchors_dat", "two", u8(2) + REGTEST_MAGIC + addr_v1(2) + bytes(32))
seed("anchors_dat", "empty", b"")
for name, text in [("one_ban", '{"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 9999999999, "address": "1.2.3.4/32"}]}'),
                   ("bad_subnet", '{"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 2, "address": "x"}]}'),
                   ("not_object", "[]")]:
    seed("banlist_json", name, text)
seed("mempool_dat", "v1_one_tx", struct.pack("<Q", 1) + struct.pack("<Q", 1) + TX + struct.pack("<qq", 1_700_000_000, 0)
     + compact_size(0) + compact_size(0))
seed("mempool_dat", "v2_xor", struct.pack("<Q", 2) + compact_size(8) + bytes(8) + struct.pack("<Q", 0) + compact_size(0)
     + compact_size(0))
seed("mempool_dat", "huge_count", struct.pack("<Q", 1) + struct.pack("<Q", 1 << 40))
seed("fee_estimates", "header_only", u32(149900) + u32(0) + u32(100) + u32(0) + u32(0))
seed("fee_estimates", "two_buckets", u32(149900) + u32(0) + u32(100) + u32(0) + u32(0) + compact_size(2)
     + struct.pack("<dd", 1000.0, 1e99))
seed("fee_estimates", "too_new", u32(999999) + u32(0))
for name, text in [("values", '{"wallet": ["a", "b"], "prune": 550, "_warning_": "x"}'), ("duplicate", '{"a": 1, "a": 2}'),
                   ("array", "[1]"), ("empty", "")]:
    seed("settings_json", name, text)
for name, text in [("basic", "regtest=1\n[regtest]\nrpcport=29001\nlisten=0\n# comment\n"),
                   ("negated", "nolisten=1\n-debug=net\n"), ("unknown", "nonsense=1\n"), ("sections", "[main]\n[test]\n[bad\n"),
                   ("includeconf", "includeconf=other.conf\n")]:
    seed("config_file", name, text)
seed("asmap", "single_return", bytes(16) + bytes([0x00, 0x00, 0x00, 0x00]))
seed("asmap", "jump", bytes(range(16)) + bytes([0x01, 0x02, 0x30, 0x40, 0x05]))
seed("asmap", "empty", bytes(16))
seed("undo_records", "one_tx_one_coin", compact_size(1) + compact_size(1) + b"\x03" + b"\x00" + b"\x00" + b"\x05\x51")
seed("undo_records", "huge_count", b"\xfe\xff\xff\xff\x00")
seed("coin_records", "coin", u8(33) + b"C" + bytes(32) + b"\x00" + b"\x03" + b"\x09" + b"\x00" + bytes(20))
seed("coin_records", "script_special", u8(33) + b"C" + bytes(32) + b"\x05" + b"\x81\x00" + b"\x32" + b"\x02" + bytes(32))
seed("coin_records", "raw_script", u8(0) + b"\x01" + b"\x01" + b"\x07" + b"\x51" * 7)
SNAPSHOT_META = b"utxo\xff" + u16(2) + REGTEST_MAGIC + bytes(32)
seed("utxo_snapshot", "one_coin", SNAPSHOT_META + struct.pack("<Q", 1) + bytes(32) + compact_size(1) + compact_size(0)
     + b"\x03\x09\x00" + bytes(20))
seed("utxo_snapshot", "count_mismatch", SNAPSHOT_META + struct.pack("<Q", 1) + bytes(32) + compact_size(5))
seed("utxo_snapshot", "bad_magic", b"utxp\xff" + bytes(50))

# ---- Local services ----------------------------------------------------------------------------

socks_ok = b"\x05\x00" + b"\x05\x00\x00\x01" + bytes(4) + b"\x20\x8d"
seed("socks5", "no_auth_ipv4", u8(0) + socks_ok)
seed("socks5", "login", u8(1) + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x03" + u8(5) + b"a.b.c" + b"\x20\x8d")
seed("socks5", "refused", u8(0) + b"\x05\x00\x05\x05\x00\x01")
seed("socks5", "long_name", u8(2) + socks_ok)
seed("socks5", "bad_version", u8(0) + b"\x04\x00")
# Each answer a proxy may give: an IPv6 or a named bound address, every refusal code, a failed or
# malformed login, an unknown address type, and an exchange cut at each step.
socks_ipv6 = b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(range(16)) + b"\x20\x8d"
seed("socks5", "bound_ipv6", u8(0) + socks_ipv6)
seed("socks5", "bound_name_max", u8(0) + b"\x05\x00" + b"\x05\x00\x00\x03" + u8(255) + b"n" * 255 + b"\x20\x8d")
for code in range(1, 10):
    seed("socks5", f"refusal_code_{code}", u8(0) + b"\x05\x00" + bytes([5, code, 0, 1]) + bytes(6))
seed("socks5", "login_refused", u8(1) + b"\x05\x02" + b"\x01\x01")
seed("socks5", "login_bad_version", u8(1) + b"\x05\x02" + b"\x02\x00" + socks_ok[2:])
seed("socks5", "login_not_offered", u8(0) + b"\x05\x02" + socks_ok[2:])
seed("socks5", "no_acceptable_method", u8(1) + b"\x05\xff")
seed("socks5", "unknown_address_type", u8(0) + b"\x05\x00" + b"\x05\x00\x00\x07" + bytes(8))
seed("socks5", "reserved_byte_set", u8(0) + b"\x05\x00" + b"\x05\x00\x01\x01" + bytes(6))
for cut in (1, 3, 5, 8, len(socks_ok) - 1):
    seed("socks5", f"cut_after_{cut}", u8(0) + socks_ok[:cut])
SAM_HELLO = b"HELLO REPLY RESULT=OK VERSION=3.1\n"
dest = base64.b64encode(bytes(387), altchars=b"-~").decode()
sam_connect = (SAM_HELLO + f"DEST REPLY PUB={dest} PRIV={dest}\n".encode() + SAM_HELLO
               + b"SESSION STATUS RESULT=OK\n" + SAM_HELLO + b"STREAM STATUS RESULT=OK\n")
seed("i2p_sam", "connect", u8(0) + sam_connect)
seed("i2p_sam", "listen", u8(1) + sam_connect[:-len(b"STREAM STATUS RESULT=OK\n")] + b"STREAM STATUS RESULT=OK\n"
     + f"{dest} FROM_PORT=0\n".encode())
seed("i2p_sam", "refused", u8(0) + b"HELLO REPLY RESULT=NOVERSION\n")
seed("i2p_sam", "quoted", u8(0) + b'HELLO REPLY RESULT="OK" MESSAGE="a \\"b\\""\n')
natpmp_ext = b"\x00\x80" + u16(0) + u32(100) + bytes([1, 2, 3, 4])
natpmp_map = b"\x00\x82" + u16(0) + u32(100) + struct.pack(">HHI", 8333, 8333, 3600)
seed("port_map", "natpmp_ok", u8(1) + chunk(natpmp_ext) + chunk(natpmp_map))
seed("port_map", "natpmp_error", u8(1) + chunk(b"\x00\x80\x00\x03" + bytes(8)))
pcp_reply = bytes([2, 0x81, 0, 0]) + struct.pack(">II", 3600, 100) + bytes(12) + bytes(12) + bytes([6, 0, 0, 0]) \
    + struct.pack(">HH", 8333, 8333) + bytes(10) + b"\xff\xff" + bytes([1, 2, 3, 4])
seed("port_map", "pcp_ok_v4", u8(0) + chunk(pcp_reply))
seed("port_map", "pcp_ok_v6", u8(2) + chunk(pcp_reply))
seed("port_map", "pcp_short", u8(0) + chunk(b"\x02\x81"))
for name, text in [("protocolinfo", 'METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/var/lib/tor/control_auth_cookie"'),
                   ("authchallenge", "SERVERHASH=" + "ab" * 32 + " SERVERNONCE=" + "cd" * 32),
                   ("escapes", 'A="\\101\\n\\t\\\\" B=plain C'), ("unterminated", 'KEY="abc'), ("octal_high", 'K="\\777"')]:
    seed("tor_reply", name, text)
# A control port's stream: lines of at most 100,000 bytes, replies of at most 1,000,000. The input
# is pieces, each repeated as its count byte says (services.cpp): a count below 248, one of the
# large counts, or "line" / "line+1" to fill the line to the limit or one past it.
TOR_REPEATS = {10: 248, 100: 249, 1000: 250, 10000: 251, 100000: 252, 1000000: 253, "line": 254, "line+1": 255}


def tor_stream(*pieces):
    """A tor_control input: each piece text or (text, count)."""
    out = b""
    for piece in pieces:
        text, count = piece if isinstance(piece, tuple) else (piece, 1)
        out += chunk(text.encode()) + u8(count if count in range(248) else TOR_REPEATS[count])
    return out


def tor_full_line(code_and_sep, fill="x", count="line"):
    return [code_and_sep, (fill, count), "\r\n"]


for name, pieces in [("protocolinfo", ['250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL,SAFECOOKIE COOKIEFILE="/run/tor/c"\r\n'
                                       '250-VERSION Tor="0.4.8.10"\r\n250 OK\r\n']),
                     ("data_block", ["250+onions/current=\r\nabc\r\n..dotted\r\n\r\n.\r\n250 OK\r\n"]),
                     ("event_between", ["650 STATUS_GENERAL NOTICE CLOCK_JUMPED TIME=1\r\n250-ServiceID=abc\r\n250 OK\n"]),
                     ("malformed", ["25x OK\r\n250 OK\r\n099 low\r\n250\r\n"]),
                     ("unfinished", ["250-PROTOCOLINFO 1\r\n250-AUTH"]),
                     ("line_at_limit", tor_full_line("250 ") + ["250 OK\r\n"]),
                     ("line_over_limit", tor_full_line("250 ", count="line+1") + ["250 OK\r\n"]),
                     ("reply_at_limit", tor_full_line("250-") * 9 + tor_full_line("250 ")),
                     ("reply_over_limit", tor_full_line("250-") * 10 + ["250 OK\r\n"]),
                     ("data_over_limit", ["250+k=\r\n"] + tor_full_line(".", "y") * 10 + [".\r\n250 OK\r\n"]),
                     ("many_lines", [("250-A=b\r\n", 10000), "250 OK\r\n"])]:
    seed("tor_control", name, tor_stream(*pieces))

# ---- Wallet and window -------------------------------------------------------------------------


def dump(lines, checksum=None):
    import hashlib
    h = hashlib.sha256()
    text = ""
    for k, v in lines:
        text += f"{k},{v}\n"
        h.update(f"{k},{v}\n".encode())
    return text + f"checksum,{checksum or h.hexdigest()}\n"


seed("wallet_dump", "header_only", dump([("BITCOIN_CORE_WALLET_DUMP", "1"), ("format", "sqlite")]))
seed("wallet_dump", "bad_checksum", dump([("BITCOIN_CORE_WALLET_DUMP", "1"), ("format", "sqlite"), ("0776657273696f6e", "00")],
                                         "00" * 32))
seed("wallet_dump", "bad_magic", "NOT_A_DUMP,1\n")
seed("wallet_dump", "bad_hex", dump([("BITCOIN_CORE_WALLET_DUMP", "1"), ("format", "sqlite"), ("zz", "00")]))
seed("wallet_records", "flags_only", u8(6))
seed("wallet_records", "version_and_name", u8(2) + u8(0) + u8(0) + u8(4) + u8(0) + u32(169900)[:4] + u8(1) + u8(0) + u8(0) + u8(0))
seed("wallet_records", "raw_key", u8(0) + u8(0xF5) + u8(3) + b"abc" + u8(2) + u8(0) + b"xy")
seed("wallet_legacy_reader", "empty", b"")
seed("wallet_legacy_reader", "btree_magic_only", bytes(12) + struct.pack("<I", 0x053162) + bytes(4080))
seed("wallet_legacy_reader", "garbage_page", bytes(range(256)) * 16)
# Whole files as the legacy wallets this reader is for lay them out: a few keys, a label and a
# best block in one leaf; values long enough for overflow chains; enough records on small pages
# for internal levels; an encrypted wallet.
from test_framework.btree import build_btree  # noqa: E402
from test_framework.legacy_wallet import LegacyWallet  # noqa: E402


def legacy_wallet_file(keys, passphrase=None, page_size=512, extra=()):
    w = LegacyWallet(passphrase=passphrase, rounds=1) if passphrase else LegacyWallet()
    for n in range(1, keys + 1):
        w.add_key(test_secret(n))
    w.set_label(P2WPKH_ADDRESS, "shop")
    w.set_best_block([bytes(range(32)).hex()])
    for key, value in extra:
        w.put(key, value)
    return w.file_bytes(page_size)


seed("wallet_legacy_reader", "wallet_three_keys", legacy_wallet_file(3))
seed("wallet_legacy_reader", "wallet_overflow_values", legacy_wallet_file(1, extra=[(b"\x04name" + bytes(40), bytes(range(256)) * 3)]))
seed("wallet_legacy_reader", "wallet_internal_pages", legacy_wallet_file(40))
seed("wallet_legacy_reader", "wallet_encrypted", legacy_wallet_file(2, passphrase="pass"))
seed("wallet_legacy_reader", "btree_empty_main", build_btree([], 512))
seed("console_parse", "simple", "getblockchaininfo")
seed("console_parse", "nested", "getblock(getbestblockhash(), 2)[tx][0]")
seed("console_parse", "hidden", "walletpassphrase secret 60")
seed("console_parse", "quotes", '"unterminated \\" (')
seed("payment_request_merchant", "empty", b"")
seed("payment_request_merchant", "field", b"\x12\x05hello\x1a\x03abc")
seed("payment_request_merchant", "bad_length", b"\x12\xff\xff\xff\xff\x0f")
# Requests signed with a certificate: the kind of signature, then the issuer's and the subject's
# common names (the second is the merchant) as UTF8String or PrintableString, with a length, one
# past the end, or none (0xff: up to a zero byte).
COMMON_NAME = b"\x06\x03\x55\x04\x03"
X509_SHA256 = b"\x08\x01\x12\x0bx509+sha256\x1a\x40"
seed("payment_request_merchant", "sha256_subject",
     X509_SHA256 + b"\x30\x10" + COMMON_NAME + b"\x0c\x06Issuer" + b"\x30\x10" + COMMON_NAME + b"\x13\x08Merchant\x30\x00")
seed("payment_request_merchant", "sha1_cut_off",
     b"\x12\x09x509+sha1" + COMMON_NAME + b"\x0c\x02CA" + COMMON_NAME + b"\x0c\x40Short")
seed("payment_request_merchant", "sha256_unbounded",
     X509_SHA256 + COMMON_NAME + b"\x13\x02CA" + COMMON_NAME + b"\x0c\xffShop \xe2\x82\xac\x00rest")
seed("payment_request_merchant", "sha256_one_name", X509_SHA256 + COMMON_NAME + b"\x0c\x04Only")

# ---- Already-present targets -------------------------------------------------------------------

seed("script", "eval_true", u32(0) + u8(0) + chunk(b"\x51"))
seed("script", "verify_p2sh", u32(1) + u8(1) + chunk(b"\x01\x51") + chunk(b"\xa9\x14" + bytes(20) + b"\x87"))
seed("script", "witness_v0", u32(0xFFFF) + u8(1) + chunk(b"") + chunk(b"\x00\x20" + bytes(32)) + chunk(b"\x51"))
seed("script", "tapscript_checksig", u32(0) + u8(4) + chunk(b"\x20" + bytes(32) + b"\xac") + chunk(bytes(64)))
seed("transport", "pair_ping", u8(0) + u8(0) + u8(0) + u8(2) + u16(8) + u8(1) + u16(100) + u8(0) + u16(200))
seed("transport", "pair_large", u8(0) + u8(1) + bytes(16) + u8(0) + u8(6) + u16(2000) + u8(5) + u16(0xFFFF))
seed("transport", "hostile_frame", u8(1) + u8(0x20) + u16(20) + bytes([18]) + b"ping" + bytes(15))
seed("transport", "hostile_garbage", u8(1) + u8(0xC0) + u16(5) + bytes(5))
seed("coinselection", "small_pool", u16(1) + u16(1) + u8(0) + struct.pack("<Q", 5000)[:5] + bytes(3) + bytes(3)
     + u8(0) + struct.pack("<Q", 6000)[:5] + u16(68) + u8(1) + struct.pack("<Q", 3000)[:5] + u16(68)
     + struct.pack("<Q", 3000)[:5] + u16(68))
seed("coinselection", "subtract_fee", u16(10) + u16(10) + u8(1) + struct.pack("<Q", 100000)[:5] + bytes(3) + bytes([0xff] * 3)
     + u8(2) + struct.pack("<Q", 90000)[:5] + u16(100) + struct.pack("<Q", 20000)[:5] + u16(100)
     + struct.pack("<Q", 1)[:5] + u16(0xFFFF))

# ---- RPC requests, filters, handshakes, key dumps and payment URIs ------------------------------

HASH64 = "00" * 31 + "01"
seed("jsonrpc_request", "positional", json.dumps({"method": "fuzzcall", "params": [HASH64, "00ff", 0.1, "0.0001", 2, True,
                                                                                   "ALL|ANYONECANPAY", [1, 5], [], {"k": 1}],
                                                  "id": 1}))
seed("jsonrpc_request", "named", json.dumps({"jsonrpc": "2.0", "method": "fuzzcall", "id": "x",
                                             "params": {"hash": HASH64, "amount": "21000000", "fee_rate": 0.99999999,
                                                        "conf_target": 1008, "verbosity": 2, "range": 999999,
                                                        "flag": True, "label": "l"}}))
seed("jsonrpc_request", "named_args_mix", json.dumps({"method": "fuzzcall", "params": {"args": [HASH64], "flag": False,
                                                                                        "options": {"label": "x"}}}))
seed("jsonrpc_request", "batch", json.dumps([{"method": "fuzzcall", "params": [], "id": i} for i in range(3)]
                                            + [{"jsonrpc": "2.0", "method": "fuzzcall"}, 5, {"method": 1}, {"method": "nope"}]))
seed("jsonrpc_request", "limits", json.dumps({"method": "fuzzcall", "params": [HASH64 + "0", "0", 21000000.000000001, 1,
                                                                               1009, 2147483648, "SINGLE|UNIFIED",
                                                                               [2147483647, 2147483648], ["00"], {}]}))
seed("jsonrpc_request", "wrong_types", json.dumps({"method": "fuzzcall", "params": [1, True, "x", [], "6", "1", 3, "r", {}, []]}))
seed("jsonrpc_request", "big_batch", json.dumps([{"method": "fuzzcall", "id": i, "params": {"hash": HASH64}}
                                                for i in range(400)]))
WPKH = "wpkh(02" + "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)"
seed("rpc_import_request", "script", u8(0), json.dumps([{"scriptPubKey": "0014" + "00" * 20, "timestamp": "now",
                                                         "pubkeys": ["02" + "11" * 32], "keys": [], "watchonly": True}]))
seed("rpc_import_request", "address", u8(0), json.dumps([{"scriptPubKey": {"address": "bcrt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
                                                          "redeemscript": "51", "witnessscript": "51", "timestamp": 0}]))
seed("rpc_import_request", "descriptor", u8(0), json.dumps([{"desc": WPKH, "timestamp": 0},
                                                            {"desc": "wpkh(tpubD6NzVbkrYhZ4WaWSyoBvQwbpLkojyoTZPRsgXELWz3Popb3qkjcJyJUGLnL4qHHoQvao8ESaAstxYSnhyswJ76uZPStJRJCTKvosUCJZL5B/*)",
                                                             "range": [0, 999999], "timestamp": 0}]))
seed("rpc_import_request", "seeds", u8(1), json.dumps([["ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw"], []]))
seed("rpc_import_request", "wrong_kinds", u8(0), json.dumps([1, {"desc": 5}, {"scriptPubKey": []}, {"desc": WPKH, "range": -1}]))

# The window's URI hand-off: a byte (odd: sent in two pieces), then one QString as QDataStream
# writes it: its length in bytes, big-endian (0xffffffff for a null string), then UTF-16BE.
def qstring_frame(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


HANDOFF_URI = "halmiret:" + P2WPKH_ADDRESS + "?amount=0.5&label=shop"
seed("uri_handoff", "uri", u8(0), qstring_frame(HANDOFF_URI))
seed("uri_handoff", "uri_in_two_pieces", u8(1), qstring_frame(HANDOFF_URI))
seed("uri_handoff", "bad_uri_and_file", u8(0), qstring_frame("halmiret://x?r=https://merchant.invalid/pay"))
seed("uri_handoff", "null_string", u8(0), b"\xff\xff\xff\xff")
seed("uri_handoff", "odd_length", u8(1), struct.pack(">I", 3) + b"abc")
seed("uri_handoff", "too_long", u8(0), struct.pack(">I", 2 * 65536 + 2) + b"\x00a" * 8)
seed("uri_handoff", "cut_short", u8(0), qstring_frame(HANDOFF_URI)[:20])
seed("uri_handoff", "two_frames", u8(0), qstring_frame(HANDOFF_URI) + qstring_frame("/nonexistent/payment.psbt"))

# A Tor control port's replies, one per command the controller sends, separated by "~" lines.
def onion_v3_id(pubkey):
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + b"\x03").digest()[:2]
    return base64.b32encode(pubkey + checksum + b"\x03").decode().lower()


ONION_ID = onion_v3_id(bytes(range(32)))
ONION_KEY = "ED25519-V3:" + base64.b64encode(bytes(range(64))).decode()
TOR_SOCKS = '250-net/listeners/socks="127.0.0.1:9050" "unix:/run/tor/socks"\n250 OK\n'
TOR_ONION = f"250-ServiceID={ONION_ID}\n250-PrivateKey={ONION_KEY}\n250 OK\n"


def tor_replies(*replies):
    return "~\n".join(replies)


seed("tor_controller", "null_auth", tor_replies('250-PROTOCOLINFO 1\n250-AUTH METHODS=NULL\n250-VERSION Tor="0.4.8.10"\n250 OK\n',
                                                "250 OK\n", TOR_SOCKS, TOR_ONION))
seed("tor_controller", "cookie", tor_replies('250-PROTOCOLINFO 1\n250-AUTH METHODS=COOKIE COOKIEFILE="%COOKIE%"\n250 OK\n',
                                             "250 OK\n", TOR_SOCKS, TOR_ONION))
seed("tor_controller", "safecookie_wrong_hash",
     tor_replies('250-PROTOCOLINFO 1\n250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="%COOKIE%"\n250 OK\n',
                 "250 AUTHCHALLENGE SERVERHASH=" + "00" * 32 + " SERVERNONCE=" + "11" * 32 + "\n", "250 OK\n"))
seed("tor_controller", "safecookie_malformed_challenge",
     tor_replies('250-PROTOCOLINFO 1\n250-AUTH METHODS=SAFECOOKIE COOKIEFILE="%COOKIE%\\"x"\n250 OK\n',
                 "250 AUTHCHALLENGE SERVERHASH=zz SERVERNONCE=\n"))
seed("tor_controller", "missing_cookie_file",
     tor_replies('250-PROTOCOLINFO 1\n250-AUTH METHODS=COOKIE COOKIEFILE="/nonexistent/control_auth_cookie"\n250 OK\n'))
seed("tor_controller", "refusals", tor_replies("250-PROTOCOLINFO 1\n250-AUTH METHODS=NULL,HASHEDPASSWORD\n250 OK\n",
                                               "250 OK\n", "552 Unrecognized key\n", "512 Bad arguments\n"))
seed("tor_controller", "odd_answers", tor_replies("250-PROTOCOLINFO 1\n250+AUTH METHODS=NULL\n..dotted\n.\n250 OK\n",
                                                  "250 OK\n", '250-net/listeners/socks="[::1]:0" "nowhere" "1.2.3.4:9050\n250 OK\n',
                                                  "250-ServiceID=notanonion\n250-PrivateKey=RSA1024:abc\n250 OK\n",
                                                  "650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\n"))

# The read-write configuration file: the number of changes, each a name's index (prune 0, dbcache
# 1, proxy 3, listen 5, walletrbf 7) and a value's line, then the file.
seed("rwconfig_rewrite", "replace_and_append", u8(3), u8(0), "2000\n", u8(3), "127.0.0.1:9050\n", u8(5), "1\n",
     "# written by the Options dialog\nprune = 550\ndbcache=300\n\n[test]\nprune=1\n")
seed("rwconfig_rewrite", "commented_value", u8(2), u8(1), "450\n", u8(7), "0\n", "dbcache=100 # old value\r\nwalletrbf=1")
seed("rwconfig_rewrite", "unreadable_line", u8(1), u8(0), "0\n", "prune=1\nthis is not a setting\n[main]\nlisten=0\n")
seed("rwconfig_rewrite", "refused_value", u8(1), u8(3), " spaced #hash\n", "proxy=1.2.3.4:5\n")
seed("rwconfig_rewrite", "nul_in_value", u8(1), u8(2), "\x005\n", "")
seed("rwconfig_rewrite", "empty_file", u8(2), u8(0), "550\n", u8(0), "600\n", "")

# The transaction-building commands' params: the command's byte, then its params array.
ADDR = P2WPKH_ADDRESS
ADDR2 = bech32_address(REGTEST_HRP, 0, bytes(32))
TXID = "a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0"
P2WSH_TRUE = "0020" + hashlib.sha256(b"\x51").hexdigest()
seed("rpc_command_args", "createraw", u8(0), json.dumps([[{"txid": TXID, "vout": 1}, {"txid": HASH64, "vout": 0, "sequence": 4294967294}],
                                                          [{ADDR: 0.1}, {"data": "00ff"}], 500000, True]))
seed("rpc_command_args", "createraw_object_outputs", u8(0), json.dumps([[], {ADDR: "21000000", ADDR2: 0.00000001}, 0, False]))
seed("rpc_command_args", "createraw_refusals", u8(0), json.dumps([[{"txid": TXID, "vout": -1}, {"txid": "zz", "vout": 0}],
                                                                   [{ADDR: 1}, {ADDR: 2}, {"data": "0"}], -1, "yes"]))
seed("rpc_command_args", "fundedpsbt", u8(1), json.dumps([[{"txid": TXID, "vout": 0, "weight": 272}], [{ADDR: 0.5}, {ADDR2: 0.25}], 0,
                                                           {"replaceable": False, "subtractFeeFromOutputs": [0, ADDR2]}]))
seed("rpc_command_args", "fundedpsbt_refusals", u8(1), json.dumps([[{"txid": TXID, "vout": 0, "weight": 1}], [{ADDR: 0.5}], None,
                                                                    {"subtractFeeFromOutputs": [0, 0, 2, -1], "input_weights": []}]))
seed("rpc_command_args", "send", u8(2), json.dumps([{ADDR: 0.2, "data": "6a"}, 6, "economical", None,
                                                     {"subtract_fee_from_outputs": [ADDR], "locktime": 100, "psbt": True,
                                                      "inputs": [{"txid": TXID, "vout": 1, "sequence": 1}]}]))
seed("rpc_command_args", "send_fee_conflicts", u8(2), json.dumps([[{ADDR: 0.2}], 6, "unset", 1.1,
                                                                   {"fee_rate": 2, "conf_target": 3, "feeRate": 1,
                                                                    "changeAddress": ADDR}]))
seed("rpc_command_args", "send_mode_without_target", u8(2), json.dumps([{ADDR2: 0.2}, None, "conservative", "0.0001"]))
seed("rpc_command_args", "prevtxs", u8(3), json.dumps([[{"txid": TXID, "vout": 0, "scriptPubKey": P2WSH_TRUE, "witnessScript": "51",
                                                          "amount": 1},
                                                         {"txid": TXID, "vout": 1, "scriptPubKey": "0014" + "00" * 20}]]))
seed("rpc_command_args", "prevtxs_refusals", u8(3), json.dumps([[{"txid": TXID, "vout": 0, "scriptPubKey": P2WSH_TRUE},
                                                                   {"txid": TXID, "vout": 0, "scriptPubKey": P2WSH_TRUE, "witnessScript": "52"},
                                                                   {"txid": TXID, "vout": 2, "scriptPubKey": "51", "redeemScript": "51"},
                                                                   {"txid": TXID, "vout": -3, "scriptPubKey": "zz"}, 7]]))
seed("rpc_command_args", "prevtxs_wallet", u8(8), json.dumps([[{"txid": TXID, "vout": 0, "scriptPubKey": P2WSH_TRUE, "amount": "0.5"}]]))
seed("rpc_command_args", "import_timestamps", u8(4), json.dumps([[{"timestamp": "now"}, {"timestamp": 0}, {"timestamp": -1},
                                                                   {"timestamp": 9223372036854775807}, {"timestamp": "then"},
                                                                   {"timestamp": 1e300}, {}, 3]]))

# A filter of 3 elements built by the node (N then the Golomb-Rice bits), a truncated one and one
# whose N promises more than the bytes hold; sets below and at 64 elements.
seed("block_filter", "empty", u8(0) + bytes(16) + b"\x00")
seed("block_filter", "small_set", u8(2) + bytes(16) + b"\x03" + bytes([0x5a, 0xc3, 0x11, 0x70, 0x9e, 0x01, 0x44, 0x81]))
seed("block_filter", "bucketed", u8(3) + u8(200) + bytes(16) + b"\xfd\x00\x01" + bytes(range(256)) * 2)
seed("block_filter", "huge_n", u8(1) + u8(0) + bytes(16) + b"\xfe\xff\xff\xff\xff" + bytes(8))
seed("block_filter", "bad_size", u8(0) + bytes(16) + b"\xff" + bytes(3))
# The standard's own filters with their keys (the block hash's first 16 bytes, internal order):
# matched against small and bucketed sets, and rebuilt.
for i, case in enumerate(vector("bip158/vectors.json")["cases"]):
    key = bytes.fromhex(case["block_hash"])[::-1][:16]
    filt = bytes.fromhex(case["basic_filter_hex"])
    seed("block_filter", f"vector_{i}", u8(0) + key + filt)
    seed("block_filter", f"vector_{i}_bucketed_rebuilt", u8(3) + key + u8(i * 30) + filt)

# The handshake: raw garbage for a responder, a v1 version message's start, and a real key with
# garbage up to and past the limit, with and without the real terminator.
seed("v2_handshake", "raw_responder", u8(0) + bytes(range(256)))
seed("v2_handshake", "v1_version", u8(0) + bytes.fromhex("fabfb5da") + b"version\x00\x00\x00\x00\x00" + bytes(8))
seed("v2_handshake", "key_no_garbage", u8(6) + u8(0) + u16(0) + u8(3) + bytes(40))
seed("v2_handshake", "key_max_garbage", u8(6) + u8(2) + u16(4095) + bytes(4095) + u8(1) + bytes(20))
seed("v2_handshake", "key_too_much_garbage", u8(2) + u8(255) + u16(4112) + bytes(4112) + bytes(64))
seed("v2_handshake", "initiator_key", u8(7) + u8(1) + u16(10) + bytes(10) + u8(0) + bytes(36))
# With the real terminator: garbage at its limit and one byte over, for both sides, the garbage
# fed whole and the terminator one byte at a time; then the first bytes of a packet.
for side, name in ((6, "responder"), (7, "initiator")):
    for length, label in ((4095, "at_limit"), (4096, "over_limit"), (0, "none")):
        garbage = (bytes(range(256)) * 17)[:length]
        pieces = u8(255) if length else b""
        seed("v2_handshake", f"{name}_garbage_{label}_terminator",
             u8(side) + u8(2) + u16(length) + garbage + pieces + bytes(16) + bytes(40))

# With the real terminator, the peer's packets: a decoy, then the version packet that ends the
# handshake; each fed in one piece (a piece byte of 1 takes up to 33 bytes).
for side, name in ((6, "responder"), (7, "initiator")):
    seed("v2_handshake", f"{name}_decoy_then_version",
         u8(side) + u8(2) + u16(0) + u8(1) + u8(1) + u16(3) + b"abc" + u8(1) + u8(0) + u16(2) + b"v2" + u8(1))

# The keys in this network's encoding: a key text the fuzzer cannot make (its checksum) is what
# takes a line to the key fields after it.
seed("key_dump", "keys_and_scripts", u16(0x4000),
     f"# Wallet dump\n\n{WIF1} 2024-02-29T23:59:59Z label=a%20b%2 # addr=x\n"
     f"{wif(test_secret(4), compressed=False)} 1970-01-01T00:00:00Z reserve=1\n"
     f"{WIF2} 2020-01-01T00:00:00Z change=1 label=c\n"
     "5121 2023-02-29T00:00:00Z script=1\n0014" + "00" * 20 + " 9999-12-31T23:59:59Z script=1\n")
seed("key_dump", "long_line", u16(0), "x" * 200 + "\nshort\n")
seed("key_dump", "times", u16(100), "2024-13-01T00:00:00Z\n2024-02-30T00:00:00Z\n2000-02-29T24:00:00Z\n0000-01-01T00:00:00Z\n")

seed("payment_uri", "full", u8(0), "halmiret:bcrt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq/?amount=1.5&label=a%20b&message=%E2%82%AC+x")
seed("payment_uri", "req_param", u8(0), "halmiret:addr?req-x=1&amount=x1.8x2")
seed("payment_uri", "unknown_scheme", u8(0), "bitcoin:addr?amount=1")
seed("payment_uri", "amount_max", u8(1), "21000000")
seed("payment_uri", "amount_scales", u8(1), "1.5x-8")
seed("payment_uri", "amount_hex", u8(1), "xff.fx3")
seed("payment_uri", "amount_over", u8(1), "21000000.00000001")
seed("payment_uri", "amount_huge_scale", u8(1), "1x2147483647")

# Block files: records of message start, 64-bit size and block; garbage between, a message start
# split, sizes of zero, past the largest block and past the file's end, and a cut-off last record.
def block_record(block, size=None):
    return REGTEST_MAGIC + struct.pack("<Q", len(block) if size is None else size) + block


record = block_record(BLOCK)
seed("block_file", "one_record", record)
seed("block_file", "records_and_garbage", b"\x00" * 7 + record + b"junk" + REGTEST_MAGIC[:2] + record + record[:-10])
seed("block_file", "size_zero", block_record(b"", 0) + record)
seed("block_file", "size_over_limit", block_record(BLOCK, 4_000_001) + record)
seed("block_file", "size_past_end", block_record(BLOCK, 0xFFFFFFFF))
seed("block_file", "undecodable", block_record(b"\xff" * 200) + record)
# Two blocks on the regression-test genesis block, the child first, as a reindex may meet them.
REGTEST_GENESIS = "52e785a0dfc37e40e17c709ab2ff41779a37a9e9bd33b5784230c18fea31ba0e"
REGTEST_GENESIS_TIME = 1789600819
chain_blocks = []
prev = REGTEST_GENESIS
for height in (1, 2):
    block_hex, block_header = build_block(0xA0000000, prev, height, REGTEST_GENESIS_TIME + 600 * height,
                                          REGTEST_GENESIS_BITS, 50 * 10**8, PAYOUT.hex(),
                                          commitment=witness_commitment([]))
    chain_blocks.append(bytes.fromhex(block_hex))
    prev = block_header.hash_hex()
seed("block_file", "chain_out_of_order", block_record(chain_blocks[1]) + block_record(chain_blocks[0]))

# The node's own block and undo files: block position, undo position, the parent hash the undo
# checksum covers, the block file's length, the block file, the undo file.
undo_coin = b"\x02\x00\x00\x06"  # height 1, not coinbase; amount 0; empty script
undo_data = compact_size(1) + compact_size(1) + undo_coin
UNDO_PARENT = bytes(range(32))


def undo_record(data, parent=UNDO_PARENT, checksum=None):
    return block_record(data) + (dsha256(parent + data) if checksum is None else checksum)


def store_files(block_pos, undo_pos, blk, rev, parent=UNDO_PARENT):
    return u32(block_pos) + u32(undo_pos) + parent + u32(len(blk)) + blk + rev


chain_file = block_record(chain_blocks[1]) + block_record(chain_blocks[0])
second = 12 + len(chain_blocks[1]) + 12
seed("block_records", "reindex_out_of_order", store_files(second, 12, chain_file, undo_record(undo_data)))
seed("block_records", "block_at_file_end", store_files(12, 12, block_record(chain_blocks[0]), undo_record(b"\x00")))
seed("block_records", "size_past_end", store_files(12, 12, block_record(chain_blocks[0], len(chain_blocks[0]) + 1),
                                                     undo_record(undo_data)[:-1]))
seed("block_records", "size_huge", store_files(12, 12, block_record(chain_blocks[0], 1 << 63), b""))
seed("block_records", "position_inside_header", store_files(11, 0, block_record(chain_blocks[0]), undo_record(undo_data)))
seed("block_records", "position_past_end", store_files(len(chain_file) + 1, 10**6, chain_file, undo_record(undo_data)))
seed("block_records", "wrong_magic", store_files(12, 12, b"\xfa\xbf\xb5\xda" + block_record(chain_blocks[0])[4:],
                                                   undo_record(undo_data)))
seed("block_records", "undo_other_parent", store_files(12, 12, b"", undo_record(undo_data, parent=bytes(32))))
seed("block_records", "undo_bad_checksum", store_files(12, 12, b"", undo_record(undo_data, checksum=bytes(32))))
seed("block_records", "undo_huge_count", store_files(12, 12, b"", block_record(b"\xfe\xff\xff\xff\x00")))

seed("config_values", "whitebind", u8(0), "bloomfilter,relay,noban@127.0.0.1:8333")
seed("config_values", "whitebind_no_port", u8(0), "download@[::1]")
seed("config_values", "whitelist", u8(1), "in,out,forcerelay,mempool@10.0.0.0/8")
seed("config_values", "whitelist_bad", u8(1), "nosuch@1.2.3.4/33")
seed("config_values", "host_port", u8(2), "[2001:db8::1]:65535")
seed("config_values", "host_port_bad", u8(2), "host:65536")
seed("config_values", "amount_max", u8(3), "21000000.00000000")
seed("config_values", "amount_over", u8(3), "21000000.00000001")
seed("config_values", "signet", u8(4), "5121\n600")
seed("config_values", "signet_bad", u8(4), "zz\n-1")
signet_commitment = b"\x6a\x24\xaa\x21\xa9\xed" + bytes(32) + b"\xec\xc7\xda\xa2" + compact_size(2) + b"\x01\x51" + b"\x00"
seed("signet_solution", "with_solution", chunk(b"\x51"), HEADER, compact_size(1),
     coinbase(1, 50 * 10**8, PAYOUT, signet_commitment)[0])
seed("signet_solution", "no_solution", chunk(b"\x51"), BLOCK)
seed("signet_solution", "empty_block", chunk(b"\x51"), HEADER, compact_size(0))


def varint(n):
    """The block store's VARINT: base 128, most significant group first, each but the last
    group one less than written."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        n -= 1
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def db_record(key, value):
    return chunk(key) + chunk(value)


# Whole snapshots for the loader: the node's network records the single coin below at the height
# of its third header (the base). Coins: VARINT code, compressed amount, compressed script.
def compress_amount(n):
    if n == 0:
        return 0
    e = 0
    while n % 10 == 0 and e < 9:
        n //= 10
        e += 1
    if e < 9:
        d = n % 10
        return 1 + ((n // 10) * 9 + d - 1) * 10 + e
    return 1 + (n - 1) * 10 + 9


def snapshot_coin(height=1, coinbase=True, amount=50 * 10**8, script=b"\x51"):
    return varint(height * 2 + int(coinbase)) + varint(compress_amount(amount)) + varint(len(script) + 6) + script


SNAPSHOT_BASE = bytes.fromhex("6e263025c8ac48c8218ad1426d0c8e6f973b59ae3497f4ed0a8b589caefefb20")


def snapshot(groups, count=None, base=SNAPSHOT_BASE):
    """groups: (txid byte, [(index, coin)])."""
    body = b"".join(bytes([t]) * 32 + compact_size(len(c)) + b"".join(compact_size(i) + coin for i, coin in c)
                    for t, c in groups)
    total = sum(len(c) for _, c in groups) if count is None else count
    return b"utxo\xff" + u16(2) + REGTEST_MAGIC + base + struct.pack("<Q", total) + body


recorded = [(1, [(0, snapshot_coin())])]
seed("snapshot_load", "matching", snapshot(recorded))
seed("snapshot_load", "other_content", snapshot([(1, [(0, snapshot_coin(amount=1))])]))
seed("snapshot_load", "out_of_order", snapshot([(2, [(0, snapshot_coin())]), (1, [(0, snapshot_coin())])]))
seed("snapshot_load", "repeated_coin", snapshot([(1, [(0, snapshot_coin()), (0, snapshot_coin())])]))
seed("snapshot_load", "group_over_count", snapshot([(1, [(0, snapshot_coin()), (1, snapshot_coin())])], count=1))
seed("snapshot_load", "count_over_coins", snapshot(recorded, count=2))
seed("snapshot_load", "trailing_byte", snapshot(recorded) + b"\x00")
seed("snapshot_load", "height_above_base", snapshot([(1, [(0, snapshot_coin(height=4))])]))
seed("snapshot_load", "height_at_base", snapshot([(1, [(0, snapshot_coin(height=3))])]))
seed("snapshot_load", "value_over_money", snapshot([(1, [(0, snapshot_coin(amount=21_000_000 * 10**8 + 1))])]))
seed("snapshot_load", "unknown_base", snapshot(recorded, base=bytes(32)))
# Past the 1,000 coins between two looks at the cache budget, in order and out of it.
seed("snapshot_load", "many_in_order", snapshot([(1, [(i, snapshot_coin()) for i in range(1001)])]))
seed("snapshot_load", "many_out_of_order", snapshot([(3, [(i, snapshot_coin()) for i in range(1001)]),
                                                     (1, [(0, snapshot_coin())])]))


# Block-index record of a block at height 1 with data in file 0 (status: valid to scripts,
# have data), file records, the last file number, the flags and a prune lock.
index_value = (varint(259900) + varint(1) + varint(3 | 8) + varint(1) + varint(0) + varint(8)
               + struct.pack("<QII", 4_000_000, 0, 0) + bytes(32) + HEADER)
file_value = b"".join(varint(v) for v in (1, len(BLOCK), 0, 1, 1, 1_700_000_000, 1_700_000_000))
seed("block_tree_db", "index_record", db_record(b"b" + dsha256(HEADER), index_value))
seed("block_tree_db", "files_and_flags", db_record(b"f" + u32(0), file_value) + db_record(b"l", u32(0))
     + db_record(b"R", b"1") + db_record(b"F" + compact_size(16) + b"prunedblockfiles", b"1"))
seed("block_tree_db", "prune_lock", db_record(b"L" + compact_size(4) + b"lock", compact_size(4) + b"desc" + varint(10)
                                              + varint(20)))
seed("block_tree_db", "truncated", db_record(b"b" + bytes(32), index_value[:20]) + db_record(b"f" + u32(0), b"\x80"))

# The block manager's load: the key file's length, the first block file, then the records. The
# last-file number far past the few file records there are, as a damaged or edited database may
# hold it; a parent at its child's height.
def index_load(records, key_bytes=8, first_file=b""):
    return u8(key_bytes) + chunk(first_file) + b"".join(records)


file_records = [db_record(b"f" + u32(n), file_value) for n in range(3)]
for name, last in (("last_file_int32_max", 0x7FFFFFFF), ("last_file_million", 10**6),
                   ("last_file_24339820", 24_339_820), ("last_file_recorded", 2), ("last_file_past_records", 3)):
    seed("block_index_load", name, index_load(file_records + [db_record(b"l", u32(last))]))
seed("block_index_load", "file_record_int32_max", index_load([db_record(b"f" + u32(0x7FFFFFFF), file_value),
                                                               db_record(b"l", u32(0x7FFFFFFF))]))
seed("block_index_load", "index_record", index_load(file_records + [db_record(b"l", u32(0)),
                                                                    db_record(b"b" + dsha256(HEADER), index_value)]))
seed("block_index_load", "flags_and_lock", index_load(file_records + [
    db_record(b"l", u32(2)), db_record(b"R", b"1"), db_record(b"F" + compact_size(16) + b"prunedblockfiles", b"1"),
    db_record(b"L" + compact_size(4) + b"lock", compact_size(4) + b"desc" + varint(10) + varint(20))]))
seed("block_index_load", "short_key_file", index_load([], key_bytes=3, first_file=bytes(range(64))))

# Index databases: the run of heights a rewind copies (start, length), then the records.
def index_run(start, length):
    return u32(start) + u8(length)


def height_key(height):
    return b"t" + struct.pack(">I", height)


filter_entry = bytes([1]) * 32 + bytes([2]) * 32 + varint(0) + varint(12)
stats_entry = bytes([3]) * 32 + struct.pack("<12q", *range(1, 13))
locator = struct.pack("<i", 70016) + compact_size(2) + bytes([4]) * 32 + bytes([5]) * 32
seed("index_records", "locator", index_run(0, 0), db_record(b"B", locator))
seed("index_records", "locator_huge_count", index_run(0, 0), db_record(b"B", struct.pack("<i", 70016) + b"\xfe\xff\xff\xff\x7f"))
seed("index_records", "tx_position", index_run(0, 0), db_record(b"t" + bytes([6]) * 32, varint(1) + varint(12) + varint(81)))
seed("index_records", "tx_position_negative_file", index_run(0, 0),
     db_record(b"t" + bytes([6]) * 32, b"\x8f\xff\xff\xff\x7f" + varint(12) + varint(81)))
seed("index_records", "filter_run", index_run(0, 2), db_record(b"P", varint(0) + varint(500)),
     *[db_record(height_key(h), bytes([h + 10]) * 32 + filter_entry) for h in range(3)])
seed("index_records", "stats_run", index_run(7, 1), db_record(b"M", bytes(768)),
     *[db_record(height_key(h), bytes([h + 20]) * 32 + stats_entry) for h in (7, 8)])
seed("index_records", "run_with_gap", index_run(0, 2), db_record(height_key(0), bytes(32) + filter_entry),
     db_record(height_key(2), bytes(32) + filter_entry))
seed("index_records", "run_short_value", index_run(0, 0), db_record(height_key(0), bytes(40)))
seed("index_records", "run_key_with_tail", index_run(0, 1), db_record(height_key(0), bytes(32) + stats_entry),
     db_record(height_key(0) + b"x", bytes(32) + stats_entry))
seed("index_records", "hash_entries", index_run(0, 0), db_record(b"s" + bytes([9]) * 32, filter_entry),
     db_record(b"s" + bytes([8]) * 32, stats_entry[:50]))
seed("index_records", "high_heights", index_run(0x7FFFFE00, 255),
     db_record(height_key(0x7FFFFE00), bytes(32) + filter_entry), db_record(height_key(0xFFFFFFFF), bytes(32) + filter_entry))


# ---- Peer messages over the encrypted transport, the ML-DSA merge, external-signer answers -----


WIRE_COUNTS = {1000: 248, 1001: 249, 2000: 250, 2001: 251, 50000: 252, 50001: 253, "limit": 254, "over": 255}


def wire_msg(index, prefix, piece=b"", count=0):
    """A p2p_wire_* message: a type byte, then the payload as a prefix and a piece repeated (a
    count below 248, or one of the large counts of p2p.cpp)."""
    return u8(index) + chunk(prefix) + chunk(piece) + u8(count if count in range(248) else WIRE_COUNTS[count])


# Up to the limits each message type allows, and one past them.
seed("p2p_wire_headers", "headers_2000", u8(1) + wire_msg(0, compact_size(2000), HEADER + b"\x00", 2000))
seed("p2p_wire_headers", "headers_2001", u8(1) + wire_msg(0, compact_size(2001), HEADER + b"\x00", 2001))
seed("p2p_wire_headers", "headers_outbound", u8(0) + wire_msg(0, compact_size(1) + HEADER + b"\x00") + wire_msg(5, b""))
seed("p2p_wire_headers", "getheaders_101_hashes", u8(1) + wire_msg(1, u32(70016) + compact_size(101), bytes(32), 102))
seed("p2p_wire_headers", "block", u8(1) + wire_msg(2, BLOCK))
seed("p2p_wire_headers", "block_over_limit", u8(1) + wire_msg(2, BLOCK, bytes(1000), "over"))
seed("p2p_wire_headers", "block_many_txs", u8(3) + wire_msg(2, HEADER + compact_size(2001) + COINBASE, TX, 2000))
seed("p2p_wire_headers", "cmpctblock_blocktxn", u8(1) + wire_msg(3, cmpct) + wire_msg(4, bytes(32) + compact_size(1) + TX))
seed("p2p_wire_relay", "addr_1000", u8(1) + wire_msg(0, compact_size(1000), addr_v1(1)[1:], 1000))
seed("p2p_wire_relay", "addr_1001", u8(1) + wire_msg(0, compact_size(1001), addr_v1(1)[1:], 1001))
seed("p2p_wire_relay", "addrv2_getaddr", u8(3) + wire_msg(1, addr_v2()) + wire_msg(2, b""))
seed("p2p_wire_relay", "inv_50000", u8(3) + wire_msg(3, compact_size(50000), u32(1) + bytes(32), 50000))
seed("p2p_wire_relay", "inv_50001", u8(3) + wire_msg(3, compact_size(50001), u32(1) + bytes(32), 50001))
seed("p2p_wire_relay", "getdata_notfound", u8(2) + wire_msg(4, INV) + wire_msg(5, INV))
seed("p2p_wire_relay", "tx_mempool", u8(3) + wire_msg(6, TX) + wire_msg(6, WTX) + wire_msg(7, b""))
seed("p2p_wire_relay", "tx_at_limit", u8(3) + wire_msg(6, TX, bytes(1000), "limit"))

# The merge target's choices (mldsa_merge.cpp): output, copies, items per copy, item choices
# (0 empty, 1 the position's real item, 2 another key's, 3 a changed byte, 4 cut short, 5 bytes).
seed("mldsa_merge", "policy44_two_copies", u8(0) + u8(2) + u8(3) + bytes([1, 0, 0]) + u8(3) + bytes([0, 1, 0]))
seed("mldsa_merge", "policy44_three_signers", u8(0) + u8(2) + u8(3) + bytes([1, 1, 0]) + u8(3) + bytes([0, 1, 1]))
seed("mldsa_merge", "policy44_foreign_key", u8(0) + u8(2) + u8(3) + bytes([1, 0, 0]) + u8(3) + bytes([0, 2, 0]))
seed("mldsa_merge", "policy44_changed_sig", u8(0) + u8(2) + u8(3) + bytes([1, 0, 0]) + u8(3) + bytes([0, 3])
     + u16(3000) + u8(1) + bytes([0]))
seed("mldsa_merge", "policy44_short_stack", u8(0) + u8(2) + u8(3) + bytes([1, 0, 0]) + u8(2) + bytes([0, 1]))
seed("mldsa_merge", "policy87_one_of_two", u8(1) + u8(2) + u8(2) + bytes([1, 0]) + u8(2) + bytes([0, 1]))
seed("mldsa_merge", "single44", u8(2) + u8(2) + u8(1) + bytes([5]) + u16(3) + b"abc" + u8(1) + bytes([1]))
seed("mldsa_merge", "single44_wrong_message", u8(6) + chunk(bytes(32)) + u8(1) + u8(1) + bytes([1]))
seed("mldsa_merge", "script_from_input", u8(8) + chunk(b"\x51\x02\x01\x02") + u8(1) + u8(1) + bytes([1]))


DESC_INPUT = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "


def with_checksum(desc):
    """A descriptor with its BIP 380 checksum."""
    generator = [0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD]
    symbols, groups = [], []
    for c in desc:
        v = DESC_INPUT.find(c)
        symbols.append(v & 31)
        groups.append(v >> 5)
        if len(groups) == 3:
            symbols.append(groups[0] * 9 + groups[1] * 3 + groups[2])
            groups = []
    if len(groups) == 1:
        symbols.append(groups[0])
    elif len(groups) == 2:
        symbols.append(groups[0] * 3 + groups[1])
    chk = 1
    for value in symbols + [0] * 8:
        top = chk >> 35
        chk = (chk & 0x7FFFFFFFF) << 5 ^ value
        for i in range(5):
            chk ^= generator[i] if (top >> i) & 1 else 0
    chk ^= 1
    return desc + "#" + "".join(BECH32_CHARSET[(chk >> (5 * (7 - i))) & 31] for i in range(8))


assert with_checksum("raw(deadbeef)") == "raw(deadbeef)#89f8spxm"
TPUB = "tpubD6NzVbkrYhZ4WaWSyoBvQwbpLkojyoTZPRsgXELWz3Popb3qkjcJyJUGLnL4qHHoQvao8ESaAstxYSnhyswJ76uZPStJRJCTKvosUCJZL5B"
G_KEY = "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
SIGNER_PSBT = next(case["base64"] for case in psbts["bip174"]["valid"] if case.get("base64"))
for name, mode, answer in [
        ("enumerate", 0, [{"fingerprint": "00000001", "model": "trezor_t"}, {"fingerprint": "abcdef12"}]),
        ("enumerate_duplicate", 4, [{"fingerprint": "00000000"}, {"fingerprint": "00000002"}]),
        ("enumerate_error", 0, [{"fingerprint": "00000001"}, {"error": "device locked"}]),
        ("enumerate_bad_fingerprint", 0, [{"fingerprint": "0000001g"}, {"fingerprint": 12345678}]),
        ("enumerate_not_array", 0, {"fingerprint": "00000001"}),
        ("descriptors", 1, {"receive": [with_checksum(f"wpkh([00000001/84h/1h/0h]{TPUB}/0/*)"),
                                        with_checksum(f"tr({G_KEY})")],
                            "internal": [with_checksum(f"wpkh([00000001/84h/1h/0h]{TPUB}/1/*)")]}),
        ("descriptors_no_checksum", 1, {"receive": [f"wpkh({G_KEY})"], "internal": []}),
        ("descriptors_private_key", 1, {"receive": [with_checksum(f"wpkh({WIF1})")]}),
        ("descriptors_not_string", 1, {"receive": [1, None], "internal": "wpkh()"}),
        ("displayaddress", 2, {"address": "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"}),
        ("displayaddress_other", 2, {"address": "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt081"}),
        ("displayaddress_error", 2, {"error": "rejected on device", "address": 5}),
        ("signtx_own", 7, {"psbt": SIGNER_PSBT}),
        ("signtx_other_transaction", 3, {"psbt": SIGNER_PSBT}),
        ("signtx_error", 3, {"error": "user cancelled"}),
        ("signtx_bad_base64", 7, {"psbt": "cHNidP8BAH"})]:
    seed("signer_answer", name, u8(mode), json.dumps(answer) + "\nsecond line, never read\n")
seed("signer_answer", "not_json", u8(0), "Traceback (most recent call last):\n")


# ---- Real header chains over the encrypted transport -------------------------------------------
# p2p_wire_header_chain: a setup byte (each seed on a new node), then messages of a chain byte (0
# main, 1 fork at genesis, 2 fork at 1,000, 3 fork at 100), a start, a length code and edits, 2,000
# headers in all (see header_chain.cpp).
NEW_NODE = 0xFC
LARGE_CODE = 255
CHAIN_LENGTHS = {100: 0, 500: 1, 999: 2, 1000: 3, 1001: 4, 1100: 5, 1999: 6, 2000: 7}
EDIT = {"damage": 0, "damage_regrind": 1, "swap": 2, "drop": 3, "repeat": 4, "relink": 5}
FIELD = {"version": 0, "parent": 2, "merkle": 4, "time": 6, "bits": 8, "nonce": 10, "height": 12, "txcount": 14}


def chain_msg(chain, start, length, edits=()):
    """One headers message: `length` below 32 or one of the large lengths; edits as (edit, position,
    argument byte)."""
    code = u8(length) if length < 32 else u8(LARGE_CODE) + u8(CHAIN_LENGTHS[length])
    out = u8(chain) + u16(start) + code + u8(len(edits))
    for edit, position, arg in edits:
        out += u8(EDIT[edit]) + u16(position) + u8(arg)
    return out


for name, setup, messages in [
        ("main_2000", 1, [chain_msg(0, 0, 2000)]),
        ("main_2000_outbound", 0, [chain_msg(0, 0, 2000)]),
        ("main_1999_then_last", 1, [chain_msg(0, 0, 1999), chain_msg(0, 1999, 1)]),
        ("main_halves", 1, [chain_msg(0, 0, 1000), chain_msg(0, 1000, 1000)]),
        ("main_again", 1, [chain_msg(0, 0, 1000), chain_msg(0, 0, 500), chain_msg(0, 500, 500)]),
        ("unconnecting", 1, [chain_msg(0, 500, 100)]),
        ("empty_batch", 1, [chain_msg(0, 0, 0)]),
        ("fork_overtakes", 0, [chain_msg(0, 0, 1001), chain_msg(2, 0, 999)]),
        ("fork_at_genesis_equal_work", 1, [chain_msg(0, 0, 1000), chain_msg(1, 0, 1000)]),
        ("fork_at_100", 1, [chain_msg(0, 0, 500), chain_msg(3, 0, 16)]),
        ("over_budget", 1, [chain_msg(0, 0, 1999), chain_msg(0, 1999, 1), chain_msg(1, 0, 5)]),
        ("fork_before_main", 1, [chain_msg(1, 0, 1001), chain_msg(0, 0, 1000)]),
        ("bad_pow", 1, [chain_msg(0, 0, 10, [("damage", 5, FIELD["nonce"])])]),
        ("bad_pow_noban", 3, [chain_msg(0, 0, 10, [("damage", 5, FIELD["nonce"])]), chain_msg(0, 0, 1000)]),
        ("bad_bits", 1, [chain_msg(0, 0, 10, [("damage_regrind", 3, FIELD["bits"])])]),
        ("bad_version", 1, [chain_msg(0, 0, 10, [("damage_regrind", 3, FIELD["version"])])]),
        # An inbound peer's invalid header is tolerated, an outbound one's ends the connection.
        ("bad_height", 1, [chain_msg(0, 0, 10, [("damage_regrind", 9, FIELD["height"] | 0x20)])]),
        ("bad_height_outbound", 0, [chain_msg(0, 0, 10, [("damage_regrind", 9, FIELD["height"] | 0x20)])]),
        ("time_moved", 1, [chain_msg(0, 0, 10, [("damage_regrind", 9, FIELD["time"] | 0xF0)])]),
        ("time_moved_outbound", 0, [chain_msg(0, 0, 10, [("damage_regrind", 9, FIELD["time"] | 0xF0)])]),
        ("time_far_ahead", 1, [chain_msg(0, 0, 10, [("damage_regrind", 9, FIELD["time"] | 0x70)])]),
        ("txcount_changed", 1, [chain_msg(0, 0, 10, [("damage_regrind", 9, FIELD["txcount"])])]),
        ("swapped", 1, [chain_msg(0, 0, 10, [("swap", 3, 0)])]),
        ("dropped", 1, [chain_msg(0, 0, 10, [("drop", 5, 0)])]),
        ("repeated", 1, [chain_msg(0, 0, 10, [("repeat", 5, 0)])]),
        ("repeated_full", 1, [chain_msg(0, 0, 2000, [("repeat", 1000, 0)])]),
        ("relinked_fork", 1, [chain_msg(0, 0, 10, [("damage_regrind", 5, FIELD["merkle"])] +
                                        [("relink", p, 0) for p in range(6, 10)])]),
        ("parent_damaged", 1, [chain_msg(0, 0, 1000), chain_msg(0, 100, 5, [("damage_regrind", 0, FIELD["parent"])])])]:
    seed("p2p_wire_header_chain", name, u8(NEW_NODE | setup), *messages)

# ---- REST header runs ---------------------------------------------------------------------------
# rest_header_range: a byte (1: the filter headers' form), then the target after the prefix.
H64 = "ab" * 32
for name, form, target in [
        ("count_path", 0, f"5/{H64}.json"),
        ("count_query", 0, f"{H64}.bin?count=2000"),
        ("count_default", 0, f"{H64}.hex"),
        ("count_one", 0, f"1/{H64.upper()}.json"),
        ("count_zero", 0, f"0/{H64}.json"),
        ("count_over", 0, f"2001/{H64}.json"),
        ("count_leading_zeros", 0, f"0002000/{H64}.json"),
        ("count_huge", 0, f"{H64}.json?count=18446744073709551617"),
        ("count_sign", 0, f"+5/{H64}.json"),
        ("count_query_repeated", 0, f"{H64}.json?count=3&count=4"),
        ("count_query_empty", 0, f"{H64}.json?count="),
        ("query_unparsable", 0, f"{H64}.json?count=5%ZZ#[]"),
        ("hash_short", 0, f"5/{H64[:63]}.json"),
        ("hash_bad_digit", 0, f"5/{H64[:63]}g.json"),
        ("too_many_pieces", 0, f"5/{H64}/x.json"),
        ("no_pieces", 0, ".json"),
        ("filter_count_path", 1, f"basic/7/{H64}.json"),
        ("filter_count_query", 1, f"basic/{H64}.json?count=2000"),
        ("filter_missing_type", 1, f"{H64}.json"),
        ("filter_too_many", 1, f"basic/1/2/{H64}.json")]:
    seed("rest_header_range", name, u8(form), target)

# ---- combinerawtransaction over a node ---------------------------------------------------------
# combine_raw: a count byte, then copies: 0 raw bytes as hex, 1 a text line, 2 a number, 3 the
# template (see combine_raw.cpp): a shape byte, its fields, then per input its witness.
REAL, EMPTY, DAMAGED, CUT, BYTES = 0, 1, 2, 3, 4


def template(policy=(REAL, EMPTY, EMPTY), single=(REAL, REAL), other=((), ()), inputs=None, sequence=None,
             value=None, script_sig=None, cut=None, digit=None):
    """A template copy; witness items as choices (DAMAGED and CUT take a position, BYTES a chunk:
    given as tuples (choice, arg))."""
    shape = ((inputs is not None) | (sequence is not None) << 1 | (value is not None) << 2 |
             (script_sig is not None) << 3 | (cut is not None) << 4 | (digit is not None) << 5)
    out = u8(3) + u8(shape)
    chosen = [0, 1, 2, 3]
    if inputs is not None:
        chosen = list(inputs)
        out += u8(len(chosen) - 1) + bytes(chosen)
    if sequence is not None:
        out += u8(0) + u32(sequence)
    if value is not None:
        out += u8(value)

    def items(choices):
        data = u8(len(choices))
        for c in choices:
            kind, arg = c if isinstance(c, tuple) else (c, None)
            data += u8(kind)
            if kind == DAMAGED:
                data += u16(arg) + u8(0x80)
            elif kind == CUT:
                data += u16(arg)
            elif kind == BYTES:
                data += chunk(arg)
        return data

    others = iter(other)
    for which in chosen:
        if which == 0:
            out += items(policy)
        elif which == 1:
            out += items(single)
        else:
            pieces = next(others, ())
            out += u8(len(pieces)) + b"".join(chunk(p) for p in pieces)
    if script_sig is not None:
        out += chunk(script_sig)
    if cut is not None:
        out += u16(cut)
    if digit is not None:
        out += u16(digit[0]) + u8(ord(digit[1]))
    return out


for name, copies in [
        ("merge_policy_from_two_copies", [template(), template(policy=(EMPTY, REAL, EMPTY), single=())]),
        ("merge_all_signed", [template(policy=(REAL, REAL, REAL))]),
        ("merge_single_from_second", [template(single=(REAL, (CUT, 100))), template(policy=(EMPTY, EMPTY, REAL))]),
        ("merge_four_copies", [template(policy=(EMPTY, EMPTY, EMPTY))] * 3 + [template(policy=(EMPTY, REAL, REAL))]),
        ("policy_two_slots", [template(policy=(REAL, EMPTY))]),
        ("policy_four_slots", [template(policy=(REAL, EMPTY, EMPTY, EMPTY))]),
        ("policy_damaged_signature", [template(policy=((DAMAGED, 2000), REAL, EMPTY))]),
        ("policy_damaged_key", [template(policy=((DAMAGED, 3), REAL, EMPTY))]),
        ("policy_foreign_bytes", [template(policy=((BYTES, b"\x01" * 40), REAL, EMPTY))]),
        ("single_one_item", [template(single=(REAL,))]),
        ("single_three_items", [template(single=(REAL, REAL, EMPTY))]),
        ("p2wpkh_witness_bytes", [template(other=((b"\x30" * 71, b"\x02" * 33), ()))]),
        ("input_unknown", [template(inputs=[4])]),
        ("input_past_outputs", [template(inputs=[5])]),
        ("input_spent", [template(inputs=[6])]),
        ("input_from_pool", [template(inputs=[3], other=((b"\x30" * 71, b"\x02" * 33),))]),
        ("inputs_reordered", [template(inputs=[1, 0, 2, 3])]),
        ("inputs_repeated", [template(inputs=[0, 0, 1, 1, 2, 3])]),
        ("sequence_changed", [template(sequence=5)]),
        ("output_changed", [template(value=1)]),
        ("script_sig_set", [template(script_sig=b"\x51")]),
        ("hex_cut", [template(cut=101)]),
        ("hex_digit_changed", [template(digit=(10, "z"))]),
        ("second_undecodable", [template(), u8(0) + chunk(b"\x02\x00")]),
        ("no_copies", []),
        ("number_copy", [u8(2)]),
        ("raw_bytes", [u8(0) + chunk(bytes(range(60)))]),
        ("text_odd", [u8(1) + b"abc\n"]),
        ("text_not_hex", [u8(1) + b"zz\n"])]:
    seed("combine_raw", name, u8(len(copies)), *copies)

# ---- A signer's descriptors imported into a wallet ---------------------------------------------
# signer_setup: a byte (1: unchecked), then the signer's output.
WPKH_R = with_checksum(f"wpkh([00000001/84h/1h/0h]{TPUB}/0/*)")
WPKH_C = with_checksum(f"wpkh([00000001/84h/1h/0h]{TPUB}/1/*)")
for name, mode, answer in [
        ("receive_and_change", 0, {"receive": [WPKH_R, with_checksum(f"tr({G_KEY})")], "internal": [WPKH_C]}),
        ("combo_skipped", 0, {"receive": [with_checksum(f"combo({TPUB}/2/*)")], "internal": []}),
        ("same_type_twice", 0, {"receive": [WPKH_R, with_checksum(f"wpkh({TPUB}/5/*)")], "internal": []}),
        ("same_descriptor_twice", 0, {"receive": [WPKH_R, WPKH_R], "internal": [WPKH_R]}),
        ("same_descriptor_receive_and_change", 0, {"receive": [WPKH_R], "internal": [WPKH_R]}),
        ("unchecked_same_descriptor_both_sides", 1, {"receive": [f"wpkh({G_KEY})"], "internal": [f"wpkh({G_KEY})"]}),
        ("every_type", 0, {"receive": [with_checksum(f"pkh({TPUB}/0/*)"), with_checksum(f"sh(wpkh({TPUB}/0/*))"),
                                       WPKH_R, with_checksum(f"tr({TPUB}/0/*)")], "internal": []}),
        ("no_internal", 0, {"receive": [WPKH_R]}),
        ("empty_lists", 0, {"receive": [], "internal": []}),
        ("not_an_object", 0, [WPKH_R]),
        ("unchecked_no_checksum", 1, {"receive": [f"wpkh({G_KEY})"], "internal": []}),
        ("unchecked_private_key", 1, {"receive": [f"wpkh({WIF1})"], "internal": []}),
        ("unchecked_invalid", 1, {"receive": ["nonsense("], "internal": []}),
        ("unchecked_not_string", 1, {"receive": [1], "internal": []}),
        ("unchecked_list_not_array", 1, {"receive": "wpkh()", "internal": []})]:
    seed("signer_setup", name, u8(mode), json.dumps(answer) + "\n")


# Extended keys of this chain's test networks (depth 0, the chain code 0x01...0x20).
from test_framework.keys import public_key  # noqa: E402
RT_XPUB = base58check(bytes.fromhex("0435fc1e") + bytes(9) + bytes(range(1, 33)) + public_key(test_secret(3)))
RT_XPRV = base58check(bytes.fromhex("0435fce4") + bytes(9) + bytes(range(1, 33)) + b"\x00" + test_secret(3))

# ---- Node commands that read their arguments before the node -----------------------------------
# rpc_node_args: a byte (0 testmempoolaccept, 1 submitpackage, 2 scantxoutset "start"), then the
# params array (for scantxoutset, the scan objects).
TX_HEX, WTX_HEX = TX.hex(), WTX.hex()
# A child of TX: its only input spends TX's first output.
CHILD_HEX = (u32(2) + compact_size(1) + dsha256(TX) + u32(0) + compact_size(1) + b"\x51" + u32(0xFFFFFFFE) +
             compact_size(1) + struct.pack("<q", 500) + compact_size(1) + b"\x51" + u32(0)).hex()
for name, command, params in [
        ("accept_one", 0, [[WTX_HEX]]),
        ("accept_two_fee_and_ignores", 0, [[TX_HEX, WTX_HEX], 0.1, ["txn-mempool-conflict", "absurdly-high-fee"]]),
        ("accept_empty", 0, [[]]),
        ("accept_too_many", 0, [[WTX_HEX] * 26]),
        ("accept_not_hex", 0, [["zz"], "0.1"]),
        ("accept_wrong_kinds", 0, [WTX_HEX, {}, 5]),
        ("package_parent_child", 1, [[TX_HEX, CHILD_HEX], 0, 0.5]),
        ("package_burn_refused", 1, [[legacy_tx(script=b"\x6a\x01\x01").hex()], None, 0]),
        ("package_unrelated", 1, [[WTX_HEX, WTX_HEX]]),
        ("package_fee_rate_too_high", 1, [[WTX_HEX], 2]),
        ("scan_descriptors", 2, [f"addr({ADDR})", "raw(51)", {"desc": WPKH}, {"desc": f"wpkh({RT_XPUB}/0/*)", "range": 3}]),
        ("scan_ranges", 2, [{"desc": f"pkh({RT_XPUB}/1/*)", "range": [2, 4]}, {"desc": f"tr({RT_XPUB}/*)", "range": -1}]),
        ("scan_private_and_mldsa", 2, [f"mldsa({WIF1})", f"combo({WIF1})", {"desc": f"wpkh({WIF2})"}]),
        ("scan_refusals", 2, [5, {"range": 2}, "nonsense(", {"desc": WPKH, "range": [4, 2]}]),
        ("scan_not_array", 2, {"desc": WPKH})]:
    seed("rpc_node_args", name, u8(command), json.dumps(params))

# ---- The wallet commands' request objects -----------------------------------------------------
# fund_options: a byte (outputs 0-7; 8 a wallet without private keys; 16 fee_rate overrides the
# minimum fee), then the options value.
for name, setup, options in [
        ("every_option", 2, {"add_inputs": True, "change_address": ADDR, "change_position": 1, "include_watching": False,
                             "lock_unspents": True, "include_unsafe": True, "fee_rate": 2.5, "replaceable": False,
                             "minconf": 1, "maxconf": 10, "max_tx_weight": 40000,
                             "solving_data": {"pubkeys": [G_KEY], "scripts": ["51"], "descriptors": [with_checksum(WPKH)]},
                             "input_weights": [{"txid": TXID, "vout": 0, "weight": 272}]}),
        ("camel_case_aliases", 3, {"changeAddress": ADDR, "changePosition": 3, "includeWatching": True, "lockUnspents": False,
                                   "feeRate": 0.0001}),
        ("targets_and_modes", 1, {"conf_target": 6, "estimate_mode": "economical", "change_type": "bech32"}),
        ("conflicts", 1, {"feeRate": 0.0001, "fee_rate": 1, "conf_target": 2}),
        ("bounds", 1, {"change_position": 2, "minconf": -1, "maxconf": 0, "input_weights": [{"txid": TXID, "vout": 0, "weight": 1}]}),
        ("unknown_key_and_kinds", 0, {"nope": 1, "add_inputs": "yes", "solving_data": {"scripts": ["zz"]}}),
        ("bool_form", 8, True),
        ("null_form", 16 + 1, None)]:
    seed("fund_options", name, u8(setup), json.dumps(options))

# import_descriptors: a byte (1 no private keys, 2 blank), then the requests array.
for name, setup, requests in [
        ("ranged_active_pair", 3, [{"desc": with_checksum(f"wpkh({RT_XPUB}/0/*)"), "timestamp": "now", "range": 2, "active": True},
                                   {"desc": with_checksum(f"wpkh({RT_XPUB}/1/*)"), "timestamp": 0, "range": [0, 2], "active": True,
                                    "internal": True, "next_index": 1}]),
        ("ranged_private", 2, [{"desc": with_checksum(f"wpkh({RT_XPRV}/0/*)"), "timestamp": "now", "range": 1,
                                "active": True}]),
        ("private_keys", 2, [{"desc": with_checksum(f"wpkh({WIF1})"), "timestamp": 1, "label": "one"},
                             {"desc": with_checksum(f"mldsa({WIF2})"), "timestamp": "now"}]),
        ("watch_only", 3, [{"desc": with_checksum(f"addr({ADDR})"), "timestamp": "now", "label": "watched"},
                           {"desc": with_checksum("raw(51)"), "timestamp": 0}]),
        ("into_a_wallet_with_keys", 0, [{"desc": with_checksum(WPKH), "timestamp": "now"}]),
        ("refusals", 2, [{"desc": WPKH, "timestamp": "now"}, {"desc": with_checksum(f"wpkh({RT_XPUB}/0/*)"), "timestamp": 0,
                                                              "range": [3, 1]},
                         {"desc": with_checksum(f"addr({ADDR})"), "timestamp": 0, "active": True},
                         {"desc": with_checksum(f"wpkh({WIF1})"), "timestamp": 0, "label": "x", "internal": True}]),
        ("bad_timestamp", 2, [{"desc": with_checksum(WPKH), "timestamp": "later"}]),
        ("not_objects", 2, [1, "wpkh()", None])]:
    seed("import_descriptors", name, u8(setup), json.dumps(requests))

# psbt_file: a file's whole content.
for i, case in enumerate([c for c in psbts["bip174"]["valid"] if c.get("base64")][:3]):
    seed("psbt_file", f"base64_{i}", case["base64"])
    seed("psbt_file", f"base64_line_break_{i}", case["base64"] + "\r\n")
    seed("psbt_file", f"raw_{i}", base64.b64decode(case["base64"]))
seed("psbt_file", "white_space_only", " \t\n")
seed("psbt_file", "base64_of_garbage", base64.b64encode(b"not a transaction").decode())
seed("psbt_file", "empty", b"")


def main():
    for target, seeds in sorted(SEEDS.items()):
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    print(f"{sum(len(s) for s in SEEDS.values())} seeds for {len(SEEDS)} targets")


if __name__ == "__main__":
    main()
