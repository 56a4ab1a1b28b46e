#ifndef HALMIRET_UTIL_OBFUSCATION_H
#define HALMIRET_UTIL_OBFUSCATION_H

// The 8-byte XOR key that block, undo and database files are stored under, so that data on disk
// never matches byte patterns a virus scanner or file-system tool might react to. It is not
// encryption: applying the key twice restores the bytes.
//
// The byte at stream offset p is XORed with key byte p mod 8, whatever the buffer it sits in. The
// key is kept as a little-endian word plus its eight byte rotations, so a buffer can be processed a
// 64-bit word at a time starting at any offset. An all-zero key is no key: applying it changes
// nothing and costs nothing. Immutable after construction and safe to share between threads.
//
// Stored form: the 8 key bytes as a byte vector (CompactSize 8, then the bytes); reading any other
// length throws std::ios_base::failure "Obfuscation key size should be exactly 8 bytes long".

#include <util/serialize.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class Obfuscation
{
public:
    using KeyType = uint64_t;
    static constexpr size_t KEY_SIZE = sizeof(KeyType);

    /** No key. */
    Obfuscation() { SetRotations(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes);

    /** True when a non-zero key is set. */
    explicit operator bool() const { return m_rotations[0] != 0; }

    /** XORs `target`, whose first byte sits at stream offset `key_offset`, with the key. */
    void operator()(std::span<std::byte> target, size_t key_offset = 0) const;

    /** The 8 key bytes as 16 lower-case hex digits, in stored order. */
    std::string HexKey() const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const std::array<std::byte, KEY_SIZE> bytes = KeyBytes();
        s << std::vector<std::byte>(bytes.begin(), bytes.end());
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<std::byte> bytes;
        s >> bytes;
        if (bytes.size() != KEY_SIZE) ThrowStreamFailure("Obfuscation key size should be exactly 8 bytes long");
        *this = Obfuscation(std::span<const std::byte, KEY_SIZE>(bytes.data(), KEY_SIZE));
    }

private:
    static_assert(KEY_SIZE == 8, "the failure text names the key size");

    // m_rotations[i]: the key word as it must be XORed onto a native 64-bit load of memory whose
    // first byte sits at key offset i.
    std::array<KeyType, KEY_SIZE> m_rotations;

    void SetRotations(KeyType key_le);
    std::array<std::byte, KEY_SIZE> KeyBytes() const;
};

#endif
