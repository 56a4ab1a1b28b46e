#ifndef HALMIRET_HTTP_REPLYBUDGET_H
#define HALMIRET_HTTP_REPLYBUDGET_H

// ReplyBudget: the memory that the batch replies being built take together. Each batch holds a
// share and resizes it to what its reply costs in memory before the reply grows. Replies grow as
// they are built, so shares that fitted together may pass the capacity later: a growth that would
// take the total past it is refused unless the share is the oldest one alive (made first). The
// oldest is always granted, so it completes, and a lone batch is bounded by its own reply limit
// only; a refused batch retried later comes next once the batches begun before it are done.
// Shrinking is always granted, and a share gives back what it holds when it is destroyed.
//
// Thread safety: shares of one budget may be resized from any number of threads at once; the
// budget must outlive its shares.

#include <util/sync.h>

#include <cstddef>
#include <cstdint>
#include <set>

class ReplyBudget
{
public:
    explicit ReplyBudget(size_t capacity) : m_capacity{capacity} {}
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    void SetCapacity(size_t capacity);
    /** The memory all shares hold together. */
    size_t InUse() const;

    class Share
    {
    public:
        explicit Share(ReplyBudget& budget);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        /** Makes the share hold `bytes`: true, or false with nothing changed when that would take
         *  the budget past its capacity and an older share is alive. */
        [[nodiscard]] bool Resize(size_t bytes);

    private:
        ReplyBudget& m_budget;
        //! The share's place in the order they were made; set once, by the constructor.
        uint64_t m_order{0};
        size_t m_bytes{0};
    };

private:
    mutable Mutex m_mutex;
    size_t m_capacity GUARDED_BY(m_mutex);
    size_t m_in_use GUARDED_BY(m_mutex){0};
    uint64_t m_next_order GUARDED_BY(m_mutex){0};
    //! The order of every share alive.
    std::set<uint64_t> m_alive GUARDED_BY(m_mutex);
};

#endif // HALMIRET_HTTP_REPLYBUDGET_H
