/*
 * Counts admitted calls beside the gate flag under one mutex, so a call is either refused or
 * counted before a closer looks. Scopes add and subtract themselves. The closer sleeps until none
 * remain.
 */
#include <interfaces/loader_calls.h>

#include <util/sync.h>

#include <condition_variable>

namespace interfaces {
namespace {

struct LoaderCalls {
    Mutex mutex;
    std::condition_variable ended;
    int running GUARDED_BY(mutex){0};
    bool closed GUARDED_BY(mutex){false};
    void (*on_admit)() GUARDED_BY(mutex){nullptr};
};

//! Never destroyed: an exit waits here while static objects are destroyed.
LoaderCalls& Calls()
{
    static LoaderCalls* const calls{new LoaderCalls};
    return *calls;
}

} // namespace

LoaderCallScope::LoaderCallScope()
{
    LoaderCalls& calls = Calls();
    void (*on_admit)(){nullptr};
    {
        LOCK(calls.mutex);
        m_admitted = !calls.closed;
        if (!m_admitted) return;
        ++calls.running;
        on_admit = calls.on_admit;
    }
    // Runs unlocked, so a slow hook holds up no other call; this call is already counted, so a
    // closer waits for it.
    if (on_admit) on_admit();
}

LoaderCallScope::~LoaderCallScope()
{
    if (!m_admitted) return;
    LoaderCalls& calls = Calls();
    {
        LOCK(calls.mutex);
        --calls.running;
    }
    calls.ended.notify_all();
}

void OpenLoaderCalls(void (*on_admit)())
{
    LoaderCalls& calls = Calls();
    LOCK(calls.mutex);
    calls.closed = false;
    calls.on_admit = on_admit;
}

// A thread holding an admitted scope must not call this: it would wait for itself.
void CloseLoaderCallsAndWait()
{
    LoaderCalls& calls = Calls();
    WAIT_LOCK(calls.mutex, lock);
    calls.closed = true;
    // With two calls running, the first end leaves 1 and the wait goes on.
    calls.ended.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(calls.mutex) { return calls.running == 0; });
}

} // namespace interfaces
