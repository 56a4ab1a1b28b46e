#include <util/murmurhash3.h>

#include <util/endian.h>

#include <bit>

uint32_t MurmurHash3(uint32_t seed, Span<const unsigned char> data)
{
    constexpr uint32_t C1 = 0xcc9e2d51;
    constexpr uint32_t C2 = 0x1b873593;
    uint32_t h1 = seed;
    const size_t blocks = data.size() / 4;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k1 = ReadLE32(data.data() + 4 * i);
        k1 *= C1;
        k1 = std::rotl(k1, 15);
        k1 *= C2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }
    const unsigned char* tail = data.data() + 4 * blocks;
    uint32_t k1 = 0;
    switch (data.size() & 3) {
    case 3: k1 ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= C1;
        k1 = std::rotl(k1, 15);
        k1 *= C2;
        h1 ^= k1;
    }
    // Finalisation: the length is mixed in modulo 2^32, as the algorithm defines it.
    h1 ^= static_cast<uint32_t>(data.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}
