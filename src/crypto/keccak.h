// Keccak-f[1600], the permutation under SHA-3 and SHAKE (FIPS 202).
//
// The state is 25 lanes of 64 bits; lane x + 5*y holds bytes 8*(x + 5*y) .. +7 of the 200-byte
// FIPS 202 state in little-endian order, so callers XOR message bytes in and take output bytes out
// by shifting and never depend on the host's byte order. The function is pure and reentrant:
// distinct states may be permuted on any number of threads at once.
#ifndef HALMIRET_CRYPTO_KECCAK_H
#define HALMIRET_CRYPTO_KECCAK_H

#include <cstdint>

//! Applies Keccak-p[1600, 24] to the 25 lanes in place.
void KeccakF1600(uint64_t state[25]);

#endif // HALMIRET_CRYPTO_KECCAK_H
