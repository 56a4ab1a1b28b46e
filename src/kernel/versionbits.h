#ifndef HALMIRET_KERNEL_VERSIONBITS_H
#define HALMIRET_KERNEL_VERSIONBITS_H

// Version-bits deployments: the per-period state machine of soft forks signalled through bits of
// the block version, its signalling statistics, and the cache that validation, block assembly
// and the RPC layer query.
//
// A deployment's state is the same for every block of a period; it is computed at the last
// entry of each period and cached under that entry, so a warm query touches only the periods
// since the last cached one. Entries passed in belong to the caller's block index and must stay
// alive (and keep their address) while a cache refers to them; callers hold cs_main.
//
// The checkers keep no state of their own and may be used from any thread with a cache the caller
// owns. VersionBitsCache owns one cache per deployment behind one mutex, which serialises its
// state queries, block-version computation and clearing; its SignalStats takes no lock.

#include <consensus/params.h>
#include <util/sync.h>

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

class CBlockIndex;

enum class ThresholdState : uint32_t {
    DEFINED = 0,
    STARTED = 1,
    LOCKED_IN = 2,
    ACTIVE = 3,
    FAILED = 4,
    EXPIRED = 5,
};

/** "defined", "started", "locked_in", "active", "failed" or "expired". */
std::string_view ThresholdStateName(ThresholdState state);

/** State of the period after each period's last entry; the null entry stands for "before
 *  genesis". */
using ThresholdConditionCache = std::map<const CBlockIndex*, ThresholdState>;

/** Signalling within the period that contains one entry. */
struct ThresholdStats {
    int32_t period{0};
    int32_t threshold{0};
    //! Blocks of the period up to and including the entry.
    int32_t elapsed{0};
    //! Of those, the ones that signal.
    int32_t count{0};
    //! Whether the threshold can still be reached within this period.
    bool possible{false};
};

/** The state machine of one deployment, over the schedule its subclass reads from the
 *  parameters. Never owned or destroyed through this base. */
class AbstractThresholdConditionChecker
{
public:
    /** The state for the block after `pindexPrev` (null for the genesis block). Fills `cache`. */
    ThresholdState GetStateFor(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                               ThresholdConditionCache& cache) const;
    /** The first height from which that state holds; 0 for DEFINED and for always-active or
     *  never-active deployments. */
    int GetStateSinceHeightFor(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                               ThresholdConditionCache& cache) const;
    /** Statistics of the period containing `entry` (zero counts for null); `signals`, when given,
     *  receives one flag per block of the period so far, oldest first. */
    ThresholdStats ThresholdStatsFor(const CBlockIndex* entry, const Consensus::Params& params,
                                     std::vector<bool>* signals = nullptr) const;

protected:
    AbstractThresholdConditionChecker() = default;
    ~AbstractThresholdConditionChecker() = default;

    virtual bool SignalsIn(const CBlockIndex* pindex, const Consensus::Params& params) const = 0;
    virtual int64_t StartTime(const Consensus::Params& params) const = 0;
    virtual int64_t TimeoutTime(const Consensus::Params& params) const = 0;
    virtual int32_t MinActivationHeight(const Consensus::Params& params) const = 0;
    virtual int32_t MaxActivationHeight(const Consensus::Params& params) const = 0;
    virtual int32_t ActiveDuration(const Consensus::Params& params) const = 0;
    virtual int32_t PeriodLength(const Consensus::Params& params) const = 0;
    virtual int32_t SignalThreshold(const Consensus::Params& params) const = 0;
};

/** The checker of one deployment of Consensus::Params::vVersionBitsDeployments. */
class VersionBitsConditionChecker final : public AbstractThresholdConditionChecker
{
public:
    explicit VersionBitsConditionChecker(Consensus::VersionBitsDeploymentId id) : m_id{static_cast<uint16_t>(id)} {}

protected:
    bool SignalsIn(const CBlockIndex* pindex, const Consensus::Params& params) const override;
    int64_t StartTime(const Consensus::Params& params) const override { return Dep(params).nStartTime; }
    int64_t TimeoutTime(const Consensus::Params& params) const override { return Dep(params).nTimeout; }
    int32_t MinActivationHeight(const Consensus::Params& params) const override { return Dep(params).min_activation_height; }
    int32_t MaxActivationHeight(const Consensus::Params& params) const override { return Dep(params).max_activation_height; }
    int32_t ActiveDuration(const Consensus::Params& params) const override { return Dep(params).active_duration; }
    int32_t PeriodLength(const Consensus::Params& params) const override
    {
        return static_cast<int32_t>(params.nMinerConfirmationWindow);
    }
    int32_t SignalThreshold(const Consensus::Params& params) const override;

private:
    const Consensus::VersionBitsDeployment& Dep(const Consensus::Params& params) const
    {
        return params.vVersionBitsDeployments[m_id];
    }

    uint16_t m_id;
};

/** The version bit of a deployment: 1 shifted left by its bit modulo 32. */
uint32_t DeploymentBitMask(const Consensus::Params& params, Consensus::VersionBitsDeploymentId id);

/** Version-bits states of every deployment, cached for the process's block index. */
class VersionBitsCache
{
public:
    VersionBitsCache() = default;
    VersionBitsCache(const VersionBitsCache&) = delete;
    VersionBitsCache& operator=(const VersionBitsCache&) = delete;

    ThresholdState DeploymentState(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                   Consensus::VersionBitsDeploymentId id);
    int DeploymentStateSince(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                             Consensus::VersionBitsDeploymentId id);
    /** Takes no lock: the statistics read only the entries. */
    static ThresholdStats SignalStats(const CBlockIndex* entry, const Consensus::Params& params,
                                      Consensus::VersionBitsDeploymentId id, std::vector<bool>* signals = nullptr);
    /** The version for a new block after `pindexPrev`: 0x20000000 with the bit of every
     *  deployment that is started or locked in. */
    int32_t ComputeVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params);
    /** Forgets every cached state, for when the block index is torn down or reloaded. */
    void Clear();

private:
    Mutex m_mutex;
    std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches GUARDED_BY(m_mutex);
};

#endif
