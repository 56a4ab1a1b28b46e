#include <validation_readahead.h>

#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/thread.h>

#include <algorithm>
#include <exception>
#include <utility>

BlockReadAhead::BlockReadAhead(const node::BlockManager& blockman, Prepare prepare, size_t budget_bytes)
    : m_blockman{blockman}, m_prepare{std::move(prepare)}, m_budget_bytes{budget_bytes}
{}

size_t BlockReadAhead::HeldBytes() const
{
    size_t held = 0;
    for (const Slot& slot : m_slots) held += slot.bytes;
    return held;
}

BlockReadAhead::~BlockReadAhead() { Stop(); }

void BlockReadAhead::Plan(const std::vector<Request>& next)
{
    bool added{false};
    {
        LOCK(m_mutex);
        size_t kept = 0;
        while (kept < m_slots.size() && kept < next.size() && m_slots[kept].request.index == next[kept].index &&
               m_slots[kept].request.pos == next[kept].pos) {
            ++kept;
        }
        // A read under way for a dropped slot finds its slot gone and throws the block away.
        m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(kept), m_slots.end());
        for (size_t i = kept; i < next.size(); ++i) {
            m_slots.push_back(Slot{next[i], m_next_id++, SlotState::PENDING, nullptr});
        }
        added = kept < next.size();
        // A node that only connects blocks as they arrive plans nothing and needs no helper.
        if (!m_thread.joinable() && !m_slots.empty()) {
            m_stop = false;
            m_thread = std::thread{[this] { util::RunNamedThread("blockread", [this] { Loop(); }); }};
        }
    }
    // Only new reads are news to the helper: a plan a sync makes at every block, with the blocks
    // in memory already, would otherwise wake it for nothing beside the script checks.
    if (added) m_cv.notify_all();
}

std::shared_ptr<const CBlock> BlockReadAhead::Take(const CBlockIndex* index, const FlatFilePos& pos)
{
    WAIT_LOCK(m_mutex, lock);
    const auto found = std::ranges::find_if(m_slots, [&](const Slot& s) { return s.request.index == index; });
    if (found == m_slots.end() || found->request.pos != pos) {
        m_slots.clear();
        return nullptr;
    }
    const uint64_t id = found->id;
    m_slots.erase(m_slots.begin(), found);
    // The blocks dropped were counted against the budget: the helper may read on.
    m_cv.notify_all();
    // The helper reads in plan order, so the slot is the next it reads if it has not yet.
    m_cv.wait(lock,
              [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || m_slots.front().state == SlotState::DONE; });
    if (m_stop || m_slots.empty() || m_slots.front().id != id) return nullptr;
    std::shared_ptr<const CBlock> block = std::move(m_slots.front().block);
    m_slots.pop_front();
    lock.unlock();
    m_cv.notify_all();
    return block;
}

void BlockReadAhead::Stop()
{
    {
        LOCK(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    LOCK(m_mutex);
    m_slots.clear();
}

void BlockReadAhead::Loop()
{
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        auto pending = m_slots.end();
        m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) {
            pending = std::ranges::find_if(m_slots, [](const Slot& s) { return s.state == SlotState::PENDING; });
            if (m_stop) return true;
            if (pending == m_slots.end()) return false;
            const size_t held = HeldBytes();
            return held == 0 || held < m_budget_bytes;
        });
        if (m_stop) return;
        pending->state = SlotState::READING;
        const Request request = pending->request;
        const uint64_t id = pending->id;
        lock.unlock();

        auto block = std::make_shared<CBlock>();
        bool ok = m_blockman.ReadBlock(*block, request.pos, request.hash);
        size_t bytes = 0;
        if (ok) {
            try {
                for (const CTransactionRef& tx : block->vtx) bytes += CheckedSerializeSize(*tx);
                if (m_prepare) m_prepare(*block);
            } catch (const std::exception&) {
                // The connecting thread does the same work again and meets the failure there.
            }
        }

        lock.lock();
        const auto slot = std::ranges::find_if(m_slots, [&](const Slot& s) { return s.id == id; });
        if (slot != m_slots.end()) {
            slot->state = SlotState::DONE;
            if (ok) {
                slot->block = std::move(block);
                slot->bytes = bytes;
            }
        }
        m_cv.notify_all();
    }
}
