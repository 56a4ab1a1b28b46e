#include <util/time.h>

#include <cassert>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<int64_t> g_mock_time_seconds{0};
std::atomic<int64_t> g_mock_monotonic_ms{0};
} // namespace

const std::chrono::steady_clock::time_point g_process_start_time{std::chrono::steady_clock::now()};

int64_t g_software_expiry{DEFAULT_SOFTWARE_EXPIRY};
int64_t& g_expiry_time{g_software_expiry};

NodeClock::time_point NodeClock::now() noexcept
{
    const int64_t mock = g_mock_time_seconds.load(std::memory_order_relaxed);
    const auto ret = mock != 0 ? std::chrono::nanoseconds{std::chrono::seconds{mock}}
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    assert(ret > std::chrono::seconds{0});
    return time_point{ret};
}

int64_t GetTimeSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

void SetMockTime(std::chrono::seconds mock_time)
{
    assert(mock_time >= std::chrono::seconds{0} && mock_time.count() <= MAX_MOCK_TIME_SECONDS);
    g_mock_time_seconds.store(mock_time.count(), std::memory_order_relaxed);
}

void SetMockTimeSeconds(int64_t mock_time_seconds) { SetMockTime(std::chrono::seconds{mock_time_seconds}); }

MockableMonotonicClock::time_point MockableMonotonicClock::now() noexcept
{
    const int64_t mock = g_mock_monotonic_ms.load(std::memory_order_relaxed);
    if (mock != 0) return time_point{std::chrono::milliseconds{mock}};
    return time_point{std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch())};
}

void MockableMonotonicClock::SetMockTime(std::chrono::milliseconds mock_time)
{
    assert(mock_time > std::chrono::milliseconds{0});
    g_mock_monotonic_ms.store(mock_time.count(), std::memory_order_relaxed);
}

void MockableMonotonicClock::ClearMockTime() { g_mock_monotonic_ms.store(0, std::memory_order_relaxed); }

std::chrono::nanoseconds ThreadCpuTimeNanos()
{
    struct timespec ts;
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds{0};
    return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

std::chrono::nanoseconds GetProcessUptime()
{
    return std::chrono::steady_clock::now() - g_process_start_time;
}

void SleepUninterrupted(std::chrono::microseconds duration)
{
    if (duration <= std::chrono::microseconds{0}) return;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(duration.count() / 1'000'000);
    remaining.tv_nsec = static_cast<long>((duration.count() % 1'000'000) * 1000);
    // nanosleep reports the time left when a signal cuts it short.
    while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

bool IsSoftwareExpired(int64_t now_seconds)
{
    return g_software_expiry > 0 && g_software_expiry < now_seconds;
}
