#ifndef HALMIRET_QT_NOTIFYGATE_H
#define HALMIRET_QT_NOTIFYGATE_H

// A gate between a wallet's notification threads and an interface object. Disconnecting a
// wallet registration does not wait for a callback already running on another thread, so a
// callback that touched its object directly could reach it after it was destroyed. Callbacks
// therefore hold the gate (shared) and run only while it is open; the object closes it first
// thing when it goes, which waits for a running callback to leave. Callbacks only post work and
// return quickly.
//
// The gate is made on the interface thread, with its object, and closed there. A notification the
// wallet raises on that thread (from a wallet call the interface made) cannot overlap the closing,
// and its callback may run a slot at once that calls back into the wallet: it runs without the
// gate's lock, which would otherwise be ordered before the wallet's locks there and after them on
// the wallet's own threads (an inversion that can deadlock). The gate remembers that thread when
// it is made: a wallet thread asking the application object for it could meet that object while
// it is destroyed.

#include <util/sync.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

class NotifyGate
{
public:
    /** Made on the interface thread. */
    static std::shared_ptr<NotifyGate> Make() { return std::make_shared<NotifyGate>(); }

    NotifyGate() : m_interface_thread{std::this_thread::get_id()} {}

    /** Runs `fn` unless the gate is closed; never concurrently with Close. */
    template <typename Fn>
    void Run(Fn&& fn)
    {
        if (std::this_thread::get_id() == m_interface_thread) {
            if (m_open.load()) std::forward<Fn>(fn)();
            return;
        }
        LOCK(m_mutex);
        if (m_open.load()) std::forward<Fn>(fn)();
    }

    /** After it returns no callback runs any more. Called on the interface thread. */
    void Close()
    {
        LOCK(m_mutex);
        m_open = false;
    }

private:
    const std::thread::id m_interface_thread;
    Mutex m_mutex;
    std::atomic<bool> m_open{true};
};

#endif
