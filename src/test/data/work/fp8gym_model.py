#!/usr/bin/env python3
"""Slow independent model of the fp8gym work hash; writes the golden files beside it.

E4M3 values come from the textbook formula (1 + m/8) * 2^(e-7), m/8 * 2^-6 and the block sums
from exact rationals (fractions), so the model shares no arithmetic shortcut with the C++ code.
Run once: python3 fp8gym_model.py [dot]  (all three digests take about a minute on 8 cores;
'dot' rewrites only the block-sum cases).
"""
import hashlib
import os
import random
import struct
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))


def decode(code):
    """(kind, value, exponent) with kind 'nan', 'zero' or 'num'; exponent is the term exponent."""
    s, e, m = code >> 7, (code >> 3) & 15, code & 7
    sign = -1 if s else 1
    if e == 15 and m == 7:
        return ('nan', None, None)
    if e == 0 and m == 0:
        return ('zero', Fraction(0), None)
    if e == 0:
        return ('num', sign * Fraction(m, 8) * Fraction(1, 64), -6)
    return ('num', sign * (1 + Fraction(m, 8)) * Fraction(2) ** (e - 7), e - 7)


def f32_value(bits):
    """(kind, value, exponent) of a binary32 pattern; exponent as the Fp8DotRz term exponent."""
    s, e, f = bits >> 31, (bits >> 23) & 255, bits & 0x7FFFFF
    sign = -1 if s else 1
    if e == 255:
        return ('nan' if f else 'inf', None, None)
    if e == 0 and f == 0:
        return ('zero', Fraction(0), None)
    if e == 0:
        return ('num', sign * Fraction(f, 2 ** 23) * Fraction(2) ** -126, -126)
    return ('num', sign * (1 + Fraction(f, 2 ** 23)) * Fraction(2) ** (e - 127), e - 127)


def rz_f32(x):
    """Bit pattern of the exact rational x rounded toward zero to binary32 (overflow: infinity)."""
    if x == 0:
        return 0x80000000 if x < 0 else 0  # only reached for a true zero, which is +0
    sign = 0x80000000 if x < 0 else 0
    a = abs(x)
    e = 0
    while a >= 2:
        a /= 2
        e += 1
    while a < 1:
        a *= 2
        e -= 1
    if e > 127:
        return sign | 0x7F800000
    if e >= -126:
        frac = int((a - 1) * 2 ** 23)  # truncation
        return sign | ((e + 127) << 23) | frac
    f = int(abs(x) * Fraction(2) ** 149)
    return sign | f


def dot_rz(a, b, acc):
    terms = []  # (value, exponent)
    for x, y in zip(a, b):
        dx, dy = decode(x), decode(y)
        if dx[0] == 'nan' or dy[0] == 'nan':
            return None
        if dx[0] == 'zero' or dy[0] == 'zero':
            continue
        terms.append((dx[1] * dy[1], dx[2] + dy[2]))
    kind, val, ex = f32_value(acc)
    if kind == 'nan':
        return 0x7FC00000
    if kind == 'inf':
        return acc
    if kind == 'num':
        terms.append((val, ex))
    if not terms:
        return 0
    o = max(ex for _, ex in terms)
    unit = Fraction(2) ** (o - 25)
    u = 0
    for v, _ in terms:
        q = abs(v) / unit
        t = q.numerator // q.denominator  # truncation of the magnitude
        u += -t if v < 0 else t
    if u == 0:
        return 0
    r = rz_f32(u * unit)
    if r & 0x7FFFFFFF == 0:
        return 0x80000000 if u < 0 else 0
    return r


# --- Requantisation, the literal definition: argmin over codes 0..126 of fp32 |(|x|) - v(i)|.
# All binary32 values are integers in units of 2^-149; differences are rounded to binary32 by
# round-to-nearest-even, as the processor's single-precision subtraction does.

def f32_units(bits):
    e, f = (bits >> 23) & 255, bits & 0x7FFFFF
    return (f | 0x800000) << (e - 1) if e else f


def round_units_to_f32(n):
    """Round a non-negative integer number of 2^-149 units to the nearest binary32 (ties even)."""
    bl = n.bit_length()
    if bl <= 24:
        return n  # exact (subnormal or small normal)
    drop = bl - 24
    q, r = n >> drop, n & ((1 << drop) - 1)
    half = 1 << (drop - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return q << drop


CODE_UNITS = []
for i in range(127):
    kind, val, _ = decode(i)
    CODE_UNITS.append(int(val * Fraction(2) ** 149))


def requantize(bits):
    s = 0x80 if bits >> 31 else 0
    mag = bits & 0x7FFFFFFF
    if mag > 0x7F800000:
        return s | 0x7F
    if mag == 0x7F800000:
        return s | 0x7E
    if mag == 0:
        return s
    x = f32_units(mag)
    if x > CODE_UNITS[126]:
        return s | 0x7E
    best, best_d = None, None
    for i, v in enumerate(CODE_UNITS):
        d = round_units_to_f32(abs(x - v))
        if best is None or d < best_d or (d == best_d and i % 2 == 0 and best % 2 == 1):
            best, best_d = i, d
    return s | best


def expand(header):
    assert len(header) == 166
    seed = hashlib.blake2b(b"ghlm-fp8-gym-v2\x00" + header, digest_size=32).digest()
    x = b"".join(hashlib.blake2b(seed + struct.pack('<Q', i), digest_size=64).digest() for i in range(2048))
    fix = bytes((c & 0x80) | 0x7E if c & 0x7F == 0x7F else c for c in x)
    return fix[:65536], fix[65536:]


# Integer form of dot_rz for the full product (dot_rz itself is too slow for 524,288 calls);
# gym_hash checks it against dot_rz on a sample of every product it computes.
SIG_EXP = {}
for _c in range(256):
    _k, _v, _e = decode(_c)
    if _k == 'num':
        SIG_EXP[_c] = (int(_v * Fraction(2) ** (-_e + 3)), _e)  # signed significand, exponent


def fast_dot(a, b, acc):
    terms = []
    for x, y in zip(a, b):
        if x in SIG_EXP and y in SIG_EXP:
            sx, ex = SIG_EXP[x]
            sy, ey = SIG_EXP[y]
            terms.append((sx * sy << 19, ex + ey))
    kind, val, ex = f32_value(acc)
    if kind == 'num':
        terms.append((int(val * Fraction(2) ** (25 - ex)), ex))
    if not terms:
        return 0
    o = max(e for _, e in terms)
    u = 0
    for m, e in terms:
        t = abs(m) >> (o - e)
        u += -t if m < 0 else t
    if u == 0:
        return 0
    r = rz_f32(Fraction(u) * Fraction(2) ** (o - 25))
    if r & 0x7FFFFFFF == 0:
        return 0x80000000 if u < 0 else 0
    return r


def _rows(args):
    a, b, rows = args
    out = {}
    rng = random.Random(rows[0])
    for r in rows:
        c = [0] * 256
        for kb in range(8):
            row = a[256 * r + 32 * kb: 256 * r + 32 * kb + 32]
            for col in range(256):
                column = bytes(b[256 * (32 * kb + j) + col] for j in range(32))
                v = fast_dot(row, column, c[col])
                if rng.random() < 0.002:
                    assert v == dot_rz(row, column, c[col])
                c[col] = v
        out[r] = c
    return out


def matmul(a, b):
    import multiprocessing
    with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        parts = pool.map(_rows, [(a, b, list(range(i, 256, 16))) for i in range(16)])
    c = [0] * 65536
    for part in parts:
        for r, vals in part.items():
            c[256 * r: 256 * r + 256] = vals
    return c


def gym_hash(header):
    a, b = expand(header)
    c = matmul(a, b)
    cache = {}
    q = bytearray()
    for v in c:
        if v not in cache:
            cache[v] = requantize(v)
        q.append(cache[v])
    return hashlib.blake2b(b"ghlm-fp8-gym-out-v2" + bytes(q), digest_size=32).digest()


def naive_f32_sum(a, b, acc):
    """What plain single-precision code would give: products and sums rounded to nearest."""
    def f32(x):
        return struct.unpack('<f', struct.pack('<f', x))[0]
    s = struct.unpack('<f', struct.pack('<I', acc))[0]
    for x, y in zip(a, b):
        s = f32(s + f32(float(decode(x)[1] * decode(y)[1])))
    return struct.unpack('<I', struct.pack('<f', s))[0]


def dot_cases():
    rng = random.Random(8)
    finite = [c for c in range(256) if c & 0x7F != 0x7F]
    cases = []

    def add(a, b, acc, label):
        cases.append((bytes(a), bytes(b), acc, label))

    for _ in range(200):
        add([rng.choice(finite) for _ in range(32)], [rng.choice(finite) for _ in range(32)],
            rng.choice([0, 0x80000000, rng.getrandbits(32) & 0xBFFFFFFF, rng.getrandbits(32) & 0x8FFFFFFF | 0x3F000000]),
            'random')
    # The accumulator decides the alignment exponent.
    for acc in (0x49742400, 0xC9742400, 0x4B7FFFFF, 0x3F800001):
        add([rng.choice(finite) for _ in range(32)], [rng.choice(finite) for _ in range(32)], acc, 'acc-dominates')
    # Smallest subnormal squared beside 448 x 448: shifted right by 28, contributes nothing.
    add([0x7E, 0x01] + [0] * 30, [0x7E, 0x01] + [0] * 30, 0, 'subnormal-shifted-out')
    add([0x7E] + [0x01] * 31, [0x7E] + [0x81] * 31, 0, 'many-subnormals-shifted-out')
    # Negative sums truncate toward zero; sums just below a power of two round down.
    for _ in range(40):
        add([rng.choice(finite) | 0x80 for _ in range(32)], [rng.choice(finite) & 0x7F for _ in range(32)],
            (rng.getrandbits(32) | 0x80000000) & 0xBFFFFFFF, 'negative')
    add([0x38] * 32, [0x38] * 32, 0xBF800000 | 1, 'just-below-power-of-two')
    add([0x38] + [0] * 31, [0xB8] + [0] * 31, 0x3F800000, 'cancel-to-zero')
    # Zero handling.
    add([0x00, 0x80] + [0] * 30, [0x80, 0x00] + [0] * 30, 0, 'zeros')
    add([0] * 32, [0] * 32, 0x80000000, 'negative-zero-acc')
    # Special accumulators.
    add([0x40] * 32, [0x40] * 32, 0x7FC12345, 'nan-acc')
    add([0x40] * 32, [0x40] * 32, 0xFF800000, 'inf-acc')
    # Subnormal single-precision results.
    add([0x01] + [0] * 31, [0x01] + [0] * 31, 0x80000005, 'subnormal-acc')
    add([0] * 32, [0] * 32, 0x00000003, 'subnormal-acc-alone')
    add([0x81] + [0] * 31, [0x01] + [0] * 31, 0x00400000, 'subnormal-acc-beside-product')
    # Largest magnitudes: 32 x 448 x 448 plus a large accumulator.
    add([0x7E] * 32, [0x7E] * 32, 0x4C7FFFFF, 'largest')
    add([0xFE] * 32, [0x7E] * 32, 0xCC7FFFFF, 'largest-negative')
    add([0x7E] * 32, [0x7E] * 32, 0x7F7FFFFF, 'largest-finite-acc')
    add([0] * 32, [0] * 32, 0x80000007, 'negative-subnormal-acc-alone')
    # Not-a-number operands fail.
    add([0x7F] + [0] * 31, [0] * 32, 0, 'nan-operand')
    add([0] * 32, [0] * 31 + [0xFF], 0, 'nan-operand')
    return cases


def main():
    with open(os.path.join(HERE, 'fp8gym_dot.txt'), 'w') as out:
        out.write('# a(32 bytes hex) b(32 bytes hex) acc(binary32 hex) result(hex, or fail) naive(hex) label\n')
        for a, b, acc, label in dot_cases():
            r = dot_rz(a, b, acc)
            naive = naive_f32_sum(a, b, acc) if label != 'nan-operand' and (acc >> 23) & 255 != 255 else 0
            out.write('%s %s %08x %s %08x %s\n' % (a.hex(), b.hex(), acc, 'fail' if r is None else '%08x' % r, naive, label))

    headers = []
    h0 = bytearray(166)
    struct.pack_into('<I', h0, 0, 0x80000200)
    headers.append(bytes(h0))
    rng = random.Random(2)
    headers.append(bytes(rng.getrandbits(8) for _ in range(166)))
    h2 = bytearray(headers[0])
    struct.pack_into('<IIIII', h2, 68, 1700000000, 0x207fffff, 7, 11, 13)
    h2[88:104] = bytes(range(16))
    struct.pack_into('<I', h2, 130, 1234)
    headers.append(bytes(h2))
    if sys.argv[1:] == ['dot']:
        return
    with open(os.path.join(HERE, 'fp8gym_hash.txt'), 'w') as out:
        out.write('# header(166 bytes hex) Fp8GymHash(32 bytes hex, digest order)\n')
        for h in headers:
            out.write('%s %s\n' % (h.hex(), gym_hash(h).hex()))
            out.flush()


if __name__ == '__main__':
    main()
