#ifndef HALMIRET_QT_NOTIFYGATE_H
#define HALMIRET_QT_NOTIFYGATE_H

// A gate between a wallet's notification threads and an interface object. Disconnecting a
// wallet registration does not wait for a callback already running on another thread, so a
// callback that touched its object directly could reach it after it was destroyed. Callbacks
// therefore hold the gate (shared) and run only while it is open; the object closes it first
// thing when it goes, which waits for a running callback to leave. Callbacks only post work and
// return quickly.

#include <util/sync.h>

#include <memory>
#include <utility>

class NotifyGate
{
public:
    static std::shared_ptr<NotifyGate> Make() { return std::make_shared<NotifyGate>(); }

    /** Runs `fn` unless the gate is closed; never concurrently with Close. */
    template <typename Fn>
    void Run(Fn&& fn)
    {
        LOCK(m_mutex);
        if (m_open) std::forward<Fn>(fn)();
    }

    /** After it returns no callback runs any more. */
    void Close()
    {
        LOCK(m_mutex);
        m_open = false;
    }

private:
    // Recursive: a callback raised on the interface thread runs its slot at once, and that slot
    // may end the object's life.
    RecursiveMutex m_mutex;
    bool m_open{true};
};

#endif
