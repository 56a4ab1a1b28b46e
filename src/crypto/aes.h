// AES-256 (FIPS 197) and AES-256-CBC with optional PKCS #7 padding (SP 800-38A), used to encrypt
// wallet secrets.
//
// The block ciphers use AES-NI when the processor has it and otherwise a table-free portable
// implementation, so neither path has key- or data-dependent memory accesses or branches. Key
// schedules and IVs are wiped on destruction.
//
// AES256CBCEncryptor::Encrypt returns the number of bytes written; with padding on the output
// needs room for len rounded up to the next multiple of 16, plus 16 when len already is one. It
// returns 0 (writing nothing) when either buffer is missing, when len is 0, and without padding
// when len is not a multiple of 16. An empty input therefore gives 0 even with padding on.
//
// AES256CBCDecryptor::Decrypt writes at most len bytes and returns the plaintext length, or 0
// when a buffer is missing, len is 0 or not a multiple of 16, or (with padding on) the padding
// is not PKCS #7; the padding is checked in time independent of the bytes, and on failure the
// output is zeroed so no unauthenticated plaintext is left behind. In and out may be the same
// buffer. Objects are immutable after construction and may be shared between threads.
#ifndef HALMIRET_CRYPTO_AES_H
#define HALMIRET_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

static constexpr int AES_BLOCKSIZE = 16;
static constexpr int AES256_KEYSIZE = 32;

class AES256Encrypt
{
public:
    explicit AES256Encrypt(const unsigned char key[AES256_KEYSIZE]) noexcept;
    AES256Encrypt(const AES256Encrypt&) = delete;
    AES256Encrypt& operator=(const AES256Encrypt&) = delete;
    ~AES256Encrypt();
    void Encrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const noexcept;

private:
    alignas(16) unsigned char m_rk[15][AES_BLOCKSIZE];
};

class AES256Decrypt
{
public:
    explicit AES256Decrypt(const unsigned char key[AES256_KEYSIZE]) noexcept;
    AES256Decrypt(const AES256Decrypt&) = delete;
    AES256Decrypt& operator=(const AES256Decrypt&) = delete;
    ~AES256Decrypt();
    void Decrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const noexcept;

private:
    //! The encryption schedule, and for AES-NI its InvMixColumns form for rounds 1..13.
    alignas(16) unsigned char m_rk[15][AES_BLOCKSIZE];
    alignas(16) unsigned char m_drk[15][AES_BLOCKSIZE];
};

class AES256CBCEncryptor
{
public:
    AES256CBCEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad) noexcept;
    ~AES256CBCEncryptor();
    std::size_t Encrypt(const unsigned char* data, std::size_t len, unsigned char* out) const noexcept;

private:
    const AES256Encrypt m_enc;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

class AES256CBCDecryptor
{
public:
    AES256CBCDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad) noexcept;
    ~AES256CBCDecryptor();
    std::size_t Decrypt(const unsigned char* data, std::size_t len, unsigned char* out) const noexcept;

private:
    const AES256Decrypt m_dec;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

#endif // HALMIRET_CRYPTO_AES_H
