/*
 * Keeps a bounded window of clock offsets and turns its median into a warning that is raised or
 * withdrawn. Add fills the window; WarnIfOutOfSync asks Median for the current value on each call,
 * so the warning changes only when that method is called.
 */
#include <node/timeoffsets.h>

#include <node/warnings.h>
#include <util/logging.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

void TimeOffsets::Add(std::chrono::seconds offset)
{
    // Taken under the lock, so that the log line below needs no access to the shared deque.
    size_t count{0};
    {
        LOCK(m_mutex);
        if (m_offsets.size() >= TIME_OFFSET_MAX_SAMPLES) m_offsets.pop_front();
        m_offsets.push_back(offset);
        count = m_offsets.size();
    }
    LogDebug(VLLog::LogFlags::NET, "Added time offset %+ds, total samples %d\n", static_cast<int64_t>(offset.count()),
             count);
}

std::chrono::seconds TimeOffsets::Median() const
{
    std::vector<std::chrono::seconds> sorted;
    {
        LOCK(m_mutex);
        // Zero lies within the threshold, so too small a sample also withdraws the warning.
        if (m_offsets.size() < TIME_OFFSET_MIN_SAMPLES) return std::chrono::seconds{0};
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    // Selecting the middle reorders the elements, hence the copy: the deque must stay in order of
    // age for Add. Offsets 900, -20, 700, 0, 5 and 1000 give index 3, which is 700 s.
    const auto middle = sorted.begin() + sorted.size() / 2;
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    // The limit is inclusive: 600 s either way is in sync, 601 s is not. The smallest value is
    // tested first because negating it would overflow.
    const std::chrono::seconds median = Median();
    // The smallest value has no absolute value of its own; it counts as out of sync.
    if (median.count() != std::numeric_limits<std::chrono::seconds::rep>::min() &&
        std::chrono::abs(median) <= TIME_OFFSET_WARN_THRESHOLD) {
        m_warnings.Remove(node::Warning::CLOCK_OUT_OF_SYNC);
        return false;
    }
    const bilingual_str message = tinyformat::FormatBilingual(
        TranslateLiteral("Your computer's date and time appear to be more than %d minutes out of sync with the network, "
                         "this may lead to consensus failure. After you've confirmed your computer's clock, this message "
                         "should no longer appear when you restart your node. Without a restart, it should stop showing "
                         "automatically after you've connected to a sufficient number of new outbound peers, which may "
                         "take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and "
                         "`getnetworkinfo` RPC methods to get more info."),
        std::chrono::duration_cast<std::chrono::minutes>(TIME_OFFSET_WARN_THRESHOLD).count());
    LogWarning("%s\n", message.original);
    m_warnings.Add(node::Warning::CLOCK_OUT_OF_SYNC, message);
    return true;
}
