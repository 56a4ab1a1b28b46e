/*
 * Runs queued shell commands one after another on a detached thread. Enqueue and Stop change the
 * shared state under its mutex and signal one condition variable; the thread answers on the same
 * variable when it has finished.
 */
#include <init/notify_worker.h>

#include <common/system.h>
#include <util/logging.h>
#include <util/string.h>
#include <util/sync.h>
#include <util/thread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

// Shared between the worker object and its thread, so a thread left running after Stop still
// has valid state when its command returns.
struct NotifyQueueState {
    explicit NotifyQueueState(size_t max) : max_queued{max} {}
    Mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> queue GUARDED_BY(mutex);
    const size_t max_queued;
    bool stop GUARDED_BY(mutex){false};
    bool finished GUARDED_BY(mutex){false};
};

NotifyWorker::NotifyWorker(std::string thread_name, size_t max_queued)
    : m_state{std::make_shared<NotifyQueueState>(max_queued)}, m_name{std::move(thread_name)}
{
    std::thread{&util::RunNamedThread, m_name,
                [state = m_state] {
                    WAIT_LOCK(state->mutex, lock);
                    while (true) {
                        state->cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(state->mutex) {
                            return state->stop || !state->queue.empty();
                        });
                        // Tested before the queue is touched: Stop empties the queue, so front()
                        // would have no element to return.
                        if (state->stop) break;
                        std::string command = std::move(state->queue.front());
                        state->queue.pop_front();
                        // The mutex is free while the command runs, so Enqueue and Stop do not
                        // block behind it.
                        lock.unlock();
                        runCommand(command);
                        lock.lock();
                    }
                    state->finished = true;
                    state->cv.notify_all();
                }}
        .detach();
}

NotifyWorker::~NotifyWorker() { Stop(std::chrono::milliseconds{0}); }

bool NotifyWorker::Enqueue(std::string command)
{
    LOCK(m_state->mutex);
    if (m_state->stop) return false;
    // The running command has already left the queue: with max_queued 2, one may run while two
    // wait.
    if (m_state->queue.size() >= m_state->max_queued) {
        LogWarning("%s: %u commands already waiting, dropping one\n", m_name, m_state->queue.size());
        return false;
    }
    m_state->queue.push_back(std::move(command));
    m_state->cv.notify_all();
    return true;
}

bool NotifyWorker::Stop(std::chrono::milliseconds wait)
{
    // Makes the destructor's Stop return at once after an explicit one.
    if (m_stopped) return true;
    m_stopped = true;
    WAIT_LOCK(m_state->mutex, lock);
    m_state->stop = true;
    m_state->queue.clear();
    m_state->cv.notify_all();
    if (m_state->cv.wait_for(lock, wait,
                             [&]() EXCLUSIVE_LOCKS_REQUIRED(m_state->mutex) { return m_state->finished; })) {
        return true;
    }
    LogWarning("%s: a command is still running after %d ms; shutdown goes on without it\n", m_name, wait.count());
    return false;
}

std::string BlockNotifyCommand(std::string_view format, std::string_view hash_hex)
{
    std::string command{format};
    // Only the hash is quoted; the rest of the format reaches the shell as configured.
    ReplaceAllText(command, "%s", QuoteForShell(hash_hex));
    return command;
}
