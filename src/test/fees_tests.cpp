// The fee estimator: confirmation statistics per bucket and horizon, tracking through the
// notification hub, smart and raw estimates on a deterministic simulated chain, the fee-filter
// quantizer, and "fee_estimates.dat": exact layout, all-or-nothing reading of damaged files,
// the staleness rule and replacement that never leaves a broken file behind.

#include <policy/fees.h>

#include <policy/fees_file.h>
#include <policy/fees_stats.h>
#include <primitives/transaction.h>
#include <test/util/child_log.h>
#include <test/util/tempdir.h>
#include <util/random.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/task_runner.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using FileImage = std::vector<std::byte>;

// Follows from the layout built by FileSpec: 20 header bytes, a ladder list of 1521, and three
// horizons of 3056 + 3042 × periods bytes. With 24 + 12 + 42 = 78 periods that is 1541 + 9168 +
// 237276 = 247985, whatever history the estimator holds.
constexpr size_t DEFAULT_FILE_SIZE{247985};

// The number goes into the input's output index, so different numbers give different transaction
// ids and a repeated number gives the same id. Callers feeding one estimator must therefore keep
// counting up.
CTransactionRef MakeTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid{}, n);
    mtx.vout.emplace_back(1000, CScript{});
    return MakeTransactionRef(std::move(mtx));
}

/** An arrival fit for tracking unless a test spoils one of its fields. */
NewMempoolTransactionInfo Arrival(const CTransactionRef& tx, CAmount fee, int64_t vsize, int32_t height)
{
    return NewMempoolTransactionInfo{tx, fee, vsize, height, {}, /*submitted_in_package=*/false,
                                     /*chainstate_is_current=*/true, /*has_no_mempool_parents=*/true};
}

// Keeps the entry height of the arrival, from which the estimator can tell how many blocks the
// transaction waited.
RemovedMempoolTransactionInfo Mined(const NewMempoolTransactionInfo& in)
{
    return RemovedMempoolTransactionInfo{in.m_tx, in.m_fee, in.m_virtual_transaction_size, in.m_entry_height};
}

/** An estimator with no file behind it. */
std::unique_ptr<CBlockPolicyEstimator> EmptyEstimator()
{
    return std::make_unique<CBlockPolicyEstimator>("/nonexistent/fee_estimates.dat", false);
}

// Serialized bytes serve as the tests' measure of state: two estimators count as equal when their
// images are equal. Transactions still waiting are not part of the image.
FileImage WriteToBytes(const CBlockPolicyEstimator& est)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    bool ok;
    {
        // The stream must be closed before buf and len are read, because open_memstream sets them
        // only on a flush or close. The inner scope makes the AutoFile do that. The buffer then
        // belongs to the caller, hence the free below.
        AutoFile file{f};
        ok = est.Write(file);
    }
    FileImage out(reinterpret_cast<std::byte*>(buf), reinterpret_cast<std::byte*>(buf) + len);
    std::free(buf);
    EXPECT_TRUE(ok);
    return out;
}

// Returns what Read reports, which is not quite whether anything was loaded: a file of an older
// version also gives true and leaves the estimator empty.
bool ReadFromBytes(CBlockPolicyEstimator& est, const FileImage& bytes)
{
    // fmemopen refuses an empty buffer; an empty file reads the same.
    FILE* f = bytes.empty() ? std::fopen("/dev/null", "rb")
                            : fmemopen(const_cast<std::byte*>(bytes.data()), bytes.size(), "rb");
    AutoFile file{f};
    return est.Read(file);
}

FileImage ReadFileBytes(const fs::path& p)
{
    const std::string text = test::ReadTextFile(p);
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return FileImage(begin, begin + text.size());
}

void WriteFileBytes(const fs::path& p, const FileImage& bytes)
{
    test::WriteTextFile(p, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Sets access and modification time alike. A failed assertion returns from this helper only, so
// the calling test goes on, already marked as failed.
void SetAge(const fs::path& p, std::time_t seconds)
{
    const std::time_t then = std::time(nullptr) - seconds;
    const timespec times[2]{{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

/**
 * A deterministic chain: every block, 20 arrivals at each of three rates. Rate A (20,000 per kvB)
 * is mined in the next block, rate C (5,000) after six blocks, rate B (1,500) never.
 */
class Simulation
{
public:
    static constexpr CAmount RATE_A{20000}, RATE_C{5000}, RATE_B{1500};
    static constexpr int64_t VSIZE{250};

    explicit Simulation(CBlockPolicyEstimator& est) : m_est{est} {}

    // One round mines first and adds arrivals afterwards, since the estimator tracks an arrival
    // only if its entry height equals the best height it has seen. Block 1 is therefore empty. An
    // A arrival of height 1 is mined in block 2, a C arrival of height 1 in block 7.
    void Run(unsigned int blocks)
    {
        for (unsigned int i = 0; i < blocks; ++i) {
            std::vector<RemovedMempoolTransactionInfo> block;
            for (auto& a : m_pending_a) block.push_back(Mined(a));
            m_pending_a.clear();
            // The height is not yet advanced, so m_height + 1 is the block being built. Arrivals
            // are queued in height order, so looking at the front is enough: once it is too young,
            // so are the rest.
            while (!m_pending_c.empty() && m_height + 1 - m_pending_c.front().m_entry_height >= 6) {
                block.push_back(Mined(m_pending_c.front()));
                m_pending_c.erase(m_pending_c.begin());
            }
            ++m_height;
            m_est.processBlock(block, m_height);
            for (int k = 0; k < 20; ++k) {
                m_pending_a.push_back(Add(RATE_A));
                m_pending_c.push_back(Add(RATE_C));
                // The result is dropped because B is never mined. These transactions stay tracked
                // and weigh on the cheap bucket as waiting ones.
                Add(RATE_B);
            }
        }
    }
    unsigned int Height() const { return m_height; }

private:
    NewMempoolTransactionInfo Add(CAmount rate)
    {
        // The fee comes out whole for all three rates at 250 vB: 5000, 1250 and 375, so the rate
        // the estimator computes is exactly the nominal one.
        auto info = Arrival(MakeTx(m_next++), rate * VSIZE / 1000, VSIZE, static_cast<int32_t>(m_height));
        m_est.processTransaction(info);
        return info;
    }

    // Not owned. The estimator must outlive the simulation, and it keeps what it learned after the
    // simulation is gone.
    CBlockPolicyEstimator& m_est;
    unsigned int m_height{0};
    uint32_t m_next{0};
    std::vector<NewMempoolTransactionInfo> m_pending_a;
    std::vector<NewMempoolTransactionInfo> m_pending_c;
};

// ---- Confirmation statistics ----------------------------------------------------------------

/** A three-bucket ladder: up to 1000, up to 2000, everything above. */
class StatsTest : public ::testing::Test
{
protected:
    StatsTest()
    {
        // The map takes an upper boundary to its index in the ladder. Both views must describe the
        // same buckets, as the statistics are given the two together.
        for (unsigned int i = 0; i < ladder.size(); ++i) ladder_map[ladder[i]] = i;
    }
    FeeBuckets ladder{1000, 2000, 1e99};
    FeeBucketMap ladder_map;
};

TEST_F(StatsTest, BucketBoundariesBelongToTheBucketBelow)
{
    // A boundary is the inclusive upper end of its bucket: 1000.0 lands in bucket 0 and 1000.5 in
    // bucket 1. The last boundary, 1e99, catches everything above 2000.
    TxConfirmStats stats{ladder, ladder_map, 12, 0.962, 1};
    const struct {
        double rate;
        unsigned int bucket;
    } cases[]{{0, 0}, {1000.0, 0}, {1000.5, 1}, {2000, 1}, {2000.01, 2}, {1e20, 2}};
    for (const auto& c : cases) EXPECT_EQ(stats.AddUnconfirmed(0, c.rate), c.bucket) << c.rate;
}

TEST_F(StatsTest, ConfirmationsCountInTheirPeriodAndEveryLaterOne)
{
    // Each confirmation is the only data: a query passes exactly where it was counted.
    const struct {
        // A wait is rounded up to whole periods, and so is a target. Waiting 30 blocks at scale 24
        // falls in period 2, so target 48 sees the confirmation while target 24, which is period
        // 1, does not.
        unsigned int periods, scale;
        int blocks_to_confirm;
        std::vector<int> passing_targets, failing_targets;
    } cases[]{
        {24, 2, 3, {4, 6, 48}, {1, 2}},  // 3 blocks at scale 2 is period 2: rows 1..23
        {12, 1, 1, {1, 12}, {}},
        {12, 1, 13, {}, {1, 12}},        // beyond the horizon: counted as confirmed, in no row
        {42, 24, 30, {48, 1008}, {24}},  // period 2 of the long horizon
    };
    for (const auto& c : cases) {
        TxConfirmStats stats{ladder, ladder_map, c.periods, 0.5, c.scale};
        // One transaction is enough data for the tiny threshold of 0.01 passed below, so a query
        // fails only when the confirmation came later than its target.
        stats.RecordConfirmed(c.blocks_to_confirm, 1500);
        for (int target : c.passing_targets) {
            EstimationResult r;
            // The answer is the average rate recorded in the bucket, 1500, and not the bucket's
            // boundary of 2000. An answer of -1 means that no range passed.
            EXPECT_EQ(stats.EstimateMedianVal(target, 0.01, 0.5, 100, &r), 1500) << target;
            EXPECT_EQ(r.pass.withinTarget, 1);
            // The empty top bucket joins the first range that holds enough data.
            EXPECT_EQ(r.pass.start, 1000);
            EXPECT_EQ(r.pass.end, 1e99);
        }
        for (int target : c.failing_targets) {
            EstimationResult r;
            EXPECT_EQ(stats.EstimateMedianVal(target, 0.01, 0.5, 100, &r), -1) << target;
            EXPECT_EQ(r.fail.withinTarget, 0);
            EXPECT_EQ(r.fail.totalConfirmed, 1);
        }
    }
    TxConfirmStats stats{ladder, ladder_map, 12, 0.5, 1};
    // Waits of zero or fewer blocks are ignored. Even the widest target, 12, finds no data
    // afterwards.
    stats.RecordConfirmed(0, 1500);
    stats.RecordConfirmed(-3, 1500);
    EXPECT_EQ(stats.EstimateMedianVal(12, 0.01, 0.5, 100), -1);
}

TEST_F(StatsTest, UnminedDeparturesFailEveryPeriodTheyWaited)
{
    // Unlike a confirmation, a departure counts whole periods only, rounded down. Waiting 5 blocks
    // at scale 2 completes 2 periods, so targets 2 and 4 record a failure and target 6 does not.
    // Waiting 1 block completes none. At scale 1, 30 periods are cut to the 12 rows that exist.
    const struct {
        unsigned int periods, scale, waited;
        std::vector<int> failed_targets, clean_targets;
    } cases[]{
        {24, 2, 5, {2, 4}, {6, 48}},
        {24, 2, 1, {}, {2}},
        {24, 2, 30, {2, 30}, {32}},      // rows 0..14
        {12, 1, 30, {1, 12}, {}},        // every row
        {42, 24, 30, {24}, {48}},        // row 0 only
    };
    for (const auto& c : cases) {
        TxConfirmStats stats{ladder, ladder_map, c.periods, 0.5, c.scale};
        const unsigned int bucket = stats.AddUnconfirmed(100, 1500);
        // The bucket index returned on arrival has to be handed back on removal, so that the count
        // is taken from the bucket it was added to.
        stats.removeTx(100, 100 + c.waited, bucket, /*inBlock=*/false);
        for (int target : c.failed_targets) {
            EstimationResult r;
            stats.EstimateMedianVal(target, 0.01, 0.5, 100 + c.waited, &r);
            EXPECT_EQ(r.fail.leftMempool, 1) << c.waited << " " << target;
        }
        for (int target : c.clean_targets) {
            EstimationResult r;
            stats.EstimateMedianVal(target, 0.01, 0.5, 100 + c.waited, &r);
            EXPECT_EQ(r.fail.leftMempool, 0) << c.waited << " " << target;
        }
    }
}

TEST_F(StatsTest, WaitingCountsFollowTheRingAndNeverGoNegative)
{
    TxConfirmStats stats{ladder, ladder_map, 12, 0.962, 1};
    // Nothing is confirmed in this test, so no range can pass and the waiting transactions show up
    // in the fail range. Target 1 counts those that have waited at least one block at the given
    // height.
    auto waiting = [&](unsigned int height) {
        EstimationResult r;
        stats.EstimateMedianVal(1, 0.5, 0.85, height, &r);
        return r.fail.inMempool;
    };
    const unsigned int bucket = stats.AddUnconfirmed(5, 1500);
    EXPECT_EQ(waiting(6), 1);
    // Height 17 reuses slot 5: the survivor moves to the old counts and is still seen.
    stats.RollUnconfirmedSlot(17);
    EXPECT_EQ(waiting(17), 1);
    stats.AddUnconfirmed(17, 1500);
    // Entered at 5 and removed at 17, this one has waited 12 blocks, as long as the ring is, so it
    // has to come out of the old counts. The arrival of height 17 sits in the same reused slot and
    // must stay: one is still waiting at 18.
    stats.removeTx(5, 17, bucket, /*inBlock=*/true);
    EXPECT_EQ(waiting(18), 1);
    stats.removeTx(17, 18, bucket, /*inBlock=*/true);
    EXPECT_EQ(waiting(18), 0);
    // Removing again, from either count or with the height behind the entry, changes nothing.
    stats.removeTx(17, 18, bucket, /*inBlock=*/true);
    stats.removeTx(5, 17, bucket, /*inBlock=*/true);
    // Here the current height, 20, is lower than the entry height, 30. The age would be negative,
    // so the call must be ignored and not used to pick a slot.
    stats.removeTx(30, 20, bucket, /*inBlock=*/false);
    EXPECT_EQ(waiting(18), 0);
    // A new arrival is counted as exactly 1, which shows that the ignored removals left no deficit
    // behind.
    stats.AddUnconfirmed(18, 1500);
    EXPECT_EQ(waiting(19), 1);
}

TEST_F(StatsTest, EmptyStatisticsGiveNoEstimateAndAFailRangeOverTheLadder)
{
    TxConfirmStats stats{ladder, ladder_map, 24, 0.9952, 2};
    EstimationResult r;
    // Without data there is no passing range, marked by -1 at both ends, while the fail range
    // spans the ladder from 0 to 1e99. Decay and scale are reported even so, so a caller can tell
    // which statistics were asked.
    EXPECT_EQ(stats.EstimateMedianVal(2, 0.1, 0.85, 0, &r), -1);
    EXPECT_EQ(r.pass.start, -1);
    EXPECT_EQ(r.pass.end, -1);
    EXPECT_EQ(r.pass.totalConfirmed, 0);
    EXPECT_EQ(r.fail.start, 0);
    EXPECT_EQ(r.fail.end, 1e99);
    EXPECT_EQ(r.fail.totalConfirmed, 0);
    EXPECT_EQ(r.decay, 0.9952);
    EXPECT_EQ(r.scale, 2u);
}

TEST_F(StatsTest, AnswerComesFromTheLowestPassingRange)
{
    // Top bucket always within 1 block, the middle one too, the bottom one never.
    TxConfirmStats stats{ladder, ladder_map, 12, 0.5, 1};
    // Each bucket receives 4 transactions. The 20 blocks of the cheapest lie beyond the 12
    // periods, so those count as confirmed but never as in time.
    for (int i = 0; i < 4; ++i) {
        stats.RecordConfirmed(1, 3000);
        stats.RecordConfirmed(1, 1500);
        stats.RecordConfirmed(20, 800);
    }
    EstimationResult r;
    // Both upper buckets pass on their own, and the cheaper one gives the answer. The bottom
    // bucket is the first to miss the 85 percent, so it alone forms the fail range.
    EXPECT_EQ(stats.EstimateMedianVal(1, 1, 0.85, 100, &r), 1500);
    EXPECT_EQ(r.pass.start, 1000);
    EXPECT_EQ(r.pass.end, 2000);
    EXPECT_EQ(r.fail.start, 0);
    EXPECT_EQ(r.fail.end, 1000);
    // With a threshold that needs two buckets of data, the top two merge into one range whose
    // median transaction sits in the middle bucket.
    EXPECT_EQ(stats.EstimateMedianVal(1, 3, 0.85, 100, &r), 1500);
    EXPECT_EQ(r.pass.start, 1000);
    EXPECT_EQ(r.pass.end, 1e99);
    // Decay makes the data count less, never the answer different.
    stats.UpdateMovingAverages();
    // At decay 0.5 the middle bucket goes from 4 transactions with a rate sum of 6000 to 2 with a
    // sum of 3000. Sum and count shrink together, so the average stays 1500.
    EXPECT_EQ(stats.EstimateMedianVal(1, 1, 0.85, 100, &r), 1500);
}

TEST(FeeEstimateHorizonTest, NamesAndTargets)
{
    EXPECT_EQ(StringForFeeEstimateHorizon(HORIZON_SHORT), "short");
    EXPECT_EQ(StringForFeeEstimateHorizon(HORIZON_MEDIUM), "medium");
    EXPECT_EQ(StringForFeeEstimateHorizon(HORIZON_LONG), "long");
    auto est = EmptyEstimator();
    // The highest target is periods times scale: 12 × 1, 24 × 2 and 42 × 24 blocks.
    EXPECT_EQ(est->HighestTargetTracked(HORIZON_SHORT), 12u);
    EXPECT_EQ(est->HighestTargetTracked(HORIZON_MEDIUM), 48u);
    EXPECT_EQ(est->HighestTargetTracked(HORIZON_LONG), 1008u);
}

// ---- The estimator ---------------------------------------------------------------------------

TEST(FeeEstimatorTest, OnlyFitArrivalsAtTheBestHeightAreTracked)
{
    auto est = EmptyEstimator();
    // Sets the best height to 10. The last two cases miss it by one block on either side.
    est->processBlock({}, 10);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(NewMempoolTransactionInfo&);
        bool tracked;
    };
    const Case cases[]{
        {"plain", [](NewMempoolTransactionInfo&) {}, true},
        {"waived rule", [](NewMempoolTransactionInfo& i) { i.m_ignore_rejects.insert("dust"); }, false},
        {"package", [](NewMempoolTransactionInfo& i) { i.m_submitted_in_package = true; }, false},
        {"chain not current", [](NewMempoolTransactionInfo& i) { i.m_chainstate_is_current = false; }, false},
        {"pool parent", [](NewMempoolTransactionInfo& i) { i.m_has_no_mempool_parents = false; }, false},
        {"one below", [](NewMempoolTransactionInfo& i) { i.m_entry_height = 9; }, false},
        {"one above", [](NewMempoolTransactionInfo& i) { i.m_entry_height = 11; }, false},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        auto info = Arrival(MakeTx(n++), 5000, 200, 10);
        c.spoil(info);
        est->processTransaction(info);
        // RemoveTracked returns true only for a transaction that was being tracked, so it serves
        // as the probe and also clears the entry before the next case.
        EXPECT_EQ(est->RemoveTracked(info.m_tx->GetHash()), c.tracked) << c.name;
    }
    // Announced twice, tracked once.
    const auto info = Arrival(MakeTx(n++), 5000, 200, 10);
    est->processTransaction(info);
    est->processTransaction(info);
    // The first removal takes the only entry. Had the repeated announcement made a second one, the
    // next call would still find it.
    EXPECT_TRUE(est->RemoveTracked(info.m_tx->GetHash()));
    EXPECT_FALSE(est->RemoveTracked(info.m_tx->GetHash()));
}

TEST(FeeEstimatorTest, NoHistoryGivesNoEstimate)
{
    auto est = EmptyEstimator();
    for (int target : {1, 2, 12, 48, 1008}) {
        SmartFeeDetails details;
        EXPECT_EQ(est->estimateSmartFee(target, &details, false), CFeeRate(0)) << target;
        EXPECT_EQ(details.requestedTarget, target);
        // The requested target is reported unchanged, while the used one is cut down to what the
        // history supports, which is nothing here.
        EXPECT_EQ(details.usedTarget, 0);  // clamped to the usable history
        EXPECT_EQ(est->estimateSmartFee(target, nullptr, true), CFeeRate(0));
    }
    EXPECT_EQ(est->estimateRawFee(2, 0.85, HORIZON_MEDIUM), CFeeRate(0));
}

// The 200-block chain is built once and shared by all tests of this suite. They may only ask for
// estimates: a test that fed blocks or transactions to s_est would change the results of the tests
// after it.
class SimulatedChainTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The raw pointer takes over ownership and TearDownTestSuite deletes it. The simulation
        // itself can go out of scope, since the estimator holds the statistics.
        s_est = EmptyEstimator().release();
        Simulation sim{*s_est};
        sim.Run(200);
    }
    static void TearDownTestSuite()
    {
        delete s_est;
        s_est = nullptr;
    }
    static CBlockPolicyEstimator* s_est;
};
CBlockPolicyEstimator* SimulatedChainTest::s_est{nullptr};

TEST_F(SimulatedChainTest, SmartEstimatesFindTheRateThatConfirmsInTime)
{
    SmartFeeDetails details;
    // Target 2 needs rate A: it confirms in the next block, while C takes six and would miss the
    // target.
    EXPECT_EQ(s_est->estimateSmartFee(2, &details, false), CFeeRate(Simulation::RATE_A));
    EXPECT_LT(details.estimate.pass.start, Simulation::RATE_A);
    EXPECT_GE(details.estimate.pass.end, Simulation::RATE_A);
    // Target 1 is answered as target 2.
    EXPECT_EQ(s_est->estimateSmartFee(1, &details, false), CFeeRate(Simulation::RATE_A));
    EXPECT_EQ(details.requestedTarget, 1);
    EXPECT_EQ(details.usedTarget, 2);
    // Waiting six blocks is enough for the cheaper rate.
    EXPECT_EQ(s_est->estimateSmartFee(20, &details, false), CFeeRate(Simulation::RATE_C));
    // Nothing ever suggests the rate that never confirms.
    CFeeRate previous = s_est->estimateSmartFee(1, nullptr, false);
    // Each target up to 60 is tried, then every 37th, ending at 985.
    for (int target = 2; target <= 1008; target += target < 60 ? 1 : 37) {
        for (bool conservative : {false, true}) {
            const CFeeRate rate = s_est->estimateSmartFee(target, &details, conservative);
            EXPECT_GE(rate, CFeeRate(Simulation::RATE_C)) << target;
            // Only the non-conservative answers must never rise as the target grows, so previous
            // follows those alone. Conservative answers are held just to the floor of rate C.
            if (!conservative) {
                EXPECT_LE(rate, previous) << target;
                previous = rate;
            }
        }
    }
    // 200 blocks of history: targets are clamped to half of it.
    s_est->estimateSmartFee(500, &details, false);
    // Block 1 is empty, so the first confirmations come in block 2. The history then spans 200 - 2
    // = 198 blocks, and half of that is 99.
    EXPECT_EQ(details.usedTarget, 99);
    // One block past the longest horizon of 1008 is refused outright. It is not clamped to the
    // history as 500 is, so the used target stays at 1009.
    EXPECT_EQ(s_est->estimateSmartFee(1009, &details, false), CFeeRate(0));
    EXPECT_EQ(details.requestedTarget, 1009);
    EXPECT_EQ(details.usedTarget, 1009);
}

TEST_F(SimulatedChainTest, RawEstimatesRefuseTargetsAndThresholdsOutOfRange)
{
    EstimationResult r;
    // Rate C needs six blocks, so it cannot serve target 1 but does serve 12 and 48, even with 95
    // percent required. A refused query gives rate 0: a threshold above 1, target 0, or a target
    // one past the end of its horizon.
    EXPECT_EQ(s_est->estimateRawFee(1, 0.95, HORIZON_SHORT, &r), CFeeRate(Simulation::RATE_A));
    EXPECT_EQ(r.scale, 1u);
    EXPECT_EQ(s_est->estimateRawFee(12, 0.95, HORIZON_SHORT), CFeeRate(Simulation::RATE_C));
    EXPECT_EQ(s_est->estimateRawFee(48, 0.95, HORIZON_MEDIUM), CFeeRate(Simulation::RATE_C));
    EXPECT_EQ(s_est->estimateRawFee(1, 1.01, HORIZON_SHORT), CFeeRate(0));
    EXPECT_EQ(s_est->estimateRawFee(0, 0.5, HORIZON_SHORT), CFeeRate(0));
    EXPECT_EQ(s_est->estimateRawFee(13, 0.5, HORIZON_SHORT), CFeeRate(0));
    EXPECT_EQ(s_est->estimateRawFee(49, 0.5, HORIZON_MEDIUM), CFeeRate(0));
    EXPECT_EQ(s_est->estimateRawFee(1009, 0.5, HORIZON_LONG), CFeeRate(0));
}

TEST(FeeEstimatorTest, OldBlocksChangeNothing)
{
    auto est = EmptyEstimator();
    Simulation sim{*est};
    sim.Run(30);
    const FileImage before = WriteToBytes(*est);
    // Neither the best height again nor a lower one may count as a new block. Otherwise a
    // reorganised chain would age the averages twice for the same heights.
    est->processBlock({}, sim.Height());
    est->processBlock({}, sim.Height() - 5);
    EXPECT_EQ(WriteToBytes(*est), before);
    // An empty block is enough to change the image, because the best height is stored in the
    // header.
    est->processBlock({}, sim.Height() + 1);
    EXPECT_NE(WriteToBytes(*est), before);
}

/** Runs queued notifications at once, on the raising thread. */
class InlineRunner : public util::TaskRunnerInterface
{
public:
    // The callback has finished when insert returns, so the test can check results right after
    // raising a signal, with no flush. For the same reason nothing is ever waiting and size is 0.
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

TEST(FeeEstimatorTest, FedThroughTheNotificationHub)
{
    ValidationSignals signals{std::make_unique<InlineRunner>()};
    auto est = EmptyEstimator();
    signals.RegisterValidationInterface(est.get());
    // An empty block at height 1 comes first, since the arrivals below carry entry height 1 and
    // would otherwise not be tracked.
    signals.MempoolTransactionsRemovedForBlock({}, 1);
    const auto mined = Arrival(MakeTx(1), 5000, 250, 1);
    const auto dropped = Arrival(MakeTx(2), 5000, 250, 1);
    signals.TransactionAddedToMempool(mined, 1);
    signals.TransactionAddedToMempool(dropped, 2);
    signals.TransactionRemovedFromMempool(dropped.m_tx, static_cast<MemPoolRemovalReason>(0), 3);
    signals.MempoolTransactionsRemovedForBlock({Mined(mined)}, 2);
    // The hub was given a bare pointer, and the estimator is destroyed before the hub because it
    // was declared later. It has to be unregistered first.
    signals.UnregisterInterface(est.get());
    // Both lookups fail because the hub delivered both kinds of removal: one through the block,
    // the other through the pool.
    EXPECT_FALSE(est->RemoveTracked(mined.m_tx->GetHash()));
    EXPECT_FALSE(est->RemoveTracked(dropped.m_tx->GetHash()));
    // The mined one was recorded as confirmed within one block; the dropped one left before a
    // whole period and counts as nothing.
    EstimationResult r;
    // One confirmation is too little data for an estimate, so the counters are read from the fail
    // range.
    est->estimateRawFee(1, 0.5, HORIZON_SHORT, &r);
    EXPECT_EQ(r.fail.withinTarget, 1);
    EXPECT_EQ(r.fail.totalConfirmed, 1);
    EXPECT_EQ(r.fail.leftMempool, 0);
    EXPECT_EQ(r.fail.inMempool, 0);
}

TEST(FeeEstimatorTest, ShutdownCountsWaitingTransactionsAsFailures)
{
    auto est = EmptyEstimator();
    est->processBlock({}, 1);
    const auto info = Arrival(MakeTx(1), 5000, 250, 1);
    est->processTransaction(info);
    for (unsigned int h = 2; h <= 31; ++h) est->processBlock({}, h);
    // The transaction entered at height 1 and the best height is 31, so it leaves with 30 blocks
    // of waiting and without being mined.
    est->FlushUnconfirmed();
    EXPECT_FALSE(est->RemoveTracked(info.m_tx->GetHash()));
    // 30 blocks of waiting: every row of the short horizon, rows 0..14 of the medium one and row
    // 0 of the long one.
    EstimationResult r;
    est->estimateRawFee(12, 0.5, HORIZON_SHORT, &r);
    EXPECT_EQ(r.fail.leftMempool, 1);
    // At scale 2, target 30 is row 14, the last one marked, and 32 is row 15. At scale 24, target
    // 24 is row 0 while 25 already falls in row 1.
    est->estimateRawFee(30, 0.5, HORIZON_MEDIUM, &r);
    EXPECT_EQ(r.fail.leftMempool, 1);
    est->estimateRawFee(32, 0.5, HORIZON_MEDIUM, &r);
    EXPECT_EQ(r.fail.leftMempool, 0);
    est->estimateRawFee(24, 0.5, HORIZON_LONG, &r);
    EXPECT_EQ(r.fail.leftMempool, 1);
    est->estimateRawFee(25, 0.5, HORIZON_LONG, &r);
    EXPECT_EQ(r.fail.leftMempool, 0);
}

// ---- Fee filter --------------------------------------------------------------------------------

TEST(FeeFilterQuantizerTest, RoundsOntoTheSetMostlyDownwards)
{
    // The deterministic generator makes the draws repeat from run to run, so the counts below
    // cannot fail now and then.
    FastRandomContext rng{/*deterministic=*/true};
    FeeFilterQuantizer q{CFeeRate(1000), rng};
    std::set<CAmount> outputs;
    // Input grows by 1 percent a step while the set grows by 10 percent, so the sweep meets every
    // member. That makes 105: zero, plus 500 × 1.1^k for k from 0 to 103, the last that stays
    // within 10,000,000.
    for (double x = 1; x < 2e7; x *= 1.01) outputs.insert(q.Quantize(static_cast<CAmount>(x)));
    EXPECT_EQ(outputs.size(), 105u);
    const std::vector<CAmount> lowest(outputs.begin(), std::next(outputs.begin(), 4));
    EXPECT_EQ(lowest, (std::vector<CAmount>{0, 500, 550, 605}));
    const CAmount largest = *outputs.rbegin();
    EXPECT_LE(largest, 10000000);
    // Above the top there is no higher member to choose, so the answer is the largest one whatever
    // is drawn.
    EXPECT_EQ(q.Quantize(10000001), largest);
    EXPECT_EQ(q.Quantize(0), 0);
    EXPECT_EQ(q.Quantize(-7), 0);
    int down = 0;
    for (int i = 0; i < 3000; ++i) {
        // 550 is itself a member, yet it may still step down to the next lower one. The bounds lie
        // around 2000 of 3000 draws, two in three going down.
        const CAmount got = q.Quantize(550);
        ASSERT_TRUE(got == 550 || got == 500) << got;
        down += got == 500;
    }
    EXPECT_GT(down, 1800);
    EXPECT_LT(down, 2200);

    // A minimum rate as small as 3 must still give a usable set: negative input maps to 0, and 1
    // maps to one of the two lowest steps.
    FeeFilterQuantizer tiny{CFeeRate(3), rng};
    EXPECT_EQ(tiny.Quantize(-1), 0);
    const CAmount one = tiny.Quantize(1);
    EXPECT_TRUE(one == 1 || one == 0);
}

// ---- The estimates file ------------------------------------------------------------------------

/** A file laid out field by field, for the damaged and unusual files the estimator never writes. */
struct FileSpec {
    struct Horizon {
        double decay;
        uint32_t scale;
        uint64_t periods;
    };
    int32_t version{CURRENT_FEES_FILE_VERSION};
    uint32_t best_seen{0}, history_first{0}, history_best{0};
    std::vector<double> ladder;
    // File order is medium, short, long, and the tests address the horizons by these positions.
    std::vector<Horizon> horizons{{0.9952, 2, 24}, {0.962, 1, 12}, {0.99931, 24, 42}};

    FileSpec()
    {
        // Repeated multiplication gives 189 boundaries, and 1e99 makes 190. The steps must produce
        // the very same doubles as the estimator's own ladder, because the layout test compares
        // the files byte for byte.
        for (double b = 1000; b <= 1e7; b *= 1.05) ladder.push_back(b);
        ladder.push_back(1e99);
    }

    // Writes the fields in file order and checks nothing, so a spec can describe a file that must
    // be refused. List lengths follow the ladder, which keeps an edited spec consistent in itself.
    // The averages are all zero, as in an estimator that has seen nothing.
    FileImage Build() const
    {
        DataStream s;
        s << version << int32_t{0} << best_seen << history_first << history_best;
        // A list is its length followed by that many doubles. With 190 buckets the length takes
        // one byte, which the fixed offsets further down depend on.
        auto doubles = [&](size_t n, double value) {
            WriteCompactSize(s, n);
            for (size_t i = 0; i < n; ++i) s << DoubleToBits(value);
        };
        WriteCompactSize(s, ladder.size());
        for (double b : ladder) s << DoubleToBits(b);
        for (const Horizon& h : horizons) {
            s << DoubleToBits(h.decay) << h.scale;
            doubles(ladder.size(), 0);
            doubles(ladder.size(), 0);
            // The two tables have the same shape: a period count, then one list per period.
            // Confirmed comes first, failed second.
            for (int table = 0; table < 2; ++table) {
                WriteCompactSize(s, h.periods);
                for (uint64_t p = 0; p < h.periods; ++p) doubles(ladder.size(), 0);
            }
        }
        return FileImage(s.data(), s.data() + s.size());
    }
};

/** Overwrites the 8 bytes at `offset` with a double's pattern. */
void PutDouble(FileImage& bytes, size_t offset, double value)
{
    // Bytes are stored lowest first by shifting, so the result does not depend on the byte order
    // of the machine. The caller must leave 8 bytes after the offset.
    const uint64_t bits = DoubleToBits(value);
    for (int i = 0; i < 8; ++i) bytes[offset + i] = std::byte(bits >> (8 * i));
}

// Offsets in a default file: header 20 bytes, ladder list at 20 (1 + 190 × 8), then the medium
// block: decay, scale, sums list, counts list, tables.
constexpr size_t LIST{1 + 190 * 8};
// Each offset ending in a list or table points at its length byte, so value i of a list lies at
// offset + 1 + 8 × i. They hold only for a 190-bucket ladder and the default periods: the medium
// horizon starts at 1541 and its sums at 1553.
constexpr size_t LADDER_AT{20};
constexpr size_t MEDIUM_AT{LADDER_AT + LIST};
constexpr size_t MEDIUM_SUMS_AT{MEDIUM_AT + 12};
constexpr size_t MEDIUM_CONF_AT{MEDIUM_SUMS_AT + 2 * LIST};
constexpr size_t MEDIUM_FAIL_AT{MEDIUM_CONF_AT + 1 + 24 * LIST};

TEST(FeeEstimatesFileTest, LayoutAndRoundTrip)
{
    auto empty = EmptyEstimator();
    const FileImage empty_bytes = WriteToBytes(*empty);
    ASSERT_EQ(empty_bytes.size(), DEFAULT_FILE_SIZE);
    // This equality carries the damaged-file tests: the unedited spec is exactly what the
    // estimator writes, so a refusal there comes from the edit and not from a flaw in the spec.
    EXPECT_EQ(empty_bytes, FileSpec{}.Build());

    auto est = EmptyEstimator();
    Simulation sim{*est};
    sim.Run(60);
    const FileImage bytes = WriteToBytes(*est);
    ASSERT_EQ(bytes.size(), DEFAULT_FILE_SIZE);

    auto loaded = EmptyEstimator();
    ASSERT_TRUE(ReadFromBytes(*loaded, bytes));
    // Doubles are stored as bit patterns, so a reload followed by a write reproduces the file
    // exactly, without rounding.
    EXPECT_EQ(WriteToBytes(*loaded), bytes);
    EXPECT_EQ(loaded->estimateSmartFee(2, nullptr, false), est->estimateSmartFee(2, nullptr, false));
    // Waiting transactions are not stored: the never-mined ones no longer count against the
    // cheap bucket after a reload.
    EstimationResult before, after;
    est->estimateRawFee(1, 0.95, HORIZON_SHORT, &before);
    loaded->estimateRawFee(1, 0.95, HORIZON_SHORT, &after);
    EXPECT_GT(before.fail.inMempool, 0);
    EXPECT_EQ(after.fail.inMempool, 0);
    // The history travels: 60 blocks recorded give a usable target of 29 after the reload too.
    SmartFeeDetails details;
    loaded->estimateSmartFee(500, &details, false);
    EXPECT_EQ(details.usedTarget, 29);
}

TEST(FeeEstimatesFileTest, TruncatedFilesLoadNothing)
{
    auto est = EmptyEstimator();
    Simulation sim{*est};
    sim.Run(20);
    const FileImage bytes = WriteToBytes(*est);
    // One estimator takes all the cuts. That works only while each failed read leaves it empty,
    // which is why the loop asserts and stops at the first difference.
    auto target = EmptyEstimator();
    const FileImage empty_bytes = WriteToBytes(*target);
    std::vector<size_t> cuts;
    // The first 64 lengths cover each cut inside the 20-byte header and the start of the ladder.
    // After that a cut follows every 576 bytes, and the last one lacks a single byte.
    for (size_t n = 0; n < 64; ++n) cuts.push_back(n);
    for (size_t n = 64; n < bytes.size(); n += bytes.size() / 430) cuts.push_back(n);
    cuts.push_back(bytes.size() - 1);
    for (size_t cut : cuts) {
        const FileImage prefix(bytes.begin(), bytes.begin() + cut);
        ASSERT_FALSE(ReadFromBytes(*target, prefix)) << cut;
        ASSERT_EQ(WriteToBytes(*target), empty_bytes) << cut;
    }
}

TEST(FeeEstimatesFileTest, DamagedOrHostileFilesLoadNothing)
{
    const FileImage good = FileSpec{}.Build();
    struct Case {
        const char* name;
        FileImage bytes;
    };
    std::vector<Case> cases;
    // Two ways to damage a file: with changes the spec and lets Build keep the lengths consistent,
    // while patched changes finished bytes and can make a length disagree with the ladder.
    auto with = [&](const char* name, auto edit) {
        FileSpec spec;
        edit(spec);
        cases.push_back({name, spec.Build()});
    };
    auto patched = [&](const char* name, auto edit) {
        FileImage b = good;
        edit(b);
        cases.push_back({name, b});
    };
    with("version too high", [](FileSpec& s) { s.version = CURRENT_FEES_FILE_VERSION + 1; });
    // The recorded history must satisfy first ≤ best ≤ best seen. This case breaks the first
    // relation, the next one the second.
    with("history first above best", [](FileSpec& s) { s.best_seen = 10, s.history_first = 6, s.history_best = 5; });
    with("history beyond best seen", [](FileSpec& s) { s.best_seen = 10, s.history_first = 1, s.history_best = 11; });
    with("one bucket", [](FileSpec& s) { s.ladder = {1e99}; });
    // One bucket more than allowed: 1000 boundaries plus 1e99. The same ladder with 999 boundaries
    // loads in the test of unusual files.
    with("1001 buckets", [](FileSpec& s) {
        s.ladder.clear();
        for (int i = 0; i < 1000; ++i) s.ladder.push_back(1000 + i);
        s.ladder.push_back(1e99);
    });
    with("repeated boundary", [](FileSpec& s) { s.ladder = {1000, 1000, 1e99}; });
    with("descending boundary", [](FileSpec& s) { s.ladder = {2000, 1000, 1e99}; });
    with("ladder below 1e99", [](FileSpec& s) { s.ladder = {1000, 2000}; });
    with("infinite top", [](FileSpec& s) { s.ladder = {1000, std::numeric_limits<double>::infinity()}; });
    with("NaN boundary", [](FileSpec& s) { s.ladder = {std::nan(""), 1e99}; });
    // A decay must lie strictly between 0 and 1. NaN needs its own case because comparisons with
    // it are false, so a check written as a search for bad values can let it pass.
    with("decay 0", [](FileSpec& s) { s.horizons[0].decay = 0; });
    with("decay 1", [](FileSpec& s) { s.horizons[1].decay = 1; });
    with("decay NaN", [](FileSpec& s) { s.horizons[2].decay = std::nan(""); });
    with("scale 0", [](FileSpec& s) { s.horizons[1].scale = 0; });
    // 24 × 43 = 1032 blocks, past the longest target of 1008 that 24 × 42 reaches.
    with("1032 blocks", [](FileSpec& s) { s.horizons[2].periods = 43; });
    with("no periods", [](FileSpec& s) { s.horizons[0].periods = 0; });
    // 2^31 × 2 is 0 in 32 bits.
    with("scale times periods wraps", [](FileSpec& s) { s.horizons[1] = {0.5, 0x80000000u, 2}; });
    // The 1 skips the length byte, so this hits value 7 of the sums. In the tables two bytes are
    // skipped, the period count and the length of the first row.
    patched("NaN average", [](FileImage& b) { PutDouble(b, MEDIUM_SUMS_AT + 1 + 8 * 7, std::nan("")); });
    patched("infinite average", [](FileImage& b) { PutDouble(b, MEDIUM_CONF_AT + 1 + 1 + 8 * 3, -INFINITY); });
    patched("sums count", [](FileImage& b) { b[MEDIUM_SUMS_AT] = std::byte{189}; });
    patched("tx count count", [](FileImage& b) { b[MEDIUM_SUMS_AT + LIST] = std::byte{191}; });
    // Points at the length of the fourth row: past the period count, then three whole lists.
    patched("conf row count", [](FileImage& b) { b[MEDIUM_CONF_AT + 1 + 3 * LIST] = std::byte{0}; });
    patched("fail periods", [](FileImage& b) { b[MEDIUM_FAIL_AT] = std::byte{23}; });
    patched("fail row count", [](FileImage& b) { b[MEDIUM_FAIL_AT + 1 + 5 * LIST] = std::byte{100}; });
    // Counts that would take gigabytes if believed: refused before any allocation.
    patched("huge ladder count", [](FileImage& b) {
        const FileImage huge{std::byte{0xFE}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x02}};
        // The one-byte length is replaced by the longer five-byte form, which moves the rest of
        // the file by four bytes. The length has to be refused by itself, before the shifted data
        // matters.
        b.erase(b.begin() + LADDER_AT);
        b.insert(b.begin() + LADDER_AT, huge.begin(), huge.end());
    });
    patched("huge table count", [](FileImage& b) {
        const FileImage huge{std::byte{0xFE}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0x01}};
        b.erase(b.begin() + MEDIUM_CONF_AT);
        b.insert(b.begin() + MEDIUM_CONF_AT, huge.begin(), huge.end());
    });
    patched("huge row count", [](FileImage& b) {
        const FileImage huge{std::byte{0xFE}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x02}};
        b.erase(b.begin() + MEDIUM_CONF_AT + 1);
        b.insert(b.begin() + MEDIUM_CONF_AT + 1, huge.begin(), huge.end());
    });
    patched("last value missing", [](FileImage& b) { b.resize(b.size() - 8); });

    auto target = EmptyEstimator();
    const FileImage empty_bytes = WriteToBytes(*target);
    for (const Case& c : cases) {
        EXPECT_FALSE(ReadFromBytes(*target, c.bytes)) << c.name;
        ASSERT_EQ(WriteToBytes(*target), empty_bytes) << c.name;
    }
}

// The other two horizons follow the medium one: short (12 periods), then long (42 periods).
constexpr size_t HorizonSize(size_t periods) { return 12 + 2 * LIST + 2 * (1 + periods * LIST); }
// The sums lie 12 bytes into each horizon, so stepping by the size of one whole horizon leads from
// one sums list to the next: 1553 + 76064 = 77617, then + 39560 = 117177.
constexpr size_t SHORT_SUMS_AT{MEDIUM_SUMS_AT + HorizonSize(24)};
constexpr size_t LONG_SUMS_AT{SHORT_SUMS_AT + HorizonSize(12)};

double GetDouble(const FileImage& bytes, size_t offset)
{
    uint64_t bits = 0;
    // The cast has to come before the shift: a shifted std::byte stays 8 bits wide and would lose
    // all but the lowest byte.
    for (int i = 0; i < 8; ++i) bits |= uint64_t(bytes[offset + i]) << (8 * i);
    return DoubleFromBits(bits);
}

TEST(FeeEstimatesFileTest, AveragesOutsideWhatATransactionCanPayLoadNothing)
{
    const double max_rate = static_cast<double>(MAX_ESTIMATE_FEERATE);
    auto est = EmptyEstimator();
    Simulation sim{*est};
    sim.Run(60);
    const FileImage learned = WriteToBytes(*est);
    const FileImage good = FileSpec{}.Build();
    auto bucket = [](size_t list_at, size_t i) { return list_at + 1 + 8 * i; };

    struct Case {
        const char* name;
        FileImage bytes;
        bool loads;
    };
    std::vector<Case> cases;
    // The base is a choice because scaling needs sums that are not zero, which only the learned
    // file has. The cases on the blank file set their own values.
    auto patched = [&](const char* name, const FileImage& base, bool loads, auto edit) {
        FileImage b = base;
        edit(b);
        cases.push_back({name, b, loads});
    };
    // Every stored rate sum scaled by 1e250: finite, so only the average check can see it.
    patched("sums scaled by 1e250", learned, false, [&](FileImage& b) {
        for (size_t at : {MEDIUM_SUMS_AT, SHORT_SUMS_AT, LONG_SUMS_AT}) {
            for (size_t i = 0; i < 190; ++i) PutDouble(b, bucket(at, i), GetDouble(b, bucket(at, i)) * 1e250);
        }
    });
    patched("one long-horizon sum scaled", learned, false, [&](FileImage& b) {
        size_t i = 0;
        while (i < 189 && GetDouble(b, bucket(LONG_SUMS_AT, i)) == 0) ++i;
        // Guards against a search that found nothing: scaling a zero would leave the file valid
        // and the case without meaning. The lowest rate ever mined is 5000, so 1e14 times that is
        // far above the limit.
        ASSERT_GT(GetDouble(b, bucket(LONG_SUMS_AT, i)), 0);
        PutDouble(b, bucket(LONG_SUMS_AT, i), GetDouble(b, bucket(LONG_SUMS_AT, i)) * 1e14);
    });
    patched("average at the money limit", good, true, [&](FileImage& b) {
        // The rule applies to the average, sum divided by count, and the limit itself is allowed.
        // Twice the limit over 2 transactions passes, while 2.001 times the limit over 2 does not.
        PutDouble(b, bucket(MEDIUM_SUMS_AT, 189), 2 * max_rate);
        PutDouble(b, bucket(MEDIUM_SUMS_AT + LIST, 189), 2);
    });
    patched("average above the money limit", good, false, [&](FileImage& b) {
        PutDouble(b, bucket(MEDIUM_SUMS_AT, 189), 2.001 * max_rate);
        PutDouble(b, bucket(MEDIUM_SUMS_AT + LIST, 189), 2);
    });
    // With a count of zero there is no average to compare with the limit, so a noticeable sum has
    // to be refused by itself.
    patched("sum without a count", good, false, [&](FileImage& b) { PutDouble(b, bucket(SHORT_SUMS_AT, 3), 1000); });
    // A count decayed to zero a little before its sum: too small to move any estimate.
    patched("sum decayed past its count", good, true, [&](FileImage& b) {
        // 1e-310 is below the smallest normal double, a size that only long decay leaves behind.
        // Refusing it would make the estimator reject files it wrote itself.
        PutDouble(b, bucket(SHORT_SUMS_AT, 3), 1e-310);
    });
    patched("negative sum", good, false, [&](FileImage& b) { PutDouble(b, bucket(MEDIUM_SUMS_AT, 5), -1); });
    patched("negative count", good, false, [&](FileImage& b) { PutDouble(b, bucket(LONG_SUMS_AT + LIST, 5), -1); });
    patched("negative confirmed", good, false, [&](FileImage& b) { PutDouble(b, MEDIUM_CONF_AT + 1 + 1 + 8 * 2, -0.5); });
    patched("negative failed", good, false, [&](FileImage& b) { PutDouble(b, MEDIUM_FAIL_AT + 1 + 1 + 8 * 2, -0.5); });

    for (const Case& c : cases) {
        // A fresh estimator for each case, because some of these files do load and would leave
        // their data for the next one.
        auto target = EmptyEstimator();
        const FileImage empty_bytes = WriteToBytes(*target);
        EXPECT_EQ(ReadFromBytes(*target, c.bytes), c.loads) << c.name;
        EXPECT_EQ(WriteToBytes(*target), c.loads ? c.bytes : empty_bytes) << c.name;
    }
}

TEST(FeeEstimatorTest, EstimatesStopAtTheMoneyLimitPerKvB)
{
    // Transactions paying the whole money supply in 100 vB: 2.1e16 per kvB, ten times the cap.
    auto est = EmptyEstimator();
    uint32_t next = 0;
    std::vector<NewMempoolTransactionInfo> pending;
    for (unsigned int height = 1; height <= 40; ++height) {
        std::vector<RemovedMempoolTransactionInfo> block;
        // Same rhythm as rate A in the simulation: the previous round's arrivals are mined in the
        // next block, and new ones come only after the height has moved.
        for (const auto& in : pending) block.push_back(Mined(in));
        pending.clear();
        est->processBlock(block, height);
        for (int k = 0; k < 20; ++k) {
            pending.push_back(Arrival(MakeTx(next++), MAX_MONEY, 100, static_cast<int32_t>(height)));
            est->processTransaction(pending.back());
        }
    }
    // Every transaction confirms at once, so the data passes easily. The answer is nevertheless
    // cut to the limit, in the smart and the raw estimate alike.
    EXPECT_EQ(est->estimateSmartFee(2, nullptr, false), CFeeRate(MAX_ESTIMATE_FEERATE));
    EXPECT_EQ(est->estimateRawFee(1, 0.95, HORIZON_SHORT), CFeeRate(MAX_ESTIMATE_FEERATE));
}

TEST(FeeEstimatesFileTest, UnusualButValidFilesLoadWhole)
{
    std::vector<FileSpec> specs(5);
    // The specs sit at the edges of what is accepted: the smallest ladder of two buckets, the
    // largest of 1000, another decay, a single period of 1008 blocks, and a history that ends
    // exactly at the best height.
    specs[0].ladder = {0, 1e99};
    specs[1].ladder.clear();
    for (int i = 0; i < 999; ++i) specs[1].ladder.push_back(1000 + i);
    specs[1].ladder.push_back(1e99);
    specs[2].horizons[2] = {0.999, 24, 42};
    specs[3].horizons[0] = {0.5, 1008, 1};
    specs[4].best_seen = 500, specs[4].history_first = 100, specs[4].history_best = 500;
    for (const FileSpec& spec : specs) {
        const FileImage bytes = spec.Build();
        auto est = EmptyEstimator();
        ASSERT_TRUE(ReadFromBytes(*est, bytes));
        EXPECT_EQ(WriteToBytes(*est), bytes);
    }
    // A loaded horizon keeps the file's shape.
    auto est = EmptyEstimator();
    ASSERT_TRUE(ReadFromBytes(*est, specs[3].Build()));
    // The horizon now has 1 period of 1008 blocks instead of 24 of 2, so its highest target comes
    // from the file and not from the built-in 48.
    EXPECT_EQ(est->HighestTargetTracked(HORIZON_MEDIUM), 1008u);
    // A loaded two-bucket ladder still tracks and estimates.
    ASSERT_TRUE(ReadFromBytes(*est, specs[0].Build()));
    // The second read replaced the first one's data. Its best height is 0, so the simulation's
    // block 1 counts as new and is not ignored as old.
    Simulation sim{*est};
    sim.Run(30);
    EXPECT_GT(est->estimateRawFee(12, 0.01, HORIZON_SHORT), CFeeRate(0));
}

TEST(FeeEstimatesFileTest, OlderVersionIsIgnoredButCountsAsRead)
{
    FileSpec spec;
    spec.version = CURRENT_FEES_FILE_VERSION - 1;
    spec.best_seen = 77;
    auto est = EmptyEstimator();
    const FileImage empty_bytes = WriteToBytes(*est);
    // Success with nothing taken over: the height 77 in the file does not reach the estimator,
    // whose image stays that of an empty one.
    EXPECT_TRUE(ReadFromBytes(*est, spec.Build()));
    EXPECT_EQ(WriteToBytes(*est), empty_bytes);
}

class FeeEstimatesOnDiskTest : public ::testing::Test
{
protected:
    FeeEstimatesOnDiskTest()
    {
        Simulation sim{m_source};
        sim.Run(40);
        m_bytes = WriteToBytes(m_source);
        m_empty_bytes = WriteToBytes(*EmptyEstimator());
    }
    fs::path Path() const { return m_dir / "fee_estimates.dat"; }
    // Constructing the estimator is what reads the file, so the returned image shows what a
    // start-up would load. A refused or absent file gives the empty image.
    FileImage LoadedFrom(bool accept_stale) const
    {
        CBlockPolicyEstimator est{Path(), accept_stale};
        return WriteToBytes(est);
    }

    // Must be declared before m_source, whose path is built from it.
    test::TempDir m_dir;
    CBlockPolicyEstimator m_source{m_dir / "fee_estimates.dat", false};
    FileImage m_bytes;
    FileImage m_empty_bytes;
};

TEST_F(FeeEstimatesOnDiskTest, FlushWritesTheWholeFileAndStartUpReadsIt)
{
    EXPECT_EQ(LoadedFrom(false), m_empty_bytes);  // no file yet
    ASSERT_TRUE(m_source.FlushFeeEstimates());
    EXPECT_EQ(ReadFileBytes(Path()), m_bytes);
    EXPECT_FALSE(fs::exists(m_dir / "fee_estimates.dat.new"));
    EXPECT_EQ(LoadedFrom(false), m_bytes);
    // A cut file found at start-up does not stop construction; the estimator simply begins empty.
    WriteFileBytes(Path(), FileImage(m_bytes.begin(), m_bytes.begin() + 1000));
    EXPECT_EQ(LoadedFrom(false), m_empty_bytes);
}

TEST_F(FeeEstimatesOnDiskTest, StaleFilesAreSkippedUnlessAccepted)
{
    ASSERT_TRUE(m_source.FlushFeeEstimates());
    SetAge(Path(), 61 * 3600);
    CBlockPolicyEstimator probe{Path(), false};
    EXPECT_EQ(probe.FileAgeHours(), std::chrono::hours{61});
    EXPECT_EQ(WriteToBytes(probe), m_empty_bytes);
    EXPECT_EQ(LoadedFrom(true), m_bytes);
    // Age is counted in whole hours, so 60 hours and 59 minutes is still 60 and not above the
    // limit. 61 full hours is the first age refused.
    SetAge(Path(), 60 * 3600 + 59 * 60);
    EXPECT_EQ(LoadedFrom(false), m_bytes);
}

TEST_F(FeeEstimatesOnDiskTest, FailedFlushLeavesTheOldFileIntact)
{
    ASSERT_TRUE(m_source.FlushFeeEstimates());
    const fs::path tmp = m_dir / "fee_estimates.dat.new";
    auto other = EmptyEstimator();
    {
        // Every write fails for lack of space part-way through the file.
        ASSERT_EQ(symlink("/dev/full", tmp.c_str()), 0);
        CBlockPolicyEstimator writer{Path(), false};
        // Moves the best height from 40 to 1000, so the writer's data differs from the saved file
        // and an overwrite would show in the comparison.
        writer.processBlock({}, 1000);
        EXPECT_FALSE(writer.FlushFeeEstimates());
        EXPECT_EQ(ReadFileBytes(Path()), m_bytes);
        // symlink_status looks at the link itself and does not follow it to /dev/full, so this
        // proves that the temporary name was removed after the failure.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
    {
        // The temporary file cannot even be opened.
        fs::create_directory(tmp);
        EXPECT_FALSE(other->FlushFeeEstimates());
        EXPECT_EQ(ReadFileBytes(Path()), m_bytes);
        fs::remove(tmp);
    }
}

TEST_F(FeeEstimatesOnDiskTest, FailuresAreReportedAsWarnings)
{
    ASSERT_TRUE(m_source.FlushFeeEstimates());
    // The callable's return value comes back as success and the messages it caused as log, which
    // lets the test check both.
    const test::ChildOutcome flushed = test::RunInChild(m_dir.path(), [&] { return m_source.FlushFeeEstimates(); });
    EXPECT_TRUE(flushed.success);
    EXPECT_NE(flushed.log.find("Flushed fee estimates to fee_estimates.dat.\n"), std::string::npos) << flushed.log;

    FileSpec spec;
    spec.version = CURRENT_FEES_FILE_VERSION + 1;
    WriteFileBytes(Path(), spec.Build());
    const test::ChildOutcome too_new = test::RunInChild(m_dir.path(), [&] {
        CBlockPolicyEstimator est{Path(), false};
        return true;
    });
    // The refusal is logged twice: first the reason, with the version number found, then the path
    // and the note that start-up goes on.
    EXPECT_NE(too_new.log.find("Unable to read policy estimator data (non-fatal): File version (149901) too high to be "
                               "read."),
              std::string::npos)
        << too_new.log;
    EXPECT_NE(too_new.log.find("Failed to read fee estimates from " + fs::PathToString(Path()) + ". Continue anyway."),
              std::string::npos);

    // Puts a valid file back, so that age is the only reason left to skip it.
    WriteFileBytes(Path(), m_bytes);
    SetAge(Path(), 61 * 3600);
    const test::ChildOutcome stale = test::RunInChild(m_dir.path(), [&] {
        CBlockPolicyEstimator est{Path(), false};
        return true;
    });
    EXPECT_NE(stale.log.find("Fee estimation file " + fs::PathToString(Path()) +
                             " too old (age=61 > 60 hours) and will not be used to avoid serving stale estimates."),
              std::string::npos)
        << stale.log;
}

} // namespace
