/*
 * Hands blocks from the threads that receive them to one helper thread that activates them. An
 * entry moves from m_queue to m_activating and then away, with each step made under m_mutex. Push,
 * WaitFor and the helper all sleep on the same condition variable for different conditions, so
 * wake-ups go to all of them and each checks its own again.
 */
#include <block_activation.h>

#include <primitives/block.h>
#include <util/thread.h>
#include <validation.h>

#include <algorithm>
#include <vector>

BlockActivationQueue::BlockActivationQueue(ChainstateManager& chainman) : m_chainman{chainman} {}

BlockActivationQueue::~BlockActivationQueue() { Stop(); }

bool BlockActivationQueue::Pending(NodeId peer) const
{
    // An empty m_activating compares unequal to any peer, so an idle helper never counts as
    // pending.
    return m_activating == peer || std::ranges::any_of(m_queue, [&](const Entry& entry) { return entry.peer == peer; });
}

void BlockActivationQueue::Enqueue(Entry entry)
{
    m_queue.push_back(std::move(entry));
    // The caller holds m_mutex, so the new thread blocks at the top of Loop until the entry is in
    // and the lock released.
    if (!m_thread.joinable()) {
        m_thread = std::thread{[this] { util::RunNamedThread("activate", [this] { Loop(); }); }};
    }
}

void BlockActivationQueue::Push(NodeId peer, std::shared_ptr<const CBlock> block)
{
    // Hashed before the lock is taken, to hold it only briefly.
    const uint256 hash = GetBlockIdentity(*block);
    {
        WAIT_LOCK(m_mutex, lock);
        // The block being activated has left the queue and is not counted, so up to nine can be
        // held at once.
        m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || m_queue.size() < MAX_QUEUED; });
        if (m_stop) return;
        Enqueue(Entry{peer, hash, std::move(block)});
    }
    m_cv.notify_all();
}

void BlockActivationQueue::TryPush(std::shared_ptr<const CBlock> block)
{
    const uint256 hash = GetBlockIdentity(*block);
    {
        LOCK(m_mutex);
        if (m_stop || m_queue.size() >= MAX_QUEUED) return;
        Enqueue(Entry{/*peer=*/-1, hash, std::move(block)});
    }
    m_cv.notify_all();
}

void BlockActivationQueue::Connected(const uint256& hash)
{
    // Freed once m_mutex is let go: one of these may be the block's last reference.
    std::vector<std::shared_ptr<const CBlock>> dropped;
    {
        LOCK(m_mutex);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->hash == hash) {
                dropped.push_back(std::move(it->block));
                // The scan continues after a match, because the same block may be queued more than
                // once.
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!dropped.empty()) m_cv.notify_all();
}

void BlockActivationQueue::WaitFor(NodeId peer)
{
    WAIT_LOCK(m_mutex, lock);
    m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || !Pending(peer); });
}

bool BlockActivationQueue::Busy() const
{
    LOCK(m_mutex);
    return m_activating.has_value() || !m_queue.empty();
}

void BlockActivationQueue::Stop()
{
    {
        LOCK(m_mutex);
        m_stop = true;
        m_queue.clear();
    }
    m_cv.notify_all();
    // Joined without m_mutex, which the helper needs to see m_stop.
    if (m_thread.joinable()) m_thread.join();
}

void BlockActivationQueue::Loop()
{
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        // Set under the same lock as the pop, so WaitFor can't find the block in neither place.
        m_activating = entry.peer;
        // The activation reports new tips through Connected, which takes m_mutex itself.
        lock.unlock();
        // A failure was logged, and reported as fatal where it is one; the peer's verdict came
        // through BlockChecked. Nothing here can do better than the next activation.
        (void)m_chainman.ActivateNewBlock(entry.block);
        // Let go before locking again, so that a last reference is not freed under m_mutex.
        entry.block.reset();
        lock.lock();
        m_activating.reset();
        m_cv.notify_all();
    }
}
