// Internal to the AES implementation, exposed so that tests can run the portable block cipher on
// processors where the AES-NI one is chosen.
#ifndef HALMIRET_CRYPTO_AES_INTERNAL_H
#define HALMIRET_CRYPTO_AES_INTERNAL_H

namespace aes_internal {

//! FIPS 197 AES-256 key expansion: 15 round keys of 16 bytes.
void ExpandKey256(const unsigned char key[32], unsigned char rk[15][16]) noexcept;
//! Table-free block encryption and decryption with the expansion above.
void EncryptPortable(const unsigned char rk[15][16], unsigned char out[16], const unsigned char in[16]) noexcept;
void DecryptPortable(const unsigned char rk[15][16], unsigned char out[16], const unsigned char in[16]) noexcept;

} // namespace aes_internal

#endif // HALMIRET_CRYPTO_AES_INTERNAL_H
