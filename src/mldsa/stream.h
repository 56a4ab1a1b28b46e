// Stack-held SHAKE streams for the ML-DSA internals.
//
// ML-DSA hashes and samples dozens of times per operation; keeping these states on the stack
// instead of in heap contexts takes the allocator off every hot path and leaves the verify path
// with no heap use at all. A stream wipes its lanes when it goes out of scope, because several of
// them absorb secret seeds. Not shareable between threads (it is a local value).
#ifndef HALMIRET_MLDSA_STREAM_H
#define HALMIRET_MLDSA_STREAM_H

#include <mldsa/sponge.h>
#include <util/secure_wipe.h>

#include <cstddef>
#include <cstdint>

namespace mldsa {

template <size_t RATE>
class ShakeStream
{
public:
    static constexpr size_t BLOCK_BYTES = RATE;

    ShakeStream() { Reset(); }
    ~ShakeStream() { SecureWipe(m_state, sizeof(m_state)); }
    ShakeStream(const ShakeStream&) = delete;
    ShakeStream& operator=(const ShakeStream&) = delete;

    void Reset()
    {
        for (auto& lane : m_state) lane = 0;
        m_pos = 0;
    }
    void Absorb(const uint8_t* in, size_t len) { SpongeAbsorb(m_state, m_pos, RATE, in, len); }
    void Finalize() { SpongeFinalize(m_state, m_pos, RATE, SHAKE_DOMAIN); }
    void Squeeze(uint8_t* out, size_t len) { SpongeSqueeze(out, len, m_state, m_pos, RATE); }
    //! Whole blocks; valid right after Finalize or after earlier whole-block squeezes.
    void SqueezeBlocks(uint8_t* out, size_t nblocks) { SpongeSqueezeBlocks(out, nblocks, m_state, RATE); }

    //! Absorbs a seed followed by a 2-byte little-endian nonce and finalises.
    void SeedWithNonce(const uint8_t* seed, size_t seedlen, uint16_t nonce)
    {
        Reset();
        const uint8_t tail[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
        Absorb(seed, seedlen);
        Absorb(tail, 2);
        Finalize();
    }

private:
    uint64_t m_state[25];
    uint64_t m_pos;
};

using Shake128Stream = ShakeStream<SHAKE128_RATE>;
using Shake256Stream = ShakeStream<SHAKE256_RATE>;

} // namespace mldsa

#endif // HALMIRET_MLDSA_STREAM_H
