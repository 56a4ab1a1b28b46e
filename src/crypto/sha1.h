// SHA-1 (FIPS 180-4), incremental, 20-byte digest. Kept only because the script opcode OP_SHA1
// needs it; SHA-1 is not collision resistant and nothing new may rely on it. A plain value type
// that cannot fail.
#ifndef HALMIRET_CRYPTO_SHA1_H
#define HALMIRET_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

class SHA1Hasher
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 20;

    SHA1Hasher() noexcept;
    SHA1Hasher& Write(const unsigned char* data, std::size_t len) noexcept;
    //! Pads and writes the digest. The hasher must be Reset() before further use.
    void Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept;
    SHA1Hasher& Reset() noexcept;

private:
    uint32_t m_s[5];
    unsigned char m_buf[64];
    uint64_t m_bytes{0};
};

#endif // HALMIRET_CRYPTO_SHA1_H
