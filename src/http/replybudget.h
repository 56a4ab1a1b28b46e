#ifndef HALMIRET_HTTP_REPLYBUDGET_H
#define HALMIRET_HTTP_REPLYBUDGET_H

// ReplyBudget: the memory that the batch replies being built take together. Each batch holds a
// share and resizes it to what its reply costs in memory before the reply grows. A resize that
// would take the total past the budget's capacity is refused while any other share holds memory;
// a share alone is always granted, so a lone batch is bounded by its own reply limit only.
// Shrinking is always granted, and a share gives back what it holds when it is destroyed.
//
// Thread safety: shares of one budget may be resized from any number of threads at once; the
// budget must outlive its shares.

#include <util/sync.h>

#include <cstddef>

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
        explicit Share(ReplyBudget& budget) : m_budget{budget} {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        /** Makes the share hold `bytes`: true, or false with nothing changed when that would take
         *  the budget past its capacity while another share holds memory. */
        [[nodiscard]] bool Resize(size_t bytes);

    private:
        ReplyBudget& m_budget;
        size_t m_bytes{0};
    };

private:
    mutable Mutex m_mutex;
    size_t m_capacity GUARDED_BY(m_mutex);
    size_t m_in_use GUARDED_BY(m_mutex){0};
    //! Shares holding more than nothing.
    size_t m_holders GUARDED_BY(m_mutex){0};
};

#endif // HALMIRET_HTTP_REPLYBUDGET_H
