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

/** A thread's role: a capability no lock backs, for state that one thread alone touches (the
 *  message handler's, the socket thread's). Such state is GUARDED_BY the role, the functions that
 *  touch it require it, and the thread asserts it (AssertRole) once at its entry (so does code that stands in
 *  for the thread: a test driving the message processor, the stop after the thread is joined).
 *  The analysis then fails on any path from another thread's code. It costs nothing at run time
 *  and orders nothing: the role is a claim about which code runs where, checked by the compiler. */
class CAPABILITY("role") ThreadRole
{
public:
    /** From here to the end of the calling scope, the calling thread plays this role. */
    void AssertRole() const ASSERT_EXCLUSIVE_LOCK() {}
};

#endif
