#include <util/threadinterrupt.h>

void CThreadInterrupt::operator()() noexcept
{
    {
        // Setting the flag under the mutex closes the window between a sleeper's check of the
        // flag and its wait, in which a notification would otherwise be lost.
        std::lock_guard lock{m_mutex};
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

void CThreadInterrupt::Reset() noexcept { m_flag.store(false, std::memory_order_release); }

bool CThreadInterrupt::SleepFor(Clock::duration rel_time)
{
    std::unique_lock lock{m_mutex};
    return !m_cond.wait_for(lock, rel_time, [this] { return m_flag.load(std::memory_order_acquire); });
}
