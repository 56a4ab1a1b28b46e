/*
 * Hands out bytes from a caller's buffer in order, through a per-thread cursor that
 * SetMlDsaSeedSource sets and MlDsaRandombytes advances; a separate per-thread counter holds the
 * last signing attempts.
 */
#include <mldsa/mldsa.h>

#include <mldsa/mldsa_impl.h>

#include <cstring>

namespace {

struct SeedSource {
    const uint8_t* m_next{nullptr};
    size_t m_remaining{0};
};

// Per thread, so a seed set for one key generation is never seen by another thread.
thread_local SeedSource g_seed_source;

} // namespace

void SetMlDsaSeedSource(const uint8_t* buf, size_t len)
{
    if (buf == nullptr || len == 0) {
        g_seed_source = SeedSource{};
        return;
    }
    // Only the pointer is kept, so the buffer must outlive the draws made from it.
    g_seed_source = SeedSource{buf, len};
}

size_t MlDsaSeedSourceRemaining() { return g_seed_source.m_remaining; }

int MlDsaRandombytes(uint8_t* out, size_t n)
{
    SeedSource& src = g_seed_source;
    // A short source is not drained: with 32 bytes left, asking for 64 zeroes the output, returns
    // -1 and keeps the 32.
    if (src.m_next == nullptr || src.m_remaining < n) {
        if (n > 0) std::memset(out, 0, n);
        return -1;
    }
    if (n > 0) std::memcpy(out, src.m_next, n);
    src.m_next += n;
    src.m_remaining -= n;
    return 0;
}

namespace mldsa {

namespace {
thread_local unsigned g_last_sign_attempts = 0;
} // namespace

unsigned LastSignAttempts() { return g_last_sign_attempts; }
void SetLastSignAttempts(unsigned attempts) { g_last_sign_attempts = attempts; }

} // namespace mldsa
