/*
 * Derives 32-byte keys with HKDF: the constructor extracts a key from the input, and Expand32 may
 * then be called once per label.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>
#include <util/check.h>
#include <util/secure_wipe.h>

CHKDF_HMAC_SHA256_L32::CHKDF_HMAC_SHA256_L32(const unsigned char* ikm, std::size_t ikmlen, const std::string& salt)
{
    HMACSHA256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

CHKDF_HMAC_SHA256_L32::~CHKDF_HMAC_SHA256_L32()
{
    SecureWipe(m_prk, sizeof(m_prk));
}

void CHKDF_HMAC_SHA256_L32::Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE])
{
    // Callers pass fixed labels; the bound keeps the input to HMAC small and predictable.
    Assert(info.size() <= 128);
    // HKDF numbers its output blocks from 1; 32 bytes are one HMAC-SHA256 output, so one block
    // suffices.
    static constexpr unsigned char ONE = 0x01;
    HMACSHA256(m_prk, 32).Write(reinterpret_cast<const unsigned char*>(info.data()), info.size()).Write(&ONE, 1).Finalize(hash);
}
