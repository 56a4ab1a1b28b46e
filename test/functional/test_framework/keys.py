"""Keys and spends without a wallet: fixed test secrets in the chain's private-key text, their
addresses as the node derives them, coinbases mined to them, and signed spends of those coins
built through the node's raw-transaction commands.

Amounts are handled in zelts (integers) and written to RPC as 8-decimal strings, so no float
rounding enters a fee."""

import hashlib
import hmac
from decimal import Decimal

from .blocks import compact_size

COIN = 100_000_000
# Regtest's prefix byte of a private-key text (the test networks share it).
REGTEST_SECRET_PREFIX = 0xDF
# The test networks' version bytes of an extended private key (BIP 32).
EXT_SECRET_PREFIX = bytes([0x04, 0x35, 0xFC, 0xE4])
COINBASE_MATURITY = 100
BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = BASE58_ALPHABET[digit] + text
    leading_zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * leading_zeros + text


def wif(secret, compressed=True):
    """The regtest private-key text of a 32-byte secret."""
    if len(secret) != 32:
        raise ValueError("a secret is 32 bytes")
    return base58check(bytes([REGTEST_SECRET_PREFIX]) + secret + (b"\x01" if compressed else b""))


def extended_private_key(seed):
    """A BIP 32 master key of the test networks from a seed, in its text form."""
    digest = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    return base58check(EXT_SECRET_PREFIX + bytes(9) + digest[32:] + b"\0" + digest[:32])


# secp256k1 (SEC 2): the field prime, the group order and the generator.
SECP256K1_P = 2**256 - 2**32 - 977
SECP256K1_N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
SECP256K1_G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
               0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def _point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    p = SECP256K1_P
    if a[0] == b[0] and (a[1] + b[1]) % p == 0:
        return None
    if a == b:
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, p) % p
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, p) % p
    x = (slope * slope - a[0] - b[0]) % p
    return x, (slope * (a[0] - x) - a[1]) % p


def public_key(secret, compressed=True):
    """The serialized secp256k1 public key of a 32-byte secret (33 or 65 bytes)."""
    scalar = int.from_bytes(secret, "big")
    if not 0 < scalar < SECP256K1_N:
        raise ValueError("the secret is not a valid secp256k1 scalar")
    point, addend = None, SECP256K1_G
    while scalar:
        if scalar & 1:
            point = _point_add(point, addend)
        addend = _point_add(addend, addend)
        scalar >>= 1
    x, y = point
    if compressed:
        return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def test_secret(n):
    """A fixed, valid secp256k1 secret for test key number n (far below the group order)."""
    return hashlib.sha256(b"halmiret functional test key %d" % n).digest()[:31].rjust(32, b"\0")


def to_amount(zelts):
    """An amount for RPC: an 8-decimal text, which the node reads exactly."""
    return str(Decimal(zelts) / COIN)


def to_zelts(amount):
    return int((Decimal(str(amount)) * COIN).to_integral_exact())


class Key:
    """One test key with the script the node pays it by: key-hash ("wpkh") or ML-DSA-87
    ("mldsa87", signed through a descriptor since the key-only signer knows no ML-DSA)."""

    def __init__(self, node, n, kind="wpkh"):
        self.node = node
        self.kind = kind
        self.wif = wif(test_secret(n))
        self.private_descriptor = self.with_checksum(f"{kind}({self.wif})")
        self.address = node.rpc("deriveaddresses", self.private_descriptor)[0]
        self.script = node.rpc("validateaddress", self.address)["scriptPubKey"]

    def with_checksum(self, descriptor):
        return f"{descriptor}#{self.node.rpc('getdescriptorinfo', descriptor)['checksum']}"


class Wallet:
    """Coins of a few keys of one kind, taken from mined coinbases and from the outputs of its
    own spends. The first key receives coinbases and single-output spends; a spend into n
    outputs pays the first n keys (an address may appear only once among the outputs)."""

    def __init__(self, node, first_key=1, kind="wpkh", keys=1):
        self.node = node
        self.keys = [Key(node, first_key + i, kind) for i in range(keys)]
        self.key = self.keys[0]
        self.coins = []  # dicts: txid, vout, value (zelts), script

    def mine(self, count, kind="blake2b"):
        """Mines count blocks paying the first key and records their coinbases as coins."""
        hashes = self.node.rpc("generatetoaddress", count, self.key.address, 1000000, kind, timeout=120)
        for block_hash in hashes:
            coinbase = self.node.rpc("getblock", block_hash, 2)["tx"][0]
            self.coins.append({"txid": coinbase["txid"], "vout": 0, "value": to_zelts(coinbase["vout"][0]["value"]),
                               "script": self.key.script})
        return hashes

    def fund(self, coins=10):
        """Mines `coins` spendable coinbases and the 100 blocks that mature them."""
        self.mine(coins)
        self.node.rpc("generatetoaddress", COINBASE_MATURITY, self.key.address, 1000000, timeout=120)

    def take(self):
        """The oldest recorded coin, removed from the list."""
        return self.coins.pop(0)

    def build(self, inputs, outputs, sequence=None, locktime=0, version=2):
        """An unsigned transaction: inputs are coin dicts, outputs (address, zelts) pairs. The
        node always builds version 2; another version is written into the first four bytes."""
        tx_inputs = [{"txid": c["txid"], "vout": c["vout"]} | ({"sequence": sequence} if sequence is not None else {})
                     for c in inputs]
        tx_outputs = [{address: to_amount(value)} for address, value in outputs]
        unsigned = self.node.rpc("createrawtransaction", tx_inputs, tx_outputs, locktime)
        return version.to_bytes(4, "little").hex() + unsigned[8:]

    @staticmethod
    def prevtxs(inputs):
        return [{"txid": c["txid"], "vout": c["vout"], "scriptPubKey": c["script"], "amount": to_amount(c["value"])}
                for c in inputs]

    def sign(self, unsigned, inputs):
        """Signs with the keys, describing every spent output so the fee and sighash are known."""
        if self.key.kind == "wpkh":
            signed = self.node.rpc("signrawtransactionwithkey", unsigned, [k.wif for k in self.keys],
                                   self.prevtxs(inputs))
            if not signed["complete"]:
                raise AssertionError(f"signing failed: {signed.get('errors')}")
            return signed["hex"]
        descriptors = [k.private_descriptor for k in self.keys]
        psbt = self.node.rpc("converttopsbt", unsigned)
        psbt = self.node.rpc("utxoupdatepsbt", psbt, descriptors)
        processed = self.node.rpc("descriptorprocesspsbt", psbt, descriptors)
        if not processed["complete"]:
            raise AssertionError(f"ML-DSA signing incomplete: {self.node.rpc('analyzepsbt', processed['psbt'])}")
        return processed["hex"]

    def spend(self, inputs, outputs, **build_args):
        """A signed transaction as (hex, txid, vsize)."""
        raw = self.sign(self.build(inputs, outputs, **build_args), inputs)
        decoded = self.node.rpc("decoderawtransaction", raw)
        return raw, decoded["txid"], decoded["vsize"]

    def send(self, fee=None, fee_rate=None, coin=None, outputs=1, to=None, broadcast=True, **build_args):
        """Spends one coin (default: the oldest) into `outputs` equal outputs (to the wallet's
        keys, or all to the address `to`) with a fixed fee or a fee rate in zelts per virtual
        byte; records the outputs that pay the wallet as coins. Returns (hex, txid, fee)."""
        coin = coin or self.take()
        if to is not None and outputs != 1:
            raise ValueError("one output to an outside address")
        payees = [to] if to is not None else [k.address for k in self.keys[:outputs]]
        if len(payees) != outputs:
            raise ValueError(f"{outputs} outputs need as many keys")
        if fee is None:
            # A first build at a guessed fee gives the size; the fee rate then sets the fee.
            _, _, vsize = self.spend([coin], self.split(coin, 1000, payees), **build_args)
            fee = max(1, (2 if fee_rate is None else fee_rate) * vsize)
        outputs_made = self.split(coin, fee, payees)
        raw, txid, _ = self.spend([coin], outputs_made, **build_args)
        if broadcast:
            self.node.rpc("sendrawtransaction", raw)
        scripts = {k.address: k.script for k in self.keys}
        for vout, (address, value) in enumerate(outputs_made):
            if address in scripts:
                self.coins.append({"txid": txid, "vout": vout, "value": value, "script": scripts[address]})
        return raw, txid, fee

    @staticmethod
    def split(coin, fee, payees):
        share = (coin["value"] - fee) // len(payees)
        last = coin["value"] - fee - share * (len(payees) - 1)
        return [(p, share) for p in payees[:-1]] + [(payees[-1], last)]



def read_compact_size(data, pos):
    first = data[pos]
    if first < 253:
        return first, pos + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def witness_stacks(raw_hex):
    """The witness stacks of a transaction in the witness form, one list of byte strings per
    input, and the offset where they start."""
    data = bytes.fromhex(raw_hex)
    if data[4:6] != b"\x00\x01":
        raise ValueError("a transaction without witness data")
    pos = 6
    inputs, pos = read_compact_size(data, pos)
    for _ in range(inputs):
        length, pos = read_compact_size(data, pos + 36)
        pos += length + 4
    outputs, pos = read_compact_size(data, pos)
    for _ in range(outputs):
        length, pos = read_compact_size(data, pos + 8)
        pos += length
    start, stacks = pos, []
    for _ in range(inputs):
        items, pos = read_compact_size(data, pos)
        stack = []
        for _ in range(items):
            length, pos = read_compact_size(data, pos)
            stack.append(data[pos:pos + length])
            pos += length
        stacks.append(stack)
    return stacks, start


def with_witness(raw_hex, input_index, items):
    """The transaction with the witness stack of one input replaced by `items` (byte strings)."""
    stacks, start = witness_stacks(raw_hex)
    stacks[input_index] = list(items)
    data = bytes.fromhex(raw_hex)
    encoded = b"".join(compact_size(len(stack)) + b"".join(compact_size(len(i)) + i for i in stack)
                       for stack in stacks)
    return (data[:start] + encoded + data[-4:]).hex()
