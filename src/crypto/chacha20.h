// ChaCha20 (RFC 8439 state layout) and FSChaCha20, the self-rekeying length cipher of the v2
// transport.
//
// ChaCha20Aligned produces whole 64-byte keystream blocks; ChaCha20 wraps it with a buffer so
// that keystream can be taken or applied in any amounts. Both are seekable: Seek() selects a
// 96-bit nonce (the first 4 bytes as a little-endian word, the last 8 as a little-endian 64-bit
// word) and a 32-bit block counter. When the block counter wraps, the carry moves into the first
// nonce word rather than repeating keystream, so a long-lived stream (the fast random generator)
// never reuses a block. Runs of blocks are computed four, eight or sixteen at a time in vector
// registers when the processor has SSSE3, AVX2 or AVX-512 (with IFMA, for the AEAD's sake).
//
// FSChaCha20 encrypts a stream of chunks under one key per epoch: after `rekey_interval` chunks
// the next 32 keystream bytes become the key, the epoch (the 64-bit nonce word) advances and any
// leftover keystream is dropped.
//
// All classes hold key material and wipe it (key, state and buffered keystream) on destruction.
// They are not thread-safe; distinct objects may be used on distinct threads. Nothing here can
// fail: sizes are preconditions (assertions), because only internal callers choose them.
#ifndef HALMIRET_CRYPTO_CHACHA20_H
#define HALMIRET_CRYPTO_CHACHA20_H

#include <util/span.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

class ChaCha20Aligned
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned BLOCKLEN = 64;
    //! Nonce words: first = state word 13, second = state words 14 and 15.
    using Nonce96 = std::pair<uint32_t, uint64_t>;

    //! Key must be 32 bytes. Nonce and block counter start at 0.
    explicit ChaCha20Aligned(Span<const std::byte> key) noexcept;
    ChaCha20Aligned(const ChaCha20Aligned&) = delete;
    ChaCha20Aligned& operator=(const ChaCha20Aligned&) = delete;
    ~ChaCha20Aligned();

    //! Replaces the key; nonce and block counter return to 0.
    void SetKey(Span<const std::byte> key) noexcept;
    void Seek(Nonce96 nonce, uint32_t block_counter) noexcept;
    //! Writes out.size() / 64 keystream blocks; out.size() must be a multiple of 64.
    void Keystream(Span<std::byte> out) noexcept;
    //! out = in XOR keystream, whole blocks only; in and out may be the same buffer.
    void Crypt(Span<const std::byte> in, Span<std::byte> out) noexcept;

private:
    //! Runs the fused encrypt-and-authenticate kernel on this state.
    friend class AEADChaCha20Poly1305;

    //! Words 4..15 of the state: key, block counter, nonce.
    uint32_t m_input[12];
};

class ChaCha20
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Aligned::KEYLEN;
    using Nonce96 = ChaCha20Aligned::Nonce96;

    explicit ChaCha20(Span<const std::byte> key) noexcept : m_aligned{key} {}
    ChaCha20(const ChaCha20&) = delete;
    ChaCha20& operator=(const ChaCha20&) = delete;
    ~ChaCha20();

    //! Replaces the key; nonce and counter return to 0 and buffered keystream is dropped.
    void SetKey(Span<const std::byte> key) noexcept;
    //! Positions the stream at the start of block `block_counter` under `nonce`.
    void Seek(Nonce96 nonce, uint32_t block_counter) noexcept;
    void Keystream(Span<std::byte> out) noexcept;
    //! out = in XOR keystream; sizes must match; in and out may be the same buffer.
    void Crypt(Span<const std::byte> in, Span<std::byte> out) noexcept;

private:
    friend class AEADChaCha20Poly1305;

    ChaCha20Aligned m_aligned;
    std::array<std::byte, ChaCha20Aligned::BLOCKLEN> m_buffer;
    //! Unused keystream bytes at the end of m_buffer.
    unsigned m_bufleft{0};
};

class FSChaCha20
{
public:
    //! Key must be 32 bytes; rekey_interval must be positive.
    FSChaCha20(Span<const std::byte> key, uint32_t rekey_interval) noexcept;
    FSChaCha20(const FSChaCha20&) = delete;
    FSChaCha20& operator=(const FSChaCha20&) = delete;

    //! Encrypts or decrypts one chunk (out = in XOR keystream); sizes must match.
    void Crypt(Span<const std::byte> in, Span<std::byte> out) noexcept;

private:
    ChaCha20 m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // HALMIRET_CRYPTO_CHACHA20_H
