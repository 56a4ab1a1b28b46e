#!/usr/bin/env python3
"""An independent peer for the encrypted transport, written from the public definitions of
secp256k1, ElligatorSwift, HKDF-SHA256, ChaCha20-Poly1305 and the BIP 324 handshake, with the
framed mode on top. It talks to a C++ V2Transport run by v2_transport_driver over pipes, in both
roles, and so catches faults that the two C++ sides of a connection would share.

Usage: p2p_v2_peer.py <path to v2_transport_driver>

The script first checks its own primitives against the published BIP 324 vectors in
src/test/data/bip324, then runs:
  - as initiator: garbage, a decoy before the version packet, short-id and long-form types, an
    empty payload, a message split into several frames with a decoy frame inside, all echoed back;
    then a frame with a reserved header bit, which the driver must refuse;
  - as responder, against an initiating driver;
  - a plain "version" header, which the driver must refuse without sending a byte.
Standard library only.
"""

import csv
import hashlib
import hmac
import os
import random
import struct
import subprocess
import sys

# ---- secp256k1 -------------------------------------------------------------------------------

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def inv(a):
    return pow(a, P - 2, P)


def sqrt(a):
    """A square root mod P, or None."""
    a %= P
    r = pow(a, (P + 1) // 4, P)
    return r if r * r % P == a else None


def is_valid_x(x):
    return sqrt(x * x * x + 7) is not None


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if (a[1] + b[1]) % P == 0:
            return None
        lam = 3 * a[0] * a[0] * inv(2 * a[1]) % P
    else:
        lam = (b[1] - a[1]) * inv(b[0] - a[0]) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def point_mul(k, pt):
    result = None
    while k:
        if k & 1:
            result = point_add(result, pt)
        pt = point_add(pt, pt)
        k >>= 1
    return result


# ---- ElligatorSwift ----------------------------------------------------------------------------

C = sqrt(-3)  # the square root of -3 used by the encoding


def xswiftec(u, t):
    """The X coordinate that the encoding (u, t) stands for; defined for every input."""
    u %= P
    t %= P
    if u == 0:
        u = 1
    if t == 0:
        t = 1
    if (u ** 3 + t * t + 7) % P == 0:
        t = 2 * t % P
    X = (u ** 3 + 7 - t * t) * inv(2 * t) % P
    Y = (X + t) * inv(C * u) % P
    for x in ((u + 4 * Y * Y) % P, (-X * inv(Y) - u) * inv(2) % P, (X * inv(Y) - u) * inv(2) % P):
        if is_valid_x(x):
            return x
    raise AssertionError("no valid x")


def xswiftec_inv(x, u, case):
    """A t with xswiftec(u, t) = x for one of eight branches, or None."""
    if case & 2 == 0:
        if is_valid_x(-x - u):
            return None
        v = x if case & 1 == 0 else (-x - u) % P
        s = -(u ** 3 + 7) * inv(u * u + u * v + v * v) % P
    else:
        s = (x - u) % P
        if s == 0:
            return None
        r = sqrt(-s * (4 * (u ** 3 + 7) + 3 * s * u * u))
        if r is None:
            return None
        if case & 1 and r == 0:
            return None
        if case & 1:
            r = -r % P
        v = (r * inv(s) - u) * inv(2) % P
    w = sqrt(s)
    if w is None:
        return None
    if case & 4:
        w = -w % P
    return w * (u * (C - 1) * inv(2) - v) % P


def ellswift_create(priv, rng):
    x = point_mul(priv, G)[0]
    while True:
        u = rng.randrange(1, P)
        t = xswiftec_inv(x, u, rng.randrange(8))
        if t is not None:
            assert xswiftec(u, t) == x
            return u.to_bytes(32, "big") + t.to_bytes(32, "big")


def tagged_hash(tag, data):
    th = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(th + th + data).digest()


def bip324_ecdh(priv, ell_theirs, ell_ours, initiating):
    x = xswiftec(int.from_bytes(ell_theirs[:32], "big"), int.from_bytes(ell_theirs[32:], "big"))
    y = sqrt(x ** 3 + 7)
    shared_x = point_mul(priv, (x, y))[0]
    ell_a, ell_b = (ell_ours, ell_theirs) if initiating else (ell_theirs, ell_ours)
    return tagged_hash("bip324_ellswift_xonly_ecdh", ell_a + ell_b + shared_x.to_bytes(32, "big"))


# ---- ChaCha20-Poly1305 -------------------------------------------------------------------------

def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def chacha20_block(key, nonce, counter):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(struct.unpack("<8I", key)) + \
        [counter & 0xFFFFFFFF] + list(struct.unpack("<3I", nonce))
    w = s[:]
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            w[a] = (w[a] + w[b]) & 0xFFFFFFFF; w[d] = rotl(w[d] ^ w[a], 16)
            w[c] = (w[c] + w[d]) & 0xFFFFFFFF; w[b] = rotl(w[b] ^ w[c], 12)
            w[a] = (w[a] + w[b]) & 0xFFFFFFFF; w[d] = rotl(w[d] ^ w[a], 8)
            w[c] = (w[c] + w[d]) & 0xFFFFFFFF; w[b] = rotl(w[b] ^ w[c], 7)
    return struct.pack("<16I", *((w[i] + s[i]) & 0xFFFFFFFF for i in range(16)))


def chacha20_xor(key, nonce, counter, data):
    out = bytearray(len(data))
    for i in range(0, len(data), 64):
        block = chacha20_block(key, nonce, counter + i // 64)
        chunk = data[i:i + 64]
        out[i:i + len(chunk)] = (int.from_bytes(chunk, "little") ^
                                 int.from_bytes(block[:len(chunk)], "little")).to_bytes(len(chunk), "little")
    return bytes(out)


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    acc = 0
    p = 2**130 - 5
    for i in range(0, len(msg), 16):
        n = int.from_bytes(msg[i:i + 16] + b"\x01", "little")
        acc = (acc + n) * r % p
    return ((acc + s) % 2**128).to_bytes(16, "little")


def pad16(b):
    return b"\x00" * (-len(b) % 16)


def aead_encrypt(key, nonce, aad, plain):
    poly_key = chacha20_block(key, nonce, 0)[:32]
    ct = chacha20_xor(key, nonce, 1, plain)
    mac_data = aad + pad16(aad) + ct + pad16(ct) + struct.pack("<QQ", len(aad), len(ct))
    return ct + poly1305(poly_key, mac_data)


def aead_decrypt(key, nonce, aad, data):
    ct, tag = data[:-16], data[-16:]
    poly_key = chacha20_block(key, nonce, 0)[:32]
    mac_data = aad + pad16(aad) + ct + pad16(ct) + struct.pack("<QQ", len(aad), len(ct))
    if not hmac.compare_digest(poly1305(poly_key, mac_data), tag):
        return None
    return chacha20_xor(key, nonce, 1, ct)


REKEY_INTERVAL = 224


class FSChaCha20:
    """The length cipher: one keystream per epoch, a new key from it every 224 chunks."""

    def __init__(self, key):
        self.key, self.block, self.chunks, self.stream = key, 0, 0, b""

    def _keystream(self, n):
        while len(self.stream) < n:
            nonce = struct.pack("<IQ", 0, self.chunks // REKEY_INTERVAL)
            self.stream += chacha20_block(self.key, nonce, self.block)
            self.block += 1
        out, self.stream = self.stream[:n], self.stream[n:]
        return out

    def crypt(self, chunk):
        ks = self._keystream(len(chunk))
        out = bytes(a ^ b for a, b in zip(chunk, ks))
        if (self.chunks + 1) % REKEY_INTERVAL == 0:
            self.key = self._keystream(32)
            self.block, self.stream = 0, b""
        self.chunks += 1
        return out


class FSChaCha20Poly1305:
    """The packet cipher: nonce LE32(packet in epoch) || LE64(epoch), rekeyed every 224 packets."""

    def __init__(self, key):
        self.key, self.packets = key, 0

    def _next(self, op):
        nonce = struct.pack("<IQ", self.packets % REKEY_INTERVAL, self.packets // REKEY_INTERVAL)
        out = op(nonce)
        if (self.packets + 1) % REKEY_INTERVAL == 0:
            rekey_nonce = struct.pack("<IQ", 0xFFFFFFFF, self.packets // REKEY_INTERVAL)
            self.key = aead_encrypt(self.key, rekey_nonce, b"", b"\x00" * 32)[:32]
        self.packets += 1
        return out

    def encrypt(self, aad, plain):
        return self._next(lambda nonce: aead_encrypt(self.key, nonce, aad, plain))

    def decrypt(self, aad, data):
        return self._next(lambda nonce: aead_decrypt(self.key, nonce, aad, data))


# ---- The session ----------------------------------------------------------------------------

def hkdf_expand32(prk, info):
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


SHORT_IDS = ["", "addr", "block", "blocktxn", "cmpctblock", "feefilter", "filteradd", "filterclear",
             "filterload", "getblocks", "getblocktxn", "getdata", "getheaders", "headers", "inv", "mempool",
             "merkleblock", "notfound", "ping", "pong", "sendcmpct", "tx", "getcfilters", "cfilter",
             "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt", "addrv2"]
DECOY, MORE = 0x80, 0x40


class Session:
    def __init__(self, initiating, rng, garbage=b""):
        self.initiating = initiating
        self.priv = rng.randrange(1, N)
        self.ell = ellswift_create(self.priv, rng)
        self.garbage = garbage

    def derive(self, ell_theirs, magic):
        secret = bip324_ecdh(self.priv, ell_theirs, self.ell, self.initiating)
        prk = hmac.new(b"bitcoin_v2_shared_secret" + magic, secret, hashlib.sha256).digest()
        keys = {name: hkdf_expand32(prk, name.encode()) for name in
                ("initiator_L", "initiator_P", "responder_L", "responder_P", "garbage_terminators", "session_id")}
        ours, theirs = ("initiator", "responder") if self.initiating else ("responder", "initiator")
        self.send_l = FSChaCha20(keys[ours + "_L"])
        self.send_p = FSChaCha20Poly1305(keys[ours + "_P"])
        self.recv_l = FSChaCha20(keys[theirs + "_L"])
        self.recv_p = FSChaCha20Poly1305(keys[theirs + "_P"])
        terms = keys["garbage_terminators"]
        self.send_term, self.recv_term = (terms[:16], terms[16:]) if self.initiating else (terms[16:], terms[:16])
        self.session_id = keys["session_id"]

    def packet(self, contents, aad=b"", decoy=False):
        """A handshake-form packet."""
        return self.send_l.crypt(len(contents).to_bytes(3, "little")) + \
            self.send_p.encrypt(aad, bytes([DECOY if decoy else 0]) + contents)

    def frame(self, contents, header):
        return self.send_l.crypt(len(contents).to_bytes(8, "little")) + self.send_p.encrypt(b"", bytes([header]) + contents)

    @staticmethod
    def encode_type(msg_type):
        if msg_type in SHORT_IDS[1:]:
            return bytes([SHORT_IDS.index(msg_type)])
        return b"\x00" + msg_type.encode().ljust(12, b"\x00")

    def message(self, msg_type, payload, parts=None):
        """The frames of one message, cut into the given payload parts."""
        parts = parts or [len(payload)]
        assert sum(parts) == len(payload)
        out, pos = b"", 0
        for i, n in enumerate(parts):
            contents = payload[pos:pos + n]
            if i == 0:
                contents = self.encode_type(msg_type) + struct.pack("<Q", len(payload)) + contents
            out += self.frame(contents, MORE if i + 1 < len(parts) else 0)
            pos += n
        return out


class Pipe:
    """The driver's standard output, read as a stream of exact lengths."""

    def __init__(self, proc):
        self.proc, self.buf = proc, b""

    def read(self, n):
        while len(self.buf) < n:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("driver closed its output after %d of %d bytes" % (len(self.buf), n))
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_until(self, marker, limit):
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise AssertionError("no garbage terminator")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("driver closed its output")
            self.buf += chunk
        i = self.buf.index(marker)
        out, self.buf = self.buf[:i], self.buf[i + len(marker):]
        return out


def send(proc, data):
    proc.stdin.write(data)
    proc.stdin.flush()


def read_handshake(sess, pipe):
    """The peer's garbage, terminator and handshake packets up to its version packet."""
    garbage = pipe.read_until(sess.recv_term, 4095 + 16)
    assert len(garbage) <= 4095
    aad = garbage
    while True:
        length = int.from_bytes(sess.recv_l.crypt(pipe.read(3)), "little")
        plain = sess.recv_p.decrypt(aad, pipe.read(length + 17))
        assert plain is not None, "handshake packet does not authenticate"
        aad = b""
        if not plain[0] & DECOY:
            return plain[1:]


def read_message(sess, pipe):
    """One message assembled from frames (decoys skipped)."""
    msg_type, total, payload = None, None, b""
    while True:
        length = int.from_bytes(sess.recv_l.crypt(pipe.read(8)), "little")
        assert length <= 16777215
        plain = sess.recv_p.decrypt(b"", pipe.read(length + 17))
        assert plain is not None, "frame does not authenticate"
        header, contents = plain[0], plain[1:]
        assert header & 0x3F == 0
        if header & DECOY:
            continue
        if msg_type is None:
            if contents[0] == 0:
                msg_type = contents[1:13].rstrip(b"\x00").decode()
                contents = contents[13:]
            else:
                msg_type = SHORT_IDS[contents[0]] if contents[0] < len(SHORT_IDS) else ""
                contents = contents[1:]
            total = struct.unpack("<Q", contents[:8])[0]
            contents = contents[8:]
        payload += contents
        if not header & MORE:
            assert len(payload) == total
            return msg_type, payload


def check_vectors(data_dir):
    with open(os.path.join(data_dir, "ellswift_decode_test_vectors.csv")) as f:
        for row in csv.DictReader(f):
            ell = bytes.fromhex(row["ellswift"])
            x = xswiftec(int.from_bytes(ell[:32], "big"), int.from_bytes(ell[32:], "big"))
            assert x.to_bytes(32, "big").hex() == row["x"], row
    with open(os.path.join(data_dir, "xswiftec_inv_test_vectors.csv")) as f:
        for row in csv.DictReader(f):
            u, x = int(row["u"], 16), int(row["x"], 16)
            for case in range(8):
                t = xswiftec_inv(x, u, case)
                expected = row["case%d_t" % case]
                assert (t.to_bytes(32, "big").hex() if t is not None else "") == expected, (row["u"], case)
    with open(os.path.join(data_dir, "packet_encoding_test_vectors.csv")) as f:
        for row in csv.DictReader(f):
            contents = bytes.fromhex(row["in_contents"]) * int(row["in_multiply"])
            if len(contents) > 10000:
                continue  # too slow for pure Python; the C++ tests cover it
            sess = Session.__new__(Session)
            sess.initiating = row["in_initiating"] == "1"
            sess.priv = int(row["in_priv_ours"], 16)
            sess.ell = bytes.fromhex(row["in_ellswift_ours"])
            sess.derive(bytes.fromhex(row["in_ellswift_theirs"]), bytes.fromhex("f9beb4d9"))
            assert sess.session_id.hex() == row["out_session_id"]
            assert sess.send_term.hex() == row["mid_send_garbage_terminator"]
            for _ in range(int(row["in_idx"])):
                sess.packet(b"")
            ct = sess.packet(contents, bytes.fromhex(row["in_aad"]), row["in_ignore"] == "1")
            assert ct.hex() == row["out_ciphertext"] if row["out_ciphertext"] else ct.hex().endswith(row["out_ciphertext_endswith"])


def start(driver, role):
    return subprocess.Popen([driver, role], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def main():
    driver = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    check_vectors(os.path.join(here, "..", "..", "src", "test", "data", "bip324"))
    magic = bytes.fromhex(subprocess.check_output([driver, "magic"]).decode().strip())
    rng = random.Random(324)
    messages = [
        ("ping", os.urandom(8), None),
        ("version", os.urandom(100), None),
        ("verack", b"", None),
        ("sendtxrcncl", os.urandom(12), None),
        ("tx", os.urandom(30000), [0, 1000, 0, 29000]),
    ]

    def run_messages(sess, proc, pipe):
        for msg_type, payload, parts in messages:
            frames = sess.message(msg_type, payload, parts)
            send(proc, frames)
            got = read_message(sess, pipe)
            assert got == (msg_type, payload), (msg_type, got[0], len(got[1]))
        # A message with a decoy frame between its two frames.
        payload = os.urandom(500)
        first = sess.frame(sess.encode_type("block") + struct.pack("<Q", 500) + payload[:200], MORE)
        decoy = sess.frame(os.urandom(33), DECOY | MORE)
        last = sess.frame(payload[200:], 0)
        send(proc, first + decoy + last)
        assert read_message(sess, pipe) == ("block", payload)

    # We initiate: garbage, a decoy before the version packet.
    proc = start(driver, "responder")
    pipe = Pipe(proc)
    sess = Session(True, rng, garbage=os.urandom(777))
    send(proc, sess.ell + sess.garbage)
    sess.derive(pipe.read(64), magic)
    send(proc, sess.send_term + sess.packet(os.urandom(10), sess.garbage, decoy=True) + sess.packet(b"", b""))
    assert read_handshake(sess, pipe) == b"\x03", "the version packet holds 0x03"
    run_messages(sess, proc, pipe)
    # A reserved header bit is refused.
    send(proc, sess.frame(Session.encode_type("ping") + struct.pack("<Q", 0), 0x01))
    proc.stdin.close()
    assert proc.wait(timeout=30) == 2, "a reserved header bit must be refused"
    err = proc.stderr.read().decode()
    assert ("session " + sess.session_id.hex()) in err, err

    # The driver initiates.
    proc = start(driver, "initiator")
    pipe = Pipe(proc)
    sess = Session(False, rng, garbage=os.urandom(4095))
    sess.derive(pipe.read(64), magic)
    send(proc, sess.ell + sess.garbage + sess.send_term + sess.packet(b"\x03", sess.garbage))
    read_handshake(sess, pipe)
    run_messages(sess, proc, pipe)
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0
    assert ("session " + sess.session_id.hex()) in proc.stderr.read().decode()

    # A plain peer gets nothing back.
    proc = start(driver, "responder")
    out, _ = proc.communicate(magic + b"version" + b"\x00" * 5 + b"\x00" * 8, timeout=30)
    assert proc.returncode == 2 and out == b"", (proc.returncode, out)
    print("p2p_v2_peer: all checks passed")


if __name__ == "__main__":
    main()
