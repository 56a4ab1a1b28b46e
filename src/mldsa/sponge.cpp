/*
 * Treats 25 64-bit lanes as a byte array, lowest byte of a lane first, and builds absorbing,
 * padding and squeezing on two byte-level helpers. The incremental path runs absorb, finalize,
 * squeeze and carries pos between the calls, while SpongeAbsorbOnce starts from a zeroed state and
 * needs no pos. Padding leaves the last permutation to the squeeze, which permutes before its
 * first byte.
 */
#include <mldsa/sponge.h>

#include <util/endian.h>

#include <algorithm>

namespace mldsa {

void SpongeXorBytes(uint64_t state[25], size_t pos, const uint8_t* in, size_t len)
{
    // Bytes go in by shift (lane-aligned runs through ReadLE64), so the result is the same on
    // either byte order.
    while (len > 0 && (pos & 7) != 0) {
        // Byte pos sits in lane pos / 8, at bit 8 * (pos % 8): pos 13 is lane 1, shifted by 40.
        state[pos >> 3] ^= uint64_t{*in++} << (8 * (pos & 7));
        ++pos;
        --len;
    }
    while (len >= 8) {
        state[pos >> 3] ^= ReadLE64(in);
        in += 8;
        pos += 8;
        len -= 8;
    }
    while (len > 0) {
        state[pos >> 3] ^= uint64_t{*in++} << (8 * (pos & 7));
        ++pos;
        --len;
    }
}

void SpongeExtractBytes(const uint64_t state[25], size_t pos, uint8_t* out, size_t len)
{
    while (len > 0 && (pos & 7) != 0) {
        *out++ = static_cast<uint8_t>(state[pos >> 3] >> (8 * (pos & 7)));
        ++pos;
        --len;
    }
    while (len >= 8) {
        WriteLE64(out, state[pos >> 3]);
        out += 8;
        pos += 8;
        len -= 8;
    }
    while (len > 0) {
        *out++ = static_cast<uint8_t>(state[pos >> 3] >> (8 * (pos & 7)));
        ++pos;
        --len;
    }
}

void SpongeAbsorb(uint64_t state[25], uint64_t& pos, size_t rate, const uint8_t* in, size_t len)
{
    size_t p = pos;
    // Equality counts as a full block, so p ends below rate and the domain byte has room in
    // SpongeFinalize: at rate 136, p = 130 with len = 6 permutes and leaves p = 0.
    while (p + len >= rate) {
        const size_t take = rate - p;
        SpongeXorBytes(state, p, in, take);
        in += take;
        len -= take;
        p = 0;
        KeccakF1600(state);
    }
    SpongeXorBytes(state, p, in, len);
    pos = p + len;
}

void SpongeFinalize(uint64_t state[25], uint64_t& pos, size_t rate, uint8_t domain)
{
    state[pos >> 3] ^= uint64_t{domain} << (8 * (pos & 7));
    state[(rate - 1) >> 3] ^= uint64_t{0x80} << (8 * ((rate - 1) & 7));
    pos = 0;
}

void SpongeSqueeze(uint8_t* out, size_t len, uint64_t state[25], uint64_t& pos, size_t rate)
{
    size_t p = pos;
    size_t take = std::min(len, p);
    // Here pos counts unread bytes, so the next one is at rate - p: at rate 136 with p = 36,
    // reading resumes at byte 100. Right after SpongeFinalize p is 0 and nothing is taken.
    SpongeExtractBytes(state, rate - p, out, take);
    out += take;
    len -= take;
    p -= take;
    while (len > 0) {
        KeccakF1600(state);
        take = std::min(len, rate);
        SpongeExtractBytes(state, 0, out, take);
        out += take;
        len -= take;
        p = rate - take;
    }
    pos = p;
}

void SpongeAbsorbOnce(uint64_t state[25], size_t rate, const uint8_t* in, size_t len, uint8_t domain)
{
    std::fill(state, state + 25, uint64_t{0});
    while (len >= rate) {
        SpongeXorBytes(state, 0, in, rate);
        in += rate;
        len -= rate;
        KeccakF1600(state);
    }
    // XORing the tail, the domain byte and the final bit straight into the state is the same as
    // XORing in a zero-padded last block; when len = rate - 1 both pad bytes land on one byte.
    SpongeXorBytes(state, 0, in, len);
    state[len >> 3] ^= uint64_t{domain} << (8 * (len & 7));
    state[(rate - 1) >> 3] ^= uint64_t{0x80} << (8 * ((rate - 1) & 7));
}

void SpongeSqueezeBlocks(uint8_t* out, size_t nblocks, uint64_t state[25], size_t rate)
{
    // No pos is consulted and each round permutes first, so bytes left from a partial
    // SpongeSqueeze would be skipped.
    for (size_t i = 0; i < nblocks; ++i) {
        KeccakF1600(state);
        SpongeExtractBytes(state, 0, out, rate);
        out += rate;
    }
}

} // namespace mldsa
