/*
 * Both hashes absorb one padded key block at construction, so message bytes stream through the
 * inner hash and Finalize passes its digest through the outer one.
 */
#include <crypto/hmac_sha256.h>

#include <util/secure_wipe.h>

#include <cstring>

HMACSHA256::HMACSHA256(const unsigned char* key, std::size_t keylen) noexcept
{
    unsigned char rkey[64];
    if (keylen <= 64) {
        if (keylen) std::memcpy(rkey, key, keylen); // an empty key may come as a null pointer
        std::memset(rkey + keylen, 0, 64 - keylen);
    } else {
        SHA256Hasher().Write(key, keylen).Finalize(rkey);
        std::memset(rkey + 32, 0, 32);
    }
    for (unsigned char& c : rkey) c ^= 0x5c;
    m_outer.Write(rkey, 64);
    // Strips the outer pad and applies the inner one in a single pass: a zero key byte goes from
    // 0x5c to 0x36.
    for (unsigned char& c : rkey) c ^= 0x5c ^ 0x36;
    m_inner.Write(rkey, 64);
    SecureWipe(rkey, sizeof(rkey));
}

void HMACSHA256::Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept
{
    unsigned char temp[32];
    m_inner.Finalize(temp);
    m_outer.Write(temp, 32).Finalize(hash);
    SecureWipe(temp, sizeof(temp));
}
