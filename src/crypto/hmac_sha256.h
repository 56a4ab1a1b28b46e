// HMAC-SHA256 (RFC 2104): any key length; a key longer than the 64-byte block is hashed first.
//
// The two keyed midstates are secrets; they are wiped on destruction (SHA256Hasher wipes its
// state). Cannot fail.
#ifndef HALMIRET_CRYPTO_HMAC_SHA256_H
#define HALMIRET_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>

class HMACSHA256
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 32;

    HMACSHA256(const unsigned char* key, std::size_t keylen) noexcept;
    HMACSHA256& Write(const unsigned char* data, std::size_t len) noexcept
    {
        m_inner.Write(data, len);
        return *this;
    }
    //! Writes the MAC; the object is spent afterwards.
    void Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept;

private:
    SHA256Hasher m_outer;
    SHA256Hasher m_inner;
};

#endif // HALMIRET_CRYPTO_HMAC_SHA256_H
