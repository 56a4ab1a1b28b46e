/*
 * Checks the version-bits state machine on synthetic block chains: when a deployment starts, locks
 * in, becomes active, fails or expires, and which bits a new block should set. Chains are built
 * from heights, times and versions only, in periods of 120 blocks with a threshold of 90. The
 * state of a block is decided by its predecessor, so lookups for height h pass the entry at h - 1.
 * Some tests use the bare checker with a cache of their own, others the locked cache shared by all
 * deployments. A cache holds answers for one set of parameters and must not be reused with
 * another.
 */
#include <kernel/chain.h>
#include <kernel/versionbits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t START = 1'000'000;
// The top three bits are 001, which marks a version-bits block, and no deployment bit is set.
constexpr int32_t NO_SIGNAL = 0x20000000;
constexpr int32_t SIGNAL_28 = 0x30000000; // testdummy's bit

/** A synthetic chain of block-index entries; entries never move. */
class TestChain
{
public:
    /** Appends blocks with `time` and `version` until the chain holds `count` of them. */
    TestChain& Mine(int count, uint32_t time, int32_t version)
    {
        // The count is the length to reach, not the number of blocks to add. Mine(120,
        // ...).Mine(240, ...) gives heights 0 to 119 and then 120 to 239, and a count already
        // reached adds nothing. The tests rely on this when a stretch is empty.
        while (static_cast<int>(m_entries.size()) < count) {
            auto entry = std::make_unique<CBlockIndex>();
            entry->pprev = m_entries.empty() ? nullptr : m_entries.back().get();
            entry->nHeight = static_cast<int32_t>(m_entries.size());
            entry->nTime = time;
            entry->nVersion = version;
            // Called after the parent and the height are set, since the skip link is derived from
            // both.
            entry->LinkSkipAncestor();
            m_entries.push_back(std::move(entry));
        }
        return *this;
    }
    // Null for an empty chain, which the checker reads as the position before the genesis block.
    const CBlockIndex* Tip() const { return m_entries.empty() ? nullptr : m_entries.back().get(); }
    const CBlockIndex* At(int height) const { return m_entries.at(height).get(); }
    int Size() const { return static_cast<int>(m_entries.size()); }

private:
    // Children hold raw pointers to their parents. Each entry therefore has its own allocation,
    // which stays put when the vector grows or the chain is moved.
    std::vector<std::unique_ptr<CBlockIndex>> m_entries;
};

/** Periods of 120 blocks with a threshold of 90, testdummy starting at START, taproot never. */
Consensus::Params VbParams()
{
    // The tests take a copy of these parameters and change single fields, so each states only what
    // differs.
    Consensus::Params p;
    p.nMinerConfirmationWindow = 120;
    p.nSignalThreshold = 90;
    auto& testdummy = p.vVersionBitsDeployments[Consensus::TESTDUMMY];
    testdummy.bit = 28;
    testdummy.nStartTime = START;
    testdummy.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    auto& taproot = p.vVersionBitsDeployments[Consensus::TAPROOT];
    taproot.bit = 2;
    taproot.nStartTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE_START;
    return p;
}

/** Heights 0-119 before the start time, 120-239 after it: testdummy is started from 240. */
TestChain StartedChain()
{
    TestChain chain;
    // At height 120 the predecessor still has a time before START, so that period stays defined.
    // At 240 the median time past of the predecessor has reached START, and the deployment starts.
    chain.Mine(120, START - 1, NO_SIGNAL).Mine(240, START, NO_SIGNAL);
    return chain;
}

// Both lookups share one cache, so an answer may build on earlier ones. The parameters are held by
// reference: they must outlive the query and must not change once it has been used.
struct Query {
    const Consensus::Params& params;
    VersionBitsConditionChecker checker{Consensus::TESTDUMMY};
    ThresholdConditionCache cache{};

    /** The state of the block at `height`, decided by its predecessor. */
    ThresholdState StateAt(const TestChain& chain, int height)
    {
        // Height 0 has no predecessor and passes null. A height equal to the chain's size also
        // works, because only the block before it is read.
        return checker.GetStateFor(height == 0 ? nullptr : chain.At(height - 1), params, cache);
    }
    int SinceAt(const TestChain& chain, int height)
    {
        return checker.GetStateSinceHeightFor(height == 0 ? nullptr : chain.At(height - 1), params, cache);
    }
};

TEST(VersionBits, AlwaysAndNeverActiveNeedNoChain)
{
    TestChain chain;
    chain.Mine(300, START, SIGNAL_28);
    for (const auto& [start, expected] : {std::pair{Consensus::VersionBitsDeployment::ALWAYS_ACTIVE_START, ThresholdState::ACTIVE},
                                          std::pair{Consensus::VersionBitsDeployment::NEVER_ACTIVE_START, ThresholdState::FAILED}}) {
        Consensus::Params p = VbParams();
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].nStartTime = start;
        Query q{p};
        // Covers the genesis block, a block inside the first period, the first block of the second
        // period and the last block of the chain.
        for (int height : {0, 1, 120, 299}) {
            EXPECT_EQ(q.StateAt(chain, height), expected);
            EXPECT_EQ(q.SinceAt(chain, height), 0);
        }
        // Fixed start values are answered before any walk along the chain, so nothing may have
        // been cached.
        EXPECT_TRUE(q.cache.empty());
    }
}

TEST(VersionBits, ThresholdIsReachedAtExactlyItsCount)
{
    struct Case {
        int signalling;
        // Zero means that the deployment has no threshold of its own and uses the network's 90.
        int32_t own_threshold;
        ThresholdState at_360;
    };
    const Case cases[] = {
        {90, 0, ThresholdState::LOCKED_IN},
        {89, 0, ThresholdState::STARTED},
        {120, 0, ThresholdState::LOCKED_IN},
        {1, 1, ThresholdState::LOCKED_IN}, // a deployment's own threshold replaces the network's
        {0, 1, ThresholdState::STARTED},
        {100, 101, ThresholdState::STARTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signalling << " of " << c.own_threshold);
        Consensus::Params p = VbParams();
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].threshold = c.own_threshold;
        // With 90 signalling blocks, heights 240 to 269 are silent and 270 to 359 signal. With
        // 120, the silent stretch is already reached and adds nothing.
        TestChain chain = StartedChain();
        // Signalling at the end of the period, so that a count that stops early would miss it.
        chain.Mine(360 - c.signalling, START, NO_SIGNAL).Mine(360, START, SIGNAL_28).Mine(480, START, NO_SIGNAL);
        Query q{p};
        EXPECT_EQ(q.StateAt(chain, 0), ThresholdState::DEFINED);
        EXPECT_EQ(q.StateAt(chain, 239), ThresholdState::DEFINED);
        EXPECT_EQ(q.StateAt(chain, 240), ThresholdState::STARTED);
        EXPECT_EQ(q.StateAt(chain, 359), ThresholdState::STARTED);
        EXPECT_EQ(q.StateAt(chain, 360), c.at_360);
        if (c.at_360 == ThresholdState::LOCKED_IN) {
            // Lock-in lasts exactly one period: it begins at 360 and the rule is active from 480,
            // even though the blocks in between do not signal.
            EXPECT_EQ(q.StateAt(chain, 480), ThresholdState::ACTIVE);
            EXPECT_EQ(q.SinceAt(chain, 480), 480);
            EXPECT_EQ(q.SinceAt(chain, 400), 360);
        } else {
            // The next period is silent as well, so the deployment is still started, and has been
            // since 240.
            EXPECT_EQ(q.SinceAt(chain, 480), 240);
        }
        EXPECT_EQ(q.SinceAt(chain, 100), 0); // defined
    }
}

TEST(VersionBits, ForcedLockInAndMinimumActivationHeight)
{
    struct Case {
        int32_t min_height;
        int active_from;
    };
    for (const Case& c : {Case{0, 480}, Case{480, 480}, Case{1000, 1080}}) {
        SCOPED_TRACE(c.min_height);
        Consensus::Params p = VbParams();
        // Activation by 480 needs lock-in one period earlier, so the state must move to locked in
        // at 360 without any signals.
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].max_activation_height = 480;
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].min_activation_height = c.min_height;
        TestChain chain = StartedChain();
        chain.Mine(1200, START, NO_SIGNAL); // nobody signals
        Query q{p};
        EXPECT_EQ(q.StateAt(chain, 359), ThresholdState::STARTED);
        EXPECT_EQ(q.StateAt(chain, 360), ThresholdState::LOCKED_IN);
        // A minimum height of 1000 is not a period boundary. The boundaries 480 to 960 all stay
        // locked in, and 1080 is the first one at or above the minimum. For the other two cases
        // the loop does not run.
        for (int start = 480; start < c.active_from; start += 120) {
            EXPECT_EQ(q.StateAt(chain, start), ThresholdState::LOCKED_IN) << start;
        }
        EXPECT_EQ(q.StateAt(chain, c.active_from - 1), ThresholdState::LOCKED_IN);
        EXPECT_EQ(q.StateAt(chain, c.active_from), ThresholdState::ACTIVE);
        EXPECT_EQ(q.SinceAt(chain, 1199), c.active_from);
    }
}

TEST(VersionBits, TimeoutFailsOnlyWithoutLockIn)
{
    for (const auto& [signalling, expected] : {std::pair{0, ThresholdState::FAILED}, std::pair{90, ThresholdState::LOCKED_IN}}) {
        Consensus::Params p = VbParams();
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].nTimeout = START + 100;
        TestChain chain = StartedChain();
        // Every block of this period already carries the timeout as its time, so at 360 both
        // conditions can hold at once. With 90 signals lock-in must win, with none the deployment
        // fails.
        chain.Mine(360 - signalling, START + 100, NO_SIGNAL).Mine(360, START + 100, SIGNAL_28);
        // From 360 on every block signals, which must not revive a failed deployment.
        chain.Mine(600, START + 200, SIGNAL_28);
        Query q{p};
        EXPECT_EQ(q.StateAt(chain, 240), ThresholdState::STARTED);
        EXPECT_EQ(q.StateAt(chain, 360), expected);
        // Failure is final; a lock-in goes on regardless of the timeout.
        EXPECT_EQ(q.StateAt(chain, 599), expected == ThresholdState::FAILED ? ThresholdState::FAILED : ThresholdState::ACTIVE);
    }
}

TEST(VersionBits, ActiveDurationExpires)
{
    // Activation is at 480 throughout. A duration of 240 ends at 720, while 2147483520 + 480 is
    // 2147484000, beyond the 32-bit maximum of 2147483647.
    struct Case {
        int32_t duration;
        ThresholdState at_720;
        int since_at_840;
    };
    // A duration near the 32-bit limit must not wrap the end height around to the past.
    for (const Case& c : {Case{240, ThresholdState::EXPIRED, 720}, Case{2147483520, ThresholdState::ACTIVE, 480},
                          Case{Consensus::VersionBitsDeployment::NO_LIMIT, ThresholdState::ACTIVE, 480}}) {
        SCOPED_TRACE(c.duration);
        Consensus::Params p = VbParams();
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].active_duration = c.duration;
        TestChain chain = StartedChain();
        // All 120 blocks of the period from 240 signal, giving lock-in at 360 and activation at
        // 480.
        chain.Mine(360, START, SIGNAL_28).Mine(900, START, NO_SIGNAL);
        // Warm the cache up to the active period first: the expiry must then be found from the
        // cached activation, not only in a walk that starts from nothing.
        Query q{p};
        EXPECT_EQ(q.StateAt(chain, 600), ThresholdState::ACTIVE);
        EXPECT_EQ(q.StateAt(chain, 719), ThresholdState::ACTIVE);
        EXPECT_EQ(q.StateAt(chain, 720), c.at_720);
        EXPECT_EQ(q.StateAt(chain, 840), c.at_720);
        // Once expired, the state dates from the expiry at 720. Otherwise it still dates from the
        // activation at 480.
        EXPECT_EQ(q.SinceAt(chain, 840), c.since_at_840);
    }
}

TEST(VersionBits, SignallingNeedsTheTopBitsAndTheDeploymentsBit)
{
    struct Case {
        int32_t version;
        bool testdummy; // bit 33, i.e. bit 1
        bool taproot;   // bit 2
    };
    // The top three bits must be exactly 001. 0x60000004 has 011 there, so testing bit 29 alone
    // would wrongly accept it. 0x3fffffff passes because every lower bit may be set.
    const Case cases[] = {
        {0x20000004, false, true}, {0x40000004, false, false}, {0x60000004, false, false},
        {0x00000004, false, false}, {0x20000000, false, false}, {0x20000002, true, false},
        {0x20000006, true, true},  {0x3fffffff, true, true},   {0x7fffffff, false, false},
    };
    Consensus::Params p = VbParams();
    p.vVersionBitsDeployments[Consensus::TESTDUMMY].bit = 33;
    // Bit numbers wrap at 32, so 33 gives the mask of bit 1.
    EXPECT_EQ(DeploymentBitMask(p, Consensus::TESTDUMMY), 0x2u);
    EXPECT_EQ(DeploymentBitMask(p, Consensus::TAPROOT), 0x4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        TestChain chain;
        chain.Mine(1, START, c.version);
        EXPECT_EQ(VersionBitsCache::SignalStats(chain.Tip(), p, Consensus::TESTDUMMY).count, c.testdummy ? 1 : 0);
        // Taproot never starts under these parameters, yet its signals are counted: the statistics
        // look at the blocks and not at the state.
        EXPECT_EQ(VersionBitsCache::SignalStats(chain.Tip(), p, Consensus::TAPROOT).count, c.taproot ? 1 : 0);
    }
}

TEST(VersionBits, ComputeVersionSetsStartedAndLockedInBits)
{
    using VBD = Consensus::VersionBitsDeployment;
    struct Case {
        int64_t testdummy_start;
        int64_t taproot_start;
        int height;
        int32_t expected;
    };
    // A bit is set only while its deployment is started or locked in. Testdummy uses bit 1 (0x2)
    // and taproot bit 2 (0x4), so both together give 0x20000006.
    const Case cases[] = {
        {START, START, 100, 0x20000000},                    // both defined
        {START, START, 240, 0x20000006},                    // both started
        {START, VBD::NEVER_ACTIVE_START, 240, 0x20000002},  // taproot failed
        {VBD::ALWAYS_ACTIVE_START, START, 240, 0x20000004}, // testdummy active
        {START, START, 360, 0x20000006},                    // taproot locked in, testdummy still started
        {START, START, 480, 0x20000002},                    // taproot active
    };
    TestChain chain = StartedChain();
    // The 120 blocks from 240 lock taproot in at 360 and make it active at 480. Testdummy gets no
    // signals and has no timeout, so it stays started.
    chain.Mine(360, START, 0x20000004).Mine(500, START, NO_SIGNAL); // only taproot signals
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        Consensus::Params p = VbParams();
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].bit = 1;
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].nStartTime = c.testdummy_start;
        p.vVersionBitsDeployments[Consensus::TAPROOT].nStartTime = c.taproot_start;
        p.vVersionBitsDeployments[Consensus::TAPROOT].nTimeout = VBD::NO_TIMEOUT;
        // A new cache for every case, because the parameters differ and cached states would carry
        // over from the previous case.
        VersionBitsCache cache;
        EXPECT_EQ(cache.ComputeVersion(chain.At(c.height - 1), p), c.expected);
    }
}

TEST(VersionBits, ThresholdStatisticsOfThePeriodSoFar)
{
    TestChain chain = StartedChain();
    // Heights 240-249: signalling at 241, 245 and 249.
    for (int h = 240; h < 250; ++h) chain.Mine(h + 1, START, h == 241 || h == 245 || h == 249 ? SIGNAL_28 : NO_SIGNAL);
    const Consensus::Params p = VbParams();
    std::vector<bool> signals;
    // The given block counts too, so the period so far is heights 240 to 249 and elapsed is 10.
    const ThresholdStats stats = VersionBitsCache::SignalStats(chain.At(249), p, Consensus::TESTDUMMY, &signals);
    EXPECT_EQ(stats.period, 120);
    EXPECT_EQ(stats.threshold, 90);
    EXPECT_EQ(stats.elapsed, 10);
    EXPECT_EQ(stats.count, 3);
    // Three signals with 110 blocks still to come can reach 90.
    EXPECT_TRUE(stats.possible);
    // In chain order: index i stands for height 240 + i, so the signals are at 1, 5 and 9.
    EXPECT_EQ(signals, (std::vector<bool>{false, true, false, false, false, true, false, false, false, true}));

    // Without a block the period length is still filled in, but nothing has elapsed and the
    // threshold is reported as not possible.
    const ThresholdStats none = VersionBitsCache::SignalStats(nullptr, p, Consensus::TESTDUMMY, &signals);
    EXPECT_EQ(none.period, 120);
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_FALSE(none.possible);

    // 30 misses (P - T) still leave the threshold reachable; the 31st does not.
    TestChain misses = StartedChain();
    // Heights 240 to 269 are 30 misses, leaving exactly the 90 blocks needed. One more leaves 89.
    misses.Mine(270, START, NO_SIGNAL);
    EXPECT_TRUE(VersionBitsCache::SignalStats(misses.At(269), p, Consensus::TESTDUMMY).possible);
    misses.Mine(271, START, NO_SIGNAL);
    EXPECT_FALSE(VersionBitsCache::SignalStats(misses.At(270), p, Consensus::TESTDUMMY).possible);
}

/** A chain through every state: started at 240, two short periods, locked in at 600, active at
 *  720, expired at 960. */
struct LifecycleFixture {
    Consensus::Params params = [] {
        Consensus::Params p = VbParams();
        // Activation at 720 plus 240 blocks puts the expiry at 960.
        p.vVersionBitsDeployments[Consensus::TESTDUMMY].active_duration = 240;
        return p;
    }();
    TestChain chain = [] {
        TestChain c = StartedChain();
        // The signals sit at the end of each period. This one has 89, heights 271 to 359, which is
        // one short of the threshold.
        c.Mine(360 - 89, START, NO_SIGNAL).Mine(360, START, SIGNAL_28);
        c.Mine(480 - 50, START, NO_SIGNAL).Mine(480, START, SIGNAL_28);
        // 95 signals, five more than needed, lock the deployment in at 600.
        c.Mine(600 - 95, START, NO_SIGNAL).Mine(600, START, SIGNAL_28);
        c.Mine(1200, START, NO_SIGNAL);
        return c;
    }();
};

TEST(VersionBits, QueryOrderDoesNotChangeAnswers)
{
    const LifecycleFixture f;
    const int n = f.chain.Size();
    // One more than the number of blocks, because the last block also decides the state of the
    // block that would follow it.
    std::vector<ThresholdState> fresh(n + 1);
    std::vector<int> fresh_since(n + 1);
    for (int h = 0; h <= n; ++h) {
        Query q{f.params}; // a cache of its own for every answer
        fresh[h] = q.StateAt(f.chain, h);
        fresh_since[h] = q.SinceAt(f.chain, h);
    }
    EXPECT_EQ(fresh[600], ThresholdState::LOCKED_IN);
    EXPECT_EQ(fresh[721], ThresholdState::ACTIVE);
    EXPECT_EQ(fresh[966], ThresholdState::EXPIRED);
    EXPECT_EQ(fresh_since[966], 960);

    std::vector<int> heights;
    for (int h = 0; h <= n; ++h) heights.push_back(h);
    // Ascending order builds on cached earlier periods, descending order begins with the longest
    // walk, and the shuffle mixes both. The fixed seed makes a failure repeatable.
    std::vector<std::vector<int>> orders{heights, {heights.rbegin(), heights.rend()}, heights};
    std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937{42});
    for (const std::vector<int>& order : orders) {
        // Shared by the whole order, so a wrong entry left by one query would show up in a later
        // answer.
        Query shared{f.params};
        for (int h : order) {
            EXPECT_EQ(shared.StateAt(f.chain, h), fresh[h]) << h;
            EXPECT_EQ(shared.SinceAt(f.chain, h), fresh_since[h]) << h;
        }
    }
}

TEST(VersionBits, ConcurrentQueriesAgree)
{
    const LifecycleFixture f;
    const int n = f.chain.Size();
    // Here index h means the state after block h, since the entry itself is passed. The tests
    // built on Query use the height of the block being decided.
    std::vector<ThresholdState> expected(n);
    std::vector<int> expected_since(n);
    std::vector<int32_t> expected_version(n);
    {
        // Filled by one thread before the others start. The expected values are only read
        // afterwards and need no lock.
        VersionBitsCache reference;
        for (int h = 0; h < n; ++h) {
            expected[h] = reference.DeploymentState(f.chain.At(h), f.params, Consensus::TESTDUMMY);
            expected_since[h] = reference.DeploymentStateSince(f.chain.At(h), f.params, Consensus::TESTDUMMY);
            expected_version[h] = reference.ComputeVersion(f.chain.At(h), f.params);
        }
    }

    VersionBitsCache cache;
    // One counter per thread. Separate int elements can be written at the same time without a
    // lock, which would not hold for a vector of bool.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value because the loop variable changes while threads
        // run. The rest is captured by reference and must stay alive until the joins.
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 2000; ++i) {
                const int h = static_cast<int>(rng() % n);
                const CBlockIndex* entry = f.chain.At(h);
                if (cache.DeploymentState(entry, f.params, Consensus::TESTDUMMY) != expected[h]) ++mismatches[t];
                if (cache.DeploymentStateSince(entry, f.params, Consensus::TESTDUMMY) != expected_since[h]) ++mismatches[t];
                if (cache.ComputeVersion(entry, f.params) != expected_version[h]) ++mismatches[t];
                // The first thread empties the cache at rounds 0, 500, 1000 and 1500 while the
                // others are reading. Answers must stay the same, since a missing entry is worked
                // out again from the chain.
                if (t == 0 && i % 500 == 0) cache.Clear();
            }
        });
    }
    // All threads must have finished before the counters are read and before the locals they refer
    // to go out of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Compares the exact spelling, including lower case and the underscore in locked_in, so a changed
// text fails here.
TEST(ThresholdStateName, Texts)
{
    EXPECT_EQ(ThresholdStateName(ThresholdState::DEFINED), "defined");
    EXPECT_EQ(ThresholdStateName(ThresholdState::STARTED), "started");
    EXPECT_EQ(ThresholdStateName(ThresholdState::LOCKED_IN), "locked_in");
    EXPECT_EQ(ThresholdStateName(ThresholdState::ACTIVE), "active");
    EXPECT_EQ(ThresholdStateName(ThresholdState::FAILED), "failed");
    EXPECT_EQ(ThresholdStateName(ThresholdState::EXPIRED), "expired");
}

} // namespace
