// Keccak-f[1600] on several independent states at once, one state per lane of a generic
// vector of 64-bit integers (GCC/Clang vector extensions).
//
// Instantiated with two lanes the vector operations become SSE2 or NEON code without any target
// flag; with four lanes, in a translation unit built for AVX2, they become 256-bit code; with four
// or eight lanes under AVX-512 the compiler turns the rotations into single rotate instructions and
// the three-input XOR and AND-NOT terms into ternary-logic ones, and 32 registers hold the state. Lane t of
// state[i] is lane i of state t; the result equals KeccakF1600 on each state separately. Internal
// to the ML-DSA module; pure and reentrant.
#ifndef HALMIRET_MLDSA_KECCAK_XN_H
#define HALMIRET_MLDSA_KECCAK_XN_H

#include <cstdint>

// The code below lives in a namespace named after the instruction set it is compiled for
// (HALMIRET_MLDSA_ISA, "generic" unless the including file says otherwise), so that the AVX2 build
// of these inline templates can never be merged by the linker with the generic build and then run
// on a CPU without AVX2.
#ifndef HALMIRET_MLDSA_ISA
#define HALMIRET_MLDSA_ISA generic
#endif

namespace mldsa {
namespace HALMIRET_MLDSA_ISA {

typedef uint64_t U64x2 __attribute__((vector_size(16)));
typedef uint64_t U64x4 __attribute__((vector_size(32)));
typedef uint64_t U64x8 __attribute__((vector_size(64)));

namespace keccak_detail {

constexpr uint64_t RC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

template <typename V>
inline V Rotl(V x, int n)
{
    return (x << n) | (x >> (64 - n));
}

} // namespace keccak_detail

//! Applies Keccak-p[1600, 24] to every lane's state.
template <typename V>
inline void KeccakF1600xN(V state[25])
{
    using keccak_detail::Rotl;
    using keccak_detail::RC;
    V a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4];
    V a5 = state[5], a6 = state[6], a7 = state[7], a8 = state[8], a9 = state[9];
    V a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
    V a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
    V a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];
    V e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14;
    V e15, e16, e17, e18, e19, e20, e21, e22, e23, e24;
    V b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;

    for (int i = 0; i < 24; i += 2) {
        c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
        c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
        c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
        c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
        c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
        d0 = c4 ^ Rotl(c1, 1);
        d1 = c0 ^ Rotl(c2, 1);
        d2 = c1 ^ Rotl(c3, 1);
        d3 = c2 ^ Rotl(c4, 1);
        d4 = c3 ^ Rotl(c0, 1);
        b0 = a0 ^ d0;
        b1 = Rotl(a6 ^ d1, 44);
        b2 = Rotl(a12 ^ d2, 43);
        b3 = Rotl(a18 ^ d3, 21);
        b4 = Rotl(a24 ^ d4, 14);
        e0 = b0 ^ (~b1 & b2) ^ RC[i];
        e1 = b1 ^ (~b2 & b3);
        e2 = b2 ^ (~b3 & b4);
        e3 = b3 ^ (~b4 & b0);
        e4 = b4 ^ (~b0 & b1);
        b0 = Rotl(a3 ^ d3, 28);
        b1 = Rotl(a9 ^ d4, 20);
        b2 = Rotl(a10 ^ d0, 3);
        b3 = Rotl(a16 ^ d1, 45);
        b4 = Rotl(a22 ^ d2, 61);
        e5 = b0 ^ (~b1 & b2);
        e6 = b1 ^ (~b2 & b3);
        e7 = b2 ^ (~b3 & b4);
        e8 = b3 ^ (~b4 & b0);
        e9 = b4 ^ (~b0 & b1);
        b0 = Rotl(a1 ^ d1, 1);
        b1 = Rotl(a7 ^ d2, 6);
        b2 = Rotl(a13 ^ d3, 25);
        b3 = Rotl(a19 ^ d4, 8);
        b4 = Rotl(a20 ^ d0, 18);
        e10 = b0 ^ (~b1 & b2);
        e11 = b1 ^ (~b2 & b3);
        e12 = b2 ^ (~b3 & b4);
        e13 = b3 ^ (~b4 & b0);
        e14 = b4 ^ (~b0 & b1);
        b0 = Rotl(a4 ^ d4, 27);
        b1 = Rotl(a5 ^ d0, 36);
        b2 = Rotl(a11 ^ d1, 10);
        b3 = Rotl(a17 ^ d2, 15);
        b4 = Rotl(a23 ^ d3, 56);
        e15 = b0 ^ (~b1 & b2);
        e16 = b1 ^ (~b2 & b3);
        e17 = b2 ^ (~b3 & b4);
        e18 = b3 ^ (~b4 & b0);
        e19 = b4 ^ (~b0 & b1);
        b0 = Rotl(a2 ^ d2, 62);
        b1 = Rotl(a8 ^ d3, 55);
        b2 = Rotl(a14 ^ d4, 39);
        b3 = Rotl(a15 ^ d0, 41);
        b4 = Rotl(a21 ^ d1, 2);
        e20 = b0 ^ (~b1 & b2);
        e21 = b1 ^ (~b2 & b3);
        e22 = b2 ^ (~b3 & b4);
        e23 = b3 ^ (~b4 & b0);
        e24 = b4 ^ (~b0 & b1);

        c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20;
        c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21;
        c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22;
        c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23;
        c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24;
        d0 = c4 ^ Rotl(c1, 1);
        d1 = c0 ^ Rotl(c2, 1);
        d2 = c1 ^ Rotl(c3, 1);
        d3 = c2 ^ Rotl(c4, 1);
        d4 = c3 ^ Rotl(c0, 1);
        b0 = e0 ^ d0;
        b1 = Rotl(e6 ^ d1, 44);
        b2 = Rotl(e12 ^ d2, 43);
        b3 = Rotl(e18 ^ d3, 21);
        b4 = Rotl(e24 ^ d4, 14);
        a0 = b0 ^ (~b1 & b2) ^ RC[i + 1];
        a1 = b1 ^ (~b2 & b3);
        a2 = b2 ^ (~b3 & b4);
        a3 = b3 ^ (~b4 & b0);
        a4 = b4 ^ (~b0 & b1);
        b0 = Rotl(e3 ^ d3, 28);
        b1 = Rotl(e9 ^ d4, 20);
        b2 = Rotl(e10 ^ d0, 3);
        b3 = Rotl(e16 ^ d1, 45);
        b4 = Rotl(e22 ^ d2, 61);
        a5 = b0 ^ (~b1 & b2);
        a6 = b1 ^ (~b2 & b3);
        a7 = b2 ^ (~b3 & b4);
        a8 = b3 ^ (~b4 & b0);
        a9 = b4 ^ (~b0 & b1);
        b0 = Rotl(e1 ^ d1, 1);
        b1 = Rotl(e7 ^ d2, 6);
        b2 = Rotl(e13 ^ d3, 25);
        b3 = Rotl(e19 ^ d4, 8);
        b4 = Rotl(e20 ^ d0, 18);
        a10 = b0 ^ (~b1 & b2);
        a11 = b1 ^ (~b2 & b3);
        a12 = b2 ^ (~b3 & b4);
        a13 = b3 ^ (~b4 & b0);
        a14 = b4 ^ (~b0 & b1);
        b0 = Rotl(e4 ^ d4, 27);
        b1 = Rotl(e5 ^ d0, 36);
        b2 = Rotl(e11 ^ d1, 10);
        b3 = Rotl(e17 ^ d2, 15);
        b4 = Rotl(e23 ^ d3, 56);
        a15 = b0 ^ (~b1 & b2);
        a16 = b1 ^ (~b2 & b3);
        a17 = b2 ^ (~b3 & b4);
        a18 = b3 ^ (~b4 & b0);
        a19 = b4 ^ (~b0 & b1);
        b0 = Rotl(e2 ^ d2, 62);
        b1 = Rotl(e8 ^ d3, 55);
        b2 = Rotl(e14 ^ d4, 39);
        b3 = Rotl(e15 ^ d0, 41);
        b4 = Rotl(e21 ^ d1, 2);
        a20 = b0 ^ (~b1 & b2);
        a21 = b1 ^ (~b2 & b3);
        a22 = b2 ^ (~b3 & b4);
        a23 = b3 ^ (~b4 & b0);
        a24 = b4 ^ (~b0 & b1);

    }

    state[0] = a0; state[1] = a1; state[2] = a2; state[3] = a3; state[4] = a4;
    state[5] = a5; state[6] = a6; state[7] = a7; state[8] = a8; state[9] = a9;
    state[10] = a10; state[11] = a11; state[12] = a12; state[13] = a13; state[14] = a14;
    state[15] = a15; state[16] = a16; state[17] = a17; state[18] = a18; state[19] = a19;
    state[20] = a20; state[21] = a21; state[22] = a22; state[23] = a23; state[24] = a24;
}

} // namespace HALMIRET_MLDSA_ISA
} // namespace mldsa

#endif // HALMIRET_MLDSA_KECCAK_XN_H
