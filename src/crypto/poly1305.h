// Poly1305 one-time authenticator (RFC 8439 section 2.5).
//
// A key (32 bytes: r, then s) must authenticate one message only; the AEAD derives a fresh one
// per message. Update() may be called with any chunking; Finalize() writes the 16-byte tag and
// leaves the object unusable until a new one is built. Key material (r, s, accumulator, buffered
// message bytes) is wiped on destruction. Not thread-safe; nothing fails.
#ifndef HALMIRET_CRYPTO_POLY1305_H
#define HALMIRET_CRYPTO_POLY1305_H

#include <util/span.h>

#include <cstddef>
#include <cstdint>

class Poly1305
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned TAGLEN = 16;

    //! key must be 32 bytes.
    explicit Poly1305(Span<const std::byte> key) noexcept;
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;
    ~Poly1305();

    Poly1305& Update(Span<const std::byte> msg) noexcept;
    //! out must be 16 bytes.
    void Finalize(Span<std::byte> out) noexcept;

private:
    //! Drives the accumulator from the fused ChaCha20 kernel.
    friend class AEADChaCha20Poly1305;

    void Blocks(const unsigned char* m, std::size_t blocks, uint64_t hibit) noexcept;

    //! r, r^2, r^3, r^4 (mod 2^130 - 5) in 44/44/42-bit limbs, for four-block Horner steps.
    uint64_t m_r[4][3];
    uint64_t m_pad[2]; //!< s
    uint64_t m_h[3]{0, 0, 0};
    unsigned char m_buf[16];
    unsigned m_buflen{0};
};

#endif // HALMIRET_CRYPTO_POLY1305_H
