// SHA-512 (FIPS 180-4), incremental.
//
// A plain value type: copy it to continue from a midstate. It cannot fail. Its state is wiped on
// destruction because callers hash passphrases and HMAC keys with it.
#ifndef HALMIRET_CRYPTO_SHA512_H
#define HALMIRET_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

class CSHA512
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 64;

    CSHA512() noexcept;
    CSHA512(const CSHA512&) = default;
    CSHA512& operator=(const CSHA512&) = default;
    ~CSHA512();

    CSHA512& Write(const unsigned char* data, std::size_t len) noexcept;
    //! Pads and writes the digest. The hasher must be Reset() before further use.
    void Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept;
    CSHA512& Reset() noexcept;
    uint64_t Size() const noexcept { return m_bytes; }

private:
    uint64_t m_s[8];
    unsigned char m_buf[128];
    uint64_t m_bytes{0};
};

#endif // HALMIRET_CRYPTO_SHA512_H
