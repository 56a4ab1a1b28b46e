#include <qt/rpctimer.h>
#include <util/sync.h>

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <exception>
#include <limits>
#include <mutex>
#include <utility>

RPCTimerDeadline::RPCTimerDeadline(std::chrono::steady_clock::time_point start, int64_t millis)
{
    const int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    if (millis < 0) millis = 0;
    m_deadline_ms = millis > std::numeric_limits<int64_t>::max() - start_ms ? std::numeric_limits<int64_t>::max()
                                                                             : start_ms + millis;
}

std::optional<int> RPCTimerDeadline::NextInterval(std::chrono::steady_clock::time_point now) const
{
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (now_ms >= m_deadline_ms) return std::nullopt;
    const int64_t remaining = m_deadline_ms - now_ms;
    return static_cast<int>(remaining < MAX_INTERVAL_MS ? remaining : MAX_INTERVAL_MS);
}

/** What the timer's thread and the owner share: the owner may cancel while the timer runs. */
struct QtRPCTimerBase::Shared {
    Mutex mutex;
    bool done GUARDED_BY(mutex){false}; // fired or cancelled
    std::function<void()> func GUARDED_BY(mutex);
    RPCTimerDeadline deadline;
    Clock clock;

    Shared(std::function<void()> f, RPCTimerDeadline d, Clock c) : func{std::move(f)}, deadline{d}, clock{std::move(c)} {}
};

namespace {

/** Arms `timer` for the rest of the delay; at the deadline runs the function once instead. */
void Step(const std::shared_ptr<QtRPCTimerBase::Shared>& shared, QTimer* timer, bool first)
{
    std::function<void()> func;
    {
        LOCK(shared->mutex);
        if (shared->done) return;
        const std::optional<int> next = shared->deadline.NextInterval(shared->clock());
        if (next || first) {
            // The first run always goes through the event loop, even when due: the registry
            // makes timers under its lock, which the function may need.
            timer->start(next.value_or(0));
            return;
        }
        shared->done = true;
        func = std::move(shared->func);
    }
    if (!func) return;
    try {
        func();
    } catch (const std::exception& e) {
        qWarning() << "RPC timer function failed:" << e.what();
    }
}

} // namespace

QtRPCTimerBase::QtRPCTimerBase(std::function<void()>& func, int64_t millis, QThread* home, Clock clock)
    : QObject(nullptr), m_timer{new QTimer}
{
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    const RPCTimerDeadline deadline{clock(), millis};
    m_shared = std::make_shared<Shared>(func, deadline, std::move(clock));
    m_timer->setSingleShot(true);
    std::shared_ptr<Shared> shared = m_shared;
    QTimer* timer = m_timer;
    connect(m_timer, &QTimer::timeout, m_timer, [shared, timer] { Step(shared, timer, /*first=*/false); }, Qt::DirectConnection);

    if (QAbstractEventDispatcher::instance() != nullptr) {
        Step(m_shared, m_timer, /*first=*/true);
        return;
    }
    // No event loop here: the timer would never fire. Hand it to a thread that has one.
    if (!home) {
        qWarning() << "RPC timer made without any event loop to run it";
        return;
    }
    moveToThread(home);
    m_timer->moveToThread(home);
    QMetaObject::invokeMethod(m_timer, [shared, timer] { Step(shared, timer, /*first=*/true); }, Qt::QueuedConnection);
}

QtRPCTimerBase::~QtRPCTimerBase()
{
    {
        LOCK(m_shared->mutex);
        m_shared->done = true;
        m_shared->func = nullptr;
    }
    // A QTimer must be stopped and destroyed on its own thread; a finished thread touches it no
    // more. The deletion goes to that thread as a queued call, not as deleteLater: deleteLater
    // marks the object's flag word from this thread, which the timer's thread reads without a lock
    // as it delivers the timer's events.
    QThread* const timer_thread = m_timer->thread();
    if (timer_thread == QThread::currentThread() || timer_thread == nullptr || timer_thread->isFinished()) {
        delete m_timer;
    } else {
        QTimer* const timer = m_timer;
        QMetaObject::invokeMethod(
            timer, [timer] { delete timer; }, Qt::QueuedConnection);
    }
}

QtRPCTimerInterface::QtRPCTimerInterface() : m_interface_thread{QThread::currentThread()} {}

RPCTimerBase* QtRPCTimerInterface::CreateTimer(std::function<void()>& func, int64_t millis)
{
    QThread* const home = m_home_thread.load();
    return new QtRPCTimerBase(func, millis, home ? home : m_interface_thread);
}
