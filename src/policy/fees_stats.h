#ifndef HALMIRET_POLICY_FEES_STATS_H
#define HALMIRET_POLICY_FEES_STATS_H

// Confirmation statistics of the fee estimator, for one time horizon.
//
// Fee rates (zelts per 1,000 virtual bytes, as doubles) are sorted into the buckets of a ladder
// that the estimator owns and every horizon reads through references: bucket i holds the rates
// above boundary i-1 up to and including boundary i. For each bucket a TxConfirmStats keeps
// exponentially decaying counts of transactions confirmed within 1, 2, ... periods of `scale`
// blocks, of transactions that left the memory pool unconfirmed after waiting that long, and exact
// counts of the transactions still waiting, by entry height. EstimateMedianVal turns them into
// the fee rate that reached a success share within a confirmation target.
//
// Not thread-safe, not even the const members: the estimator calls every member with its own
// mutex held. Nothing allocates after construction except ResizeUnconfirmedCounters and Read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class AutoFile;

/** The three horizons of the estimator. */
enum FeeEstimateHorizon : int {
    HORIZON_SHORT = 0,
    HORIZON_MEDIUM = 1,
    HORIZON_LONG = 2,
};

/** "short", "medium" or "long"; any other value is a fatal assertion. */
std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon);

/** Parameters of the built-in horizons: periods tracked, blocks per period and decay per block
 *  (half-lives of about 18, 144 and 1004 blocks). */
struct HorizonParams {
    unsigned periods;
    unsigned scale;
    double decay;
};
inline constexpr HorizonParams SHORT_HORIZON_PARAMS{12, 1, 0.962};
inline constexpr HorizonParams MEDIUM_HORIZON_PARAMS{24, 2, 0.9952};
inline constexpr HorizonParams LONG_HORIZON_PARAMS{42, 24, 0.99931};

/** A run of adjacent buckets behind an estimate, and what was counted in it. */
struct BucketRange {
    double start{-1};          //!< rate below the lowest bucket (0 for bucket 0); -1 when unset
    double end{-1};            //!< boundary of the highest bucket; -1 when unset
    double withinTarget{0};    //!< decayed count confirmed within the target
    double totalConfirmed{0};  //!< decayed count confirmed at all
    double inMempool{0};       //!< still waiting, for at least the target
    double leftMempool{0};     //!< decayed count that left unconfirmed after the target
};

/** The passing and the failing range of one median query. */
struct EstimationResult {
    BucketRange pass;
    BucketRange fail;
    double decay{0};
    unsigned int scale{0};
};

/** The ladder the estimator owns: boundaries ascending, and boundary → index. */
using FeeBuckets = std::vector<double>;
using FeeBucketMap = std::map<double, unsigned int>;

class TxConfirmStats
{
public:
    /** Zeroed statistics for `maxPeriods` periods of `_scale` blocks over the given ladder, which
     *  must outlive this object. */
    TxConfirmStats(const FeeBuckets& ladder, const FeeBucketMap& ladder_map,
                   unsigned int maxPeriods, double decay, unsigned int _scale);

    /** Sizes the waiting counts for MaxTarget() entry heights and `bucketCount` buckets,
     *  keeping the counts that already exist. */
    void ResizeUnconfirmedCounters(size_t bucketCount);

    /** Counts one waiting transaction that entered at `entryHeight`; returns its bucket. */
    unsigned int AddUnconfirmed(unsigned int entryHeight, double feerate);

    /** One mined transaction; `blocksToConfirm` 1 means the first block possible. Below 1 nothing
     *  is recorded. */
    void RecordConfirmed(int blocksToConfirm, double feerate);

    /** Takes one waiting transaction out of the counts; when it left unmined (`inBlock` false)
     *  after at least one period, counts a failure for every period it waited. Counts never go
     *  below zero: an inconsistency is logged and tolerated. */
    void removeTx(unsigned int entryHeight, unsigned int bestSeenHeight, unsigned int bucketIndex, bool inBlock);

    /** Before anything is recorded for a new block: the survivors of the entry-height slot about
     *  to be reused move to the counts of old transactions. */
    void RollUnconfirmedSlot(unsigned int blockHeight);

    /** One block's decay of every average (not of the exact waiting counts). */
    void UpdateMovingAverages();

    /**
     * The average fee rate of the bucket holding the median transaction of the lowest-reaching
     * bucket range whose share of transactions confirmed within `confTarget` reaches
     * `successBreakPoint`; ranges are grown from the top until they hold `sufficientTxVal` /
     * (1 - decay) confirmed transactions. -1 when no range passes. Requires 1 <= confTarget <=
     * MaxTarget(). Fills `result` when given.
     */
    double EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                             unsigned int blockHeight, EstimationResult* result = nullptr) const;

    /** The largest confirmation target tracked: periods × scale. */
    unsigned int MaxTarget() const { return m_periods * scale; }

    /** Appends this horizon's persistent averages to the estimates file. Throws on a stream
     *  error. */
    void Write(AutoFile& file) const;

    /** Replaces the persistent averages (and decay, scale and periods) by those in the file, for
     *  a ladder of `numBuckets` buckets, and resets the waiting counts to zero. Throws
     *  std::runtime_error naming the inconsistency, or the stream's error; the object's contents
     *  are then unspecified, so read into a scratch object. */
    void Read(AutoFile& file, size_t numBuckets);

private:
    /** The bucket of `feerate`: the first boundary not below it (the top bucket for anything
     *  above every boundary). */
    unsigned int BucketOf(double feerate) const;

    const FeeBuckets& buckets;
    const FeeBucketMap& bucketMap;

    std::vector<double> m_feerate_sum_avg;
    std::vector<double> m_tx_count_avg;
    // The two tables are stored bucket by bucket, at [bucket × m_periods + period], so that
    // recording one transaction touches one short run of memory rather than one row per period.
    //! Confirmed within (period + 1) × scale blocks.
    std::vector<double> confAvg;
    //! Left unmined after waiting at least (period + 1) × scale blocks.
    std::vector<double> failAvg;
    unsigned int m_periods;
    double m_decay;
    unsigned int scale;

    //! [entry height mod MaxTarget()][bucket]: transactions still waiting.
    std::vector<std::vector<int>> m_unconfirmed;
    //! [bucket]: transactions waiting longer than the ring covers.
    std::vector<int> m_old_unconfirmed;
    //! Working space of EstimateMedianVal, sized with the counts so queries never allocate.
    mutable std::vector<int> m_waiting_scratch;
};

#endif
