#ifndef HALMIRET_UTIL_RANDOM_H
#define HALMIRET_UTIL_RANDOM_H

// Randomness for the whole process.
//
// The global generator (one per process, with its own mutex) serves two levels. The fast level
// (FillRandomBytes) is for nonces, shuffles and salts; the strong level (FillStrongRandomBytes)
// is for key material and always mixes fresh operating-system randomness in first. Both are
// thread-safe and never fail: a broken operating-system source ends the process rather than
// hand out predictable bytes. AddEventEntropy and AddPeriodicEntropy only feed the pool.
//
// FastRandomContext is a cheap per-user generator: a ChaCha20 keystream keyed once from the
// strong level (lazily, on first draw). It is not thread-safe; give each thread its own. Its
// deterministic form (zero key, same sequence on every run) exists for tests and the address
// manager's reproducible test mode only: it must never produce keys or hash salts.

#include <crypto/chacha20.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/span.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

class uint256;

/** Fills `out` from the global generator's fast level (seeding the generator fully on its first
 *  use in the process). Thread-safe; never fails. */
void FillRandomBytes(Span<unsigned char> out) noexcept;
inline void FillRandomBytes(Span<std::byte> out) noexcept
{
    FillRandomBytes(Span<unsigned char>{reinterpret_cast<unsigned char*>(out.data()), out.size()});
}

/** Fills `out` from the global generator's strong level: operating-system randomness and the
 *  event pool are mixed in before any byte is produced. For keys, seeds and salts. */
void FillStrongRandomBytes(Span<unsigned char> out) noexcept;
inline void FillStrongRandomBytes(Span<std::byte> out) noexcept
{
    FillStrongRandomBytes(Span<unsigned char>{reinterpret_cast<unsigned char*>(out.data()), out.size()});
}

/** Mixes `event_info` and the processor's time-stamp counter into the event pool. Cheap enough
 *  for every received packet: one lock and a few bytes of hashing. */
void AddEventEntropy(uint32_t event_info) noexcept;

/** Mixes the event pool and time-varying system data (clocks, resource usage) into the state.
 *  Produces no output. */
void AddPeriodicEntropy() noexcept;

/** Seeds the global generator (without output), then logs at info level which hardware
 *  sources (RDSEED, RDRAND) the processor offers and the generator uses. */
void ReportHardwareRand();

/** Start-up check of the operating-system source: repeated 32-byte reads must set every byte
 *  position non-zero at least once within 1024 reads, and the time-stamp counter must advance
 *  over a 1 ms sleep. On success both counter readings are mixed into the state. A failing read
 *  ends the process. */
[[nodiscard]] bool CheckRandomSourceSanity();

/** −log1p(v · −2⁻⁵³) with v = u >> 11: an exponentially distributed value of mean 1 from one
 *  uniform 64-bit draw. A delay of mean M is then M · x + 0.5, truncated. */
inline double ExponentialFromUniform(uint64_t uniform) noexcept
{
    return -std::log1p(static_cast<double>(uniform >> 11) * -0x1.0p-53);
}

/**
 * A fast generator on the ChaCha20 keystream (nonce 0, counter from 0). Bits are served from a
 * 64-bit buffer: a draw of k bits takes the buffer's low k bits, and a buffer holding fewer than
 * k bits is first replaced by one fresh keystream word (its leftover bits are dropped). The
 * exact sequence is part of the contract: deterministic users replay it.
 *
 * Also a UniformRandomBitGenerator (std::shuffle, <random> distributions). Not copyable: a copy
 * would repeat the stream. Key and buffer are wiped on destruction.
 */
class FastRandomContext
{
public:
    using result_type = uint64_t;

    /** Deterministic: the zero key, no seeding. Otherwise keyed from 32 strong bytes before the
     *  first draw. */
    explicit FastRandomContext(bool deterministic = false) noexcept;
    ~FastRandomContext();
    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;

    /** Rekeys with `seed` and empties the bit buffer; the stream restarts at block 0. */
    void Reseed(const uint256& seed) noexcept;

    /** The next 8 keystream bytes as a little-endian word. */
    uint64_t rand64() noexcept
    {
        if (m_requires_seed) RandomSeed();
        if (m_pos > BUFFER_SIZE - 8) [[unlikely]] return Rand64Slow();
        const uint64_t ret = ReadLE64(m_buffer + m_pos);
        m_pos += 8;
        return ret;
    }

    /** `bits` (1..64) uniformly random bits from the bit buffer. */
    uint64_t randbits(int bits) noexcept
    {
        Assume(bits >= 1 && bits <= 64);
        if (m_bitbuf_size < bits) {
            m_bitbuf = rand64();
            m_bitbuf_size = 64;
        }
        const uint64_t ret = bits == 64 ? m_bitbuf : m_bitbuf & ((uint64_t{1} << bits) - 1);
        m_bitbuf = bits == 64 ? 0 : m_bitbuf >> bits;
        m_bitbuf_size -= bits;
        return ret;
    }

    uint32_t rand32() noexcept { return static_cast<uint32_t>(randbits(32)); }
    bool randbool() noexcept { return randbits(1) != 0; }

    /** `count` (1..64) successive randbool() draws at once: draw i is bit i of the answer, and
     *  the generator is left exactly as the single draws leave it. Single bits drop no leftover
     *  bits, so the draws are the buffer's bits followed by those of the next keystream word. */
    uint64_t randbools(int count) noexcept
    {
        Assume(count >= 1 && count <= 64);
        if (count <= m_bitbuf_size) return randbits(count);
        const int have = m_bitbuf_size;
        const int need = count - have; // 1..64: the buffer is emptied, then refilled once
        const uint64_t word = rand64();
        const uint64_t ret = m_bitbuf | (need == 64 ? word : (word & ((uint64_t{1} << need) - 1)) << have);
        m_bitbuf = need == 64 ? 0 : word >> need;
        m_bitbuf_size = 64 - need;
        return ret;
    }

    /** A uniform integer in [0, range): draws bit_width(range − 1) bits until the value is below
     *  range. range must be positive; 1 gives 0 and consumes nothing. */
    template <std::integral I>
    I randrange(I range) noexcept
    {
        Assume(range > 0);
        const uint64_t maxval = static_cast<uint64_t>(range) - 1;
        if (maxval == 0) return 0;
        const int bits = std::bit_width(maxval);
        while (true) {
            const uint64_t ret = randbits(bits);
            if (ret <= maxval) return static_cast<I>(ret);
        }
    }

    /** Fills `out` with the next keystream bytes (not through the bit buffer). */
    void FillBytes(Span<std::byte> out) noexcept;
    void FillBytes(Span<unsigned char> out) noexcept { FillBytes(MakeWritableByteSpan(out)); }

    static constexpr uint64_t min() noexcept { return 0; }
    static constexpr uint64_t max() noexcept { return std::numeric_limits<uint64_t>::max(); }
    uint64_t operator()() noexcept { return rand64(); }

private:
    // Keystream is made eight blocks at a time, the width of the vectorised kernel; drawing it
    // one block at a time would cost several times more per word.
    static constexpr size_t BUFFER_SIZE{8 * ChaCha20Aligned::BLOCKLEN};

    void RandomSeed() noexcept;
    void Rekey(Span<const std::byte> key) noexcept;
    uint64_t Rand64Slow() noexcept;

    bool m_requires_seed;
    ChaCha20Aligned m_rng;
    alignas(64) unsigned char m_buffer[BUFFER_SIZE];
    size_t m_pos{BUFFER_SIZE}; //!< start of the unused keystream in m_buffer
    uint64_t m_bitbuf{0};
    int m_bitbuf_size{0};
};

#endif
