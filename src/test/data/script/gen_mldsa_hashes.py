#!/usr/bin/env python3
"""Key hashes and seed derivations computed with hashlib.blake2b, independently of the node.

Reads the ML-DSA key pairs of ../mldsa/noble_golden.txt (seed -> public key) and prints:
  keyhash <44|87> <seed hex> <key hash hex>
  seed <secret hex> <kind> <index> <seed hex>
"""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
TAGS = {"44": b"HLM-MLDSA44-KEY", "87": b"HLM-MLDSA87-KEY"}


def key_hash(param_set, pk):
    tag = TAGS[param_set]
    return hashlib.blake2b(bytes([len(tag)]) + tag + pk, digest_size=32).digest()


def derive_seed(secret, kind, index):
    data = b"Halmiret/ml-dsa-seed/v1" + secret + bytes([kind]) + index.to_bytes(4, "little")
    return hashlib.blake2b(data, digest_size=32).digest()


def main():
    taken = {"44": 0, "87": 0}
    with open(os.path.join(HERE, "..", "mldsa", "noble_golden.txt")) as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0] != "K" or taken[parts[1]] >= 2:
                continue
            taken[parts[1]] += 1
            print("keyhash", parts[1], parts[3], key_hash(parts[1], bytes.fromhex(parts[4])).hex())
    secret = bytes(range(1, 33))
    for kind in (1, 2, 3, 4):
        for index in (0, 1, 5, 5 | 0x80000000, 0xFFFFFFFF):
            print("seed", secret.hex(), kind, index, derive_seed(secret, kind, index).hex())
    print("seed", "aa", 1, 0, derive_seed(b"\xaa", 1, 0).hex())


if __name__ == "__main__":
    main()
