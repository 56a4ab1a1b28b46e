/*
 * Turns the waiting times of pool transactions into fee rates. A tracked transaction is filed at
 * entry in the same bucket of three horizons and leaves them through UntrackTx, either as a
 * failure or, for a mined one, followed by a confirmation record. Blocks drive the clock:
 * processBlock advances the best height, ages the statistics and only then records what was mined.
 * The estimate functions read the horizons, with -1 standing for no estimate until the public ones
 * turn it into rate 0. The private helpers working on this state run under a lock their caller
 * already holds. FeeFilterQuantizer shares none of it.
 */
#include <policy/fees.h>

#include <util/logging.h>
#include <util/random.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

/** Sufficient data of a bucket range, per horizon: that many confirmations per block of decay. */
constexpr double SHORT_SUFFICIENT_DATA{0.5};
constexpr double LONGER_SUFFICIENT_DATA{0.1};

/** Success thresholds of the three sub-estimates of a smart estimate. */
constexpr double HALF_TARGET_THRESHOLD{0.6};
constexpr double TARGET_THRESHOLD{0.85};
constexpr double DOUBLE_TARGET_THRESHOLD{0.95};

/** History read from a file stops counting once it is this many blocks old. */
constexpr unsigned int MAX_HISTORY_AGE_BLOCKS{6 * 1008};

/** Rates in the fee-filter set stop at this value. */
constexpr double FILTER_SET_LIMIT{1e7};
constexpr double FILTER_SET_STEP{1.1};

// Rate per 1,000 virtual bytes as a double, the unit of the bucket bounds: a fee of 250 for 200
// bytes gives 1250. Entry and confirmation both go through here, so an unchanged fee and size give
// the same rate both times. The size must fit in 32 bits.
double FeeRateOf(CAmount fee, int64_t vsize)
{
    return static_cast<double>(CFeeRate(fee, static_cast<uint32_t>(vsize)).GetFeePerK());
}

/** A non-negative median as a rate, rounded to the nearest integer (halves away from zero).
 *  No estimate goes above the money limit per kvB: the wallet pays by these rates, and a rate no
 *  transaction can pay is never the right answer. */
CFeeRate RateFromMedian(double median)
{
    constexpr double LIMIT{static_cast<double>(MAX_ESTIMATE_FEERATE)};
    // Written as a negation so that a NaN also takes this branch; llround has no defined result
    // for a NaN or for a value beyond its range.
    if (!(median < LIMIT)) return CFeeRate{MAX_ESTIMATE_FEERATE};
    return CFeeRate{static_cast<CAmount>(std::llround(median))};
}

} // namespace

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimates_path, bool accept_stale)
    : m_estimates_path{estimates_path}
{
    unsigned int index = 0;
    // Yields 1000, 1050, 1102.5 and so on. The loop leaves `index` one past the last finite
    // bucket, which is the position the catch-all top takes below.
    for (double bucket = LADDER_FIRST; bucket <= LADDER_FINITE_LIMIT; bucket *= LADDER_STEP, ++index) {
        buckets.push_back(bucket);
        bucketMap[bucket] = index;
    }
    buckets.push_back(LADDER_TOP);
    bucketMap[LADDER_TOP] = index;
    // Two equal bounds would collapse into one map entry and leave the map out of step with the
    // vector.
    assert(bucketMap.size() == buckets.size());

    // All three horizons are built on the same ladder, so a fee rate has the same bucket index in
    // each; TrackedTxInfo relies on this by storing a single index.
    m_medium_horizon = std::make_unique<TxConfirmStats>(buckets, bucketMap, MEDIUM_HORIZON_PARAMS.periods,
                                                        MEDIUM_HORIZON_PARAMS.decay, MEDIUM_HORIZON_PARAMS.scale);
    m_short_horizon = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_HORIZON_PARAMS.periods,
                                                       SHORT_HORIZON_PARAMS.decay, SHORT_HORIZON_PARAMS.scale);
    m_long_horizon = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_HORIZON_PARAMS.periods,
                                                      LONG_HORIZON_PARAMS.decay, LONG_HORIZON_PARAMS.scale);

    // Comes last, because the horizons must exist before stored statistics can replace them.
    LoadEstimatesFile(accept_stale);
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t /*mempool_sequence*/)
{
    processTransaction(tx);
}

// The removal reason is not consulted: whatever arrives here while still tracked counts as a
// failure. An unknown transaction is ignored.
void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason /*reason*/,
                                                          uint64_t /*mempool_sequence*/)
{
    RemoveTracked(tx->GetHash());
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(
    const std::vector<RemovedMempoolTransactionInfo>& removed, unsigned int height)
{
    processBlock(removed, height);
}

bool CBlockPolicyEstimator::RemoveTracked(const Txid& hash)
{
    LOCK(m_mutex);
    return UntrackTx(hash, /*inBlock=*/false);
}

// Takes the transaction out of all three horizons, using the height and bucket noted at entry, so
// that each finds the place where it was counted. With `inBlock` false the wait counts as a
// failure; with true the caller goes on to record the confirmation.
bool CBlockPolicyEstimator::UntrackTx(const Txid& hash, bool inBlock)
{
    auto pos = m_tracked.find(hash);
    if (pos == m_tracked.end()) return false;
    const TrackedTxInfo& info = pos->second;
    m_medium_horizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    m_short_horizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    m_long_horizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    // Ends the life of `info`, and of `hash` too when FlushUnconfirmed passes the map's own key,
    // so neither may be read after this.
    m_tracked.erase(pos);
    return true;
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    LOCK(m_mutex);
    const Txid& hash = tx.m_tx->GetHash();
    // Filing it again would count it twice in the horizons, while a later removal takes out only
    // one.
    if (m_tracked.count(hash)) {
        LogDebug(VLLog::LogFlags::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n",
                 hash.ToString());
        return;
    }
    const unsigned int entry_height = static_cast<unsigned int>(tx.m_entry_height);
    // Behind or ahead of the chain: tracking resumes with the next block.
    if (entry_height != nBestSeenHeight) return;

    // A transaction with pool parents or from a package may be mined for the sake of its
    // relatives, so its own fee rate would say little about its wait. Those skipped here are still
    // counted, for the log line of the next block.
    if (!tx.m_ignore_rejects.empty() || tx.m_submitted_in_package || !tx.m_chainstate_is_current ||
        !tx.m_has_no_mempool_parents) {
        m_untracked_count++;
        return;
    }
    m_tracked_count++;

    const double feerate = FeeRateOf(tx.m_fee, tx.m_virtual_transaction_size);
    TrackedTxInfo& info = m_tracked[hash];
    info.entryHeight = entry_height;
    info.bucketIndex = m_medium_horizon->AddUnconfirmed(entry_height, feerate);
    const unsigned int bucketIndex = info.bucketIndex;
    const unsigned int bucketIndex2 = m_short_horizon->AddUnconfirmed(entry_height, feerate);
    // The one stored index serves all horizons at removal, so they must agree on it.
    assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3 = m_long_horizon->AddUnconfirmed(entry_height, feerate);
    assert(bucketIndex == bucketIndex3);
}

// Returns true only when a confirmation was recorded. Untracking comes first, so a transaction
// with an unusable wait is dropped from the map as well.
bool CBlockPolicyEstimator::processBlockTx(unsigned int height, const RemovedMempoolTransactionInfo& tx)
{
    if (!UntrackTx(tx.m_tx->GetHash(), /*inBlock=*/true)) return false;
    // Entry at height 100 and mining at 101 is a wait of 1. The unsigned difference is cast to int
    // so that an entry above the block shows as negative: 100 less 102 becomes -2 and is rejected
    // below.
    const int blocksToConfirm = static_cast<int>(height - static_cast<unsigned int>(tx.m_entry_height));
    if (blocksToConfirm <= 0) {
        LogDebug(VLLog::LogFlags::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double feerate = FeeRateOf(tx.m_fee, tx.m_virtual_transaction_size);
    m_medium_horizon->RecordConfirmed(blocksToConfirm, feerate);
    m_short_horizon->RecordConfirmed(blocksToConfirm, feerate);
    m_long_horizon->RecordConfirmed(blocksToConfirm, feerate);
    return true;
}

void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& removed,
                                         unsigned int height)
{
    LOCK(m_mutex);
    // A block at or below the best seen height (a re-organisation) must not decay or count twice.
    if (height <= nBestSeenHeight) return;
    // Set first: the removals below measure waiting times against the new height.
    nBestSeenHeight = height;

    // Slots roll and averages decay before this block's transactions are recorded, so that new
    // confirmations enter at full weight and older ones have already lost some.
    m_medium_horizon->RollUnconfirmedSlot(height);
    m_short_horizon->RollUnconfirmedSlot(height);
    m_long_horizon->RollUnconfirmedSlot(height);
    m_medium_horizon->UpdateMovingAverages();
    m_short_horizon->UpdateMovingAverages();
    m_long_horizon->UpdateMovingAverages();

    unsigned int counted = 0;
    for (const auto& tx : removed) {
        if (processBlockTx(height, tx)) counted++;
    }
    // Set once, at the first block that confirms a tracked transaction; 0 means none has yet.
    // BlockSpan measures from here, so blocks that taught nothing before it do not widen the
    // usable targets.
    if (firstRecordedHeight == 0 && counted > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(VLLog::LogFlags::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }
    LogDebug(VLLog::LogFlags::ESTIMATEFEE,
             "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map "
             "size %u, max target %u from %s\n",
             counted, removed.size(), m_tracked_count, m_tracked_count + m_untracked_count,
             m_tracked.size(), MaxUsableTarget(), HistoricalBlockSpan() > BlockSpan() ? "historical" : "current");
    // Both counts run from one block to the next and are reset only after the log line has read
    // them.
    m_tracked_count = 0;
    m_untracked_count = 0;
}

// Without this, transactions still waiting would leave no trace of their failure, and the
// statistics would look better than what was observed. The lock covers the whole loop but not the
// logging.
void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto start = std::chrono::steady_clock::now();
    size_t tracked;
    {
        LOCK(m_mutex);
        tracked = m_tracked.size();
        while (!m_tracked.empty()) UntrackTx(m_tracked.begin()->first, /*inBlock=*/false);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LogDebug(VLLog::LogFlags::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n", tracked,
             elapsed.count());
}

void CBlockPolicyEstimator::FlushOnShutdown()
{
    // Must come before the write, so that the file includes these failures. Each step takes the
    // mutex for itself.
    FlushUnconfirmed();
    // A failed write is logged; there is no later flush to try again at shutdown.
    (void)FlushFeeEstimates();
}

// Blocks covered by the statistics of this run: first recorded at 500 and best at 520 gives 20.
unsigned int CBlockPolicyEstimator::BlockSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::HistoricalBlockSpan() const
{
    if (historicalFirst == 0) return 0;
    assert(historicalBest >= historicalFirst);
    // The subtraction is unsigned: a best height below `historicalBest` wraps to a huge number,
    // and the history then counts for nothing, just as when it is more than 6048 blocks old.
    if (nBestSeenHeight - historicalBest > MAX_HISTORY_AGE_BLOCKS) return 0;
    return historicalBest - historicalFirst;
}

// Takes the longer of the two spans and halves it, so that twice the target, which
// estimateSmartFee also asks about, still lies within the blocks observed. Spans of 20 and 300
// give 150, unless the long horizon's maximum is lower.
unsigned int CBlockPolicyEstimator::MaxUsableTarget() const
{
    return std::min(m_long_horizon->MaxTarget(), std::max(BlockSpan(), HistoricalBlockSpan()) / 2);
}

unsigned int CBlockPolicyEstimator::HighestTargetTracked(FeeEstimateHorizon horizon) const
{
    LOCK(m_mutex);
    switch (horizon) {
    case HORIZON_SHORT: return m_short_horizon->MaxTarget();
    case HORIZON_MEDIUM: return m_medium_horizon->MaxTarget();
    case HORIZON_LONG: return m_long_horizon->MaxTarget();
    }
    // Reached only by a value outside the enumeration, since each horizon returns above.
    assert(false);
}

// Asks just the chosen horizon, with no help from the others and without the MaxUsableTarget
// limit, so a target may be accepted here that estimateSmartFee would lower.
CFeeRate CBlockPolicyEstimator::estimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                                               EstimationResult* result) const
{
    LOCK(m_mutex);
    TxConfirmStats* stats = nullptr;
    double sufficient = LONGER_SUFFICIENT_DATA;
    switch (horizon) {
    case HORIZON_SHORT:
        stats = m_short_horizon.get();
        sufficient = SHORT_SUFFICIENT_DATA;
        break;
    case HORIZON_MEDIUM: stats = m_medium_horizon.get(); break;
    case HORIZON_LONG: stats = m_long_horizon.get(); break;
    }
    assert(stats);

    // The sign is tested first, because a negative target cast to unsigned would become a huge
    // one.
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > stats->MaxTarget()) return CFeeRate(0);
    if (successThreshold > 1) return CFeeRate(0);

    const double median = stats->EstimateMedianVal(confTarget, sufficient, successThreshold, nBestSeenHeight, result);
    if (median < 0) return CFeeRate(0);
    return RateFromMedian(median);
}

// Picks the shortest horizon that tracks the target; with maximums of 12, 48 and 1008, target 10
// uses the short one, 30 the medium and 200 the long. Returns -1 when the target is out of range
// or no bucket range qualifies.
double CBlockPolicyEstimator::CombinedHorizonEstimate(unsigned int confTarget, double successThreshold,
                                                      bool checkShorterHorizon, EstimationResult* result) const
{
    double estimate = -1;
    if (confTarget < 1 || confTarget > m_long_horizon->MaxTarget()) return -1;

    const int target = static_cast<int>(confTarget);
    if (confTarget <= m_short_horizon->MaxTarget()) {
        estimate = m_short_horizon->EstimateMedianVal(target, SHORT_SUFFICIENT_DATA, successThreshold, nBestSeenHeight,
                                                      result);
    } else if (confTarget <= m_medium_horizon->MaxTarget()) {
        estimate = m_medium_horizon->EstimateMedianVal(target, LONGER_SUFFICIENT_DATA, successThreshold, nBestSeenHeight,
                                                       result);
    } else {
        estimate = m_long_horizon->EstimateMedianVal(target, LONGER_SUFFICIENT_DATA, successThreshold, nBestSeenHeight,
                                                     result);
    }
    if (checkShorterHorizon) {
        // Kept apart from `result`, which is overwritten only when the shorter horizon's rate is
        // taken, so that the reported details belong to the returned rate.
        EstimationResult scratch;
        // A shorter horizon that already shows a lower rate confirming within its own maximum
        // target is better evidence than the longer one's median.
        if (confTarget > m_medium_horizon->MaxTarget()) {
            const double medium_at_max = m_medium_horizon->EstimateMedianVal(
                static_cast<int>(m_medium_horizon->MaxTarget()), LONGER_SUFFICIENT_DATA, successThreshold, nBestSeenHeight,
                &scratch);
            // The first test rules out -1, no estimate; after that any rate beats a missing one,
            // and otherwise the lower wins. For target 200, a long estimate of 5000 gives way to a
            // medium one of 4000 at target 48.
            if (medium_at_max > 0 && (estimate == -1 || medium_at_max < estimate)) {
                estimate = medium_at_max;
                if (result) *result = scratch;
            }
        }
        if (confTarget > m_short_horizon->MaxTarget()) {
            const double short_at_max = m_short_horizon->EstimateMedianVal(
                static_cast<int>(m_short_horizon->MaxTarget()), SHORT_SUFFICIENT_DATA, successThreshold,
                nBestSeenHeight, &scratch);
            if (short_at_max > 0 && (estimate == -1 || short_at_max < estimate)) {
                estimate = short_at_max;
                if (result) *result = scratch;
            }
        }
    }
    return estimate;
}

// Asks for the 95% level from horizons longer than the one that normally serves this target, and
// keeps the higher answer, where CombinedHorizonEstimate prefers the lower. With maximums of 12
// and 48, target 10 asks medium and long, 40 only long, and 60 gives -1.
double CBlockPolicyEstimator::LongerHorizonEstimate(unsigned int doubleTarget, EstimationResult* result) const
{
    double estimate = -1;
    if (doubleTarget <= m_short_horizon->MaxTarget()) {
        estimate = m_medium_horizon->EstimateMedianVal(static_cast<int>(doubleTarget), LONGER_SUFFICIENT_DATA,
                                                       DOUBLE_TARGET_THRESHOLD, nBestSeenHeight, result);
    }
    if (doubleTarget <= m_medium_horizon->MaxTarget()) {
        EstimationResult scratch;
        const double longEstimate = m_long_horizon->EstimateMedianVal(
            static_cast<int>(doubleTarget), LONGER_SUFFICIENT_DATA, DOUBLE_TARGET_THRESHOLD, nBestSeenHeight, &scratch);
        if (longEstimate > estimate) {
            estimate = longEstimate;
            if (result) *result = scratch;
        }
    }
    return estimate;
}

CFeeRate CBlockPolicyEstimator::estimateSmartFee(int confTarget, SmartFeeDetails* details, bool conservative) const
{
    LOCK(m_mutex);
    if (details) {
        details->requestedTarget = confTarget;
        details->usedTarget = confTarget;
    }
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > m_long_horizon->MaxTarget()) return CFeeRate(0);

    // Nothing confirms faster than the next block, which target 2 already asks for.
    if (confTarget == 1) confTarget = 2;
    const unsigned int usable = MaxUsableTarget();
    // With 20 blocks observed the usable target is 10, so a request for 100 is answered for 10 and
    // `usedTarget` says so. A usable target of 0 or 1 ends in rate 0 below.
    if (static_cast<unsigned int>(confTarget) > usable) confTarget = static_cast<int>(usable);
    if (details) details->usedTarget = confTarget;
    if (confTarget <= 1) return CFeeRate(0);

    const unsigned int target = static_cast<unsigned int>(confTarget);
    EstimationResult scratch;

    // Target 6 asks for 60% within 3 blocks, 85% within 6 and 95% within 12. The highest rate
    // wins, so that all the levels that have an estimate are met. The target is at least 2 here,
    // so its half is never 0.
    double median = CombinedHorizonEstimate(target / 2, HALF_TARGET_THRESHOLD, true, &scratch);
    if (details) {
        details->estimate = scratch;
        details->reason = FeeReason::HALF_TARGET_60;
    }
    double at_target = CombinedHorizonEstimate(target, TARGET_THRESHOLD, true, &scratch);
    if (at_target > median) {
        median = at_target;
        if (details) {
            details->estimate = scratch;
            details->reason = FeeReason::TARGET_85;
        }
    }
    // Conservative mode does not let a shorter horizon lower this figure. Twice the target may
    // exceed the long horizon's maximum; the result is then -1 and cannot win.
    double at_double = CombinedHorizonEstimate(2 * target, DOUBLE_TARGET_THRESHOLD, !conservative, &scratch);
    if (at_double > median) {
        median = at_double;
        if (details) {
            details->estimate = scratch;
            details->reason = FeeReason::DOUBLE_TARGET_95;
        }
    }
    // Outside conservative mode the longer horizons are a last resort, asked only when the three
    // estimates above all found nothing.
    if (conservative || median == -1) {
        double longer = LongerHorizonEstimate(2 * target, &scratch);
        if (longer > median) {
            median = longer;
            if (details) {
                details->estimate = scratch;
                details->reason = FeeReason::CONSERVATIVE_DOUBLE_TARGET;
            }
        }
    }
    if (median < 0) return CFeeRate(0);
    return RateFromMedian(median);
}

FeeFilterQuantizer::FeeFilterQuantizer(const CFeeRate& min_incremental, FastRandomContext& rng)
    : m_rng{rng}
{
    const CAmount per_k = min_incremental.GetFeePerK();
    // The start must be positive, or multiplying by the step would never reach the limit and the
    // loop would not end; halving a rate of 1 gives 0 in integers. A minimum of 1000 starts the
    // set at 500, then about 550 and 605.
    const double start = per_k <= 3 ? 1.0 : static_cast<double>(per_k / 2);
    // Zero is always present, so the set is never empty and Quantize has a value to return for
    // rates at or below 0.
    m_fee_set.insert(0.0);
    for (double value = start; value <= FILTER_SET_LIMIT; value *= FILTER_SET_STEP) {
        m_fee_set.insert(value);
    }
}

CAmount FeeFilterQuantizer::Quantize(CAmount rate)
{
    // With values 0, 500 and 550, a rate of 520 finds 550 and then becomes 500 two times in three.
    // An exact 500 finds itself and may still drop to 0.
    auto it = m_fee_set.lower_bound(static_cast<double>(rate));
    if (it == m_fee_set.end()) {
        it = std::prev(m_fee_set.end());
    } else if (it != m_fee_set.begin()) {
        bool round_down;
        {
            // Only the generator needs the lock: the set does not change after construction.
            LOCK(m_rand_mutex);
            round_down = m_rng.rand32() % 3 != 0;
        }
        if (round_down) it = std::prev(it);
    }
    return static_cast<CAmount>(*it);
}
