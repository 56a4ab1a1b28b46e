#ifndef HALMIRET_CRYPTO_BLOCK_BUFFER_H
#define HALMIRET_CRYPTO_BLOCK_BUFFER_H

// The input buffering shared by the hashes with 64-byte blocks and 32-bit state words (SHA-256,
// SHA-1, RIPEMD-160): fill the partial block, hash whole blocks straight from the caller's
// memory, keep the tail. Internal to src/crypto.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto_detail {

/** Feeds `len` bytes to `transform(state, blocks_ptr, block_count)`, buffering partial blocks in
 *  `buf`; `bytes` counts everything written so far. */
template <typename Transform>
inline void WriteBlocks64(uint32_t* state, unsigned char (&buf)[64], uint64_t& bytes,
                          const unsigned char* data, std::size_t len, Transform transform) noexcept
{
    const unsigned char* end = data + len;
    std::size_t used = bytes % 64;
    bytes += len;
    if (used && used + len >= 64) {
        std::memcpy(buf + used, data, 64 - used);
        data += 64 - used;
        transform(state, buf, 1);
        used = 0;
    }
    if (end - data >= 64) {
        const std::size_t blocks = (end - data) / 64;
        transform(state, data, blocks);
        data += 64 * blocks;
    }
    if (end > data) std::memcpy(buf + used, data, end - data);
}

/** Bytes of padding (0x80 then zeros) that leave room for the 8-byte length in the last block. */
constexpr std::size_t PaddingLength64(uint64_t bytes) noexcept { return 1 + ((119 - (bytes % 64)) % 64); }

} // namespace crypto_detail

#endif
