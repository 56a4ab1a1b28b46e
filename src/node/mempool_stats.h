#ifndef HALMIRET_NODE_MEMPOOL_STATS_H
#define HALMIRET_NODE_MEMPOOL_STATS_H

// A time series of the memory pool's state for the interface's chart and getmempoolstats. The
// recorder keeps at most one sample per three seconds, the newest always holding the latest
// state recorded, and, every 100 samples, thins its oldest
// samples so that the store stays near a memory target. It is off until a non-zero target is
// set.
//
// Thread safety: every member may be called from any thread. AddSample is cheap and may be
// called with cs_main and the pool lock held: the recorder takes no other lock under its own,
// and `samples_changed` is raised under it (the lock is recursive, so a handler may read).

#include <json/univalue.h>
#include <util/sync.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

class ArgsManager;

static constexpr uint64_t DEFAULT_STATS_MAX_MEMORY_TARGET{10 * 1024 * 1024};

/** One sample; 32 bytes in the store. */
struct MempoolStatsSample {
    uint32_t m_time_delta; //!< seconds from the recorder's start time
    int64_t m_tx_count;
    int64_t m_dyn_mem_usage;
    int64_t m_min_fee_per_k;
};

class MempoolStatsRecorder
{
public:
    /** The process-wide recorder. */
    static MempoolStatsRecorder& Instance();

    MempoolStatsRecorder() = default;
    MempoolStatsRecorder(const MempoolStatsRecorder&) = delete;
    MempoolStatsRecorder& operator=(const MempoolStatsRecorder&) = delete;

    /** Switches recording on for a non-zero target, off for 0. */
    void SetMemoryTarget(uint64_t bytes);
    /** Records a sample unless off; within two seconds of the newest one (or with a clock that
     *  went back) the newest sample takes the new values instead. */
    void AddSample(int64_t tx_count, int64_t dyn_mem_usage, int64_t min_fee_per_k);
    /**
     * Copies of the samples from the first at or after `from` up to the last not after `to`
     * (every sample when both are 0); sets the bounds to the times of the first and last sample
     * returned. Nothing (bounds unchanged) when off or empty.
     */
    std::vector<MempoolStatsSample> Samples(uint64_t& from, uint64_t& to) const;
    /** Bytes the store holds allocated. */
    uint64_t StoreMemoryUsage() const;

    boost::signals2::signal<void()> samples_changed;

private:
    mutable RecursiveMutex m_mutex;
    std::atomic<bool> m_enabled{false};
    uint64_t m_memory_target GUARDED_BY(m_mutex){0};
    uint64_t m_start_time GUARDED_BY(m_mutex){0};
    std::vector<MempoolStatsSample> m_samples GUARDED_BY(m_mutex);
    uint64_t m_count_since_thinning GUARDED_BY(m_mutex){0};

    void Thin() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
};

/** Registers -statsenable and -statsmaxmemorytarget. */
void AddStatsOptions(ArgsManager& args);
/** Switches the process-wide recorder on when -statsenable is set; always true. */
[[nodiscard]] bool ApplyStatsOptions(const ArgsManager& args);
/** The result of getmempoolstats: {"time_from", "time_to", "samples": [[offset, count, usage, fee], ...]}. */
UniValue MempoolStatsToJSON(const MempoolStatsRecorder& recorder);

#endif
