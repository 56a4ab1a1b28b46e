# Big-integer model of the MuHash3072 set hash. Run once (python3, with the cryptography package)
# to produce the golden digests kept in src/test/crypto_muhash_tests.cpp; tests never run it.
import hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

P = 2**3072 - 1103717

def element(data: bytes) -> int:
    key = hashlib.sha256(data).digest()
    ks = Cipher(algorithms.ChaCha20(key, bytes(16)), None).encryptor().update(bytes(384))
    return int.from_bytes(ks, 'little') % P

def digest(inserted, removed=()):
    num, den = 1, 1
    for x in inserted: num = num * element(x) % P
    for x in removed: den = den * element(x) % P
    v = num * pow(den, -1, P) % P
    return hashlib.sha256(v.to_bytes(384, 'little')).hexdigest()

A, B, C = b"", bytes(range(40)), b"abc"
print("empty", digest([]))
print("A", digest([A]))
print("B", digest([B]))
print("ABC", digest([A, B, C]))
print("AC", digest([A, C]))
print("C/B", digest([C], [B]))
print("BB", digest([B, B]))
