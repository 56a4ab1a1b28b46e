#!/usr/bin/env python3
"""Independent model of the unified signature hash, written from its preimage table with the
standard library only. Prints the golden cases that sighash_tests.cpp checks against.

Output lines:
  tx <legacy serialization hex>
  spent <amount> <script hex>                 (one per input, in order)
  case <nIn> <hash type> <sigversion> <script code hex|-> <annex hash hex|-> <tapleaf hex|->
       <codesep pos> <digest hex in byte order | FAIL>
"""
import hashlib
import struct


def sha256(b):
    return hashlib.sha256(b).digest()


def compact(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def ser_script(s):
    return compact(len(s)) + s


def ser_txout(amount, script):
    return struct.pack("<q", amount) + ser_script(script)


TAG = sha256(b"UnifiedSighash")

# A transaction of three inputs and two outputs: input 2 has no output at its index.
version = 2
locktime = 500000123
inputs = [
    (bytes(range(32)), 7, bytes.fromhex("51"), 0xFFFFFFFE),
    (bytes(range(32, 64)), 0, b"", 0x00000005),
    (bytes(range(64, 96)), 0xFFFFFFFF, b"", 0xABCDEF01),
]
outputs = [
    (50000, bytes.fromhex("0014") + bytes(range(100, 120))),
    (123456789, bytes.fromhex("5120") + bytes(range(1, 33))),
]
spent = [
    (100000, bytes.fromhex("0014") + bytes(range(200, 220))),
    (2100000000000000, bytes.fromhex("5120") + bytes(range(150, 182))),
    (1, bytes.fromhex("20") + bytes(32) + bytes.fromhex("5151bb")),
]


def tx_bytes():
    out = struct.pack("<I", version) + compact(len(inputs))
    for txid, n, ss, seq in inputs:
        out += txid + struct.pack("<I", n) + ser_script(ss) + struct.pack("<I", seq)
    out += compact(len(outputs))
    for amount, script in outputs:
        out += ser_txout(amount, script)
    return out + struct.pack("<I", locktime)


prevouts_h = sha256(b"".join(t + struct.pack("<I", n) for t, n, _, _ in inputs))
sequences_h = sha256(b"".join(struct.pack("<I", s) for _, _, _, s in inputs))
outputs_h = sha256(b"".join(ser_txout(a, s) for a, s in outputs))
amounts_h = sha256(b"".join(struct.pack("<q", a) for a, _ in spent))
scripts_h = sha256(b"".join(ser_script(s) for _, s in spent))


def unified(n_in, hash_type, sigversion, script_code, annex_hash, tapleaf, codesep):
    taproot = sigversion in (2, 3)
    if not hash_type & 0x20:
        return None
    kind = hash_type & 0x1F
    if taproot:
        if hash_type & ~0xBF:
            return None
        if kind not in (1, 2, 3):
            return None
    acp = bool(hash_type & 0x80)
    if kind == 3 and n_in >= len(outputs):
        return None
    pre = bytes([0, hash_type & 0xFF]) + struct.pack("<I", version) + struct.pack("<I", locktime) + b"\x00"
    if not acp:
        pre += prevouts_h + amounts_h + scripts_h + sequences_h
    if kind not in (2, 3):
        pre += outputs_h
    pre += bytes([sigversion])
    if acp:
        txid, n, _, seq = inputs[n_in]
        pre += txid + struct.pack("<I", n) + ser_txout(*spent[n_in]) + struct.pack("<I", seq)
    else:
        pre += struct.pack("<I", n_in)
    if not taproot:
        pre += ser_script(script_code)
    else:
        pre += bytes([1 if annex_hash is not None else 0])
        if annex_hash is not None:
            pre += annex_hash
    if kind == 3:
        pre += sha256(ser_txout(*outputs[n_in]))
    if sigversion == 3:
        pre += tapleaf + b"\x00" + struct.pack("<I", codesep)
    return sha256(TAG + TAG + pre)


def main():
    print("tx", tx_bytes().hex())
    for amount, script in spent:
        print("spent", amount, script.hex())
    hash_types = [0x01, 0x20, 0x21, 0x22, 0x23, 0x24, 0x41, 0x61, 0x81, 0xA1, 0xA2, 0xA3, 0xBF, 0x121]
    annex = sha256(b"annex")
    leaf = sha256(b"leaf")
    for sigversion in range(4):
        for n_in in range(len(inputs)):
            for ht in hash_types:
                variants = []
                if sigversion in (0, 1):
                    variants = [(b"", None, None, 0xFFFFFFFF), (bytes.fromhex("76a9ab87"), None, None, 0xFFFFFFFF)]
                elif sigversion == 2:
                    variants = [(None, None, None, 0xFFFFFFFF), (None, annex, None, 0xFFFFFFFF)]
                else:
                    variants = [(None, None, leaf, 0xFFFFFFFF), (None, annex, leaf, 3)]
                for code, ah, tl, cs in variants:
                    d = unified(n_in, ht, sigversion, code or b"", ah, tl, cs)
                    print("case", n_in, ht, sigversion, code.hex() if code else "-", ah.hex() if ah else "-",
                          tl.hex() if tl else "-", cs, d.hex() if d else "FAIL")


if __name__ == "__main__":
    main()
