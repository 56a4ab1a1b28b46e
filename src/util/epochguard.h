#ifndef HALMIRET_UTIL_EPOCHGUARD_H
#define HALMIRET_UTIL_EPOCHGUARD_H

// A traversal epoch: lets a walk over linked objects tell in constant time whether it has seen
// an object already, without a side set. Each object carries a `Marker`; a walk opens a `Guard`,
// which moves the epoch past every marker set so far, and `visited` then answers "seen in this
// walk?" and marks the object. One walk at a time; the owner's lock serialises them.

#include <util/check.h>

#include <cstdint>

class Epoch
{
public:
    class Marker
    {
        uint64_t m_marker{0};
        friend class Epoch;
    };

    Epoch() = default;
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;

    bool guarded() const { return m_guarded; }

    class Guard
    {
    public:
        explicit Guard(Epoch& epoch) : m_epoch{epoch}
        {
            Assert(!m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch_count;
            m_epoch.m_guarded = true;
        }
        ~Guard()
        {
            Assert(m_epoch.m_guarded);
            // Moving on at the end too keeps markers set in this walk below the next epoch.
            ++m_epoch.m_raw_epoch_count;
            m_epoch.m_guarded = false;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Epoch& m_epoch;
    };

    /** True when `marker` was already visited in the current walk; otherwise marks it. */
    bool visited(Marker& marker) const
    {
        Assert(m_guarded);
        if (marker.m_marker < m_raw_epoch_count) {
            marker.m_marker = m_raw_epoch_count;
            return false;
        }
        return true;
    }

private:
    uint64_t m_raw_epoch_count{0};
    bool m_guarded{false};
};

#endif
