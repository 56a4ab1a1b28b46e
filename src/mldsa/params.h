// The two ML-DSA parameter sets (FIPS 204 table 1) and the sizes derived from them.
//
// Every algorithm of this module is a template over one of these structs, so ML-DSA-44 and
// ML-DSA-87 share one body of code with their constants folded in at compile time.
#ifndef HALMIRET_MLDSA_PARAMS_H
#define HALMIRET_MLDSA_PARAMS_H

#include <cstddef>
#include <cstdint>

namespace mldsa {

constexpr int N = 256;
constexpr int32_t Q = 8380417;
constexpr int D = 13;
constexpr size_t SEED_BYTES = 32;
constexpr size_t CRH_BYTES = 64;
constexpr size_t TR_BYTES = 64;
constexpr size_t RND_BYTES = 32;
constexpr size_t POLYT1_PACKED_BYTES = 320;
constexpr size_t POLYT0_PACKED_BYTES = 416;
constexpr size_t POLYETA_PACKED_BYTES = 96; // η = 2 in both sets

struct Params44 {
    static constexpr int K = 4;
    static constexpr int L = 4;
    static constexpr int ETA = 2;
    static constexpr int TAU = 39;
    static constexpr int32_t BETA = 78;
    static constexpr int GAMMA1_BITS = 17;
    static constexpr int32_t GAMMA1 = int32_t{1} << GAMMA1_BITS;
    static constexpr int32_t GAMMA2 = (Q - 1) / 88;
    static constexpr int OMEGA = 80;
    static constexpr size_t CTILDE_BYTES = 32;
};

struct Params87 {
    static constexpr int K = 8;
    static constexpr int L = 7;
    static constexpr int ETA = 2;
    static constexpr int TAU = 60;
    static constexpr int32_t BETA = 120;
    static constexpr int GAMMA1_BITS = 19;
    static constexpr int32_t GAMMA1 = int32_t{1} << GAMMA1_BITS;
    static constexpr int32_t GAMMA2 = (Q - 1) / 32;
    static constexpr int OMEGA = 75;
    static constexpr size_t CTILDE_BYTES = 64;
};

//! Sizes that follow from a parameter set.
template <typename P>
struct Sizes {
    //! z coefficients are stored as γ1 − z in 18 or 20 bits.
    static constexpr int Z_BITS = P::GAMMA1_BITS + 1;
    static constexpr size_t POLYZ_PACKED_BYTES = N * Z_BITS / 8;
    //! w1 coefficients lie in [0, (q−1)/(2γ2) − 1]: 6 bits for 44 steps, 4 bits for 16.
    static constexpr int W1_BITS = P::GAMMA2 == (Q - 1) / 88 ? 6 : 4;
    static constexpr size_t POLYW1_PACKED_BYTES = N * W1_BITS / 8;
    static constexpr size_t PUBLIC_KEY_BYTES = SEED_BYTES + P::K * POLYT1_PACKED_BYTES;
    static constexpr size_t SECRET_KEY_BYTES =
        2 * SEED_BYTES + TR_BYTES + (P::L + P::K) * POLYETA_PACKED_BYTES + P::K * POLYT0_PACKED_BYTES;
    static constexpr size_t SIGNATURE_BYTES = P::CTILDE_BYTES + P::L * POLYZ_PACKED_BYTES + P::OMEGA + P::K;
};

static_assert(Sizes<Params44>::PUBLIC_KEY_BYTES == 1312 && Sizes<Params44>::SECRET_KEY_BYTES == 2560 &&
              Sizes<Params44>::SIGNATURE_BYTES == 2420);
static_assert(Sizes<Params87>::PUBLIC_KEY_BYTES == 2592 && Sizes<Params87>::SECRET_KEY_BYTES == 4896 &&
              Sizes<Params87>::SIGNATURE_BYTES == 4627);
static_assert(Params44::K * Sizes<Params44>::POLYW1_PACKED_BYTES == 768 &&
              Params87::K * Sizes<Params87>::POLYW1_PACKED_BYTES == 1024);

} // namespace mldsa

#endif // HALMIRET_MLDSA_PARAMS_H
