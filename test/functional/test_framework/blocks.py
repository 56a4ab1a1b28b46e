"""Blocks built in Python from a getblocktemplate answer: the coinbase with the height push and
the witness commitment, the merkle root, the 166-byte version-2 header and a BLAKE2b-kind proof
of work ground on the nonce. Written from the header's byte form and hash, independently of the
node's code, so a block the node accepts checks both sides."""

import hashlib
import struct


def sha256(data):
    return hashlib.sha256(data).digest()


def dsha256(data):
    return sha256(sha256(data))


def tagged_hash(tag, data):
    tag_hash = sha256(tag.encode())
    return sha256(tag_hash + tag_hash + data)


def blake2b_256(data):
    return hashlib.blake2b(data, digest_size=32).digest()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def script_number(n):
    """The minimal script-number push of a non-negative n (used for the coinbase height)."""
    if n == 0:
        return b"\x00"
    if n <= 16:
        return bytes([0x50 + n])
    body = n.to_bytes((n.bit_length() + 8) // 8, "little")  # room for the sign bit
    return bytes([len(body)]) + body


def coinbase(height, value, payout_script, commitment_script):
    """The coinbase in witness form (its reserved value 32 zero bytes) and its txid."""
    script_sig = script_number(height) + b"\x00"
    inputs = compact_size(1) + bytes(32) + b"\xff\xff\xff\xff" + compact_size(len(script_sig)) + script_sig \
        + b"\xff\xff\xff\xff"
    outputs = [(value, payout_script)] + ([(0, commitment_script)] if commitment_script else [])
    body = compact_size(len(outputs)) + b"".join(struct.pack("<q", v) + compact_size(len(s)) + s for v, s in outputs)
    version, locktime = struct.pack("<I", 2), struct.pack("<I", 0)
    stripped = version + inputs + body + locktime
    witness = compact_size(1) + compact_size(32) + bytes(32)
    return version + b"\x00\x01" + inputs + body + witness + locktime, dsha256(stripped)


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [dsha256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


class Header:
    """A version-2 header of the BLAKE2b kind with every optional extension field zero."""

    def __init__(self, version, prev_hash, merkle, time, bits, txcount, height):
        self.version = version  # the wire version: bit 31 set
        self.prev = bytes.fromhex(prev_hash)[::-1]
        self.merkle = merkle
        self.time = time
        self.bits = bits
        self.nonce = 0
        self.txcount = txcount
        self.height = height

    @classmethod
    def from_bytes(cls, raw):
        """Reads a 166-byte header that has no time offset, XOR key or merge-mining value."""
        version, = struct.unpack_from("<I", raw, 0)
        time, bits, nonce = struct.unpack_from("<III", raw, 68)
        txcount, = struct.unpack_from("<I", raw, 108)
        height, = struct.unpack_from("<i", raw, 130)
        header = cls(version, raw[4:36][::-1].hex(), raw[36:68], time, bits, txcount, height)
        header.nonce = nonce
        if header.serialize() != raw:
            raise ValueError("a header with extension fields this reader does not model")
        return header

    def serialize(self):
        return (struct.pack("<I", self.version) + self.prev + self.merkle
                + struct.pack("<III", self.time, self.bits, self.nonce)
                + struct.pack("<II", 0, 0) + bytes(16) + struct.pack("<II", 0, self.txcount)
                + bytes([0, 0]) + bytes(16) + struct.pack("<i", self.height) + bytes(32))

    def hash(self):
        """The block hash as 32 stored bytes (no XOR key, ASIC profile 0, no time offset)."""
        key = tagged_hash("Vorlane block hash PoW XOR key", bytes(16))
        prev_reversed = self.prev[::-1]
        prev_tag = tagged_hash("Vorlane prevblock header, hashed", prev_reversed)
        d1 = (struct.pack("<I", self.version) + prev_reversed + struct.pack("<i", self.height) + self.merkle
              + struct.pack("<I", self.time) + b"\x00" + struct.pack("<II", self.bits, self.txcount)
              + bytes([0, 0]) + key)
        h1 = tagged_hash("Vorlane block header 1", d1)
        merge_mining = tagged_hash("Merge-mining hook", h1 + bytes(32) + bytes(32))
        a = blake2b_256(bytes(4) + merge_mining + bytes(16))
        final = bytes(6) + prev_tag[6:] + struct.pack("<IIII", self.nonce, 0, 0, 0) + a
        return blake2b_256(final)[::-1]

    def hash_hex(self):
        return self.hash()[::-1].hex()

    def solve(self):
        target = decode_compact(self.bits)
        while int.from_bytes(self.hash(), "little") >= target:
            self.nonce += 1


def decode_compact(bits):
    exponent, mantissa = bits >> 24, bits & 0x7FFFFF
    return mantissa << (8 * (exponent - 3)) if exponent >= 3 else mantissa >> (8 * (3 - exponent))


def witness_commitment(wtxids):
    """The coinbase output script committing to the wtxids of the non-coinbase transactions
    (the coinbase counts as zero) with a reserved value of 32 zero bytes."""
    root = merkle_root([bytes(32)] + [bytes.fromhex(w)[::-1] for w in wtxids])
    return b"\x6a\x24\xaa\x21\xa9\xed" + dsha256(root + bytes(32))


def build_block(version, prev_hash, height, time, bits, value, payout_script_hex, transactions=(),
                commitment=None, solve=True):
    """A block hex and its header: a coinbase paying `value` to the script, then the given
    transactions (dicts with "data", "txid" and "hash", as a template lists them). Without a
    given commitment script one is computed whenever a transaction is listed."""
    if commitment is None:
        commitment = witness_commitment([t["hash"] for t in transactions]) if transactions else b""
    coinbase_hex, coinbase_txid = coinbase(height, value, bytes.fromhex(payout_script_hex), commitment)
    txids = [coinbase_txid] + [bytes.fromhex(t["txid"])[::-1] for t in transactions]
    header = Header(version, prev_hash, merkle_root(txids), time, bits, len(txids), height)
    if solve:
        header.solve()
    body = compact_size(len(txids)) + coinbase_hex + b"".join(bytes.fromhex(t["data"]) for t in transactions)
    return (header.serialize() + body).hex(), header


def block_from_template(template, payout_script_hex, solve=True):
    """A block hex and its header built from a template: a coinbase paying the template's value
    with the template's witness commitment, then every listed transaction in the listed order."""
    return build_block(template["version"], template["previousblockhash"], template["height"], template["curtime"],
                       int(template["bits"], 16), template["coinbasevalue"], payout_script_hex,
                       template["transactions"], bytes.fromhex(template.get("default_witness_commitment", "")),
                       solve)
