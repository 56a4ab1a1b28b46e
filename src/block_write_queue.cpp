#include <block_write_queue.h>

#include <primitives/block.h>
#include <util/thread.h>

#include <algorithm>
#include <vector>

BlockWriteQueue::BlockWriteQueue(ChainstateManager& chainman, StoredHook stored)
    : m_chainman{chainman}, m_stored{std::move(stored)},
      m_sync_ahead{chainman.m_blockman.BlockFilePath(FlatFilePos{0, 0}).parent_path()}
{}

BlockWriteQueue::~BlockWriteQueue() { Stop(); }

BlockWriteQueue::ReceivedBytes::ReceivedBytes(ReceivedBytes&& other) noexcept
    : message{std::move(other.message)}, block{std::exchange(other.block, {})}, give_back{std::move(other.give_back)}
{
    other.give_back = nullptr;
}

BlockWriteQueue::ReceivedBytes& BlockWriteQueue::ReceivedBytes::operator=(ReceivedBytes&& other) noexcept
{
    if (this != &other) {
        if (give_back) give_back(message.TakeStorage());
        message = std::move(other.message);
        block = std::exchange(other.block, {});
        give_back = std::exchange(other.give_back, nullptr);
    }
    return *this;
}

BlockWriteQueue::ReceivedBytes::~ReceivedBytes()
{
    if (give_back) give_back(message.TakeStorage());
}

bool BlockWriteQueue::Pending(NodeId peer) const
{
    return m_activating == peer || std::ranges::any_of(m_queue, [&](const Entry& entry) { return entry.peer == peer; });
}

void BlockWriteQueue::Enqueue(Entry entry)
{
    m_queue.push_back(std::move(entry));
    if (!m_thread.joinable()) {
        m_thread = std::thread{[this] { util::RunNamedThread("activate", [this] { Loop(); }); }};
    }
    if (!m_writer.joinable()) {
        m_writer = std::thread{[this] { util::RunNamedThread("blkwrite", [this] { WriterLoop(); }); }};
    }
}

bool BlockWriteQueue::Store(NodeId peer, const std::shared_ptr<const CBlock>& block, const PendingBlockWrite& write)
{
    bool stored{false};
    // Refused after all (the failure was reported through BlockChecked): nothing to activate,
    // even when the block's data is stored and only the flush after it failed.
    const bool accepted = m_chainman.StoreAcceptedBlock(block, write, /*keep_for_connection=*/true, stored);
    if (m_stored) m_stored(peer, block, stored);
    return accepted && stored;
}

void BlockWriteQueue::Push(NodeId peer, std::shared_ptr<const CBlock> block, std::optional<PendingBlockWrite> write,
                           ReceivedBytes received)
{
    const uint256 hash = GetBlockIdentity(*block);
    if (write) write->serialized = received.block;
    // Freed after m_mutex is let go.
    std::vector<std::shared_ptr<const CBlock>> released;
    {
        WAIT_LOCK(m_mutex, lock);
        m_room_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || m_queue.size() < MAX_QUEUED; });
        released.swap(m_released);
        if (!m_stop) {
            Enqueue(Entry{peer, hash, std::move(block), std::move(write), std::move(received)});
            write.reset();
        }
    }
    // Stopped: the reserved room is still written, so that no reservation is left behind unused;
    // the block connects at the next start.
    if (write) (void)Store(peer, block, *write);
    m_work_cv.notify_all();
}

void BlockWriteQueue::TryPush(std::shared_ptr<const CBlock> block)
{
    const uint256 hash = GetBlockIdentity(*block);
    {
        LOCK(m_mutex);
        if (m_stop || m_queue.size() >= MAX_QUEUED) return;
        Enqueue(Entry{/*peer=*/-1, hash, std::move(block), std::nullopt, {}});
    }
    m_work_cv.notify_all();
}

void BlockWriteQueue::Connected(const uint256& hash)
{
    bool dropped{false};
    {
        LOCK(m_mutex);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            // A copy whose write is to come keeps its room: the writer writes it and finds the
            // block stored already.
            if (it->hash == hash && !it->write) {
                m_released.push_back(std::move(it->block));
                it = m_queue.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
    }
    if (dropped) m_room_cv.notify_all();
}

void BlockWriteQueue::WaitFor(NodeId peer)
{
    WAIT_LOCK(m_mutex, lock);
    m_room_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || !Pending(peer); });
}

bool BlockWriteQueue::Busy() const
{
    LOCK(m_mutex);
    return m_activating.has_value() || !m_queue.empty();
}

void BlockWriteQueue::Stop()
{
    {
        LOCK(m_mutex);
        m_stop = true;
    }
    m_room_cv.notify_all();
    m_work_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_writer.joinable()) m_writer.join();
    m_sync_ahead.Stop();
    std::deque<Entry> dropped;
    std::vector<std::shared_ptr<const CBlock>> released;
    {
        LOCK(m_mutex);
        dropped.swap(m_queue);
        released.swap(m_released);
    }
    m_room_cv.notify_all();
}

void BlockWriteQueue::Loop()
{
    const auto ready = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) {
        // A block is a candidate only once it is stored: the front waits for its write.
        return m_stop || (!m_queue.empty() && !m_queue.front().write);
    };
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        if (!m_stop && m_queue.empty() && !m_released.empty()) {
            // Nothing queued: freeing them here holds nothing up, and they are not left for a
            // Push that may not come for a while.
            std::vector<std::shared_ptr<const CBlock>> released;
            released.swap(m_released);
            lock.unlock();
            released.clear();
            lock.lock();
            continue;
        }
        m_work_cv.wait(lock, ready);
        if (m_stop) return;
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        m_activating = entry.peer;
        lock.unlock();
        m_room_cv.notify_all();
        // A failure was logged, and reported as fatal where it is one; the peer's verdict came
        // through BlockChecked. Nothing here can do better than the next activation.
        (void)m_chainman.ActivateNewBlock(entry.block);
        lock.lock();
        m_released.push_back(std::move(entry.block));
        m_activating.reset();
        m_room_cv.notify_all();
    }
}

void BlockWriteQueue::WriterLoop()
{
    const auto next = [this]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) {
        return std::ranges::find_if(m_queue, [](const Entry& entry) { return entry.write && !entry.writing; });
    };
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        // Past a stop every queued write is still done: its room is reserved, and the last flush
        // is to find the block stored or never received.
        m_work_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || next() != m_queue.end(); });
        const auto it = next();
        if (it == m_queue.end()) return;
        it->writing = true;
        const NodeId peer = it->peer;
        const std::shared_ptr<const CBlock> block = it->block;
        const PendingBlockWrite write = *it->write;
        ReceivedBytes received{std::move(it->received)};
        lock.unlock();
        const bool stored = Store(peer, block, write);
        if (stored) m_sync_ahead.Written(write.size);
        // Handed back before the lock is taken again: the peer's transport has its own locks.
        received = {};
        lock.lock();
        // Neither Connected nor Stop takes an entry out while it is written.
        const auto written = std::ranges::find_if(m_queue, [](const Entry& entry) { return entry.writing; });
        if (stored) {
            written->write.reset();
            written->writing = false;
        } else {
            m_queue.erase(written);
        }
        lock.unlock();
        // The activation waits for the front's write; Push and WaitFor for an entry that left.
        m_work_cv.notify_all();
        if (!stored) m_room_cv.notify_all();
        lock.lock();
    }
}
