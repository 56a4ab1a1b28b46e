// HKDF with HMAC-SHA256 (RFC 5869), limited to one 32-byte output block per expansion.
//
// Construction performs the extract step; the pseudo-random key is a secret held until
// destruction, which wipes it. Expand32 may be called any number of times. An info text over 128
// bytes is a programming error and fails the assertion "info.size() <= 128".
#ifndef HALMIRET_CRYPTO_HKDF_SHA256_32_H
#define HALMIRET_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <string>

class CHKDF_HMAC_SHA256_L32
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 32;

    CHKDF_HMAC_SHA256_L32(const unsigned char* ikm, std::size_t ikmlen, const std::string& salt);
    ~CHKDF_HMAC_SHA256_L32();
    CHKDF_HMAC_SHA256_L32(const CHKDF_HMAC_SHA256_L32&) = delete;
    CHKDF_HMAC_SHA256_L32& operator=(const CHKDF_HMAC_SHA256_L32&) = delete;

    //! The first output block T(1) = HMAC(PRK, info ‖ 0x01).
    void Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]);

private:
    unsigned char m_prk[32];
};

#endif // HALMIRET_CRYPTO_HKDF_SHA256_32_H
