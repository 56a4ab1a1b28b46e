#ifndef HALMIRET_NODE_TIMEOFFSETS_H
#define HALMIRET_NODE_TIMEOFFSETS_H

// TimeOffsets: a sliding sample of the clock offsets (peer's clock minus ours, whole seconds) that
// outbound peers reported in their "version" messages, their median, and the node warning that
// the local clock is out of step with the network. The offsets are only observed: nothing adjusts
// the node's time from them.
//
// Thread-safe: Add and Median take the sample's own mutex; WarnIfOutOfSync releases it before it
// touches the warnings, which have their own lock. Any thread may call any member.

#include <util/sync.h>

#include <chrono>
#include <cstddef>
#include <deque>

namespace node {
class Warnings;
}

/** Samples kept; the oldest is dropped first. */
inline constexpr size_t TIME_OFFSET_MAX_SAMPLES{50};
/** With fewer samples the median is 0 s. */
inline constexpr size_t TIME_OFFSET_MIN_SAMPLES{5};
/** An absolute median above this raises the clock warning. */
inline constexpr std::chrono::seconds TIME_OFFSET_WARN_THRESHOLD{std::chrono::minutes{10}};

class TimeOffsets
{
public:
    explicit TimeOffsets(node::Warnings& warnings) : m_warnings{warnings} {}
    TimeOffsets(const TimeOffsets&) = delete;
    TimeOffsets& operator=(const TimeOffsets&) = delete;

    /** Appends a sample, dropping the oldest when TIME_OFFSET_MAX_SAMPLES are held. */
    void Add(std::chrono::seconds offset);
    /** 0 s below TIME_OFFSET_MIN_SAMPLES samples; otherwise the sorted sample's element at
     *  count / 2 (the upper middle one for an even count). */
    std::chrono::seconds Median() const;
    /** Sets the clock warning while the median's absolute value exceeds the threshold (true) and
     *  removes it otherwise (false). */
    bool WarnIfOutOfSync() const;

private:
    mutable Mutex m_mutex;
    std::deque<std::chrono::seconds> m_offsets GUARDED_BY(m_mutex); // oldest first
    node::Warnings& m_warnings;
};

#endif // HALMIRET_NODE_TIMEOFFSETS_H
