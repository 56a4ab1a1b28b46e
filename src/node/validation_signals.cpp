#include <node/validation_signals.h>

#include <kernel/chain.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/sync.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <unordered_map>
#include <utility>

namespace {

/** One delivery to one subscriber running on this thread. Deliveries nest (a synchronous event
 *  raised from inside a callback), so the frames form a stack through `outer`. */
struct DeliveryFrame {
    const void* entry;
    DeliveryFrame* outer;
};

/** One queued callback of a hub running on this thread. */
struct QueueFrame {
    uint64_t hub;
    QueueFrame* outer;
};

thread_local DeliveryFrame* t_deliveries{nullptr};
thread_local QueueFrame* t_queue_callbacks{nullptr};
// The last hub whose queue this thread has serviced (0: none). Thread-local rather than a
// recorded thread id, because ids are reused once a thread ends while this dies with it.
thread_local uint64_t t_serviced_hub{0};
// The hub whose FlushQueuedCallbacks runs on this thread; its callbacks do not make this thread
// the queue's servicing thread.
thread_local uint64_t t_flushing_hub{0};

std::atomic<uint64_t> g_next_hub_id{1};

} // namespace

struct ValidationSignals::Subscribers {
    struct Entry {
        std::shared_ptr<CValidationInterface> callbacks;
        //! Deliveries to it running now, on any thread.
        int active{0};
        //! No new delivery starts; the entry goes once `active` is 0 and no unregister holds it.
        bool removed{false};
        //! An unregister call is between its wait and OnUnregister and still uses the entry.
        bool held_by_unregister{false};
    };
    using Iterator = std::list<Entry>::iterator;

    const uint64_t hub_id{g_next_hub_id.fetch_add(1, std::memory_order_relaxed)};

    Mutex mutex;
    std::condition_variable delivery_done;
    // A list, so that iterators held by running deliveries survive other insertions and removals.
    std::list<Entry> list GUARDED_BY(mutex);
    std::unordered_map<CValidationInterface*, Iterator> by_ptr GUARDED_BY(mutex);

    /** Deliveries to `it` that the calling thread itself is inside. */
    static int OwnDeliveries(Iterator it)
    {
        int count{0};
        for (const DeliveryFrame* frame{t_deliveries}; frame; frame = frame->outer) {
            if (frame->entry == &*it) ++count;
        }
        return count;
    }

    /** Erases `it` once nothing uses it any more. */
    void EraseIfUnused(Iterator it) EXCLUSIVE_LOCKS_REQUIRED(mutex)
    {
        if (it->removed && it->active == 0 && !it->held_by_unregister) list.erase(it);
    }

    /**
     * Unregisters the given entries: stops deliveries, waits for those on other threads, calls
     * OnUnregister without the lock, then erases what no delivery still uses. A delivery that
     * the calling thread is inside (a subscriber unregistering from its own callback) cannot be
     * waited for; that delivery erases the entry when it returns.
     */
    void Unregister(UniqueLock<Mutex>& lock, const std::vector<Iterator>& entries) EXCLUSIVE_LOCKS_REQUIRED(mutex, lock)
    {
        for (Iterator it : entries) {
            it->removed = true;
            it->held_by_unregister = true;
            by_ptr.erase(it->callbacks.get());
        }
        for (Iterator it : entries) {
            const int own{OwnDeliveries(it)};
            delivery_done.wait(lock, [&] { return it->active == own; });
        }
        lock.unlock();
        for (Iterator it : entries) it->callbacks->OnUnregister();
        lock.lock();
        for (Iterator it : entries) {
            it->held_by_unregister = false;
            EraseIfUnused(it);
        }
    }
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_subscribers{std::make_unique<Subscribers>()}, m_task_runner{std::move(Assert(task_runner))}
{
}

ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::RegisterSharedInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    Assert(callbacks);
    Subscribers& s{*m_subscribers};
    LOCK(s.mutex);
    // Registering twice would deliver every event twice; the first registration stands.
    if (s.by_ptr.count(callbacks.get())) return;
    CValidationInterface* const ptr{callbacks.get()};
    s.list.push_back(Subscribers::Entry{std::move(callbacks)});
    s.by_ptr.emplace(ptr, std::prev(s.list.end()));
}

void ValidationSignals::RegisterValidationInterface(CValidationInterface* callbacks)
{
    // The caller keeps ownership: the hub's reference must never delete it.
    RegisterSharedInterface(std::shared_ptr<CValidationInterface>{Assert(callbacks), [](CValidationInterface*) {}});
}

void ValidationSignals::UnregisterSharedInterface(const std::shared_ptr<CValidationInterface>& callbacks)
{
    UnregisterInterface(callbacks.get());
}

void ValidationSignals::UnregisterInterface(CValidationInterface* callbacks)
{
    Subscribers& s{*m_subscribers};
    WAIT_LOCK(s.mutex, lock);
    const auto found{s.by_ptr.find(callbacks)};
    if (found == s.by_ptr.end()) return;
    s.Unregister(lock, {found->second});
}

void ValidationSignals::UnregisterAll()
{
    Subscribers& s{*m_subscribers};
    WAIT_LOCK(s.mutex, lock);
    std::vector<Subscribers::Iterator> entries;
    for (auto it{s.list.begin()}; it != s.list.end(); ++it) {
        if (!it->removed) entries.push_back(it);
    }
    s.Unregister(lock, entries);
}

template <typename F>
void ValidationSignals::ForEach(const F& func)
{
    Subscribers& s{*m_subscribers};
    WAIT_LOCK(s.mutex, lock);
    for (auto it{s.list.begin()}; it != s.list.end();) {
        if (it->removed) {
            ++it;
            continue;
        }
        ++it->active;
        // Restores the bookkeeping however the callback ends, so an exception cannot leave an
        // unregister waiting forever.
        struct Delivery {
            Subscribers& s;
            UniqueLock<Mutex>& lock;
            Subscribers::Iterator& it;
            DeliveryFrame frame;
            Delivery(Subscribers& s_in, UniqueLock<Mutex>& lock_in, Subscribers::Iterator& it_in)
                : s{s_in}, lock{lock_in}, it{it_in}, frame{&*it_in, t_deliveries}
            {
                t_deliveries = &frame;
                lock.unlock();
            }
            ~Delivery()
            {
                lock.lock();
                t_deliveries = frame.outer;
                --it->active;
                if (it->removed) s.delivery_done.notify_all();
            }
            Delivery(const Delivery&) = delete;
            Delivery& operator=(const Delivery&) = delete;
        };
        {
            Delivery delivery{s, lock, it};
            func(*it->callbacks);
        }
        const auto current{it++};
        s.EraseIfUnused(current);
    }
}

template <typename F>
void ValidationSignals::Enqueue(F func)
{
    m_task_runner->insert([this, func = std::move(func)] {
        const uint64_t hub{m_subscribers->hub_id};
        if (t_flushing_hub != hub) t_serviced_hub = hub;
        QueueFrame frame{hub, t_queue_callbacks};
        t_queue_callbacks = &frame;
        struct Pop {
            QueueFrame& frame;
            ~Pop() { t_queue_callbacks = frame.outer; }
        } pop{frame};
        func();
    });
}

void ValidationSignals::CallFunctionInValidationInterfaceQueue(std::function<void()> func)
{
    Enqueue(std::move(func));
}

void ValidationSignals::FlushQueuedCallbacks()
{
    const uint64_t outer{t_flushing_hub};
    t_flushing_hub = m_subscribers->hub_id;
    struct Restore {
        uint64_t value;
        ~Restore() { t_flushing_hub = value; }
    } restore{outer};
    m_task_runner->flush();
}

size_t ValidationSignals::PendingCallbackCount()
{
    return m_task_runner->size();
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    // Waiting on the thread that must run the marker, or from inside a queued callback that
    // the marker queues behind, would never return.
    const uint64_t hub{m_subscribers->hub_id};
    bool inside_queue_callback{false};
    for (const QueueFrame* frame{t_queue_callbacks}; frame; frame = frame->outer) {
        if (frame->hub == hub) inside_queue_callback = true;
    }
    Assert(!inside_queue_callback);
    Assert(t_serviced_hub != hub);
    util::WaitForQueuedCallbacks(*m_task_runner);
}

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    Enqueue([this, new_tip, fork, initial_download] {
        ForEach([&](CValidationInterface& c) { c.UpdatedBlockTip(new_tip, fork, initial_download); });
    });
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
{
    ForEach([&](CValidationInterface& c) { c.ActiveTipChange(new_tip, initial_download); });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    Enqueue([this, tx, mempool_sequence] {
        ForEach([&](CValidationInterface& c) { c.TransactionAddedToMempool(tx, mempool_sequence); });
    });
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                                      uint64_t mempool_sequence)
{
    Enqueue([this, tx, reason, mempool_sequence] {
        ForEach([&](CValidationInterface& c) { c.TransactionRemovedFromMempool(tx, reason, mempool_sequence); });
    });
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& removed,
                                                           unsigned int block_height)
{
    LogDebug(VLLog::VALIDATION, "Enqueuing %s: block height=%s txs removed=%s\n", "MempoolTransactionsRemovedForBlock",
             block_height, removed.size());
    Enqueue([this, removed, block_height] {
        ForEach([&](CValidationInterface& c) { c.MempoolTransactionsRemovedForBlock(removed, block_height); });
    });
}

void ValidationSignals::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                       const CBlockIndex* index)
{
    Enqueue([this, role, block, index] {
        ForEach([&](CValidationInterface& c) { c.BlockConnected(role, block, index); });
    });
}

void ValidationSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
{
    Enqueue([this, block, index] {
        ForEach([&](CValidationInterface& c) { c.BlockDisconnected(block, index); });
    });
}

void ValidationSignals::ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator)
{
    Enqueue([this, role, locator] {
        ForEach([&](CValidationInterface& c) { c.ChainStateFlushed(role, locator); });
    });
}

void ValidationSignals::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    ForEach([&](CValidationInterface& c) { c.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    ForEach([&](CValidationInterface& c) { c.NewPoWValidBlock(index, block); });
}

void ValidationSignals::NewBlockTemplate(const std::shared_ptr<const node::CBlockTemplate>& block_template)
{
    ForEach([&](CValidationInterface& c) { c.NewBlockTemplate(block_template); });
}
