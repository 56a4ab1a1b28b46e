#ifndef HALMIRET_UTIL_SYNC_H
#define HALMIRET_UTIL_SYNC_H

// The lock types of the code base and scoped-lock helpers. `Mutex` and `RecursiveMutex` are the
// standard mutexes under the names every subsystem uses (cs_main, the memory pool's lock, the
// wallet's key store lock). `UniqueLock` takes its mutex for one scope, or only tries to and
// records the outcome; a failing lock call throws std::system_error, as std::unique_lock does.
//
// A `UniqueLock<Mutex>` is a std::unique_lock<std::mutex>, so it can wait on a
// std::condition_variable directly.

#include <functional>
#include <mutex>
#include <type_traits>

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

template <typename MutexType>
class UniqueLock : public std::unique_lock<MutexType>
{
public:
    /** Locks `mutex`; with `try_lock`, only tries and records whether it succeeded (read it with
     *  owns_lock() or the boolean conversion). */
    explicit UniqueLock(MutexType& mutex, bool try_lock = false)
        : std::unique_lock<MutexType>{mutex, std::defer_lock}
    {
        if (try_lock) {
            this->try_lock();
        } else {
            this->lock();
        }
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
};

#define HALMIRET_SYNC_CONCAT2(a, b) a##b
#define HALMIRET_SYNC_CONCAT(a, b) HALMIRET_SYNC_CONCAT2(a, b)
#define HALMIRET_UNIQUE_NAME(name) HALMIRET_SYNC_CONCAT(name, __LINE__)

/** Holds `cs` until the end of the enclosing scope. */
#define LOCK(cs) UniqueLock<std::remove_reference_t<decltype(cs)>> HALMIRET_UNIQUE_NAME(criticalblock)(cs)
/** Holds both mutexes, taken without deadlock whatever order other threads use. */
#define LOCK2(cs1, cs2) std::scoped_lock HALMIRET_UNIQUE_NAME(criticalblock)(cs1, cs2)
/** Declares `name`, a UniqueLock that tried once to take `cs`; test it with `if (name)`. */
#define TRY_LOCK(cs, name) UniqueLock<std::remove_reference_t<decltype(cs)>> name(cs, /*try_lock=*/true)
/** Declares `name`, a UniqueLock holding `cs`, for waiting on a condition variable. */
#define WAIT_LOCK(cs, name) UniqueLock<std::remove_reference_t<decltype(cs)>> name(cs)
/** Runs `code` with `cs` held and yields its result: `int n = WITH_LOCK(m, return m_n;);`. The
 *  result is always a copy made while the lock is held, never a reference, so returning a
 *  guarded object (or a reference to one) cannot leak an unguarded access past the lock. */
#define WITH_LOCK(cs, code) (::std::invoke([&]() { LOCK(cs); code; }))

#endif
