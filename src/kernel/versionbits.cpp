/*
 * Derives the state of each deployment from the block index, one signalling period at a time, and
 * caches it under the last entry of the period before. GetStateFor walks back to a cached or
 * surely undefined period end, then replays the periods forward through the state machine.
 * GetStateSinceHeightFor relies on the cache this fills, and calls back into it to find where a
 * state began. VersionBitsConditionChecker supplies the schedule and the signal test, while
 * VersionBitsCache pairs each deployment with its own cache and holds the mutex around those
 * calls.
 */
#include <kernel/versionbits.h>

#include <kernel/chain.h>
#include <util/check.h>

#include <algorithm>

namespace {

constexpr int32_t NO_LIMIT = Consensus::VersionBitsDeployment::NO_LIMIT;

//! Only versions 0x20000000 to 0x3fffffff signal (the top three bits 001; bit 31, the header form,
//! is held apart from nVersion).
constexpr uint32_t VERSIONBITS_TOP_MASK = 0x60000000;
constexpr uint32_t VERSIONBITS_TOP_BITS = 0x20000000;

/** The median of the times of `entry` and up to ten of its predecessors. */
int64_t MedianTimePast(const CBlockIndex* entry)
{
    std::array<int64_t, 11> times;
    size_t n = 0;
    for (const CBlockIndex* cur = entry; cur && n < times.size(); cur = cur->pprev) times[n++] = cur->nTime;
    std::sort(times.begin(), times.begin() + n);
    // Near genesis an even count takes the upper middle entry, so two entries give the later time.
    return times[n / 2];
}

} // namespace

std::string_view ThresholdStateName(ThresholdState state)
{
    switch (state) {
    case ThresholdState::DEFINED: return "defined";
    case ThresholdState::STARTED: return "started";
    case ThresholdState::LOCKED_IN: return "locked_in";
    case ThresholdState::ACTIVE: return "active";
    case ThresholdState::FAILED: return "failed";
    case ThresholdState::EXPIRED: return "expired";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

ThresholdState AbstractThresholdConditionChecker::GetStateFor(const CBlockIndex* pindexPrev,
                                                              const Consensus::Params& params,
                                                              ThresholdConditionCache& cache) const
{
    const int64_t start = StartTime(params);
    // Both special start values answer before the period length is read and leave the cache
    // untouched.
    if (start == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE_START) return ThresholdState::ACTIVE;
    if (start == Consensus::VersionBitsDeployment::NEVER_ACTIVE_START) return ThresholdState::FAILED;

    const int32_t nPeriod = PeriodLength(params);
    Assume(nPeriod > 0);
    const int32_t threshold = SignalThreshold(params);
    const int64_t timeout = TimeoutTime(params);
    const int32_t min_height = MinActivationHeight(params);
    const int32_t max_height = MaxActivationHeight(params);
    const int32_t duration = ActiveDuration(params);

    // States change only at period boundaries: the last entry of the previous period decides.
    if (pindexPrev) pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod));

    // Holds the period ends still to be computed, newest first. With a period of 144, an entry at
    // height 300 has been rounded down to 287 by now, and the walk goes on to 143.
    std::vector<const CBlockIndex*> to_compute;
    while (cache.count(pindexPrev) == 0) {
        if (pindexPrev == nullptr || MedianTimePast(pindexPrev) < start) {
            // Nothing before the start time can have started; no need to walk further back.
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        to_compute.push_back(pindexPrev);
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }
    Assert(cache.count(pindexPrev));
    // This is the state known for the oldest point reached; the replay below builds on it.
    ThresholdState state = cache[pindexPrev];

    // All sums below are 64-bit: heights and durations come from options and may sit near the
    // 32-bit limit.
    int64_t active_since = 0;
    // The cache stores states but no activation heights, so resuming from a cached ACTIVE must
    // recover the height to measure the duration. The nested call finds pindexPrev already cached
    // and therefore does not come back here.
    if (!to_compute.empty() && state == ThresholdState::ACTIVE && duration != NO_LIMIT) {
        active_since = GetStateSinceHeightFor(pindexPrev, params, cache);
    }

    while (!to_compute.empty()) {
        // Taking from the back replays oldest first, as each state depends on the one before.
        const CBlockIndex* entry = to_compute.back();
        to_compute.pop_back();
        // First height of the period whose state is being derived. Each pass makes at most one
        // transition, so no stage is skipped within a period.
        const int64_t next_height = int64_t{entry->nHeight} + 1;
        switch (state) {
        case ThresholdState::DEFINED:
            if (MedianTimePast(entry) >= start) state = ThresholdState::STARTED;
            break;
        case ThresholdState::STARTED: {
            int32_t count = 0;
            const CBlockIndex* cur = entry;
            for (int32_t i = 0; i < nPeriod && cur; ++i, cur = cur->pprev) {
                if (SignalsIn(cur, params)) ++count;
            }
            // The order matters: a period that reaches the threshold locks in even if the timeout
            // has passed by its end.
            if (count >= threshold) {
                state = ThresholdState::LOCKED_IN;
            } else if (max_height != NO_LIMIT && next_height >= int64_t{max_height} - nPeriod) {
                // With a period of 144 and max_height 1008 this applies from next_height 864,
                // which leaves one locked-in period and activation at 1008 if min_height allows.
                state = ThresholdState::LOCKED_IN; // forced, signalled or not
            } else if (MedianTimePast(entry) >= timeout) {
                state = ThresholdState::FAILED;
            }
            break;
        }
        case ThresholdState::LOCKED_IN:
            // Tested only at period boundaries, so a min_height inside a period delays activation
            // to the next boundary.
            if (next_height >= min_height) {
                state = ThresholdState::ACTIVE;
                if (duration != NO_LIMIT) active_since = next_height;
            }
            break;
        case ThresholdState::ACTIVE:
            // Active since 1008 with a duration of 288, the deployment expires for the period
            // starting at 1296. A duration that is not a whole number of periods runs on to the
            // next boundary.
            if (duration != NO_LIMIT && next_height >= active_since + duration) state = ThresholdState::EXPIRED;
            break;
        case ThresholdState::FAILED:
        case ThresholdState::EXPIRED:
            break;
        }
        cache[entry] = state;
    }
    return state;
}

int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev,
                                                              const Consensus::Params& params,
                                                              ThresholdConditionCache& cache) const
{
    const int64_t start = StartTime(params);
    if (start == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE_START ||
        start == Consensus::VersionBitsDeployment::NEVER_ACTIVE_START) {
        return 0;
    }
    const ThresholdState state = GetStateFor(pindexPrev, params, cache);
    // Also covers a null pindexPrev, whose state is DEFINED here, so the dereferences below are
    // reached only with an entry.
    if (state == ThresholdState::DEFINED) return 0;

    const int32_t nPeriod = PeriodLength(params);
    pindexPrev = Assert(pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod)));
    // Every earlier period end is cached by the GetStateFor above, so this walk never computes.
    for (const CBlockIndex* earlier = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
         earlier && GetStateFor(earlier, params, cache) == state;
         earlier = earlier->GetAncestor(earlier->nHeight - nPeriod)) {
        pindexPrev = earlier;
    }
    // The entry is the last of the period before the state took hold, hence the next height: 287
    // gives 288.
    return pindexPrev->nHeight + 1;
}

ThresholdStats AbstractThresholdConditionChecker::ThresholdStatsFor(const CBlockIndex* entry,
                                                                    const Consensus::Params& params,
                                                                    std::vector<bool>* signals) const
{
    ThresholdStats stats;
    stats.period = PeriodLength(params);
    stats.threshold = SignalThreshold(params);
    // For null, only period and threshold are filled and `signals` is not touched.
    if (entry == nullptr) return stats;

    // Height 300 with a period of 144 is the 13th block of its period, so n is 13.
    const int32_t n = (entry->nHeight % stats.period) + 1;
    if (signals) signals->assign(n, false);
    const CBlockIndex* cur = entry;
    // The walk runs from newest to oldest while the index falls, which leaves the flags oldest
    // first.
    for (int32_t i = n - 1; i >= 0 && cur; --i, cur = cur->pprev) {
        if (SignalsIn(cur, params)) {
            ++stats.count;
            if (signals) (*signals)[i] = true;
        }
    }
    stats.elapsed = n;
    // Compares the misses allowed with the misses so far. A period of 144 and threshold of 108
    // allow 36, so 10 signals in 50 blocks, 40 misses, make it impossible.
    stats.possible = int64_t{stats.period} - stats.threshold >= int64_t{stats.elapsed} - stats.count;
    return stats;
}

bool VersionBitsConditionChecker::SignalsIn(const CBlockIndex* pindex, const Consensus::Params& params) const
{
    const uint32_t version = static_cast<uint32_t>(pindex->nVersion) & 0x7fffffff;
    return (version & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS &&
           (version & DeploymentBitMask(params, static_cast<Consensus::VersionBitsDeploymentId>(m_id))) != 0;
}

int32_t VersionBitsConditionChecker::SignalThreshold(const Consensus::Params& params) const
{
    const int32_t own = Dep(params).threshold;
    // A deployment without a positive threshold of its own uses the network-wide one.
    return own > 0 ? own : static_cast<int32_t>(params.nSignalThreshold);
}

uint32_t DeploymentBitMask(const Consensus::Params& params, Consensus::VersionBitsDeploymentId id)
{
    // The unsigned modulo keeps the shift below 32, where it is defined; bit 33 would share the
    // mask of bit 1.
    return uint32_t{1} << (static_cast<uint32_t>(params.vVersionBitsDeployments[id].bit) % 32);
}

ThresholdState VersionBitsCache::DeploymentState(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                                 Consensus::VersionBitsDeploymentId id)
{
    LOCK(m_mutex);
    return VersionBitsConditionChecker{id}.GetStateFor(pindexPrev, params, m_caches[id]);
}

int VersionBitsCache::DeploymentStateSince(const CBlockIndex* pindexPrev, const Consensus::Params& params,
                                           Consensus::VersionBitsDeploymentId id)
{
    LOCK(m_mutex);
    // The lock is taken once here; the checker's nested calls work on the cache passed in and
    // never lock again.
    return VersionBitsConditionChecker{id}.GetStateSinceHeightFor(pindexPrev, params, m_caches[id]);
}

ThresholdStats VersionBitsCache::SignalStats(const CBlockIndex* entry, const Consensus::Params& params,
                                             Consensus::VersionBitsDeploymentId id, std::vector<bool>* signals)
{
    return VersionBitsConditionChecker{id}.ThresholdStatsFor(entry, params, signals);
}

int32_t VersionBitsCache::ComputeVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    LOCK(m_mutex);
    uint32_t version = VERSIONBITS_TOP_BITS;
    for (size_t i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto id = static_cast<Consensus::VersionBitsDeploymentId>(i);
        const ThresholdState state = VersionBitsConditionChecker{id}.GetStateFor(pindexPrev, params, m_caches[i]);
        // The bit stays set through LOCKED_IN and is dropped once the deployment is active.
        if (state == ThresholdState::STARTED || state == ThresholdState::LOCKED_IN) {
            version |= DeploymentBitMask(params, id);
        }
    }
    return static_cast<int32_t>(version);
}

void VersionBitsCache::Clear()
{
    LOCK(m_mutex);
    // The keys are entry addresses, so a state kept after the index is freed could be matched to a
    // new entry at the same address.
    for (ThresholdConditionCache& cache : m_caches) cache.clear();
}
