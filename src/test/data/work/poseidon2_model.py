#!/usr/bin/env python3
"""Independent big-integer model of the Poseidon2 work hash; writes poseidon2.txt beside it.

The linear layers are applied as explicit 12 x 12 matrices (the C++ code uses the cheaper
sum forms), all arithmetic is on unbounded integers reduced with %, and the round constants are
read from the published table. Run once: python3 poseidon2_model.py ROUND_CONSTANTS_JSON
"""
import hashlib
import json
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
P = 2 ** 64 - 2 ** 32 + 1

M4 = [[2, 3, 1, 1], [1, 2, 3, 1], [1, 1, 2, 3], [3, 1, 1, 2]]


def external_matrix():
    m = [[0] * 12 for _ in range(12)]
    for bi in range(3):
        for bj in range(3):
            f = 2 if bi == bj else 1
            for i in range(4):
                for j in range(4):
                    m[4 * bi + i][4 * bj + j] = f * M4[i][j]
    return m


def internal_matrix(diag):
    return [[(diag[i] if i == j else 0) + 1 for j in range(12)] for i in range(12)]


def apply(m, x):
    return [sum(m[i][j] * x[j] for j in range(12)) % P for i in range(12)]


class Model:
    def __init__(self, table):
        h = lambda v: int(v, 16)
        self.rc_init = [[h(v) for v in row] for row in table['initial_full_rounds']]
        self.rc_part = [h(v) for v in table['partial_rounds']]
        self.rc_final = [[h(v) for v in row] for row in table['final_full_rounds']]
        self.me = external_matrix()
        self.mi = internal_matrix([h(v) for v in table['internal_diagonal']])

    def permute(self, x):
        x = [v % P for v in x]
        x = apply(self.me, x)
        for rc in self.rc_init:
            x = apply(self.me, [pow((v + c) % P, 7, P) for v, c in zip(x, rc)])
        for c in self.rc_part:
            x = apply(self.mi, [pow((x[0] + c) % P, 7, P)] + x[1:])
        for rc in self.rc_final:
            x = apply(self.me, [pow((v + c) % P, 7, P) for v, c in zip(x, rc)])
        return x

    def sponge(self, data):
        words = [int.from_bytes(data[i:i + 4], 'little') for i in range(0, len(data) - len(data) % 4, 4)]
        tail = data[len(data) - len(data) % 4:] + b'\x01'
        words.append(int.from_bytes(tail + b'\x00' * (4 - len(tail)), 'little'))
        words.append(1)
        while len(words) % 8:
            words.append(0)
        x = [0] * 12
        for i in range(0, len(words), 8):
            x = self.permute([(x[j] + words[i + j]) % P if j < 8 else x[j] for j in range(12)])
        out = b''.join(v.to_bytes(8, 'little') for v in x[:4])
        x = self.permute(x)
        return out + b''.join(v.to_bytes(8, 'little') for v in x[:4])


def header_fields(h):
    """The 166-byte form's nonce fields and the preimage input with them zeroed."""
    flags = h[112]
    wire_time, = struct.unpack_from('<I', h, 68)
    time_offset, = struct.unpack_from('<I', h, 104)
    n_time = (wire_time + time_offset) % 2 ** 32 if flags & 4 else wire_time
    z = bytearray(h)
    struct.pack_into('<I', z, 68, n_time)  # with time_offset zero, the wire time is nTime
    for off, size in ((76, 4), (80, 4), (84, 4), (88, 16), (104, 4), (134, 32)):
        z[off:off + size] = bytes(size)
    nonces = h[76:80] + h[80:84] + h[84:88] + h[88:104] + h[104:108] + h[134:166]
    return bytes(z), nonces


def main():
    table = json.load(open(sys.argv[1]))
    m = Model(table)
    rng = random.Random(4)
    lines = ['# mul a b a*b | perm in(12) out(12) | sponge input-hex out(64 bytes hex) | header h(166 hex) preimage(hex) out(hex)']
    for a, b in [(0, 0), (1, 1), (P - 1, P - 1), (2 ** 32, 2 ** 32), (2 ** 64 - 2 ** 32, 2 ** 64 - 2 ** 32),
                 (P - 1, 2), (2 ** 64 - 1, 2 ** 64 - 1), (P, 5), (2 ** 63, 2 ** 33)] + \
            [(rng.getrandbits(64), rng.getrandbits(64)) for _ in range(20)]:
        lines.append('mul %016x %016x %016x' % (a, b, a * b % P))
    states = [[0] * 12, list(range(12)), [P - 1] * 12, [2 ** 64 - 1] * 12] + \
             [[rng.randrange(P) for _ in range(12)] for _ in range(4)]
    for s in states:
        lines.append('perm ' + ' '.join('%016x' % v for v in s) + ' ' + ' '.join('%016x' % v for v in m.permute(s)))
    for n in (0, 1, 3, 4, 24, 28, 31, 32, 96, 100):
        data = bytes(rng.getrandbits(8) for _ in range(n))
        lines.append('sponge %s %s' % (data.hex() or '-', m.sponge(data).hex()))
    headers = []
    h = bytearray(166)
    struct.pack_into('<I', h, 0, 0x80000300)
    headers.append(bytes(h))
    for _ in range(3):
        h = bytearray(rng.getrandbits(8) for _ in range(166))
        h[3] |= 0x80
        headers.append(bytes(h))
    for h in headers:
        zeroed, nonces = header_fields(h)
        pre = hashlib.blake2b(b'ghlm-poseidon2-pre-v' + zeroed, digest_size=32).digest()
        lines.append('header %s %s %s' % (h.hex(), pre.hex(), m.sponge(pre + nonces).hex()))
    with open(os.path.join(HERE, 'poseidon2.txt'), 'w') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
