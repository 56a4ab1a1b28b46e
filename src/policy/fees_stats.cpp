/*
 * Keeps decaying tallies of how fast transactions confirmed in each fee-rate bucket and derives
 * from them the fee rate that meets a confirmation target. A waiting transaction is counted in a
 * ring slot chosen by its entry height, and removeTx needs the bucket index returned then to take
 * it out again. RecordConfirmed and the failure branch of removeTx feed the averages, which
 * EstimateMedianVal combines with the waiting counts. For a new block, RollUnconfirmedSlot must
 * run before arrivals at that height reuse the slot.
 */
#include <policy/fees_stats.h>

#include <util/logging.h>

#include <algorithm>
#include <cassert>

std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon)
{
    switch (horizon) {
    case HORIZON_SHORT: return "short";
    case HORIZON_MEDIUM: return "medium";
    case HORIZON_LONG: return "long";
    }
    assert(false);
}

TxConfirmStats::TxConfirmStats(const FeeBuckets& ladder, const FeeBucketMap& ladder_map,
                               unsigned int maxPeriods, double decay, unsigned int _scale)
    : buckets{ladder}, bucketMap{ladder_map}, m_periods{maxPeriods}, m_decay{decay}, scale{_scale}
{
    assert(_scale != 0 && "_scale must be non-zero");
    confAvg.assign(size_t{maxPeriods} * buckets.size(), 0.0);
    failAvg.assign(size_t{maxPeriods} * buckets.size(), 0.0);
    m_tx_count_avg.assign(buckets.size(), 0.0);
    m_feerate_sum_avg.assign(buckets.size(), 0.0);
    ResizeUnconfirmedCounters(buckets.size());
}

void TxConfirmStats::ResizeUnconfirmedCounters(size_t bucketCount)
{
    m_unconfirmed.resize(MaxTarget());
    for (auto& row : m_unconfirmed) row.resize(bucketCount);
    m_old_unconfirmed.resize(bucketCount);
    m_waiting_scratch.reserve(bucketCount);
}

unsigned int TxConfirmStats::BucketOf(double feerate) const
{
    // Equality belongs to the lower bucket: with boundaries 1000 and 1050, a rate of 1000 gets the
    // first and 1000.5 the second.
    auto it = bucketMap.lower_bound(feerate);
    // A validated ladder ends at 1e99, above any real rate; an infinite rate lands on top.
    if (it == bucketMap.end()) return static_cast<unsigned int>(buckets.size() - 1);
    return it->second;
}

unsigned int TxConfirmStats::AddUnconfirmed(unsigned int entryHeight, double feerate)
{
    const unsigned int bucket = BucketOf(feerate);
    // In a ring of 48, heights 100 and 148 share slot 4, so the counts of 100 must have been
    // rolled out before 148 arrives.
    m_unconfirmed[entryHeight % m_unconfirmed.size()][bucket]++;
    return bucket;
}

void TxConfirmStats::RecordConfirmed(int blocksToConfirm, double feerate)
{
    if (blocksToConfirm < 1) return;
    // Rounds up: with scale 2, 3 blocks make 2 periods, so the entry for 2 blocks is skipped and
    // those for 4 blocks and more are raised.
    const unsigned int periods = (static_cast<unsigned int>(blocksToConfirm) + scale - 1) / scale;
    const unsigned int b = BucketOf(feerate);
    const size_t rows = m_periods;
    double* const within = &confAvg[size_t{b} * rows];
    for (size_t i = periods - 1; i < rows; ++i) within[i] += 1;
    // Counted even when confirmation took longer than the table covers and the loop did nothing;
    // such a transaction then lowers the success share.
    m_tx_count_avg[b] += 1;
    m_feerate_sum_avg[b] += feerate;
}

void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int bestSeenHeight, unsigned int bucketIndex, bool inBlock)
{
    int blocksAgo = 0;
    // The unsigned difference wraps and the cast turns it negative: entry 105 against best 100
    // gives -5, caught below. With a best height of 0 the wait is taken as 0.
    if (bestSeenHeight != 0) blocksAgo = static_cast<int>(bestSeenHeight - entryHeight);
    if (blocksAgo < 0) {
        LogDebug(VLLog::LogFlags::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    const size_t ring = m_unconfirmed.size();
    // Must agree with RollUnconfirmedSlot: in a ring of 48, a transaction from height 100 is in
    // its slot up to best height 147 and among the old ones from 148, when that slot is rolled.
    if (static_cast<size_t>(blocksAgo) >= ring) {
        if (m_old_unconfirmed[bucketIndex] > 0) {
            m_old_unconfirmed[bucketIndex]--;
        } else {
            LogDebug(VLLog::LogFlags::ESTIMATEFEE,
                     "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n", bucketIndex);
        }
    } else {
        const unsigned int slot = static_cast<unsigned int>(entryHeight % ring);
        if (m_unconfirmed[slot][bucketIndex] > 0) {
            m_unconfirmed[slot][bucketIndex]--;
        } else {
            LogDebug(VLLog::LogFlags::ESTIMATEFEE,
                     "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n", slot,
                     bucketIndex);
        }
    }
    if (!inBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        assert(scale != 0);
        // Rounds down, as only full periods count as waited: 50 blocks at scale 24 give 2, raising
        // the entries for 24 and 48 blocks.
        const size_t periodsAgo = static_cast<unsigned int>(blocksAgo) / scale;
        double* const failed = &failAvg[size_t{bucketIndex} * m_periods];
        for (size_t i = 0; i < periodsAgo && i < m_periods; ++i) failed[i] += 1;
    }
}

void TxConfirmStats::RollUnconfirmedSlot(unsigned int blockHeight)
{
    auto& slot = m_unconfirmed[blockHeight % m_unconfirmed.size()];
    for (size_t j = 0; j < slot.size(); ++j) {
        m_old_unconfirmed[j] += slot[j];
        slot[j] = 0;
    }
}

// Sums and counts shrink by the same factor, so a bucket's average rate holds while its weight
// fades: at 0.962, a count of 1 is worth about 0.5 after 18 blocks.
void TxConfirmStats::UpdateMovingAverages()
{
    assert(confAvg.size() == failAvg.size());
    for (double& v : confAvg) v *= m_decay;
    for (double& v : failAvg) v *= m_decay;
    for (double& v : m_feerate_sum_avg) v *= m_decay;
    for (double& v : m_tx_count_avg) v *= m_decay;
}

namespace {
/** The range of buckets [lo, hi] with the counters gathered over it. */
BucketRange MakeRange(const FeeBuckets& buckets, unsigned int near, unsigned int far, double nConf, double totalNum,
                      int extraNum, double failNum)
{
    const unsigned int lo = std::min(near, far);
    const unsigned int hi = std::max(near, far);
    BucketRange range;
    range.start = lo ? buckets[lo - 1] : 0;
    range.end = buckets[hi];
    range.withinTarget = nConf;
    range.totalConfirmed = totalNum;
    range.inMempool = extraNum;
    range.leftMempool = failNum;
    return range;
}

float SuccessPercent(const BucketRange& range)
{
    const double total = range.totalConfirmed + range.inMempool + range.leftMempool;
    return total == 0 ? 0.0f : static_cast<float>(100 * range.withinTarget / total);
}
} // namespace

double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int blockHeight, EstimationResult* result) const
{
    // Rounds up to the period that covers the target: at scale 2, targets 3 and 4 both read row 1,
    // confirmed within 4 blocks.
    const unsigned int row = (static_cast<unsigned int>(confTarget) + scale - 1) / scale - 1;
    // A steady flow of x transactions per block settles at x / (1 - decay), so this asks for an
    // average flow: 0.5 at decay 0.962 needs about 13.2.
    const double threshold = sufficientTxVal / (1 - m_decay);
    const unsigned int max_target = MaxTarget();
    const size_t ring = m_unconfirmed.size();

    // Per bucket: transactions still waiting after at least confTarget blocks, which count
    // against a range too. Summed slot by slot, so each pass reads one contiguous row.
    std::vector<int>& waiting = m_waiting_scratch;
    waiting.assign(m_old_unconfirmed.begin(), m_old_unconfirmed.end());
    // Younger entries are left out because they may yet make the target. At height 200 with target
    // 3 and MaxTarget() 12, this adds entry heights 197 down to 189; older ones are already in the
    // starting values.
    for (unsigned int c = static_cast<unsigned int>(confTarget); c < max_target; ++c) {
        const std::vector<int>& slot = m_unconfirmed[(blockHeight - c) % ring];
        for (size_t b = 0; b < waiting.size(); ++b) waiting[b] += slot[b];
    }

    double nConf = 0;
    double totalNum = 0;
    double failNum = 0;
    int extraNum = 0;
    double partial = 0;

    const unsigned int top = static_cast<unsigned int>(buckets.size() - 1);
    unsigned int curNear = top, curFar = top, bestNear = top, bestFar = top;
    bool newRange = true;
    bool passing = true;
    bool found = false;
    BucketRange passRange;
    BucketRange failRange;

    for (int b = static_cast<int>(top); b >= 0; --b) {
        if (newRange) {
            curNear = b;
            newRange = false;
        }
        curFar = b;
        nConf += confAvg[size_t(b) * m_periods + row];
        partial += m_tx_count_avg[b];
        totalNum += m_tx_count_avg[b];
        failNum += failAvg[size_t(b) * m_periods + row];
        extraNum += waiting[b];

        // partial restarts after each test, so a failing range must gather another full threshold
        // before it is tested again.
        if (partial < threshold) continue;
        partial = 0;
        const double curPct = nConf / (totalNum + failNum + extraNum);
        if (curPct < successBreakPoint) {
            // The failing range keeps its counters and grows into lower buckets.
            if (passing) {
                failRange = MakeRange(buckets, curNear, curFar, nConf, totalNum, extraNum, failNum);
                passing = false;
            }
            continue;
        }
        // A later pass clears the recorded failure, so one that remains at the end lies below the
        // passing range.
        failRange = BucketRange{};
        found = true;
        passing = true;
        passRange.withinTarget = nConf;
        passRange.totalConfirmed = totalNum;
        passRange.inMempool = extraNum;
        passRange.leftMempool = failNum;
        nConf = totalNum = failNum = 0;
        extraNum = 0;
        bestNear = curNear;
        bestFar = curFar;
        newRange = true;
    }

    double median = -1;
    const unsigned int lo = std::min(bestNear, bestFar);
    const unsigned int hi = std::max(bestNear, bestFar);
    double txSum = 0;
    for (unsigned int j = lo; j <= hi; ++j) txSum += m_tx_count_avg[j];
    if (found && txSum != 0) {
        double half = txSum / 2;
        for (unsigned int j = lo; j <= hi; ++j) {
            // For counts 10, 30 and 20 the half is 30: the first bucket leaves 20, and the second
            // holds the median. Its count is at least the remaining half, so the division has a
            // positive divisor.
            if (m_tx_count_avg[j] < half) {
                half -= m_tx_count_avg[j];
            } else {
                median = m_feerate_sum_avg[j] / m_tx_count_avg[j];
                break;
            }
        }
        passRange.start = lo ? buckets[lo - 1] : 0;
        passRange.end = buckets[hi];
    }

    // The lowest buckets never gathered enough data: report them as the failing range.
    if (passing && !newRange) {
        failRange = MakeRange(buckets, curNear, curFar, nConf, totalNum, extraNum, failNum);
    }

    LogDebug(VLLog::LogFlags::ESTIMATEFEE,
             "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
             "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
             confTarget, 100.0 * successBreakPoint, m_decay, median, passRange.start, passRange.end,
             SuccessPercent(passRange), passRange.withinTarget, passRange.totalConfirmed, passRange.inMempool,
             passRange.leftMempool, failRange.start, failRange.end, SuccessPercent(failRange),
             failRange.withinTarget, failRange.totalConfirmed, failRange.inMempool, failRange.leftMempool);

    if (result) {
        // Both ranges are handed over even when nothing passed; pass then keeps -1 for its bounds.
        result->pass = passRange;
        result->fail = failRange;
        result->decay = m_decay;
        result->scale = scale;
    }
    return median;
}
