#include <util/obfuscation.h>

#include <util/sanitizer.h>

#include <bit>
#include <cstring>

namespace {
// Converts between a little-endian word value and the value a native load of the same bytes gives.
inline uint64_t NativeFromLE(uint64_t x)
{
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(x);
    return x;
}

inline void XorWord(std::byte* p, uint64_t key_native)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= key_native;
    std::memcpy(p, &w, 8);
}

// 64 bytes as one value: the compiler spreads it over one AVX-512, two AVX2 or four SSE2
// registers, whichever the running clone of XorBlocks has.
using KeyBlock = uint64_t __attribute__((vector_size(64)));

// Block and undo files are read and written whole, so the XOR runs over megabytes at a time and
// is limited by how many bytes a store moves. Where the platform can pick a function by the
// processor it runs on (x86-64 ELF), the wider instruction sets get clones of their own. Not
// under a sanitizer: the loader runs the clones' resolver before the sanitizer's runtime is set
// up, and clang instruments the resolver, so the program would crash before main.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) && !defined(HALMIRET_ASAN) && \
    !defined(HALMIRET_TSAN)
#if __has_attribute(target_clones)
#define OBFUSCATION_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef OBFUSCATION_CLONES
#define OBFUSCATION_CLONES
#endif

// XORs `count` blocks of 64 bytes from `p` on, every word with `rot`: four independent loads,
// XORs and stores per round.
OBFUSCATION_CLONES void XorBlocks(std::byte* p, size_t count, uint64_t rot)
{
    const KeyBlock key = {rot, rot, rot, rot, rot, rot, rot, rot};
    for (; count >= 4; count -= 4, p += 256) {
        KeyBlock a, b, c, d;
        std::memcpy(&a, p, 64);
        std::memcpy(&b, p + 64, 64);
        std::memcpy(&c, p + 128, 64);
        std::memcpy(&d, p + 192, 64);
        a ^= key;
        b ^= key;
        c ^= key;
        d ^= key;
        std::memcpy(p, &a, 64);
        std::memcpy(p + 64, &b, 64);
        std::memcpy(p + 128, &c, 64);
        std::memcpy(p + 192, &d, 64);
    }
    for (; count > 0; --count, p += 64) {
        KeyBlock a;
        std::memcpy(&a, p, 64);
        a ^= key;
        std::memcpy(p, &a, 64);
    }
}

// Byte j of `target` gets byte j of the little-endian key word; target.size() < 8.
inline void XorTail(std::span<std::byte> target, uint64_t key_native)
{
    const uint64_t key_le = NativeFromLE(key_native);
    for (size_t j = 0; j < target.size(); ++j) target[j] ^= std::byte(key_le >> (8 * j));
}
} // namespace

Obfuscation::Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes)
{
    uint64_t native;
    std::memcpy(&native, key_bytes.data(), KEY_SIZE);
    SetRotations(NativeFromLE(native));
}

void Obfuscation::SetRotations(KeyType key_le)
{
    // Rotation i lines key byte i up with the first byte of the word.
    for (size_t i = 0; i < KEY_SIZE; ++i) m_rotations[i] = NativeFromLE(std::rotr(key_le, int(8 * i)));
}

std::array<std::byte, Obfuscation::KEY_SIZE> Obfuscation::KeyBytes() const
{
    std::array<std::byte, KEY_SIZE> bytes;
    std::memcpy(bytes.data(), &m_rotations[0], KEY_SIZE);
    return bytes;
}

std::string Obfuscation::HexKey() const
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * KEY_SIZE);
    for (std::byte b : KeyBytes()) {
        out.push_back(HEX[uint8_t(b) >> 4]);
        out.push_back(HEX[uint8_t(b) & 15]);
    }
    return out;
}

void Obfuscation::operator()(std::span<std::byte> target, size_t key_offset) const
{
    if (!*this) return;
    uint64_t rot = m_rotations[key_offset % KEY_SIZE];
    std::byte* p = target.data();
    size_t n = target.size();
    if (n >= 256) {
        // Bring the buffer to a cache-line boundary first: wide loads and stores that straddle
        // cache lines cost up to twice as much in the block loop.
        const size_t head = (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
        size_t i = 0;
        for (; i + 8 <= head; i += 8) XorWord(p + i, rot);
        XorTail({p + i, head - i}, rot);
        p += head;
        n -= head;
        rot = m_rotations[(key_offset + head) % KEY_SIZE];
        // Every word starts at a multiple of 8 from here, so one rotation serves the whole rest.
        XorBlocks(p, n / 64, rot);
        p += n / 64 * 64;
        n %= 64;
    }
    for (; n >= 8; p += 8, n -= 8) XorWord(p, rot);
    XorTail({p, n}, rot);
}
