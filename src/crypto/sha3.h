// SHA3-256 (FIPS 202), incremental, on the shared Keccak-f[1600] permutation (crypto/keccak.h).
// A plain value type that cannot fail; used for the onion-address checksum.
#ifndef HALMIRET_CRYPTO_SHA3_H
#define HALMIRET_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

class SHA3_256
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 32;

    SHA3_256() noexcept = default;
    SHA3_256& Write(std::span<const unsigned char> data) noexcept;
    //! Pads and writes the digest to `output`, which must be OUTPUT_SIZE bytes (a fatal assertion
    //! otherwise). The hasher must be Reset() before further use.
    SHA3_256& Finalize(std::span<unsigned char> output) noexcept;
    SHA3_256& Reset() noexcept;

private:
    //! Rate of SHA3-256 in 64-bit lanes (1088 bits).
    static constexpr unsigned RATE_LANES = 17;

    uint64_t m_state[25] = {};
    unsigned char m_buffer[8];   //!< a partial lane not yet absorbed
    unsigned m_bufsize{0};       //!< bytes in m_buffer
    unsigned m_pos{0};           //!< next lane of the rate to absorb into
};

#endif // HALMIRET_CRYPTO_SHA3_H
