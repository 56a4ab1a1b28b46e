#ifndef HALMIRET_UTIL_THREADSAFETY_H
#define HALMIRET_UTIL_THREADSAFETY_H

// Lock contracts the compiler checks. Under clang with -Wthread-safety each macro becomes one of
// clang's thread-safety attributes, and reading a member marked GUARDED_BY(m) without holding m
// (shared or exclusively; writing it needs m exclusively), calling a function marked
// EXCLUSIVE_LOCKS_REQUIRED(m) without it, or calling one marked LOCKS_EXCLUDED(m) with it held,
// is a compile error in CI's clang pass (scripts/thread_safety.sh).
// Other compilers see nothing. The lock types that carry the capabilities are in util/sync.h.
//
// The analysis follows one function at a time and knows nothing of re-entry: a function that
// takes a recursive mutex its caller may already hold (cs_main, the pool's lock) is either left
// unannotated or, where its own body needs the lock's guarded members, asserts it instead of
// taking it again. NO_THREAD_SAFETY_ANALYSIS takes a function out of the analysis; every use says
// why on the same line, and is a place a reader checks by hand.

#include <atomic>
#include <type_traits>
#include <typeinfo>

#if defined(__clang__)
#define HALMIRET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALMIRET_THREAD_ANNOTATION(x)
#endif

/** A class whose objects are locks (a mutex type); `x` names the kind in diagnostics. */
#define CAPABILITY(x) HALMIRET_THREAD_ANNOTATION(capability(x))
/** A class whose objects hold a lock for a scope (RAII). */
#define SCOPED_CAPABILITY HALMIRET_THREAD_ANNOTATION(scoped_lockable)
/** A member or variable read and written only with `x` held. */
#define GUARDED_BY(x) HALMIRET_THREAD_ANNOTATION(guarded_by(x))
/** A pointer (or smart pointer) whose pointee is read and written only with `x` held. */
#define PT_GUARDED_BY(x) HALMIRET_THREAD_ANNOTATION(pt_guarded_by(x))
/** A lock taken before (after) the named locks whenever both are held. */
#define ACQUIRED_BEFORE(...) HALMIRET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HALMIRET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
/** The function must be called with the named locks held, and leaves them held. */
#define EXCLUSIVE_LOCKS_REQUIRED(...) HALMIRET_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
/** The function must be called without the named locks: it takes them itself, and a second take
 *  of a non-recursive mutex would deadlock. */
#define LOCKS_EXCLUDED(...) HALMIRET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/** The function takes (releases) the named locks, or with no names the scoped lock's own. */
#define ACQUIRE(...) HALMIRET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALMIRET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/** The function takes (releases) the named locks, or the scoped lock's own, shared: other
 *  threads may hold them shared at the same time, none exclusively. */
#define ACQUIRE_SHARED(...) HALMIRET_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HALMIRET_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
/** The function must be called with the named locks held, shared or exclusively. */
#define SHARED_LOCKS_REQUIRED(...) HALMIRET_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/** The function tries to take the locks and returns `success` (true or false) when it did. */
#define TRY_ACQUIRE(...) HALMIRET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/** The function returns only when the named lock is held by the calling thread. */
#define ASSERT_EXCLUSIVE_LOCK(...) HALMIRET_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))
/** The function returns a reference to the lock `x`. */
#define RETURN_CAPABILITY(x) HALMIRET_THREAD_ANNOTATION(lock_returned(x))
/** The function's body is not analysed (say why beside it). */
#define NO_THREAD_SAFETY_ANALYSIS HALMIRET_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sync_detail {
/** Whether the lock-order check (and with it the role check) runs; defined in util/sync.cpp. */
extern std::atomic<bool> g_lock_order_checks;
/** Records that the calling thread plays `role` for `owner`, and reports (as a lock-order
 *  inversion is reported) when another live thread plays it for the same owner. */
void ClaimRole(const void* role, const char* role_name, const void* owner, const std::type_info& owner_type);
/** Ends the calling thread's hold of `role` for `owner`, if it has one. */
void ReleaseRole(const void* role, const void* owner);
/** Ends every thread's hold of any role for `owner`, which is being destroyed. */
void ForgetRoleOwner(const void* owner);

/** The address that names `owner` whatever base it is seen through: the whole object's. */
template <typename Owner>
const void* RoleOwnerAddress(const Owner& owner)
{
    if constexpr (std::is_polymorphic_v<Owner>) {
        return dynamic_cast<const void*>(&owner);
    } else {
        return &owner;
    }
}
} // namespace sync_detail

/** A thread's role: a capability no lock backs, for state that one thread alone touches (the
 *  message handler's, the socket thread's). Such state is GUARDED_BY the role, the functions that
 *  touch it require it, and the thread asserts it (AssertRole) once at its entry (so does code
 *  that stands in for the thread: a test driving the message processor, the stop after the thread
 *  is joined). The analysis then fails on any path from another thread's code.
 *
 *  The roles are process-wide, while the state they guard is each owner's (a connection manager,
 *  a peer manager; tests run two nodes in one process), so AssertRole names the owner. With the
 *  lock-order check on (util/sync.h) it records the role for that owner as the calling thread's,
 *  and stops the process, naming the role, the owner and both threads, when a second live thread
 *  asserts the same role for the same owner. A thread's hold ends when it exits (so before a join
 *  returns), when the owner is destroyed (ForgetOwner), or when it hands the role over (HandOver).
 *  With the check off, AssertRole costs one relaxed load and a predictable branch; it orders
 *  nothing. */
class CAPABILITY("role") ThreadRole
{
public:
    /** `name` is the role's name in reports. */
    explicit constexpr ThreadRole(const char* name) : m_name{name} {}
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    /** From here to the end of the calling scope, the calling thread plays this role for `owner`. */
    template <typename Owner>
    void AssertRole(const Owner& owner) const ASSERT_EXCLUSIVE_LOCK()
    {
        if (sync_detail::g_lock_order_checks.load(std::memory_order_relaxed)) [[unlikely]]
            sync_detail::ClaimRole(this, m_name, sync_detail::RoleOwnerAddress(owner), typeid(owner));
    }
    /** The calling thread stops playing this role for `owner`, so that another thread may: a
     *  test that stood in for a thread hands the role to the thread it then starts. */
    template <typename Owner>
    void HandOver(const Owner& owner) const
    {
        if (sync_detail::g_lock_order_checks.load(std::memory_order_relaxed)) [[unlikely]]
            sync_detail::ReleaseRole(this, sync_detail::RoleOwnerAddress(owner));
    }
    /** Ends every hold of a role for `owner`: called as it is destroyed, so that an owner made
     *  later at its address starts free. */
    template <typename Owner>
    static void ForgetOwner(const Owner& owner)
    {
        if (sync_detail::g_lock_order_checks.load(std::memory_order_relaxed)) [[unlikely]]
            sync_detail::ForgetRoleOwner(sync_detail::RoleOwnerAddress(owner));
    }

private:
    const char* const m_name;
};

#endif
