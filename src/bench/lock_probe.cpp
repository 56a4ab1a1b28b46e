#include <bench/lock_probe.h>

#include <algorithm>

LockHoldProbe::LockHoldProbe(RecursiveMutex& mutex) : m_mutex{mutex}, m_thread{[this] { Run(); }}
{
    while (!m_started.load()) std::this_thread::yield();
}

LockHoldProbe::~LockHoldProbe()
{
    if (m_thread.joinable()) Stop();
}

std::chrono::steady_clock::duration LockHoldProbe::Stop()
{
    m_done = true;
    m_thread.join();
    return m_longest;
}

void LockHoldProbe::Run()
{
    using Clock = std::chrono::steady_clock;
    // Between tries the probe leaves the lock alone for a moment, so that the thread under test
    // is not kept from taking it by a probe that always holds it just then.
    constexpr auto GAP = std::chrono::microseconds{1};
    Clock::time_point blocked_since{};
    bool blocked{false};
    while (!m_done.load(std::memory_order_relaxed)) {
        const Clock::time_point t = Clock::now();
        TRY_LOCK(m_mutex, probe_lock);
        if (probe_lock) {
            probe_lock.unlock();
            if (blocked) m_longest = std::max(m_longest, t - blocked_since);
            blocked = false;
            m_started = true;
        } else if (!blocked) {
            blocked = true;
            blocked_since = t;
        }
        while (Clock::now() - t < GAP) {
        }
    }
    if (blocked) m_longest = std::max(m_longest, Clock::now() - blocked_since);
}
