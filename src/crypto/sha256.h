// SHA-256 (FIPS 180-4): the incremental hasher, the batch double hash of 64-byte blocks used by
// merkle trees, and the run-time choice of compression kernels.
//
// SHA256Hasher is a plain value: copy it to continue from a midstate (salted caches, tag
// prefixes). It cannot fail. Distinct hashers may be used on distinct threads at once.
//
// The compression kernel is process-wide. It starts as the portable kernel (constant-initialised,
// so hashing during static initialisation works); SHA256AutoDetect() switches to the best kernel
// the processor offers after each candidate passes a self-test. Switching is not synchronised:
// call it once at start-up (or in tests) while no other thread hashes.
#ifndef HALMIRET_CRYPTO_SHA256_H
#define HALMIRET_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

class SHA256Hasher
{
public:
    static constexpr std::size_t OUTPUT_SIZE = 32;

    SHA256Hasher() noexcept;
    SHA256Hasher(const SHA256Hasher&) = default;
    SHA256Hasher& operator=(const SHA256Hasher&) = default;
    //! The midstate may derive from secrets (HMAC pads), so it is wiped.
    ~SHA256Hasher();

    SHA256Hasher& Write(const unsigned char* data, std::size_t len) noexcept;
    /** x.Write(a, len) and y.Write(b, len), where the processor allows faster together: the
     *  SHA-NI round instruction waits on its own result, and a second stream fills those waits
     *  (about twice the bytes per second). */
    static void WritePair(SHA256Hasher& x, const unsigned char* a, SHA256Hasher& y, const unsigned char* b,
                          std::size_t len) noexcept;
    //! Pads and writes the digest. The hasher must be Reset() before further use.
    void Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept;
    SHA256Hasher& Reset() noexcept;

    //! Bytes written since construction or the last Reset().
    uint64_t Size() const noexcept { return m_bytes; }

private:
    uint32_t m_s[8];
    unsigned char m_buf[64];
    uint64_t m_bytes{0};
};

/** Writes the double SHA-256 of each of the `blocks` 64-byte blocks at `in` as 32 bytes to `out`.
 *  `out` may equal `in` (the merkle computation overwrites its own input in place); any other
 *  overlap is undefined. */
void Sha256dOf64ByteBlocks(unsigned char* out, const unsigned char* in, std::size_t blocks) noexcept;

namespace sha256_implementation {
//! Kernels a caller allows SHA256AutoDetect() to choose; STANDARD (no bit) is always allowed.
enum UseImplementation : uint8_t {
    STANDARD = 0,
    USE_SSE4 = 1 << 0,
    USE_AVX2 = 1 << 1,
    USE_SHANI = 1 << 2,
    USE_SSE4_AND_AVX2 = USE_SSE4 | USE_AVX2,
    USE_ALL = USE_SSE4 | USE_AVX2 | USE_SHANI,
};
} // namespace sha256_implementation

/** Selects the fastest allowed kernels that the processor supports and that pass their self-test,
 *  installs them and returns a description of what was installed (naming any kernel that failed
 *  its self-test and was passed over). Aborts the process only if the portable kernel itself
 *  computes wrong digests, since then no SHA-256 result could be trusted. */
std::string SHA256AutoDetect(sha256_implementation::UseImplementation use = sha256_implementation::USE_ALL);

#endif // HALMIRET_CRYPTO_SHA256_H
