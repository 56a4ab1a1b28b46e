#include <util/obfuscation.h>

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

// Two key words side by side: baseline x86-64 and ARMv8 both XOR 16 bytes in one instruction,
// which takes up to half the time off large buffers (block files are read and written whole).
// The compiler picks the instructions; nothing here depends on the target.
using KeyPair = uint64_t __attribute__((vector_size(16)));

// XORs the 64 bytes at `p` with `key`: four independent loads, XORs and stores.
inline void XorBlock(std::byte* p, const KeyPair& key)
{
    KeyPair a, b, c, d;
    std::memcpy(&a, p, 16);
    std::memcpy(&b, p + 16, 16);
    std::memcpy(&c, p + 32, 16);
    std::memcpy(&d, p + 48, 16);
    a ^= key;
    b ^= key;
    c ^= key;
    d ^= key;
    std::memcpy(p, &a, 16);
    std::memcpy(p + 16, &b, 16);
    std::memcpy(p + 32, &c, 16);
    std::memcpy(p + 48, &d, 16);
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
    if (n >= 64) {
        // Bring the buffer to a 16-byte address boundary: 16-byte loads and stores that straddle
        // cache lines halve the speed of the block loop below.
        size_t head = (16 - reinterpret_cast<uintptr_t>(p) % 16) % 16;
        const size_t head_offset = key_offset + head;
        if (head >= 8) {
            XorWord(p, rot);
            p += 8;
            n -= 8;
            head -= 8;
        }
        XorTail({p, head}, rot);
        p += head;
        n -= head;
        rot = m_rotations[head_offset % KEY_SIZE];
    }
    // Every word starts at a multiple of 8 from here, so one rotation serves the whole buffer.
    const KeyPair key_pair{rot, rot};
    for (; n >= 64; p += 64, n -= 64) XorBlock(p, key_pair);
    for (; n >= 8; p += 8, n -= 8) XorWord(p, rot);
    XorTail({p, n}, rot);
}
