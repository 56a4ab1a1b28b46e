// The global generator's pool.
//
// State: 32 secret bytes and a 64-bit counter, plus the event pool (a running SHA-512 of every
// AddEventEntropy call: the value and the time-stamp counter), all under one mutex. Every request
// builds a SHA-512 over fresh inputs, then appends the state and the counter; of the 64-byte
// digest the first half becomes the new state and the second half is the output. The state
// therefore never appears in output, and an attacker who learns one output learns nothing of the
// next.
//
// What each level feeds into that hash before the state:
//   fast      time-stamp counter and 64 bits of RDRAND when present;
//   strong    the fast inputs, 32 bytes from getrandom, a digest of the event pool, the clocks;
//   periodic  the fast inputs, a digest of the event pool, the clocks and resource usage;
//   first use whichever level asked first is upgraded once to: the strong inputs, 256 bits of
//             RDSEED when present, and process data that varies between runs and machines (ids,
//             host, kernel, stack/heap/code addresses under ASLR).
// Outputs longer than 32 bytes use the 32-byte output as a ChaCha20 key and return its
// keystream, so one hash serves any length.
//
// No time-based stretching is done: the operating-system source is trusted, and a start-up
// check (CheckRandomSourceSanity) refuses one that returns zeros or a stuck counter. A failing
// getrandom ends the process, because handing out predictable bytes would be worse.

#include <util/random.h>

#include <crypto/chacha20.h>
#include <crypto/sha512.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/secure_wipe.h>
#include <util/sync.h>
#include <util/threadsafety.h>
#include <util/uint256.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <errno.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define HALMIRET_HAVE_X86_RNG 1
#endif

namespace {

[[noreturn]] void RandFailure()
{
    LogError("Failed to read randomness, aborting\n");
    std::abort();
}

uint64_t ReadTimeStampCounter() noexcept
{
#ifdef HALMIRET_HAVE_X86_RNG
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

/** 32 bytes from getrandom; partial reads continue, EINTR retries, anything else is fatal. */
void GetOSRand(unsigned char* out) noexcept
{
    size_t done = 0;
    while (done < 32) {
        const ssize_t n = getrandom(out + done, 32 - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            RandFailure();
        }
        done += static_cast<size_t>(n);
    }
}

struct HardwareRand {
    bool rdrand{false};
    bool rdseed{false};
};

const HardwareRand& GetHardwareRand() noexcept
{
    static const HardwareRand hw = [] {
        HardwareRand r;
#ifdef HALMIRET_HAVE_X86_RNG
        unsigned eax, ebx, ecx, edx;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) r.rdrand = (ecx & bit_RDRND) != 0;
        if (__get_cpuid_max(0, nullptr) >= 7) {
            __cpuid_count(7, 0, eax, ebx, ecx, edx);
            r.rdseed = (ebx & bit_RDSEED) != 0;
        }
#endif
        return r;
    }();
    return hw;
}

#ifdef HALMIRET_HAVE_X86_RNG
// The instructions report failure in the carry flag when the hardware is momentarily out of
// entropy. A few retries suffice for RDRAND; RDSEED may need many. Giving up only costs one input
// of a hash that has others.
uint64_t HardwareDraw(bool seed) noexcept
{
    const int tries = seed ? 1000 : 10;
    for (int i = 0; i < tries; ++i) {
        unsigned long long r;
        unsigned char ok;
        if (seed) {
            __asm__ volatile("rdseed %0; setc %1" : "=r"(r), "=qm"(ok) : : "cc");
        } else {
            __asm__ volatile("rdrand %0; setc %1" : "=r"(r), "=qm"(ok) : : "cc");
        }
        if (ok) return r;
        _mm_pause();
    }
    return 0;
}
#endif

template <typename T>
void HashValue(CSHA512& hasher, const T& value) noexcept
{
    hasher.Write(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

void SeedFast(CSHA512& hasher) noexcept
{
    HashValue(hasher, ReadTimeStampCounter());
#ifdef HALMIRET_HAVE_X86_RNG
    if (GetHardwareRand().rdrand) HashValue(hasher, HardwareDraw(/*seed=*/false));
#endif
}

void SeedClocks(CSHA512& hasher) noexcept
{
    for (const clockid_t id : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID}) {
        struct timespec ts{};
        clock_gettime(id, &ts);
        HashValue(hasher, ts);
    }
}

void SeedDynamic(CSHA512& hasher) noexcept
{
    SeedClocks(hasher);
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    HashValue(hasher, usage);
    HashValue(hasher, std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

void SeedStatic(CSHA512& hasher) noexcept
{
    HashValue(hasher, getpid());
    HashValue(hasher, getppid());
    HashValue(hasher, getuid());
    HashValue(hasher, getgid());
    struct utsname name{};
    if (uname(&name) == 0) HashValue(hasher, name);
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) hasher.Write(reinterpret_cast<const unsigned char*>(host), strlen(host));
    // Addresses differ between runs under ASLR.
    const void* stack_addr = &hasher;
    HashValue(hasher, stack_addr);
    const auto heap = std::make_unique<int>(0);
    const void* heap_addr = heap.get();
    HashValue(hasher, heap_addr);
    const void* code_addr = reinterpret_cast<const void*>(&SeedStatic);
    HashValue(hasher, code_addr);
#ifdef HALMIRET_HAVE_X86_RNG
    if (GetHardwareRand().rdseed) {
        for (int i = 0; i < 4; ++i) HashValue(hasher, HardwareDraw(/*seed=*/true));
    }
#endif
}

enum class Level { FAST, STRONG, PERIODIC };

class RNGState
{
public:
    void AddEvent(uint32_t event_info) noexcept
    {
        const uint64_t tsc = ReadTimeStampCounter();
        LOCK(m_mutex);
        HashValue(m_events, event_info);
        HashValue(m_events, tsc);
    }

    /** Mixes the inputs of `level` and returns up to 32 bytes of output in `out`. */
    void Generate(unsigned char* out, size_t num, Level level) noexcept
    {
        CSHA512 hasher;
        SeedFast(hasher);
        if (level == Level::STRONG) {
            unsigned char os[32];
            GetOSRand(os);
            hasher.Write(os, sizeof(os));
            SecureWipe(os, sizeof(os));
            SeedClocks(hasher);
        } else if (level == Level::PERIODIC) {
            SeedDynamic(hasher);
        }
        LOCK(m_mutex);
        if (level != Level::FAST) MixEvents(hasher);
        if (!m_seeded) {
            if (level != Level::STRONG) {
                unsigned char os[32];
                GetOSRand(os);
                hasher.Write(os, sizeof(os));
                SecureWipe(os, sizeof(os));
                SeedClocks(hasher);
            }
            if (level == Level::FAST) MixEvents(hasher);
            SeedStatic(hasher);
            SeedDynamic(hasher);
            m_seeded = true;
        }
        MixExtract(hasher, out, num);
    }

    /** Mixes whatever `hasher` already holds into the state; no output. */
    void Mix(CSHA512& hasher) noexcept
    {
        LOCK(m_mutex);
        MixExtract(hasher, nullptr, 0);
    }

private:
    void MixEvents(CSHA512& hasher) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        CSHA512 copy{m_events};
        unsigned char digest[CSHA512::OUTPUT_SIZE];
        copy.Finalize(digest);
        hasher.Write(digest, sizeof(digest));
        SecureWipe(digest, sizeof(digest));
    }
    void MixExtract(CSHA512& hasher, unsigned char* out, size_t num) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        Assume(num <= 32);
        unsigned char digest[CSHA512::OUTPUT_SIZE];
        hasher.Write(m_state, sizeof(m_state));
        HashValue(hasher, m_counter);
        ++m_counter;
        hasher.Finalize(digest);
        std::memcpy(m_state, digest, 32);
        if (num) std::memcpy(out, digest + 32, num);
        SecureWipe(digest, sizeof(digest));
    }

    Mutex m_mutex;
    unsigned char m_state[32] GUARDED_BY(m_mutex){};
    uint64_t m_counter GUARDED_BY(m_mutex){0};
    bool m_seeded GUARDED_BY(m_mutex){false};
    CSHA512 m_events GUARDED_BY(m_mutex);
};

RNGState& GetRNGState() noexcept
{
    // Never destroyed: threads may draw during static destruction.
    static RNGState* const state = new RNGState();
    return *state;
}

void ProcRand(Span<unsigned char> out, Level level) noexcept
{
    if (out.size() <= 32) {
        GetRNGState().Generate(out.data(), out.size(), level);
        return;
    }
    unsigned char key[32];
    GetRNGState().Generate(key, sizeof(key), level);
    ChaCha20 stream{MakeByteSpan(key)};
    SecureWipe(key, sizeof(key));
    stream.Keystream(MakeWritableByteSpan(out));
}

} // namespace

void FillRandomBytes(Span<unsigned char> out) noexcept { ProcRand(out, Level::FAST); }

void FillStrongRandomBytes(Span<unsigned char> out) noexcept { ProcRand(out, Level::STRONG); }

void AddEventEntropy(uint32_t event_info) noexcept { GetRNGState().AddEvent(event_info); }

void AddPeriodicEntropy() noexcept { ProcRand({}, Level::PERIODIC); }

void ReportHardwareRand()
{
    ProcRand({}, Level::FAST);
    const HardwareRand& hw = GetHardwareRand();
    if (hw.rdseed) LogInfo("Using RdSeed as an additional entropy source\n");
    if (hw.rdrand) LogInfo("Using RdRand as an additional entropy source\n");
}

bool CheckRandomSourceSanity()
{
    const uint64_t start = ReadTimeStampCounter();
    constexpr int MAX_TRIES{1024};
    unsigned char data[32];
    bool seen_nonzero[32] = {};
    int num_seen{0};
    int tries{0};
    do {
        std::memset(data, 0, sizeof(data));
        GetOSRand(data);
        for (int i = 0; i < 32; ++i) {
            if (data[i] != 0 && !seen_nonzero[i]) {
                seen_nonzero[i] = true;
                ++num_seen;
            }
        }
        ++tries;
    } while (num_seen < 32 && tries < MAX_TRIES);
    SecureWipe(data, sizeof(data));
    if (num_seen != 32) return false;

    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    const uint64_t stop = ReadTimeStampCounter();
    if (stop == start) return false;

    CSHA512 hasher;
    HashValue(hasher, start);
    HashValue(hasher, stop);
    GetRNGState().Mix(hasher);
    return true;
}

FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_requires_seed{!deterministic}, m_rng{MakeByteSpan(uint256{})}
{
}

FastRandomContext::~FastRandomContext()
{
    SecureWipe(m_buffer, sizeof(m_buffer));
    SecureWipe(&m_bitbuf, sizeof(m_bitbuf));
}

void FastRandomContext::RandomSeed() noexcept
{
    unsigned char seed[32];
    FillStrongRandomBytes(seed);
    Rekey(MakeByteSpan(seed));
    SecureWipe(seed, sizeof(seed));
}

void FastRandomContext::Reseed(const uint256& seed) noexcept { Rekey(MakeByteSpan(seed)); }

void FastRandomContext::Rekey(Span<const std::byte> key) noexcept
{
    m_rng.SetKey(key);
    m_requires_seed = false;
    SecureWipe(m_buffer, sizeof(m_buffer));
    m_pos = BUFFER_SIZE;
    m_bitbuf = 0;
    m_bitbuf_size = 0;
}

uint64_t FastRandomContext::Rand64Slow() noexcept
{
    unsigned char word[8];
    FillBytes(word);
    return ReadLE64(word);
}

void FastRandomContext::FillBytes(Span<std::byte> out) noexcept
{
    if (m_requires_seed) RandomSeed();
    while (!out.empty()) {
        if (m_pos == BUFFER_SIZE) {
            // Whole blocks go straight to the caller; the stream order is the same either way.
            const size_t whole = out.size() / ChaCha20Aligned::BLOCKLEN * ChaCha20Aligned::BLOCKLEN;
            if (whole) {
                m_rng.Keystream(out.first(whole));
                out = out.subspan(whole);
                continue;
            }
            m_rng.Keystream(MakeWritableByteSpan(m_buffer));
            m_pos = 0;
        }
        const size_t n = std::min(out.size(), BUFFER_SIZE - m_pos);
        std::memcpy(out.data(), m_buffer + m_pos, n);
        m_pos += n;
        out = out.subspan(n);
    }
}
