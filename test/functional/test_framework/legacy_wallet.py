"""Legacy wallet files written by the test itself: the records of an old key-store wallet in a
btree file (btree.py), for the tests of loading and migrating such wallets, or in an SQLite file
of the node's own layout, which the node loads and writes as a legacy wallet.

Record keys are the record type as a length-prefixed string followed by the type's key fields;
values are the node's serialization (little-endian integers, compact-size lengths):
  "minversion"                 -> int32 feature version
  "bestblock_nomerkle"         -> int32 version, vector of 32-byte block hashes (a locator)
  "key"  + pubkey              -> private key in its SEC 1 form, then double SHA-256(pubkey || form)
  "mkey" + uint32 id           -> encrypted master key, salt, uint32 method, uint32 rounds, params
  "ckey" + pubkey              -> secret under the master key, then double SHA-256 of that ciphertext
  "watchs" + script            -> byte "1"
  "cscript" + 20-byte script id -> script (the id is RIPEMD-160 of SHA-256 of the script)
  "hdchain"                    -> int32 version, uint32 external counter, 20-byte seed key id,
                                  uint32 internal counter
  "name"/"purpose" + address   -> label / purpose text
"""

import hashlib
import os
import sqlite3
import struct

from .aes import aes256_cbc_encrypt
from .blocks import compact_size
from .btree import build_btree
from .keys import SECP256K1_G, SECP256K1_N, SECP256K1_P, public_key

FEATURE_CURRENT = 169900
LOCATOR_VERSION = 70016
# The chain version with a separate internal (change) chain.
HD_CHAIN_SPLIT = 2


def hash256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def ser_bytes(data):
    return compact_size(len(data)) + data


def ser_string(text):
    return ser_bytes(text.encode())


def private_key_form(secret, pubkey):
    """The SEC 1 ECPrivateKey with explicit curve parameters that legacy wallets store."""
    def der(tag, body):
        if len(body) < 0x80:
            return bytes([tag, len(body)]) + body
        if len(body) < 0x100:
            return bytes([tag, 0x81, len(body)]) + body
        return bytes([tag, 0x82]) + struct.pack(">H", len(body)) + body

    def integer(value, width):
        return der(0x02, b"\0" + value.to_bytes(width, "big"))

    gx, gy = SECP256K1_G
    generator = b"\x02" + gx.to_bytes(32, "big") if len(pubkey) == 33 else \
        b"\x04" + gx.to_bytes(32, "big") + gy.to_bytes(32, "big")
    field = der(0x30, der(0x06, bytes.fromhex("2a8648ce3d0101")) + integer(SECP256K1_P, 32))
    curve = der(0x30, der(0x04, b"\0") + der(0x04, b"\x07"))
    parameters = der(0x30, der(0x02, b"\x01") + field + curve + der(0x04, generator) +
                     integer(SECP256K1_N, 32) + der(0x02, b"\x01"))
    return der(0x30, der(0x02, b"\x01") + der(0x04, secret) + der(0xa0, parameters) +
               der(0xa1, der(0x03, b"\0" + pubkey)))


def stretch_passphrase(passphrase, salt, rounds):
    """The AES key and IV a passphrase unlocks: iterated SHA-512 over passphrase and salt."""
    digest = hashlib.sha512(passphrase.encode() + salt).digest()
    for _ in range(rounds - 1):
        digest = hashlib.sha512(digest).digest()
    return digest[:32], digest[32:48]


class LegacyWallet:
    """The records of one legacy wallet. Keys are 32-byte secrets; with a passphrase given, every
    private key is stored encrypted under a random master key that the passphrase unlocks."""

    def __init__(self, passphrase=None, rounds=25000):
        self.records = {}
        self.put(ser_string("minversion"), struct.pack("<i", FEATURE_CURRENT))
        self.master_key = None
        if passphrase is not None:
            self.master_key = os.urandom(32)
            salt = os.urandom(8)
            key, iv = stretch_passphrase(passphrase, salt, rounds)
            encrypted = aes256_cbc_encrypt(key, iv, self.master_key)
            self.put(ser_string("mkey") + struct.pack("<I", 1),
                     ser_bytes(encrypted) + ser_bytes(salt) + struct.pack("<II", 0, rounds) + ser_bytes(b""))

    def put(self, key, value):
        self.records[key] = value

    def set_best_block(self, block_hashes):
        """The locator of the chain the wallet was last synced to (hashes as RPC shows them)."""
        hashes = b"".join(bytes.fromhex(h)[::-1] for h in block_hashes)
        self.put(ser_string("bestblock_nomerkle"),
                 struct.pack("<i", LOCATOR_VERSION) + compact_size(len(block_hashes)) + hashes)

    def add_key(self, secret, compressed=True):
        """Stores a private key; returns its public key."""
        pubkey = public_key(secret, compressed)
        if self.master_key is None:
            form = private_key_form(secret, pubkey)
            self.put(ser_string("key") + ser_bytes(pubkey), ser_bytes(form) + hash256(pubkey + form))
        else:
            encrypted = aes256_cbc_encrypt(self.master_key, hash256(pubkey)[:16], secret)
            self.put(ser_string("ckey") + ser_bytes(pubkey), ser_bytes(encrypted) + hash256(encrypted))
        return pubkey

    def set_hd_seed(self, secret):
        """Stores `secret` as the seed of the active HD chain with no key derived from it yet: the
        node derives the key pool from it when it tops the pool up. Returns the seed's public key."""
        pubkey = self.add_key(secret)
        seed_id = hash160(pubkey)
        self.put(ser_string("hdchain"), struct.pack("<iI", HD_CHAIN_SPLIT, 0) + seed_id + struct.pack("<I", 0))
        return pubkey

    def add_script(self, script):
        """Stores a redeem or witness script, e.g. b"\\x00\\x14" + hash160(pubkey), which makes the
        witness key-hash output of a stored key the wallet's."""
        self.put(ser_string("cscript") + hash160(script), ser_bytes(script))

    def add_watched_script(self, script):
        self.put(ser_string("watchs") + ser_bytes(script), b"1")

    def set_label(self, address, label, purpose="receive"):
        self.put(ser_string("name") + ser_string(address), ser_string(label))
        self.put(ser_string("purpose") + ser_string(address), ser_string(purpose))

    def file_bytes(self, page_size=4096):
        return build_btree(list(self.records.items()), page_size)

    def write(self, wallet_dir, name, page_size=4096):
        """Writes "<wallet_dir>/<name>/wallet.dat"; returns its path."""
        directory = os.path.join(wallet_dir, name)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "wallet.dat")
        with open(path, "wb") as f:
            f.write(self.file_bytes(page_size))
        return path

    def write_sqlite(self, wallet_dir, name, model_file):
        """Writes the records into an SQLite file "<wallet_dir>/<name>/wallet.dat" with the header
        fields of `model_file`, a wallet file the node wrote (its network's application id and
        its schema version); returns its path."""
        with open(model_file, "rb") as f:
            header = f.read(72)
        user_version = int.from_bytes(header[60:64], "big", signed=True)
        application_id = int.from_bytes(header[68:72], "big", signed=True)
        directory = os.path.join(wallet_dir, name)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "wallet.dat")
        db = sqlite3.connect(path)
        try:
            db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
            db.execute(f"PRAGMA application_id={application_id}")
            db.execute(f"PRAGMA user_version={user_version}")
            db.executemany("INSERT INTO main VALUES(?, ?)", self.records.items())
            db.commit()
        finally:
            db.close()
        return path


def wpkh_address(node, pubkey):
    """The witness key-hash address of `pubkey` (bytes), as the node spells it."""
    descriptor = f"wpkh({pubkey.hex()})"
    checksum = node.rpc("getdescriptorinfo", descriptor)["checksum"]
    return node.rpc("deriveaddresses", f"{descriptor}#{checksum}")[0]


class FundedLegacySetup:
    """A chain on which the key of `own_secret` holds `own_coins` and the script of the key of
    `watched_secret` `watched_coins`, paid by a descriptor wallet "miner"; legacy wallets written
    with write() own the first and watch the second, so that a migration of one makes a
    "_watchonly" companion. Made on a started node, which it leaves started; write() needs the
    node only for its paths, so a test can write the legacy files while it is stopped."""

    def __init__(self, node, own_secret, own_coins, watched_secret, watched_coins):
        self.own_secret = own_secret
        self.genesis = node.rpc("getblockhash", 0)
        node.rpc("createwallet", "miner")
        node.rpc("generatetoaddress", 101, node.rpc("getnewaddress", wallet="miner"))
        self.own = wpkh_address(node, public_key(own_secret))
        self.watched = wpkh_address(node, public_key(watched_secret))
        node.rpc("sendtoaddress", self.own, str(own_coins), wallet="miner")
        node.rpc("sendtoaddress", self.watched, str(watched_coins), wallet="miner")
        node.rpc("generatetoaddress", 1, node.rpc("getnewaddress", wallet="miner"))
        self.watched_script = bytes.fromhex(node.rpc("validateaddress", self.watched)["scriptPubKey"])

    def write(self, node, name, passphrase=None, rounds=25000, bare=False):
        """The legacy wallet `name` in the node's wallet directory, in a folder of its own or, when
        `bare`, as a bare file there; answers its path."""
        wallet = LegacyWallet(passphrase, rounds=rounds)
        wallet.set_best_block([self.genesis])
        wallet.add_key(self.own_secret)
        wallet.set_label(self.own, "own")
        wallet.add_watched_script(self.watched_script)
        wallet.set_label(self.watched, "watched")
        if bare:
            path = node.path("wallets", name)
            with open(path, "wb") as f:
                f.write(wallet.file_bytes())
            return path
        return wallet.write(node.path("wallets"), name)
