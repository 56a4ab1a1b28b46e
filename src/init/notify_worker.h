#ifndef HALMIRET_INIT_NOTIFY_WORKER_H
#define HALMIRET_INIT_NOTIFY_WORKER_H

// One thread that runs the shell commands of one notification kind (-blocknotify, -startupnotify)
// in the order they were queued. The queue is bounded: a burst of tips (a thousand blocks mined by
// one RPC call) drops the commands that do not fit, with a log line, instead of starting a shell
// per tip all at once. Stop waits a bounded time for the command running and leaves it to finish
// on its own after that, so a hanging command cannot hold up shutdown; queued commands not yet
// started are dropped.
//
// Enqueue and Stop may be called from any thread. Values substituted into a command must already
// be quoted for the shell (BlockNotifyCommand does it for block hashes).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct NotifyQueueState;

class NotifyWorker
{
public:
    /** Starts the thread `thread_name`; at most `max_queued` commands wait at a time. */
    NotifyWorker(std::string thread_name, size_t max_queued);
    ~NotifyWorker();
    NotifyWorker(const NotifyWorker&) = delete;
    NotifyWorker& operator=(const NotifyWorker&) = delete;

    /** Queues `command`; false (and a log line) when the queue is full or the worker stopped. */
    bool Enqueue(std::string command);
    /** Drops what is queued, waits up to `wait` for the running command, then lets the thread go.
     *  True when the thread ended within the wait. Later calls do nothing and answer true. */
    bool Stop(std::chrono::milliseconds wait);

private:
    std::shared_ptr<NotifyQueueState> m_state;
    std::string m_name;
    bool m_stopped{false};
};

/** `format` with every "%s" replaced by the block hash in hex, quoted for the shell. */
std::string BlockNotifyCommand(std::string_view format, std::string_view hash_hex);

#endif
