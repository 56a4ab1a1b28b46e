#ifndef HALMIRET_CHECKQUEUE_H
#define HALMIRET_CHECKQUEUE_H

// CCheckQueue: a pool of worker threads that runs independent checks (the input scripts of a
// block) and reports the first failure of each block.
//
// A check is a movable callable returning std::optional<R>: nothing on success, a failure value
// otherwise. The owner of a block's checks takes a CCheckQueueControl, a scope with its own
// checks and its own result; it hands batches over with Add and waits with Complete, during
// which the calling thread runs checks of its scope as well.
//
// Scopes and their results: a failure counts for the scope whose check failed and for no other,
// and once a scope's failure is known its remaining checks are dropped unrun. An EXCLUSIVE scope
// holds the queue's control lock for its whole life, so that one such block at a time uses the
// queue. The chain activation alone departs from that: its scopes are OVERLAPPING, so that the
// next block's checks can be queued while the last one's still run, and they take no lock that
// a thread holding the main lock could wait for (an exclusive scope is opened under it). Workers
// serve the scopes in the order they were opened, so an older block finishes first.
//
// The scope gathers small batches (one transaction's inputs) and hands them to the workers a few
// checks per worker at a time. Waking idle workers is what costs the adding thread most: on a busy
// machine the woken threads take its core and it waits a time slice before it adds the next
// transaction, while the workers run dry. So the adding thread wakes at most one worker per
// hand-over, and none when a worker is awake: a worker that runs out of checks looks for the next
// hand-over for a short while before it sleeps, and a woken worker wakes the next one while it
// leaves checks behind. When the workers fall behind (more than two hand-overs wait unclaimed)
// the adding thread runs a few checks itself, the oldest scope's first, before it goes on, unless
// its scope says it only adds: an adding thread that holds a lock others wait for, and lets it go
// for Complete, keeps its share of the checks for Complete, where it runs them without the lock.
// Complete returns nothing when every check of its scope passed, or the scope's failure.
//
// A thread that waits for its checks may have something better to do once something else has
// come meanwhile (the activation: the next block to begin beside them). RunUntilWoken runs and
// waits as Complete does, but returns early once Wake was called since a count the caller read
// before it last looked (Wakes), so no wake between the look and the wait is lost; Wake takes
// only the queue's mutex, so any thread may call it.
//
// A check that throws counts as a failed check (a default-constructed R); the exception never
// reaches a worker's loop, so a worker never dies and the next block finds the pool whole.
//
// Threads: "scriptch.%i" workers start in the constructor and are joined in the destructor; their
// number never changes in between. A scope is used by one thread at a time (the activation's may
// be ended by a later activation on another thread); scopes of different threads may be open at
// once. Everything else is internal to the queue.

#include <util/sync.h>
#include <util/thread.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

//! Whether a control scope keeps the queue to itself (EXCLUSIVE) or may be open beside others.
enum class CheckScope { EXCLUSIVE, OVERLAPPING };

template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueue
{
public:
    /** The checks of one control scope and their result. Registered with the queue while the
     *  scope is open; its address must not change meanwhile. */
    class Scope
    {
    public:
        explicit Scope(CCheckQueue& queue) : m_mutex{queue.m_mutex} {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class CCheckQueue;
        //! The queue's m_mutex, named here so that the fields below can be guarded by it.
        Mutex& m_mutex;
        //! Handed over and not yet taken by a thread.
        std::vector<T> m_queue GUARDED_BY(m_mutex);
        //! Checks added and not yet finished (queued or being run).
        size_t m_todo GUARDED_BY(m_mutex){0};
        std::optional<R> m_failure GUARDED_BY(m_mutex);
        //! Signalled when m_todo reaches zero, for the scope's thread in Complete.
        std::condition_variable m_done;
    };

    /** Starts `worker_threads` workers that take up to `batch_size` checks at a time. */
    CCheckQueue(size_t batch_size, int worker_threads) : m_batch_size{std::max<size_t>(1, batch_size)}
    {
        m_worker_threads.reserve(std::max(0, worker_threads));
        for (int n = 0; n < worker_threads; ++n) {
            m_worker_threads.emplace_back(
                [this, n] { util::RunNamedThread(tinyformat::format("scriptch.%i", n), [this] { WorkerLoop(); }); });
        }
    }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    ~CCheckQueue() { StopWorkerThreads(); }

    /** Checks a control scope gathers before it hands them over: a few for each worker. */
    size_t HandoverSize() const { return m_worker_threads.size() * HANDOVER_CHECKS_PER_WORKER; }

    /** Whether any worker thread runs; without one, Complete runs every check itself. */
    bool HasThreads() const { return !m_worker_threads.empty(); }
    /** The number of worker threads, fixed at construction. */
    size_t WorkerCount() const { return m_worker_threads.size(); }

    /** Registers `scope`, behind the scopes open already. */
    void Open(Scope& scope) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        m_scopes.push_back(&scope);
        m_open_scopes.store(m_scopes.size(), std::memory_order_relaxed);
    }

    /** Unregisters `scope`, whose checks are all finished (Complete returned). */
    void Close(Scope& scope) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        std::erase(m_scopes, &scope);
        m_open_scopes.store(m_scopes.size(), std::memory_order_relaxed);
    }

    /** Queues a batch of `scope`; a worker starts on it at once. */
    void Add(Scope& scope, std::vector<T>&& checks) LOCKS_EXCLUDED(m_mutex)
    {
        if (checks.empty()) return;
        bool wake;
        {
            LOCK(m_mutex);
            HoldsScope(scope);
            scope.m_queue.insert(scope.m_queue.end(), std::make_move_iterator(checks.begin()),
                                 std::make_move_iterator(checks.end()));
            scope.m_todo += checks.size();
            m_queued.fetch_add(checks.size(), std::memory_order_release);
            wake = m_sleeping > 0;
        }
        checks.clear();
        // One worker is woken, and it wakes the next when it leaves checks behind: the adding
        // thread pays for at most one wake-up per hand-over, and for none while a worker spins.
        if (wake) m_worker_cv.notify_one();
    }

    /** Runs a few queued checks on the calling thread when the workers are behind: more than
     *  two hand-overs wait unclaimed. The adding thread then has checks to spare before its next
     *  hand-over is needed, and the oldest block's last checks come sooner. */
    void RunAhead() LOCKS_EXCLUDED(m_mutex)
    {
        std::vector<T> batch;
        Scope* from;
        bool skip;
        {
            LOCK(m_mutex);
            if (m_queued.load(std::memory_order_relaxed) <= 2 * HandoverSize()) return;
            from = OldestWithWork();
            TakeBatch(*from, batch, HANDOVER_CHECKS_PER_WORKER);
            HoldsScope(*from);
            skip = from->m_failure.has_value();
        }
        std::optional<R> local_failure;
        const size_t done = RunBatch(batch, skip, local_failure);
        LOCK(m_mutex);
        Settle(*from, done, local_failure);
    }

    /** Runs checks of `scope` on the calling thread until every one of them is done; its first
     *  recorded failure, or nothing. The scope is empty and clean afterwards. */
    std::optional<R> Complete(Scope& scope) LOCKS_EXCLUDED(m_mutex)
    {
        // Without a wake to end it, it ends with every check done.
        (void)RunChecks(scope, nullptr);
        LOCK(m_mutex);
        HoldsScope(scope);
        std::optional<R> result = std::move(scope.m_failure);
        scope.m_failure.reset();
        return result;
    }

    /** Like Complete, but returns false, its checks not all done, once Wake has been called
     *  since Wakes() returned `seen` (at once if it had been); true when every check of `scope`
     *  is done, whose result Complete then returns without waiting. For a thread that has
     *  something to do before its checks end when something else arrives meanwhile. */
    bool RunUntilWoken(Scope& scope, uint64_t seen) LOCKS_EXCLUDED(m_mutex) { return RunChecks(scope, &seen); }

    /** Ends the wait of every thread in RunUntilWoken. Takes the queue's mutex briefly and waits
     *  for nothing else. */
    void Wake() LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        ++m_wakes;
        for (Scope* scope : m_scopes) scope->m_done.notify_all();
    }

    /** The number of Wake calls so far: read before looking for what a wake announces, so that
     *  one coming after the look is not missed. */
    uint64_t Wakes() const LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        return m_wakes;
    }

    /** Stops and joins the workers; checks still queued are left for Complete. */
    void StopWorkerThreads() LOCKS_EXCLUDED(m_mutex)
    {
        {
            LOCK(m_mutex);
            m_request_stop.store(true);
        }
        m_worker_cv.notify_all();
        for (std::thread& t : m_worker_threads) {
            if (t.joinable()) t.join();
        }
        m_worker_threads.clear();
        LOCK(m_mutex);
        m_request_stop.store(false);
    }

    //! Held by an EXCLUSIVE CCheckQueueControl for its whole life.
    Mutex m_control_mutex;

private:
    /** Runs checks of `scope` on the calling thread until every one of them is done (true), or
     *  with `seen` given until Wake was called since Wakes() returned it (false). */
    bool RunChecks(Scope& scope, const uint64_t* seen) LOCKS_EXCLUDED(m_mutex)
    {
        std::vector<T> batch;
        batch.reserve(m_batch_size);
        size_t done = 0;
        std::optional<R> local_failure;
        WAIT_LOCK(m_mutex, lock);
        HoldsScope(scope);
        const auto woken = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return seen && m_wakes != *seen; };
        for (;;) {
            Settle(scope, done, local_failure);
            done = 0;
            // A wake goes first: what it announces is looked at while the checks still run.
            if (woken()) return false;
            while (scope.m_queue.empty()) {
                if (scope.m_todo == 0) return true;
                scope.m_done.wait(lock);
                if (woken()) return false;
            }
            TakeBatch(scope, batch, m_batch_size);
            const bool wake_next = m_queued.load(std::memory_order_relaxed) > 0 && m_sleeping > 0;
            const bool skip = scope.m_failure.has_value();
            lock.unlock();
            if (wake_next) m_worker_cv.notify_one();
            done = RunBatch(batch, skip, local_failure);
            lock.lock();
        }
    }

    /** Tells the analysis that holding m_mutex holds `scope`'s: a scope is made for one queue and
     *  names that queue's mutex. */
    void HoldsScope(const Scope& scope) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) ASSERT_EXCLUSIVE_LOCK(scope.m_mutex)
    {
        assert(&scope.m_mutex == &m_mutex);
    }

    /** The oldest open scope with checks waiting, or null. */
    Scope* OldestWithWork() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        for (Scope* scope : m_scopes) {
            HoldsScope(*scope);
            if (!scope->m_queue.empty()) return scope;
        }
        return nullptr;
    }

    /** Moves up to `most` queued checks of `scope` into `batch`, sharing what remains among the
     *  threads, so that no thread ends up with a large last batch while the others wait. */
    void TakeBatch(Scope& scope, std::vector<T>& batch, size_t most) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        HoldsScope(scope);
        std::vector<T>& queue = scope.m_queue;
        const size_t threads = m_worker_threads.size() + 1;
        const size_t take = std::clamp<size_t>(queue.size() / threads, 1, most);
        auto first = queue.end() - static_cast<std::ptrdiff_t>(take);
        batch.assign(std::make_move_iterator(first), std::make_move_iterator(queue.end()));
        queue.erase(first, queue.end());
        m_queued.fetch_sub(take, std::memory_order_release);
    }

    /** Runs `batch` (none of it when `skip`), keeping the first failure; the checks it went
     *  through, run or skipped. */
    static size_t RunBatch(std::vector<T>& batch, bool skip, std::optional<R>& local_failure)
    {
        size_t done = 0;
        for (T& check : batch) {
            ++done;
            if (skip) continue;
            try {
                if (std::optional<R> failure = check()) {
                    local_failure = std::move(failure);
                    skip = true;
                }
            } catch (...) {
                local_failure = R{};
                skip = true;
            }
        }
        batch.clear();
        return done;
    }

    /** Counts `done` checks of `scope` as finished and records `local_failure` there unless one
     *  is known; wakes the scope's thread when nothing of it is left. */
    void Settle(Scope& scope, size_t done, std::optional<R>& local_failure) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        if (done == 0) return;
        HoldsScope(scope);
        scope.m_todo -= done;
        if (local_failure && !scope.m_failure) scope.m_failure = std::move(local_failure);
        local_failure.reset();
        if (scope.m_todo == 0) scope.m_done.notify_one();
    }

    /** A worker with nothing queued: looks for the next hand-over for a short while before it
     *  sleeps. Within a block the next hand-over is usually a few transactions away, and a
     *  worker found awake needs no wake-up from the adding thread. */
    void SpinForWork() const
    {
        if (m_open_scopes.load(std::memory_order_relaxed) == 0) return;
        const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
        while (m_queued.load(std::memory_order_acquire) == 0 && !m_request_stop.load()) {
            if (std::chrono::steady_clock::now() >= until) return;
            std::this_thread::yield();
        }
    }

    void WorkerLoop() LOCKS_EXCLUDED(m_mutex)
    {
        std::vector<T> batch;
        batch.reserve(m_batch_size);
        size_t done = 0;
        Scope* from = nullptr;
        std::optional<R> local_failure;
        WAIT_LOCK(m_mutex, lock);
        for (;;) {
            // The batch's scope is still open: its checks were counted until now. It may close
            // as soon as they are settled, so it is not looked at again.
            if (from) Settle(*from, done, local_failure);
            from = nullptr;
            done = 0;
            Scope* scope = OldestWithWork();
            if (!scope && !m_request_stop.load()) {
                lock.unlock();
                SpinForWork();
                lock.lock();
                while (!(scope = OldestWithWork()) && !m_request_stop.load()) {
                    ++m_sleeping;
                    m_worker_cv.wait(lock);
                    --m_sleeping;
                }
            }
            if (!scope) return;
            TakeBatch(*scope, batch, m_batch_size);
            const bool wake_next = m_queued.load(std::memory_order_relaxed) > 0 && m_sleeping > 0;
            HoldsScope(*scope);
            const bool skip = scope->m_failure.has_value();
            from = scope;
            lock.unlock();
            if (wake_next) m_worker_cv.notify_one();
            done = RunBatch(batch, skip, local_failure);
            lock.lock();
        }
    }

    static constexpr size_t HANDOVER_CHECKS_PER_WORKER{16};
    static constexpr std::chrono::microseconds SPIN_TIME{50};

    const size_t m_batch_size;
    mutable Mutex m_mutex;
    std::condition_variable m_worker_cv;
    //! The open scopes, oldest first.
    std::vector<Scope*> m_scopes GUARDED_BY(m_mutex);
    //! The checks queued in all scopes, for the spinning workers, who read it without the mutex.
    std::atomic<size_t> m_queued{0};
    //! Workers waiting on m_worker_cv.
    size_t m_sleeping GUARDED_BY(m_mutex){0};
    //! Wake calls so far.
    uint64_t m_wakes GUARDED_BY(m_mutex){0};
    std::atomic<size_t> m_open_scopes{0};
    std::atomic<bool> m_request_stop{false};
    std::vector<std::thread> m_worker_threads;
};

/** Whether the thread that adds a scope's checks also runs some of them while it adds. */
enum class CheckAdding {
    //! Runs a few when the workers are behind: the block's last checks come sooner.
    RUNS_AHEAD,
    //! Only adds, leaving its share for Complete: for an adding thread whose time between
    //! hand-overs is spent holding a lock that others wait for and that it lets go to complete.
    ONLY_ADDS,
};

/** The scope of one user of a CCheckQueue: its checks, its result. Leaving it without Complete
 *  completes its checks and drops the result. */
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueueControl
{
public:
    explicit CCheckQueueControl(CCheckQueue<T, R>& queue, CheckScope kind = CheckScope::EXCLUSIVE,
                                CheckAdding adding = CheckAdding::RUNS_AHEAD)
        : m_queue{queue}, m_lock{queue.m_control_mutex, std::defer_lock, "m_control_mutex"},
          m_run_ahead{adding == CheckAdding::RUNS_AHEAD}, m_scope{queue}
    {
        if (kind == CheckScope::EXCLUSIVE) m_lock.lock();
        m_queue.Open(m_scope);
    }
    CCheckQueueControl(const CCheckQueueControl&) = delete;
    CCheckQueueControl& operator=(const CCheckQueueControl&) = delete;
    ~CCheckQueueControl()
    {
        if (!m_done) Complete();
        m_queue.Close(m_scope);
    }

    /** Gathers `checks`; hands what is gathered to the workers once it reaches the queue's
     *  handover size. */
    void Add(std::vector<T>&& checks)
    {
        if (m_pending.empty()) {
            m_pending = std::move(checks);
        } else {
            m_pending.insert(m_pending.end(), std::make_move_iterator(checks.begin()),
                             std::make_move_iterator(checks.end()));
        }
        checks.clear();
        if (m_pending.size() >= m_queue.HandoverSize()) {
            m_queue.Add(m_scope, std::move(m_pending));
            m_pending.clear();
            if (m_run_ahead) m_queue.RunAhead();
        }
    }

    std::optional<R> Complete()
    {
        HandOver();
        m_done = true;
        return m_queue.Complete(m_scope);
    }

    /** Hands over what is gathered and runs the scope's checks until they are all done (true)
     *  or until a wake since `seen` (false); see CCheckQueue::RunUntilWoken. Complete follows. */
    bool RunUntilWoken(uint64_t seen)
    {
        HandOver();
        return m_queue.RunUntilWoken(m_scope, seen);
    }

private:
    void HandOver()
    {
        m_queue.Add(m_scope, std::move(m_pending));
        m_pending.clear();
    }

    CCheckQueue<T, R>& m_queue;
    UniqueLock<Mutex> m_lock;
    const bool m_run_ahead;
    typename CCheckQueue<T, R>::Scope m_scope;
    //! Added and not yet handed over.
    std::vector<T> m_pending;
    bool m_done{false};
};

#endif
