#ifndef HALMIRET_UTIL_SEMAPHORE_H
#define HALMIRET_UTIL_SEMAPHORE_H

// A counting semaphore and the move-only grant of one of its units.
//
// `CountingSemaphore` holds a signed count: `wait` blocks until the count is positive and takes
// one unit, `try_wait` takes one only when one is free, `post` returns one and wakes one waiter.
// A `CSemaphoreGrant` holds at most one unit and returns it when it is destroyed, released, or
// moved over. All semaphore operations are thread-safe; one grant is used by one thread at a
// time. The semaphore must outlive every grant taken from it.

#include <condition_variable>
#include <mutex>
#include <utility>

class CountingSemaphore
{
public:
    explicit CountingSemaphore(int initial) : m_count{initial} {}
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    void wait()
    {
        std::unique_lock lock{m_mutex};
        m_cond.wait(lock, [&] { return m_count > 0; });
        --m_count;
    }

    bool try_wait()
    {
        std::lock_guard lock{m_mutex};
        if (m_count <= 0) return false;
        --m_count;
        return true;
    }

    void post()
    {
        {
            std::lock_guard lock{m_mutex};
            ++m_count;
        }
        m_cond.notify_one();
    }

    /** Returns `n` units at once, as many posts would. */
    void post(int n)
    {
        for (int i = 0; i < n; ++i) post();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count;
};

class CSemaphoreGrant
{
public:
    /** An empty grant: no semaphore, no unit. */
    CSemaphoreGrant() = default;
    /** Takes a unit, blocking until one is free; with `try_only`, only when one is free now. */
    explicit CSemaphoreGrant(CountingSemaphore& sem, bool try_only = false) : m_sem{&sem}
    {
        if (try_only) {
            m_have_grant = m_sem->try_wait();
        } else {
            m_sem->wait();
            m_have_grant = true;
        }
    }
    ~CSemaphoreGrant() { Release(); }

    CSemaphoreGrant(const CSemaphoreGrant&) = delete;
    CSemaphoreGrant& operator=(const CSemaphoreGrant&) = delete;
    CSemaphoreGrant(CSemaphoreGrant&& other) noexcept
        : m_sem{std::exchange(other.m_sem, nullptr)}, m_have_grant{std::exchange(other.m_have_grant, false)}
    {
    }
    CSemaphoreGrant& operator=(CSemaphoreGrant&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_sem = std::exchange(other.m_sem, nullptr);
            m_have_grant = std::exchange(other.m_have_grant, false);
        }
        return *this;
    }

    /** Returns the unit, if held, to the semaphore. */
    void Release()
    {
        if (!m_have_grant) return;
        m_sem->post();
        m_have_grant = false;
    }

    explicit operator bool() const { return m_have_grant; }

private:
    CountingSemaphore* m_sem{nullptr};
    bool m_have_grant{false};
};

#endif // HALMIRET_UTIL_SEMAPHORE_H
