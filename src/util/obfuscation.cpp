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
    if (target.size() > KEY_SIZE) {
        // Bring the buffer to an 8-byte address boundary so the word loop below runs aligned.
        const size_t misalign = reinterpret_cast<uintptr_t>(target.data()) % KEY_SIZE;
        if (misalign != 0) {
            const size_t head = KEY_SIZE - misalign;
            XorTail(target.first(head), rot);
            target = target.subspan(head);
            rot = m_rotations[(key_offset + head) % KEY_SIZE];
        }
    }
    std::byte* p = target.data();
    size_t n = target.size();
    for (; n >= 64; p += 64, n -= 64) {
        for (size_t w = 0; w < 64; w += 8) XorWord(p + w, rot);
    }
    for (; n >= 8; p += 8, n -= 8) XorWord(p, rot);
    XorTail({p, n}, rot);
}
