#!/usr/bin/env python3
"""Independent model of the address book's bucket and slot placement.

Writes addrman_buckets.json: for each (address, port, source) the new bucket and slot for that
source and the tried bucket and slot, under the deterministic bucket key (0x01 then 31 zero
bytes) and without an AS map. Standard library only; run it from any directory:

    python3 src/test/data/addrman_buckets.py > src/test/data/addrman_buckets.json
"""

import hashlib
import ipaddress
import json
import struct

KEY = bytes([1]) + bytes(31)
NET_IPV4, NET_IPV6 = 1, 2


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def cheap_hash(data):
    """The first 8 bytes of the double SHA-256, little-endian."""
    return struct.unpack("<Q", sha256d(data)[:8])[0]


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def vec(data):
    return compact_size(len(data)) + data


def legacy_bytes(text):
    """The 16-byte legacy form of an IPv4 or IPv6 address."""
    ip = ipaddress.ip_address(text)
    if ip.version == 4:
        return bytes(10) + b"\xff\xff" + ip.packed
    return ip.packed


def address_key(text, port):
    return legacy_bytes(text) + struct.pack(">H", port)


def group(text):
    """Prefix groups for routable, plain IPv4 and IPv6 addresses (the only kinds listed below)."""
    ip = ipaddress.ip_address(text)
    if ip.version == 4:
        return bytes([NET_IPV4]) + ip.packed[:2]
    raw = ip.packed
    if raw[:4] == bytes([0x20, 0x01, 0x04, 0x70]):  # tunnel broker: 36 bits
        return bytes([NET_IPV6]) + raw[:4] + bytes([raw[4] | 0x0F])
    return bytes([NET_IPV6]) + raw[:4]


def tried_bucket(text, port):
    h1 = cheap_hash(KEY + vec(address_key(text, port)))
    h2 = cheap_hash(KEY + vec(group(text)) + struct.pack("<Q", h1 % 8))
    return h2 % 256


def new_bucket(text, source):
    sg = group(source)
    h1 = cheap_hash(KEY + vec(group(text)) + vec(sg))
    h2 = cheap_hash(KEY + vec(sg) + struct.pack("<Q", h1 % 64))
    return h2 % 1024


def slot(text, port, is_new, bucket):
    tag = b"N" if is_new else b"K"
    return cheap_hash(KEY + tag + struct.pack("<i", bucket) + vec(address_key(text, port))) % 64


CASES = [
    ("250.1.1.1", 8333, "250.1.1.1"),
    ("250.1.1.1", 8334, "250.1.1.1"),
    ("250.1.1.2", 8333, "250.1.1.1"),
    ("250.1.2.1", 9999, "251.4.1.1"),
    ("1.2.3.4", 53333, "5.6.7.8"),
    ("1.2.200.200", 53333, "5.6.7.8"),
    ("8.8.8.8", 1, "9.9.9.9"),
    ("101.8.0.1", 65535, "102.8.0.1"),
    ("2001:4860:4860::8888", 443, "2a00:1450::1"),
    ("2001:470:1f0b::1", 53333, "2001:470:abcd::2"),
    ("2a01:4f8:c17:1::3", 25444, "1.2.3.4"),
    ("1.2.3.4", 53333, "2001:4860:4860::8844"),
]


def main():
    rows = []
    for text, port, source in CASES:
        nb = new_bucket(text, source)
        tb = tried_bucket(text, port)
        rows.append({
            "address": text,
            "port": port,
            "source": source,
            "new_bucket": nb,
            "new_slot": slot(text, port, True, nb),
            "tried_bucket": tb,
            "tried_slot": slot(text, port, False, tb),
        })
    print(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
