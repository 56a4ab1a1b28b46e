// ChaCha20-Poly1305 authenticated encryption (RFC 8439 section 2.8) and ForwardSecureAEAD, the
// self-rekeying packet cipher of the v2 transport (BIP 324's FSChaCha20Poly1305).
//
// The plaintext may be given in two pieces (the transport's header byte and its contents); the
// ciphertext is the encryption of their concatenation followed by the 16-byte tag. Decryption
// checks the tag in constant time and returns false for a wrong tag or a ciphertext whose size
// does not match the outputs (so a short or truncated input from a peer is an error value, never
// a crash); after a false result the outputs are zeroed and hold no plaintext. Encryption sizes
// are preconditions.
//
// With AVX2, long messages are encrypted and authenticated in one pass: Poly1305 steps run
// between the ChaCha20 rounds of the same data, so the scalar multiplier and the vector units
// work at the same time. With AVX-512 and IFMA the pass takes sixteen ChaCha20 blocks at once and
// runs Poly1305 on eight message blocks at once in vector lanes, also between the rounds.
//
// ForwardSecureAEAD uses the nonce LE32(packet mod interval) || LE64(epoch); after every
// `rekey_interval` packets the key becomes the first 32 bytes of keystream block 1 under the
// nonce LE32(0xffffffff) || LE64(epoch), a nonce that no packet uses. Every call, failed ones
// included, advances to the next packet, so both ends stay in step.
//
// Keys are wiped on destruction. Objects are not thread-safe.
#ifndef HALMIRET_CRYPTO_CHACHA20POLY1305_H
#define HALMIRET_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <util/span.h>

#include <cstddef>
#include <cstdint>

class Poly1305;

class AEADChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned EXPANSION = 16;
    using Nonce96 = ChaCha20::Nonce96;

    //! key must be 32 bytes.
    explicit AEADChaCha20Poly1305(Span<const std::byte> key) noexcept;
    AEADChaCha20Poly1305(const AEADChaCha20Poly1305&) = delete;
    AEADChaCha20Poly1305& operator=(const AEADChaCha20Poly1305&) = delete;

    void SetKey(Span<const std::byte> key) noexcept;

    //! cipher.size() must be plain1.size() + plain2.size() + 16.
    void Encrypt(Span<const std::byte> plain1, Span<const std::byte> plain2, Span<const std::byte> aad,
                 Nonce96 nonce, Span<std::byte> cipher) noexcept;
    void Encrypt(Span<const std::byte> plain, Span<const std::byte> aad, Nonce96 nonce,
                 Span<std::byte> cipher) noexcept
    {
        Encrypt(plain, {}, aad, nonce, cipher);
    }

    //! False, with the outputs zeroed, unless cipher.size() == plain1.size() + plain2.size() + 16
    //! and the tag verifies.
    [[nodiscard]] bool Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Nonce96 nonce,
                               Span<std::byte> plain1, Span<std::byte> plain2) noexcept;
    [[nodiscard]] bool Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Nonce96 nonce,
                               Span<std::byte> plain) noexcept
    {
        return Decrypt(cipher, aad, nonce, plain, {});
    }

    //! Raw keystream from block `block_counter` under nonce (used for rekeying).
    void Keystream(Nonce96 nonce, uint32_t block_counter, Span<std::byte> out) noexcept;

private:
    //! Encrypts (or decrypts) the longest prefix of whole groups (1024 bytes with AVX-512, else
    //! 512) that a fused kernel can take, authenticating the output (or the input) into poly;
    //! returns the bytes done (0 when no fused kernel runs here, the input is shorter than 512
    //! bytes or the streams are not at a block boundary).
    std::size_t FusedCrypt(Span<const std::byte> in, Span<std::byte> out, Poly1305& poly,
                           bool mac_input) noexcept;

    ChaCha20 m_chacha20;
};

class ForwardSecureAEAD
{
public:
    static constexpr unsigned KEYLEN = AEADChaCha20Poly1305::KEYLEN;
    static constexpr unsigned EXPANSION = AEADChaCha20Poly1305::EXPANSION;

    //! key must be 32 bytes; rekey_interval must be positive.
    ForwardSecureAEAD(Span<const std::byte> key, uint32_t rekey_interval) noexcept;
    ForwardSecureAEAD(const ForwardSecureAEAD&) = delete;
    ForwardSecureAEAD& operator=(const ForwardSecureAEAD&) = delete;

    //! output.size() must be header.size() + contents.size() + 16.
    void Encrypt(Span<const std::byte> header, Span<const std::byte> contents, Span<const std::byte> aad,
                 Span<std::byte> output) noexcept;
    //! False for a bad tag or mismatched sizes; advances to the next packet either way.
    [[nodiscard]] bool Decrypt(Span<const std::byte> input, Span<const std::byte> aad,
                               Span<std::byte> header, Span<std::byte> contents) noexcept;

private:
    ChaCha20::Nonce96 NextNonce() const noexcept { return {m_packet_counter, m_rekey_counter}; }
    void NextPacket() noexcept;

    AEADChaCha20Poly1305 m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // HALMIRET_CRYPTO_CHACHA20POLY1305_H
