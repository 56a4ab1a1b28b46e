#include <block_activation.h>

#include <primitives/block.h>
#include <util/thread.h>
#include <validation.h>

#include <algorithm>

BlockActivationQueue::BlockActivationQueue(ChainstateManager& chainman) : m_chainman{chainman} {}

BlockActivationQueue::~BlockActivationQueue() { Stop(); }

bool BlockActivationQueue::Pending(NodeId peer) const
{
    return m_activating == peer || m_writing == peer ||
           std::ranges::any_of(m_writes, [&](const Write& item) { return item.peer == peer; }) ||
           std::ranges::any_of(m_queue, [&](const auto& item) { return item.first == peer; });
}

void BlockActivationQueue::Push(NodeId peer, std::shared_ptr<const CBlock> block,
                                std::optional<ChainstateManager::PendingBlockWrite> write)
{
    {
        WAIT_LOCK(m_mutex, lock);
        m_cv.wait(lock, [&]() { return m_stop || m_writes.size() + m_queue.size() < MAX_QUEUED; });
        if (!m_stop) {
            if (write) {
                m_writes.push_back(Write{peer, std::move(block), *write});
            } else {
                m_queue.emplace_back(peer, std::move(block));
            }
            if (!m_thread.joinable()) {
                m_write_thread = std::thread{[this] { util::RunNamedThread("blockwrite", [this] { WriteLoop(); }); }};
                m_thread = std::thread{[this] { util::RunNamedThread("activate", [this] { ActivateLoop(); }); }};
            }
            write.reset();
        }
    }
    m_cv.notify_all();
    // The room is reserved whatever happens: once stopped, the block is still stored, to connect
    // at the next start.
    if (write) (void)m_chainman.WriteAcceptedBlock(block, *write);
}

void BlockActivationQueue::WaitFor(NodeId peer)
{
    WAIT_LOCK(m_mutex, lock);
    m_cv.wait(lock, [&]() { return m_stop || !Pending(peer); });
}

bool BlockActivationQueue::Busy() const
{
    LOCK(m_mutex);
    return m_activating.has_value() || m_writing.has_value() || !m_writes.empty() || !m_queue.empty();
}

void BlockActivationQueue::Stop()
{
    {
        LOCK(m_mutex);
        m_stop = true;
        m_queue.clear();
    }
    m_cv.notify_all();
    if (m_write_thread.joinable()) m_write_thread.join();
    if (m_thread.joinable()) m_thread.join();
}

void BlockActivationQueue::WriteLoop()
{
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        m_cv.wait(lock, [&]() { return m_stop || !m_writes.empty(); });
        // Reserved room is filled even when stopping: the blocks are then stored for the next start.
        if (m_writes.empty()) return;
        Write item = std::move(m_writes.front());
        m_writes.pop_front();
        m_writing = item.peer;
        lock.unlock();
        // A failure was reported as fatal and through BlockChecked; the block will not connect.
        const bool stored = m_chainman.WriteAcceptedBlock(item.block, item.write);
        lock.lock();
        m_writing.reset();
        if (stored && !m_stop) m_queue.emplace_back(item.peer, std::move(item.block));
        m_cv.notify_all();
    }
}

void BlockActivationQueue::ActivateLoop()
{
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        m_cv.wait(lock, [&]() { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        auto [peer, block] = std::move(m_queue.front());
        m_queue.pop_front();
        m_activating = peer;
        lock.unlock();
        // A failure was logged, and reported as fatal where it is one; the peer's verdict came
        // through BlockChecked. Nothing here can do better than the next activation.
        (void)m_chainman.ActivateNewBlock(block);
        block.reset();
        lock.lock();
        m_activating.reset();
        m_cv.notify_all();
    }
}
