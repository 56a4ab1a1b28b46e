/*
 * Keys an inner and an outer hash with one 128-byte block each, then gets the MAC by running the
 * inner digest through the outer hash.
 */
#include <crypto/hmac_sha512.h>

#include <util/secure_wipe.h>

#include <cstring>

HMACSHA512::HMACSHA512(const unsigned char* key, std::size_t keylen) noexcept
{
    unsigned char rkey[128];
    if (keylen <= 128) {
        if (keylen) std::memcpy(rkey, key, keylen); // an empty key may come as a null pointer
        std::memset(rkey + keylen, 0, 128 - keylen);
    } else {
        CSHA512().Write(key, keylen).Finalize(rkey);
        // The digest fills only the first 64 bytes; rkey starts uninitialized and is hashed whole,
        // so the rest must be zeroed.
        std::memset(rkey + 64, 0, 64);
    }
    for (unsigned char& c : rkey) c ^= 0x5c;
    m_outer.Write(rkey, 128);
    for (unsigned char& c : rkey) c ^= 0x5c ^ 0x36;
    m_inner.Write(rkey, 128);
    SecureWipe(rkey, sizeof(rkey));
}

void HMACSHA512::Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept
{
    unsigned char temp[64];
    m_inner.Finalize(temp);
    m_outer.Write(temp, 64).Finalize(hash);
    SecureWipe(temp, sizeof(temp));
}
