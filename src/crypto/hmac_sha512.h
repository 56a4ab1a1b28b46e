// HMAC-SHA512 (RFC 2104): any key length; a key longer than the 128-byte block is hashed first.
//
// The two keyed midstates are secrets; they are wiped on destruction (CSHA512 wipes its state).
// Cannot fail.
#ifndef HALMIRET_CRYPTO_HMAC_SHA512_H
#define HALMIRET_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>

class HMACSHA512
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 64;

    HMACSHA512(const unsigned char* key, std::size_t keylen) noexcept;
    HMACSHA512& Write(const unsigned char* data, std::size_t len) noexcept
    {
        m_inner.Write(data, len);
        return *this;
    }
    //! Writes the MAC; the object is spent afterwards.
    void Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept;

private:
    CSHA512 m_outer;
    CSHA512 m_inner;
};

#endif // HALMIRET_CRYPTO_HMAC_SHA512_H
