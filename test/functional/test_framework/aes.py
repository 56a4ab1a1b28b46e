"""AES-256-CBC encryption with PKCS #7 padding (FIPS 197, SP 800-38A), for the tests that write
encrypted wallet secrets themselves. Slow and not constant-time: test data only."""


def _multiply(a, b):
    """Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1."""
    result = 0
    while b:
        if b & 1:
            result ^= a
        a = ((a << 1) ^ 0x11b) if a & 0x80 else a << 1
        b >>= 1
    return result


def _sbox():
    box = []
    for x in range(256):
        # The multiplicative inverse (0 for 0), then the affine map.
        inverse = next((y for y in range(1, 256) if _multiply(x, y) == 1), 0)
        s = inverse
        for shift in range(1, 5):
            s ^= ((inverse << shift) | (inverse >> (8 - shift))) & 0xff
        box.append(s ^ 0x63)
    return box


SBOX = _sbox()


def _expand_key(key):
    """The 15 round keys of a 32-byte key, each a list of 16 bytes."""
    if len(key) != 32:
        raise ValueError("an AES-256 key is 32 bytes")
    words = [list(key[i:i + 4]) for i in range(0, 32, 4)]
    rcon = 1
    for i in range(8, 60):
        word = list(words[i - 1])
        if i % 8 == 0:
            word = [SBOX[b] for b in word[1:] + word[:1]]
            word[0] ^= rcon
            rcon = _multiply(rcon, 2)
        elif i % 8 == 4:
            word = [SBOX[b] for b in word]
        words.append([a ^ b for a, b in zip(words[i - 8], word)])
    return [sum(words[r * 4:r * 4 + 4], []) for r in range(15)]


def _encrypt_block(round_keys, block):
    # The state is column-major: byte 4c + r is row r of column c.
    state = [b ^ k for b, k in zip(block, round_keys[0])]
    for r in range(1, 15):
        state = [SBOX[b] for b in state]
        state = [state[4 * ((c + row) % 4) + row] for c in range(4) for row in range(4)]
        if r != 14:
            mixed = []
            for c in range(4):
                a = state[4 * c:4 * c + 4]
                mixed += [_multiply(a[0], 2) ^ _multiply(a[1], 3) ^ a[2] ^ a[3],
                          a[0] ^ _multiply(a[1], 2) ^ _multiply(a[2], 3) ^ a[3],
                          a[0] ^ a[1] ^ _multiply(a[2], 2) ^ _multiply(a[3], 3),
                          _multiply(a[0], 3) ^ a[1] ^ a[2] ^ _multiply(a[3], 2)]
            state = mixed
        state = [b ^ k for b, k in zip(state, round_keys[r])]
    return bytes(state)


def encrypt_block(key, block):
    """One 16-byte block under a 32-byte key."""
    return _encrypt_block(_expand_key(key), block)


def aes256_cbc_encrypt(key, iv, plaintext):
    """The padded CBC ciphertext: the plaintext's length rounded up to the next multiple of 16."""
    round_keys = _expand_key(key)
    pad = 16 - len(plaintext) % 16
    data = plaintext + bytes([pad]) * pad
    previous, out = iv, b""
    for i in range(0, len(data), 16):
        previous = _encrypt_block(round_keys, bytes(a ^ b for a, b in zip(data[i:i + 16], previous)))
        out += previous
    return out
