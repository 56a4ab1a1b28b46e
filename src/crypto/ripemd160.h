// RIPEMD-160, incremental, 20-byte digest. With SHA-256 in front of it (CHash160 in hash.h) it
// forms the key and script identifiers. A plain value type that cannot fail.
#ifndef HALMIRET_CRYPTO_RIPEMD160_H
#define HALMIRET_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

class RIPEMD160Hasher
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 20;

    RIPEMD160Hasher() noexcept;
    RIPEMD160Hasher& Write(const unsigned char* data, std::size_t len) noexcept;
    //! Pads and writes the digest. The hasher must be Reset() before further use.
    void Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept;
    RIPEMD160Hasher& Reset() noexcept;

private:
    uint32_t m_s[5];
    unsigned char m_buf[64];
    uint64_t m_bytes{0};
};

#endif // HALMIRET_CRYPTO_RIPEMD160_H
