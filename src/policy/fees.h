#ifndef HALMIRET_POLICY_FEES_H
#define HALMIRET_POLICY_FEES_H

// The fee estimator. It watches transactions enter the memory pool and leave it, mined or not
// (through the validation notifications, or the same calls made directly), feeds what it sees
// into three horizons of confirmation statistics (policy/fees_stats.h), and answers fee
// questions: the smart estimate for a confirmation target, the raw estimate of one horizon at a
// chosen success threshold, and the highest target a horizon tracks. Its statistics survive
// restarts in "fee_estimates.dat" (policy/fees_file.h).
//
// Thread safety: every public member may be called from any thread; one mutex serialises them,
// each taking it once for its whole run. Notifications arrive on the scheduler thread, estimates
// are asked for from RPC workers, the wallet and the memory pool. An estimate that cannot be
// made is the fee rate 0 (-1 inside the estimator).
//
// FeeFilterQuantizer, at the end, rounds the minimum fee rate a node announces to its peers.

#include <common/messages.h>
#include <node/validation_signals.h>
#include <policy/feerate.h>
#include <policy/fees_stats.h>
#include <primitives/transaction_identifier.h>
#include <util/amount.h>
#include <util/fs.h>
#include <util/hasher.h>
#include <util/sync.h>

#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

class AutoFile;
class FastRandomContext;

/** Why a smart estimate chose its rate; the values from MEMPOOL_MIN_FEE on are the wallet's. */
using FeeEstimateReason = FeeReason;

/** What estimateSmartFee reports besides the rate. */
struct SmartFeeDetails {
    EstimationResult estimate;
    FeeEstimateReason reason{FeeReason::NONE};
    int requestedTarget{0};
    int usedTarget{0};
};

/** The bucket ladder: 1000 rising by 5% while not above 10,000,000, then a catch-all top. */
inline constexpr double LADDER_FIRST{1000};
inline constexpr double LADDER_FINITE_LIMIT{1e7};
inline constexpr double LADDER_STEP{1.05};
inline constexpr double LADDER_TOP{1e99};

/** The highest rate per kvB an estimate gives, and the highest average a stored bucket may claim:
 *  no accepted transaction pays more than the whole money supply per kvB. */
inline constexpr CAmount MAX_ESTIMATE_FEERATE{MAX_MONEY};

/** How often start-up schedules FlushFeeEstimates. */
inline constexpr std::chrono::hours FEE_ESTIMATES_FLUSH_INTERVAL{1};
/** Default of -acceptstalefeeestimates. */
inline constexpr bool DEFAULT_ACCEPT_STALE_ESTIMATES{false};

class CBlockPolicyEstimator : public CValidationInterface
{
public:
    /** Builds the ladder and empty horizons, then loads `estimates_path` unless it is
     *  missing, unreadable or older than the staleness limit (ignored with `accept_stale`).
     *  Never fails: a file that cannot be used is logged and the estimator starts empty. */
    CBlockPolicyEstimator(const fs::path& estimates_path, bool accept_stale);
    ~CBlockPolicyEstimator() override;
    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    /** Starts tracking a transaction that entered the memory pool at the best seen height, when
     *  it is fit for estimation (no waived rules, no package, current chain state, no pool
     *  parents). */
    void processTransaction(const NewMempoolTransactionInfo& tx);

    /** A new block at `height` confirmed `removed`: decays the averages and
     *  records how long each tracked one waited. A block not above the best seen height changes
     *  nothing. */
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& removed, unsigned int height);

    /** Stops tracking `hash`, counting it as a failure for the periods it waited. True when it
     *  was tracked. */
    bool RemoveTracked(const Txid& hash);

    /** Counts every transaction still tracked as a failure and stops tracking it. */
    void FlushUnconfirmed();

    /** The median fee rate of one horizon for `confTarget` at `successThreshold`; 0 when the
     *  target is outside 1..HighestTargetTracked(horizon), the threshold above 1 or no estimate
     *  exists. */
    CFeeRate estimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                            EstimationResult* result = nullptr) const;

    /** The highest of the 60% estimate at half the target, the 85% one at the target and the
     *  95% one at twice the target, each from the shortest horizon tracking it; conservative mode
     *  also demands the 95% level of the longer horizons. 0 when no estimate exists. */
    CFeeRate estimateSmartFee(int confTarget, SmartFeeDetails* details, bool conservative) const;

    /** The horizon's maximum confirmation target (12, 48 and 1008 built in). */
    unsigned int HighestTargetTracked(FeeEstimateHorizon horizon) const;

    /** Writes the statistics in the estimates file format. False (and a warning) on a stream
     *  error. */
    [[nodiscard]] bool Write(AutoFile& file) const;

    /** Replaces the statistics by those of a file in the estimates format, all or nothing. False
     *  (with one warning naming the reason) for a truncated, inconsistent or too new file, and
     *  the estimator is then unchanged. An older format version is ignored and counts as read. */
    [[nodiscard]] bool Read(AutoFile& file);

    /** Replaces the estimates file durably with the current statistics: a crash or a failed
     *  write leaves the previous file as it was. False, with a warning, on failure. */
    [[nodiscard]] bool FlushFeeEstimates() const;

    /** FlushUnconfirmed, then FlushFeeEstimates. */
    void FlushOnShutdown();

    /** Age of the estimates file by the system clock, truncated to whole hours. */
    std::chrono::hours FileAgeHours() const;

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& removed,
                                            unsigned int height) override;

private:
    struct TrackedTxInfo {
        unsigned int entryHeight{0};
        unsigned int bucketIndex{0};
    };

    bool processBlockTx(unsigned int height, const RemovedMempoolTransactionInfo& tx) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool UntrackTx(const Txid& hash, bool inBlock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    unsigned int BlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    unsigned int HistoricalBlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    unsigned int MaxUsableTarget() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    double CombinedHorizonEstimate(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                                   EstimationResult* result) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    double LongerHorizonEstimate(unsigned int doubleTarget, EstimationResult* result) const
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** The file step of construction. */
    void LoadEstimatesFile(bool accept_stale);

    const fs::path m_estimates_path;

    mutable Mutex m_mutex;
    unsigned int nBestSeenHeight GUARDED_BY(m_mutex){0};
    unsigned int firstRecordedHeight GUARDED_BY(m_mutex){0};
    unsigned int historicalFirst GUARDED_BY(m_mutex){0};
    unsigned int historicalBest GUARDED_BY(m_mutex){0};

    /** Salted: the keys are ids that others choose. Deliberately not noexcept: the standard
     *  library then keeps each entry's hash beside it, so walking a bucket compares stored
     *  hashes instead of running SipHash again for every entry met. */
    struct TxidHasher {
        IdSaltedHasher m_hasher;
        size_t operator()(const Txid& txid) const { return m_hasher(txid.ToUint256()); }
    };
    // Unordered: the order of removals never changes the statistics, and the lookup of every
    // confirmed transaction is the estimator's hot path.
    std::unordered_map<Txid, TrackedTxInfo, TxidHasher> m_tracked GUARDED_BY(m_mutex);

    // The ladder comes before the horizons, which refer to it.
    FeeBuckets buckets;
    FeeBucketMap bucketMap;
    std::unique_ptr<TxConfirmStats> m_medium_horizon;
    std::unique_ptr<TxConfirmStats> m_short_horizon;
    std::unique_ptr<TxConfirmStats> m_long_horizon;

    unsigned int m_tracked_count{0};
    unsigned int m_untracked_count{0};
};

/** Rounds the minimum fee rate a node announces to its peers onto a coarse set of values, with
 *  a random choice between neighbours, so that the announcement reveals little about the pool.
 *  Thread-safe; the random generator is drawn from under a mutex of its own. */
class FeeFilterQuantizer
{
public:
    /** `rng` must outlive this object. */
    FeeFilterQuantizer(const CFeeRate& min_incremental, FastRandomContext& rng);

    /** The set value at or above `rate`, or two times in three the value below
     *  it; the largest value above the set, 0 at or below 0. */
    CAmount Quantize(CAmount rate);

private:
    std::set<double> m_fee_set;
    Mutex m_rand_mutex;
    FastRandomContext& m_rng;
};

#endif
