#ifndef HALMIRET_UTIL_SYNC_H
#define HALMIRET_UTIL_SYNC_H

// The lock types of the code base and scoped-lock helpers. `Mutex`, `RecursiveMutex` and
// `SharedMutex` are the standard mutexes (they derive from them) under the names every subsystem
// uses (cs_main, the memory pool's lock, the wallet's key store lock, the signature cache's lock).
// `UniqueLock` takes its mutex for one scope (or, made with std::defer_lock, only once its lock()
// is called), `TryUniqueLock` only tries to and records the outcome, `SharedLock` (READ_LOCK)
// takes a `SharedMutex` shared for one scope; a failing lock call throws std::system_error, as
// std::unique_lock does. Code outside util/ declares no standard mutex of its own: a lock the
// compiler and the lock-order check cannot see protects nothing they can check.
//
// A `UniqueLock<Mutex>` is a std::unique_lock<std::mutex>, so it can wait on a
// std::condition_variable directly.
//
// The lock order. Two threads that take the same two locks in opposite orders can deadlock, so
// every pair of locks held together is taken in one order throughout the program. Between the
// node and its wallets that order is:
//
//     m_relock_mutex → the wallet lock (CWallet::m_wallet_mutex)
//         → a legacy key store's lock (FillableSigningProvider::key_store_lock)
//         → a descriptor key manager's lock (DescriptorScriptPubKeyMan::m_lock)
//         → cs_main → the memory pool's lock (CTxMemPool::cs)
//
// A migration holds the legacy store's lock while it fills the new descriptor managers.
//
// A wallet calls the chain interface with its wallet lock held or not; the calls take cs_main and
// the pool's lock inside. The chain's calls that hand the pool's contents to a wallet (the pool
// replay) take cs_main and the pool's lock themselves and must therefore be made with the wallet
// lock already held, never the other way round; the validation notifications reach a wallet on
// the notification thread with no node lock held.
//
// What the compiler checks. The mutexes are capabilities in the sense of util/threadsafety.h, and
// the scoped locks say what they take and release, so a member marked GUARDED_BY(m) touched
// without m held, or a function marked EXCLUSIVE_LOCKS_REQUIRED(m) called without it, fails CI's
// clang pass (a member marked GUARDED_BY a `SharedMutex` may be read under READ_LOCK and written
// only under LOCK). `UniqueLock` (LOCK, WAIT_LOCK) takes its mutex at construction; `TryUniqueLock`
// (TRY_LOCK) only tries, and the compiler takes the mutex as held where `if (lock)` says so;
// `DualLock` (LOCK2) takes both. AssertLockHeld(m) tells the compiler m is held and, with the
// lock-order check on, checks it against the thread's held locks.
//
// The lock-order check. When switched on (EnableLockOrderChecks, or the environment variable
// HALMIRET_CHECK_LOCK_ORDER=1 at process start; the test binaries, the test node and the
// functional test framework do so), every LOCK, LOCK2, WAIT_LOCK, TRY_LOCK, READ_LOCK and
// UniqueLock of one of these mutexes is recorded (a shared take orders like any other: a writer
// waiting between two readers makes it wait): each thread's held locks and, for the whole process,
// each ordered pair of locks seen held together. The first time a thread is about to wait for a
// lock in the order opposite to one already seen, before it can deadlock, the check reports both
// locks (the expression and the file and line that took each) and both threads' held locks, and
// stops the process. Re-entering a recursive mutex is no new order, and a successful try-lock
// cannot deadlock, so it orders nothing against the locks already held (later locks still order
// after it). A lock on a mutex the thread already holds is not checked against itself. A mutex
// that is destroyed is forgotten, so a new one at its address starts with no history. Switched
// off, a lock costs one relaxed load and a predictable branch more than the bare standard lock.
// A thread that holds no other lock records nothing shared with other threads, so the script-check
// workers' shared takes of the signature cache never meet on the check's own lock.

#include <util/sanitizer.h>
#include <util/threadsafety.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#if defined(HALMIRET_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace sync_detail {

/** Whether the lock-order check runs; set once early (see the header comment). */
extern std::atomic<bool> g_lock_order_checks;

inline bool LockOrderChecks() { return g_lock_order_checks.load(std::memory_order_relaxed); }

/** A file and line, taken at a call site by default arguments of `__builtin_FILE()` and
 *  `__builtin_LINE()` (GCC and clang both have them; clang before 15 lacks std::source_location
 *  with this library). */
struct SourcePlace {
    const char* m_file;
    int m_line;
    const char* file_name() const { return m_file; }
    int line() const { return m_line; }
};

/** Where a lock was taken: the locked expression, its file and line. */
struct LockSite {
    const char* name;
    SourcePlace location;
};

/** Records the order of `mutex` after every lock the thread holds (unless it holds `mutex`
 *  already), reports an inversion, then notes `mutex` as held. Called before waiting for it. */
void BeforeLock(const void* mutex, const LockSite& site);
/** Both at once, for a deadlock-free pair lock: each ordered after the held ones, not against
 *  each other. */
void BeforeLockPair(const void* first, const LockSite& first_site, const void* second, const LockSite& second_site);
/** Notes `mutex` as held after a successful try-lock, with no order recorded. */
void AfterTryLock(const void* mutex, const LockSite& site);
/** Forgets the latest hold of `mutex` by this thread (no-op when it has none). */
void AfterUnlock(const void* mutex);
/** Drops every recorded order involving `mutex`: it is being destroyed. */
void ForgetMutex(const void* mutex);
/** Reports a broken contract as an inversion is reported (the failure handler, or standard
 *  error and abort); for the thread-role check. */
void ReportCheckFailure(const std::string& report);
/** Reports (as an inversion is reported) that this thread does not hold `mutex` (with `held`)
 *  or holds it (without), where `place` asserted the opposite. */
void CheckHeld(const void* mutex, bool held, const SourcePlace& place);

/** A standard mutex whose destruction clears its lock-order record. Its own lock calls record
 *  no order; the scoped locks below do. */
template <typename Base>
class CAPABILITY("mutex") CheckedMutex : public Base
{
public:
    using BaseMutex = Base;
    CheckedMutex() = default;
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;
    void lock() ACQUIRE() { Base::lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return Base::try_lock(); }
    void unlock() RELEASE() { Base::unlock(); }
    ~CheckedMutex()
    {
        if (LockOrderChecks()) [[unlikely]] ForgetMutex(this);
#if defined(HALMIRET_TSAN)
        // The standard mutexes end without a call ThreadSanitizer sees, so a new mutex in the same
        // storage (not freed heap) would inherit the old one's lock orders and report inversions
        // that never were; the native handle sits at the mutex's own address.
        __tsan_mutex_destroy(static_cast<Base*>(this), 0);
#endif
    }
};

template <typename T>
struct BaseMutexOf {
    using type = T;
    static constexpr bool CHECKED{false};
};
template <typename B>
struct BaseMutexOf<CheckedMutex<B>> {
    using type = B;
    static constexpr bool CHECKED{true};
};

/** The shared mutex: also taken shared, by SharedLock. */
class CAPABILITY("mutex") CheckedSharedMutex : public CheckedMutex<std::shared_mutex>
{
public:
    void lock_shared() ACQUIRE_SHARED() { std::shared_mutex::lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { std::shared_mutex::unlock_shared(); }
};
template <>
struct BaseMutexOf<CheckedSharedMutex> {
    using type = std::shared_mutex;
    static constexpr bool CHECKED{true};
};

} // namespace sync_detail

using Mutex = sync_detail::CheckedMutex<std::mutex>;
using RecursiveMutex = sync_detail::CheckedMutex<std::recursive_mutex>;
using SharedMutex = sync_detail::CheckedSharedMutex;

/** Switches the lock-order check on for the rest of the process; call it before other threads
 *  start. */
void EnableLockOrderChecks();
/** Replaces what an inversion does (by default: print the report to standard error and abort),
 *  for the check's own tests; an empty function restores the default. The handler runs before
 *  the offending lock is taken; if it throws, the lock is not taken. */
void SetLockOrderFailureHandler(std::function<void(const std::string& report)> handler);

/** A pair of locks the lock-order check saw held together: the expressions that took them, the
 *  one held first. */
struct SeenLockOrder {
    std::string first;
    std::string second;
};
/** Every pair the check has recorded among the mutexes alive (none with the check off), for a
 *  test that must know a path took two locks in a given order. */
std::vector<SeenLockOrder> SeenLockOrders();

/** States that the calling thread holds `mutex`, for the compiler (what follows may touch what it
 *  guards) and, with the lock-order check on, at run time: a thread that does not hold it is
 *  reported as an inversion is. A function whose callers hold a recursive mutex sometimes, and
 *  whose body needs it, asserts it rather than taking it again where the caller is known to. */
template <typename Base>
inline void AssertLockHeld(const sync_detail::CheckedMutex<Base>& mutex, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE()) ASSERT_EXCLUSIVE_LOCK(mutex)
{
    if (sync_detail::LockOrderChecks()) [[unlikely]]
        sync_detail::CheckHeld(&mutex, true, {file, line});
}
/** States that the calling thread does not hold `mutex` (it is about to take a lock whose second
 *  take would deadlock, or to wait for a thread that takes it); checked as AssertLockHeld is. */
template <typename Base>
inline void AssertLockNotHeld(const sync_detail::CheckedMutex<Base>& mutex, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) LOCKS_EXCLUDED(mutex)
{
    if (sync_detail::LockOrderChecks()) [[unlikely]]
        sync_detail::CheckHeld(&mutex, false, {file, line});
}

namespace sync_detail {

/** A std::unique_lock that keeps the lock-order record in step with its lock and unlock calls;
 *  the two scoped locks below build on it and carry the compiler's view of what they hold. */
template <typename MutexType>
class CheckedUniqueLock : public std::unique_lock<typename BaseMutexOf<MutexType>::type>
{
    using Base = std::unique_lock<typename BaseMutexOf<MutexType>::type>;
    static constexpr bool CHECKED{BaseMutexOf<MutexType>::CHECKED};

protected:
    CheckedUniqueLock(MutexType& mutex, const char* name, const char* file, int line)
        : Base{static_cast<typename BaseMutexOf<MutexType>::type&>(mutex), std::defer_lock}, m_site{name ? name
                                                                                                         : "lock",
                                                                                                    {file, line}}
    {}
    CheckedUniqueLock(const CheckedUniqueLock&) = delete;
    CheckedUniqueLock& operator=(const CheckedUniqueLock&) = delete;
    ~CheckedUniqueLock()
    {
        if (this->owns_lock()) DoUnlock();
    }

    void DoLock()
    {
        if constexpr (CHECKED) {
            if (LockOrderChecks()) [[unlikely]] {
                BeforeLock(this->mutex(), m_site);
                try {
                    Base::lock();
                } catch (...) {
                    AfterUnlock(this->mutex());
                    throw;
                }
                return;
            }
        }
        Base::lock();
    }
    bool DoTryLock()
    {
        const bool locked = Base::try_lock();
        if constexpr (CHECKED) {
            if (locked && LockOrderChecks()) [[unlikely]]
                AfterTryLock(this->mutex(), m_site);
        }
        return locked;
    }
    void DoUnlock()
    {
        Base::unlock();
        if constexpr (CHECKED) {
            if (LockOrderChecks()) [[unlikely]]
                AfterUnlock(this->mutex());
        }
    }

private:
    LockSite m_site;
};

} // namespace sync_detail

/** Holds `mutex` from construction to the end of its scope, unless unlocked early (and perhaps
 *  locked again) through its own calls. */
template <typename MutexType>
class SCOPED_CAPABILITY UniqueLock : public sync_detail::CheckedUniqueLock<MutexType>
{
    using Base = sync_detail::CheckedUniqueLock<MutexType>;

public:
    /** Locks `mutex`. `name`, `file` and `line` identify the lock site in lock-order reports. */
    explicit UniqueLock(MutexType& mutex, const char* name = nullptr, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) ACQUIRE(mutex)
        : Base{mutex, name, file, line}
    {
        Base::DoLock();
    }
    /** Does not lock `mutex` yet: lock() takes it, for a scope that holds it only in some
     *  cases (the destructor releases it if it is held). */
    UniqueLock(MutexType& mutex, std::defer_lock_t, const char* name = nullptr, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) LOCKS_EXCLUDED(mutex)
        : Base{mutex, name, file, line}
    {}
    ~UniqueLock() RELEASE() {}

    void lock() ACQUIRE() { Base::DoLock(); }
    bool try_lock() TRY_ACQUIRE(true) { return Base::DoTryLock(); }
    void unlock() RELEASE() { Base::DoUnlock(); }
};

/** Holds a `SharedMutex` shared from construction to the end of its scope: other SharedLocks of
 *  the mutex may be held at the same time, no UniqueLock. With the lock-order check off it is a
 *  std::shared_lock and a relaxed load. */
template <typename MutexType>
class SCOPED_CAPABILITY SharedLock : public std::shared_lock<typename sync_detail::BaseMutexOf<MutexType>::type>
{
    using BaseMutex = typename sync_detail::BaseMutexOf<MutexType>::type;
    using Base = std::shared_lock<BaseMutex>;

public:
    explicit SharedLock(MutexType& mutex, const char* name = nullptr, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) ACQUIRE_SHARED(mutex)
        : Base{Take(mutex, name, file, line), std::adopt_lock}
    {}
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
    ~SharedLock() RELEASE()
    {
        Base::unlock();
        if (sync_detail::LockOrderChecks()) [[unlikely]]
            sync_detail::AfterUnlock(this->mutex());
    }

private:
    static BaseMutex& Take(MutexType& mutex, const char* name, const char* file, int line)
    {
        BaseMutex& base = mutex;
        if (sync_detail::LockOrderChecks()) [[unlikely]] {
            const void* address = &base;
            sync_detail::BeforeLock(address, {name ? name : "lock", {file, line}});
            try {
                base.lock_shared();
            } catch (...) {
                sync_detail::AfterUnlock(address);
                throw;
            }
            return base;
        }
        base.lock_shared();
        return base;
    }
};

/** Tries once to take `mutex` and records the outcome: test it with `if (lock)` (or `if (!lock)`)
 *  before touching what the mutex guards. A separate type from UniqueLock because the compiler
 *  learns that the mutex is held from that test, not from the construction. */
template <typename MutexType>
class SCOPED_CAPABILITY TryUniqueLock : public sync_detail::CheckedUniqueLock<MutexType>
{
    using Base = sync_detail::CheckedUniqueLock<MutexType>;

public:
    explicit TryUniqueLock(MutexType& mutex, const char* name = nullptr, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE()) LOCKS_EXCLUDED(mutex)
        : Base{mutex, name, file, line}
    {
        Base::DoTryLock();
    }
    ~TryUniqueLock() RELEASE() {}

    /** Whether the lock is held; for the compiler, holding it where this says so. */
    explicit operator bool() const TRY_ACQUIRE(true) { return this->owns_lock(); }
    void lock() ACQUIRE() { Base::DoLock(); }
    void unlock() RELEASE() { Base::DoUnlock(); }
};

/** Holds two mutexes for one scope, taken without deadlock whatever order other threads use. */
template <typename M1, typename M2>
class SCOPED_CAPABILITY DualLock
{
    static constexpr bool CHECKED{sync_detail::BaseMutexOf<M1>::CHECKED && sync_detail::BaseMutexOf<M2>::CHECKED};

public:
    DualLock(M1& first, M2& second, const char* first_name, const char* second_name,
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE(first, second)
        : m_first{first}, m_second{second}
    {
        if constexpr (CHECKED) {
            if (sync_detail::LockOrderChecks()) [[unlikely]] {
                sync_detail::BeforeLockPair(&first, {first_name, {file, line}}, &second, {second_name, {file, line}});
            }
        }
        std::lock(first, second);
    }
    DualLock(const DualLock&) = delete;
    DualLock& operator=(const DualLock&) = delete;
    ~DualLock() RELEASE()
    {
        m_second.unlock();
        m_first.unlock();
        if constexpr (CHECKED) {
            if (sync_detail::LockOrderChecks()) [[unlikely]] {
                sync_detail::AfterUnlock(&m_second);
                sync_detail::AfterUnlock(&m_first);
            }
        }
    }

private:
    M1& m_first;
    M2& m_second;
};

#define HALMIRET_SYNC_CONCAT2(a, b) a##b
#define HALMIRET_SYNC_CONCAT(a, b) HALMIRET_SYNC_CONCAT2(a, b)
#define HALMIRET_UNIQUE_NAME(name) HALMIRET_SYNC_CONCAT(name, __LINE__)

/** Holds `cs` until the end of the enclosing scope. */
#define LOCK(cs) UniqueLock<std::remove_reference_t<decltype(cs)>> HALMIRET_UNIQUE_NAME(criticalblock)(cs, #cs)
/** Holds both mutexes, taken without deadlock whatever order other threads use. */
#define LOCK2(cs1, cs2) \
    DualLock<std::remove_reference_t<decltype(cs1)>, std::remove_reference_t<decltype(cs2)>> HALMIRET_UNIQUE_NAME(criticalblock)(cs1, cs2, #cs1, #cs2)
/** Declares `name`, a TryUniqueLock that tried once to take `cs`; test it with `if (name)`. */
#define TRY_LOCK(cs, name) TryUniqueLock<std::remove_reference_t<decltype(cs)>> name(cs, #cs)
/** Holds the SharedMutex `cs` shared until the end of the enclosing scope. */
#define READ_LOCK(cs) SharedLock<std::remove_reference_t<decltype(cs)>> HALMIRET_UNIQUE_NAME(criticalblock)(cs, #cs)
/** Declares `name`, a UniqueLock holding `cs`, for waiting on a condition variable. */
#define WAIT_LOCK(cs, name) UniqueLock<std::remove_reference_t<decltype(cs)>> name(cs, #cs)
/** Runs `code` with `cs` held and yields its result: `int n = WITH_LOCK(m, return m_n;);`. The
 *  result is always a copy made while the lock is held, never a reference, so returning a
 *  guarded object (or a reference to one) cannot leak an unguarded access past the lock. */
#define WITH_LOCK(cs, code) (::std::invoke([&]() { LOCK(cs); code; }))

#endif
