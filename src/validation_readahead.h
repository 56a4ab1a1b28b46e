#ifndef HALMIRET_VALIDATION_READAHEAD_H
#define HALMIRET_VALIDATION_READAHEAD_H

// BlockReadAhead: reads the stored blocks a chain activation is about to connect on a helper
// thread, while the activation connects the one before them.
//
// Reading a block from its file, deserialising it (which hashes every transaction, witness
// included) and its context-free checks cost a few per cent of connecting a block full of
// signatures, and all of it is serial: the script checks of a block wait for its block. Here it
// runs beside the connection of the previous block instead.
//
// The read-ahead decides nothing. Blocks still connect in chain order on the activating thread,
// which holds the main lock as before; a block read here is handed over only for the entry and
// file position it was asked for, after the read checked the block's identity against the
// entry's hash. A block not read ahead, read under an older plan, or whose read failed (a missing
// file, damaged bytes) yields nothing, and the caller reads it itself, so every failure is
// reported where and as it was without the read-ahead.
//
// Memory: the helper reads ahead of the connecting thread only while the blocks it has read and
// not yet handed over come to less than the budget given at construction; the block that is read
// first is always read, however large, so a plan is never stuck behind one big block.
//
// Threads: one helper, "blockread", started by the first plan that is not empty and joined by
// Stop or the destructor. Plan and Take are for one thread at a time (the chain state's
// activation); the helper never takes the main lock, so Take may wait for it under that lock.

#include <node/flatfile.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class CBlock;
class CBlockIndex;
namespace node {
class BlockManager;
} // namespace node

class BlockReadAhead
{
public:
    //! One block to read: the entry it is for, where it is stored and the hash it must have.
    struct Request {
        const CBlockIndex* index;
        FlatFilePos pos;
        uint256 hash;
    };
    //! Run on the helper after a successful read, before the block is handed over: work on the
    //! block alone that its connection would otherwise do first (the context-free checks).
    using Prepare = std::function<void(const CBlock&)>;

    //! The default memory budget: a few dozen full blocks, a small part of the coin cache.
    static constexpr size_t DEFAULT_BUDGET_BYTES{64 << 20};

    BlockReadAhead(const node::BlockManager& blockman, Prepare prepare, size_t budget_bytes = DEFAULT_BUDGET_BYTES);
    BlockReadAhead(const BlockReadAhead&) = delete;
    BlockReadAhead& operator=(const BlockReadAhead&) = delete;
    ~BlockReadAhead();

    /** The blocks to connect next, in order, replacing any earlier plan: reads already done or
     *  under way for the same entries at the same positions are kept, the others dropped. */
    void Plan(const std::vector<Request>& next);

    /** The block read for `index` at `pos`, waiting for its read (at most the one under way and
     *  its own); null when it was not planned at that position, its read failed, or the helper
     *  is stopped. Drops the plan up to and including it (the whole plan when it was not in it). */
    std::shared_ptr<const CBlock> Take(const CBlockIndex* index, const FlatFilePos& pos);

    /** Stops and joins the helper after the read it is doing; Take yields nothing afterwards,
     *  Plan starts it again. */
    void Stop();

private:
    enum class SlotState { PENDING, READING, DONE };
    struct Slot {
        Request request;
        uint64_t id;
        SlotState state{SlotState::PENDING};
        //! Null after a failed read.
        std::shared_ptr<const CBlock> block;
        //! The block's serialised size, once read.
        size_t bytes{0};
    };

    void Loop() LOCKS_EXCLUDED(m_mutex);
    /** The bytes of the blocks read and not handed over. */
    size_t HeldBytes() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    const node::BlockManager& m_blockman;
    const Prepare m_prepare;
    const size_t m_budget_bytes;

    Mutex m_mutex;
    std::condition_variable m_cv;
    //! The plan, in chain order.
    std::deque<Slot> m_slots GUARDED_BY(m_mutex);
    uint64_t m_next_id GUARDED_BY(m_mutex){0};
    bool m_stop GUARDED_BY(m_mutex){false};
    //! Started under m_mutex by Plan and joined by Stop without it: both are the planning
    //! thread's, and the helper never touches it.
    std::thread m_thread;
};

#endif // HALMIRET_VALIDATION_READAHEAD_H
