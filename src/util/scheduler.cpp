#include <util/scheduler.h>

#include <util/check.h>

#include <utility>

CScheduler::~CScheduler()
{
    Assume(nThreadsServicingQueue == 0);
    if (stopWhenEmpty) Assume(taskQueue.empty());
}

void CScheduler::ServiceQueue()
{
    WAIT_LOCK(newTaskMutex, lock);
    ++nThreadsServicingQueue;
    // The count must drop however the loop ends, a throwing task included, or the destructor's
    // check would fire on a scheduler whose thread has gone.
    struct CountGuard {
        UniqueLock<Mutex>& lock;
        int& count;
        ~CountGuard()
        {
            if (!lock.owns_lock()) lock.lock();
            --count;
        }
    } guard{lock, nThreadsServicingQueue};

    while (!ShouldStop()) {
        if (taskQueue.empty()) {
            newTaskScheduled.wait(
                lock, [this]() EXCLUSIVE_LOCKS_REQUIRED(newTaskMutex) { return ShouldStop() || !taskQueue.empty(); });
            continue;
        }
        // After any wake-up (due time, a new earlier task, MockForward, a stop, or a spurious
        // one) everything is read again.
        const auto first_due = taskQueue.begin()->first;
        if (first_due > std::chrono::steady_clock::now()) {
            newTaskScheduled.wait_until(lock, first_due);
            continue;
        }
        Function f = std::move(taskQueue.begin()->second);
        taskQueue.erase(taskQueue.begin());
        lock.unlock();
        f();
        f = nullptr; // whatever the task captured is released without the lock
        lock.lock();
    }
    newTaskScheduled.notify_all();
}

void CScheduler::ScheduleAt(Function f, std::chrono::steady_clock::time_point t)
{
    {
        LOCK(newTaskMutex);
        taskQueue.emplace(t, std::move(f));
    }
    newTaskScheduled.notify_one();
}

void CScheduler::ScheduleAfterDelay(Function f, std::chrono::milliseconds delta)
{
    ScheduleAt(std::move(f), std::chrono::steady_clock::now() + delta);
}

namespace {
void Repeat(CScheduler& s, const CScheduler::Function& f, std::chrono::milliseconds delta)
{
    f();
    s.ScheduleAfterDelay([&s, f, delta] { Repeat(s, f, delta); }, delta);
}
} // namespace

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    ScheduleAfterDelay([this, f = std::move(f), delta] { Repeat(*this, f, delta); }, delta);
}

void CScheduler::MockForward(std::chrono::seconds delta_seconds)
{
    using namespace std::chrono_literals;
    Assume(delta_seconds > 0s && delta_seconds <= 1h);
    {
        LOCK(newTaskMutex);
        std::multimap<std::chrono::steady_clock::time_point, Function> moved;
        for (auto& [time, task] : taskQueue) moved.emplace_hint(moved.end(), time - delta_seconds, std::move(task));
        taskQueue = std::move(moved);
    }
    newTaskScheduled.notify_all();
}

void CScheduler::Stop()
{
    {
        LOCK(newTaskMutex);
        stopRequested = true;
    }
    newTaskScheduled.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

void CScheduler::StopWhenDrained()
{
    {
        LOCK(newTaskMutex);
        stopWhenEmpty = true;
    }
    newTaskScheduled.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        LOCK(m_callbacks_mutex);
        // A running callback schedules the next one when it finishes.
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return;
    }
    ScheduleProcessQueue();
}

void SerialTaskRunner::ScheduleProcessQueue()
{
    m_scheduler.ScheduleAt([this] { ProcessQueue(); }, std::chrono::steady_clock::now());
}

bool SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        LOCK(m_callbacks_mutex);
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return false;
        m_are_callbacks_running = true;
        callback = std::move(m_callbacks_pending.front());
        m_callbacks_pending.pop_front();
    }
    // Hand over to the next callback even when this one throws. Everything happens under the
    // lock, so a flush() that sees the runner idle cannot return (and its owner destroy the
    // runner) while this thread still touches it.
    struct Release {
        SerialTaskRunner& runner;
        ~Release()
        {
            LOCK(runner.m_callbacks_mutex);
            runner.m_are_callbacks_running = false;
            if (!runner.m_callbacks_pending.empty()) runner.ScheduleProcessQueue();
            runner.m_callback_done.notify_all();
        }
    } release{*this};
    callback();
    return true;
}

void SerialTaskRunner::insert(std::function<void()> func)
{
    {
        LOCK(m_callbacks_mutex);
        m_callbacks_pending.emplace_back(std::move(func));
    }
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::flush()
{
    while (true) {
        if (ProcessQueue()) continue;
        WAIT_LOCK(m_callbacks_mutex, lock);
        if (m_callbacks_pending.empty() && !m_are_callbacks_running) return;
        m_callback_done.wait(lock,
                             [this]() EXCLUSIVE_LOCKS_REQUIRED(m_callbacks_mutex) { return !m_are_callbacks_running; });
    }
}

size_t SerialTaskRunner::size()
{
    LOCK(m_callbacks_mutex);
    return m_callbacks_pending.size();
}
