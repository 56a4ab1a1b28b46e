#!/usr/bin/env python3
"""migratewallet and the legacy batch commands.

Legacy wallet files are written by the test (test_framework/legacy_wallet.py): plain and
encrypted keys, labels and a watched script in a btree file. Migration turns one into a
descriptor wallet with the same keys, a byte-for-byte backup and a "_watchonly" companion for the
watched script; a missing or wrong passphrase and a companion that cannot be made fail with -4
and leave the legacy file as it was, with nothing half-made left loaded or on disk.

On the wallets a user can make: a name with no wallet, a loaded descriptor wallet and an unloaded
one are refused with the engine's texts and left as they were; importmulti, importwallet and
dumpwallet answer -4 on a descriptor wallet, and dumpwallet leaves no file behind."""

import os

from test_framework.framework import HalmiretTestFramework
from test_framework.keys import public_key, test_secret, wif
from test_framework.legacy_wallet import LegacyWallet
from test_framework.node import RPCError
from test_framework.util import TestFailure, assert_equal, assert_rpc_error, rpcauth_entry

LEGACY_ONLY = "Only legacy wallets are supported by this command"
DESCRIPTOR_ALREADY = "Error: This wallet is already a descriptor wallet"
DECRYPTION_FAILED = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."


def rpc_error(call, *args, **kwargs):
    """The JSON-RPC error `call` must fail with."""
    try:
        call(*args, **kwargs)
    except RPCError as e:
        return e
    raise TestFailure(f"no error from {args}")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class WalletMigrateTest(HalmiretTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start()
        node.rpc("createwallet", "w")
        node.rpc("createwallet", "other")

        self.log("the wallet to migrate must be named")
        assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                         node.rpc, "migratewallet")
        assert_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                         node.rpc, "migratewallet", "other", wallet="w")

        self.log("a login bound to one wallet never reaches the migration, nor the dump files")
        node.stop()
        node.start([f"-rpcauth={rpcauth_entry('alice', 'pw-a', 'w')}"])
        node.rpc("loadwallet", "w")
        node.rpc("loadwallet", "other")
        bound = "Method not available for wallet-restricted RPC users"
        for method, params in (("migratewallet", ["w"]), ("dumpwallet", ["d"]), ("importwallet", ["d"])):
            assert_rpc_error(-32601, bound, node.rpc, method, *params, wallet="w", auth="alice:pw-a")

        self.log("the engine's refusals come back as -4")
        assert_rpc_error(-4, "Error: Wallet does not exist", node.rpc, "migratewallet", "absent")
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", "w", None)
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", wallet="w")
        node.rpc("unloadwallet", "other")
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", "other", "passphrase")
        assert_equal(sorted(node.rpc("listwallets")), ["w"], "nothing was loaded or unloaded")
        node.rpc("loadwallet", "other")

        self.log("the legacy batch commands on a descriptor wallet")
        dump = os.path.join(node.datadir, "dump.txt")
        assert_rpc_error(-4, LEGACY_ONLY, node.rpc, "dumpwallet", dump, wallet="w")
        assert_rpc_error(-4, LEGACY_ONLY, node.rpc, "importwallet", dump, wallet="w")
        assert_rpc_error(-4, LEGACY_ONLY, node.rpc, "importmulti", [], wallet="w")
        if os.path.exists(dump):
            raise TestFailure("dumpwallet left a file behind")
        node.stop()

        node.start()
        self.mock_time = int(node.rpc("getblockchaininfo")["mediantime"]) + 1000
        self.genesis = node.rpc("getblockhash", 0)
        self.migrate_plain_keys_and_a_watched_script(node)
        self.migrate_encrypted_keys(node)
        self.roll_back_when_the_companion_exists(node)
        node.stop()

    # ---- legacy files ------------------------------------------------------------------------

    def next_second(self, node):
        """A migration's backup is named by the second; each attempt gets a second of its own."""
        self.mock_time += 1
        node.rpc("setmocktime", self.mock_time)

    def addresses(self, node, pubkey):
        """The addresses of a public key, as the node derives them without any wallet."""
        kinds = ("pkh", "wpkh", "sh(wpkh") if len(pubkey) == 33 else ("pkh",)
        found = {}
        for kind in kinds:
            descriptor = f"{kind}({pubkey.hex()}){')' if kind.startswith('sh(') else ''}"
            checksum = node.rpc("getdescriptorinfo", descriptor)["checksum"]
            found[kind] = node.rpc("deriveaddresses", f"{descriptor}#{checksum}")[0]
        return found

    def legacy_file(self, node, name, passphrase=None, keys=(), watched=None, page_size=4096):
        """Writes the legacy wallet `name` holding `keys` ((secret, compressed, label or None)) and
        optionally watching `watched` (an address, labelled "watched"); returns its file's bytes."""
        wallet = LegacyWallet(passphrase)
        wallet.set_best_block([self.genesis])
        for secret, compressed, label in keys:
            pubkey = wallet.add_key(secret, compressed)
            if label is not None:
                wallet.set_label(self.addresses(node, pubkey)["wpkh"], label)
        if watched is not None:
            wallet.add_watched_script(bytes.fromhex(node.rpc("validateaddress", watched)["scriptPubKey"]))
            wallet.set_label(watched, "watched")
        path = wallet.write(node.path("wallets"), name, page_size)
        return read_bytes(path)

    def assert_owns_keys(self, node, name, keys):
        """Every address of every key is the wallet's and spendable, and its descriptors hold
        the very private keys."""
        descriptors = " ".join(d["desc"] for d in node.rpc("listdescriptors", True, wallet=name)["descriptors"])
        for secret, compressed, label in keys:
            if wif(secret, compressed) not in descriptors:
                raise TestFailure(f"{name}: the private key {wif(secret, compressed)} was not migrated")
            for kind, address in self.addresses(node, public_key(secret, compressed)).items():
                info = node.rpc("getaddressinfo", address, wallet=name)
                assert_equal((info["ismine"], info["solvable"]), (True, True), f"{name}: {kind} address {address}")
                if kind == "wpkh" and label is not None:
                    assert_equal(info["labels"], [label], f"{name}: label of {address}")

    def migrate_plain_keys_and_a_watched_script(self, node):
        self.log("a legacy wallet with plain keys, labels and a watched script migrates")
        keys = [(test_secret(1), True, "alice"), (test_secret(2), False, None), (test_secret(3), True, "a b%c")]
        watched = self.addresses(node, public_key(test_secret(4)))["wpkh"]
        # Small pages: the private key records go to overflow pages and the tree has two levels.
        original = self.legacy_file(node, "old", keys=keys, watched=watched, page_size=512)
        loaded = node.rpc("listwallets")
        self.next_second(node)
        reply = node.rpc("migratewallet", "old")
        assert_equal(sorted(reply), ["backup_path", "wallet_name", "watchonly_name"], "reply members")
        assert_equal((reply["wallet_name"], reply["watchonly_name"]), ("old", "old_watchonly"), "names")
        assert_equal(os.path.isabs(reply["backup_path"]), True, "absolute backup path")
        assert_equal(read_bytes(reply["backup_path"]), original, "the backup is the legacy file")
        assert_equal(sorted(node.rpc("listwallets")), sorted(loaded + ["old", "old_watchonly"]), "loaded wallets")
        assert_equal(node.rpc("getwalletinfo", wallet="old")["descriptors"], True, "a descriptor wallet")

        self.assert_owns_keys(node, "old", keys)
        assert_equal(node.rpc("getaddressinfo", watched, wallet="old")["ismine"], False, "watched address in old")
        info = node.rpc("getaddressinfo", watched, wallet="old_watchonly")
        assert_equal((info["ismine"], info["labels"]), (True, ["watched"]), "watched address in the companion")
        assert_equal(node.rpc("getwalletinfo", wallet="old_watchonly")["private_keys_enabled"], False,
                     "the companion holds no private keys")
        assert_rpc_error(-4, DESCRIPTOR_ALREADY, node.rpc, "migratewallet", "old")

    def migrate_encrypted_keys(self, node):
        self.log("an encrypted legacy wallet needs its passphrase; a refusal changes nothing")
        keys = [(test_secret(5), True, "locked key"), (test_secret(6), False, None)]
        original = self.legacy_file(node, "locked", passphrase="right horse", keys=keys)
        file = node.path("wallets", "locked", "wallet.dat")
        loaded = sorted(node.rpc("listwallets"))
        for passphrase in (None, "wrong horse", "right horse\0"):
            self.next_second(node)
            params = ["locked"] if passphrase is None else ["locked", passphrase]
            error = rpc_error(node.rpc, "migratewallet", *params)
            assert_equal(error.code, -4, f"error code for {passphrase!r}")
            # A passphrase with a zero byte gets a longer text that says so.
            if passphrase is None or "\0" not in passphrase:
                assert_equal(error.message, DECRYPTION_FAILED, f"error text for {passphrase!r}")
            assert_equal(read_bytes(file), original, f"the legacy file after passphrase {passphrase!r}")
            assert_equal(sorted(node.rpc("listwallets")), loaded, "nothing loaded")
            assert_equal(os.path.exists(node.path("wallets", "locked_watchonly")), False, "no companion")

        self.next_second(node)
        reply = node.rpc("migratewallet", "locked", "right horse")
        assert_equal(sorted(reply), ["backup_path", "wallet_name"], "no companions")
        assert_equal(read_bytes(reply["backup_path"]), original, "the backup is the legacy file")
        assert_equal(node.rpc("getwalletinfo", wallet="locked")["unlocked_until"], 0, "still encrypted and locked")
        assert_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                         node.rpc, "listdescriptors", True, wallet="locked")
        node.rpc("walletpassphrase", "right horse", 60, wallet="locked")
        self.assert_owns_keys(node, "locked", keys)
        node.rpc("walletlock", wallet="locked")

    def roll_back_when_the_companion_exists(self, node):
        self.log("a companion that cannot be made rolls the migration back")
        keys = [(test_secret(7), True, "bob")]
        watched = self.addresses(node, public_key(test_secret(8)))["wpkh"]
        original = self.legacy_file(node, "blocked", keys=keys, watched=watched)
        occupied = node.path("wallets", "blocked_watchonly")
        os.makedirs(occupied)
        with open(os.path.join(occupied, "wallet.dat"), "wb") as f:
            f.write(b"occupied")
        loaded = sorted(node.rpc("listwallets"))
        self.next_second(node)
        error = rpc_error(node.rpc, "migratewallet", "blocked")
        assert_equal(error.code, -4, f"error code ({error.message})")
        wallet_dir = node.path("wallets", "blocked")
        assert_equal(read_bytes(os.path.join(wallet_dir, "wallet.dat")), original, "the legacy file after the rollback")
        leftovers = [f for f in os.listdir(wallet_dir) if f != "wallet.dat" and not f.endswith(".legacy.bak")]
        assert_equal(leftovers, [], "files left in the wallet's directory")
        assert_equal(read_bytes(os.path.join(occupied, "wallet.dat")), b"occupied", "the occupying file")
        assert_equal(os.listdir(occupied), ["wallet.dat"], "nothing added beside the occupying file")
        assert_equal(sorted(node.rpc("listwallets")), loaded, "nothing loaded")
        assert_equal(os.path.exists(node.path("wallets", "blocked_solvables")), False, "no solvables companion")

        # The file is whole: with the way cleared it migrates.
        os.remove(os.path.join(occupied, "wallet.dat"))
        os.rmdir(occupied)
        self.next_second(node)
        reply = node.rpc("migratewallet", "blocked")
        assert_equal(reply["watchonly_name"], "blocked_watchonly", "companion after the retry")
        self.assert_owns_keys(node, "blocked", keys)


if __name__ == "__main__":
    WalletMigrateTest().main()
