#ifndef HALMIRET_QT_RPCTIMER_H
#define HALMIRET_QT_RPCTIMER_H

// The interface's factory of deferred RPC work (RPCRunLater, e.g. relocking a wallet after
// "walletpassphrase"): each timer is a single-shot QTimer that calls the scheduled function once
// on the thread that made it, or, when that thread has no Qt event loop (a plain worker thread
// running a command), on the console's executor thread, or on the interface thread (the one that
// made the factory) while the executor does not run. The threads that make timers never ask for
// the application object, which the interface thread may be destroying meanwhile.
//
// Long delays: a QTimer takes at most 2,147,483,647 ms (about 24.8 days), and "walletpassphrase"
// allows far more. A timer therefore keeps a steady-clock deadline and re-arms itself with the
// remaining time, at most that much, until the deadline is reached; it fires once, never early.
//
// Ownership and threads: the caller (the RPC timer registry) owns each timer and may delete it
// on any thread; deleting it before it has fired cancels the run. The function runs outside any
// lock of the timer.

#include <rpc/timer.h>

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class QTimer;

/** When a timer with a deadline fires, in whole milliseconds of the steady clock. */
class RPCTimerDeadline
{
public:
    /** The longest interval one QTimer run can take. */
    static constexpr int64_t MAX_INTERVAL_MS{2'147'483'647};

    /** `millis` after `start`; a negative delay counts as 0, a deadline past the clock's range
     *  as the end of its range. */
    RPCTimerDeadline(std::chrono::steady_clock::time_point start, int64_t millis);

    /** The interval to wait next (1 to MAX_INTERVAL_MS), or nothing when the deadline is
     *  reached at `now`. */
    std::optional<int> NextInterval(std::chrono::steady_clock::time_point now) const;

private:
    int64_t m_deadline_ms;
};

class QtRPCTimerBase : public QObject, public RPCTimerBase
{
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /** Starts a timer that calls a copy of `func` once after `millis`. On a thread without an
     *  event loop it moves to `home` and starts there (with no `home` it never fires, and says
     *  so). `clock` replaces the steady clock (tests). */
    QtRPCTimerBase(std::function<void()>& func, int64_t millis, QThread* home = nullptr, Clock clock = {});
    ~QtRPCTimerBase() override;

    QtRPCTimerBase(const QtRPCTimerBase&) = delete;
    QtRPCTimerBase& operator=(const QtRPCTimerBase&) = delete;

    /** The Qt timer counting down the current interval, for inspection on its own thread. */
    QTimer* timer() const { return m_timer; }

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    QTimer* m_timer;
};

class QtRPCTimerInterface : public RPCTimerInterface
{
public:
    /** Made on the interface thread, which takes the timers while no executor thread is set. */
    QtRPCTimerInterface();
    ~QtRPCTimerInterface() override = default;
    const char* InterfaceName() override { return "Qt"; }
    RPCTimerBase* CreateTimer(std::function<void()>& func, int64_t millis) override;

    /** The thread that takes timers made on threads without an event loop: the console's
     *  executor thread while it runs; null (the interface thread) before and after. */
    void SetHomeThread(QThread* thread) { m_home_thread.store(thread); }

private:
    QThread* const m_interface_thread;
    std::atomic<QThread*> m_home_thread{nullptr};
};

#endif
