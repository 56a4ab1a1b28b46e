#include <consensus/weight_limit.h>

#include <kernel/chain.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t START = FLEX_WEIGHT_START;
//! Room a full block may leave: less than two of the smallest spends (439) plus 64.
constexpr uint64_t FULL_MARGIN = 2 * 439 + 64;

//! A chain of entries whose weight-limit fields are filled by FlexWeightStep, as block connection
//! does, on regtest's 160-block periods.
class WeightChain
{
public:
    static constexpr int64_t PERIOD = 160;

    //! Connects one block of `weight` and returns its entry.
    const CBlockIndex& Connect(uint64_t weight)
    {
        const CBlockIndex* prev = m_entries.empty() ? nullptr : &m_entries.back();
        const int64_t height = prev ? prev->nHeight + 1 : 0;
        const FlexWeightState s = FlexWeightStep(prev, height, weight, PERIOD);
        CBlockIndex& e = m_entries.emplace_back();
        e.nHeight = static_cast<int>(height);
        e.pprev = const_cast<CBlockIndex*>(prev);
        LOCK(::cs_main);
        e.m_weight_limit = s.weight_limit;
        e.m_full_blocks = s.full_blocks;
        e.m_empty_blocks = s.empty_blocks;
        return e;
    }

    //! Fills the rest of the current period with `full` full blocks first, then `empty` empty
    //! ones, then half-full ones (neither), so that the next block starts a period.
    void FinishPeriod(int full, int empty)
    {
        int i = 0;
        do {
            const uint64_t limit = NextLimit();
            Connect(i < full ? limit : i < full + empty ? 0 : limit / 2);
            ++i;
        } while ((Tip().nHeight + 1) % PERIOD != 0);
    }

    uint64_t NextLimit() const
    {
        if (m_entries.empty()) return START;
        const CBlockIndex& b = m_entries.back();
        LOCK(::cs_main);
        return NextBlockWeightLimit(b.m_weight_limit, b.m_full_blocks, b.m_empty_blocks, b.nHeight + 1, PERIOD).limit;
    }
    const CBlockIndex& Tip() const { return m_entries.back(); }

private:
    std::deque<CBlockIndex> m_entries;
};

} // namespace

TEST(WeightLimitTest, DerivedBounds)
{
    const BlockWeightLimits l{2'400'000};
    EXPECT_EQ(l.max_block_weight, 2'400'000u);
    EXPECT_EQ(l.max_block_serialized_size, 2'400'000u);
    EXPECT_EQ(l.max_block_sigops_cost, 48'000u);
    EXPECT_EQ(l.max_standard_tx_sigops_cost, 9'600u);
    EXPECT_EQ(l.max_outputs_per_block, 66'666u);
    EXPECT_EQ(l.max_partial_merkle_transactions, 10'000u);
    EXPECT_EQ(l.max_compact_block_transactions, 60'000u);
    EXPECT_EQ(l.max_protocol_message_length, 2'400'000u);
    EXPECT_EQ(FLEX_WEIGHT_CEILING, std::numeric_limits<uint64_t>::max() / 210'000);
}

TEST(WeightLimitTest, FullAndEmptyBlocks)
{
    EXPECT_EQ(FlexSpendWeight(FLEX_SPEND_TABLE[0]), 439u);
    EXPECT_EQ(FlexSpendWeight(FLEX_SPEND_TABLE[1]), 4'125u);
    EXPECT_EQ(FlexSpendWeight(FLEX_SPEND_TABLE[2]), 7'612u);
    EXPECT_EQ(FlexSpendWeight({0, 22, 33, 65'536}), 0u);

    struct Case {
        uint64_t weight;
        bool full, empty;
    };
    const uint64_t limit = 3'000'000;
    const Case cases[] = {
        {limit, true, false},
        {limit - (FULL_MARGIN - 1), true, false},
        {limit - FULL_MARGIN, false, false},
        {limit + 1, false, false},
        {limit / 5, false, false},
        {limit / 5 - 1, false, true},
        {0, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BlockFillsWeightLimit(c.weight, limit, 100), c.full) << c.weight;
        EXPECT_EQ(BlockBelowFillThreshold(c.weight, limit), c.empty) << c.weight;
    }
    // No spend kind active yet: nothing counts as full.
    EXPECT_FALSE(BlockFillsWeightLimit(limit, limit, -1));
    // The fifth is taken in 128 bits: a weight whose fivefold passes 2^64 is not empty.
    EXPECT_FALSE(BlockBelowFillThreshold(std::numeric_limits<uint64_t>::max() / 4, std::numeric_limits<uint64_t>::max()));
}

TEST(WeightLimitTest, GrowShrinkAndSteps)
{
    EXPECT_EQ(GrowBlockWeight(2'400'000).value, 2'688'000u);
    EXPECT_EQ(GrowBlockWeight(2'400'000).outcome, BlockWeightGrowth::GROWN);
    EXPECT_EQ(ShrinkBlockWeight(4'799'999), START);
    EXPECT_EQ(ShrinkBlockWeight(4'800'000), START);
    EXPECT_EQ(ShrinkBlockWeight(5'000'000), 2'500'000u);

    // Growth that would pass the ceiling keeps the limit; growth whose product overflows too.
    const uint64_t first_capped = ((FLEX_WEIGHT_CEILING + 1) * 25 + 27) / 28;
    EXPECT_EQ(GrowBlockWeight(first_capped - 1).outcome, BlockWeightGrowth::GROWN);
    EXPECT_LE(GrowBlockWeight(first_capped - 1).value, FLEX_WEIGHT_CEILING);
    EXPECT_EQ(GrowBlockWeight(first_capped).outcome, BlockWeightGrowth::CAPPED);
    EXPECT_EQ(GrowBlockWeight(first_capped).value, first_capped);
    EXPECT_EQ(GrowBlockWeight(658'812'288'346'769'700).outcome, BlockWeightGrowth::CAPPED);
    EXPECT_EQ(GrowBlockWeight(658'812'288'346'769'701).outcome, BlockWeightGrowth::OVERFLOWED);
    EXPECT_EQ(GrowBlockWeight(658'812'288'346'769'701).value, 658'812'288'346'769'701u);

    EXPECT_EQ(GrowBlockWeightSteps(START, 0), START);
    EXPECT_EQ(GrowBlockWeightSteps(START, 2), 2'688'000u * 28 / 25);
    const uint64_t top = GrowBlockWeightSteps(START, std::numeric_limits<uint64_t>::max());
    EXPECT_LE(top, FLEX_WEIGHT_CEILING);
    EXPECT_EQ(GrowBlockWeight(top).outcome, BlockWeightGrowth::CAPPED);

    EXPECT_EQ(MaxBlockWeightBound(0, 160), START);
    EXPECT_EQ(MaxBlockWeightBound(500, 0), START);
    EXPECT_EQ(MaxBlockWeightBound(159, 160), START);
    EXPECT_EQ(MaxBlockWeightBound(320, 160), GrowBlockWeightSteps(START, 2));
    EXPECT_EQ(MaxBlockWeightBound(std::numeric_limits<int32_t>::max(), 1), top);

    struct Case {
        const char* name;
        uint64_t limit;
        uint32_t full, empty;
        int64_t period;
        uint64_t next;
    };
    const Case cases[] = {
        {"exactly 4/5 full grows", 3'000'000, 128, 0, 160, 3'360'000},
        {"one fewer does not", 3'000'000, 127, 0, 160, 3'000'000},
        {"exactly 4/5 empty shrinks", 6'000'000, 0, 128, 160, 3'000'000},
        {"one fewer empty does not", 6'000'000, 0, 127, 160, 6'000'000},
        {"full wins over empty", 6'000'000, 160, 160, 160, 6'720'000},
        {"no period", 6'000'000, 160, 0, 0, 6'000'000},
        {"counts near 2^32 on a long period", 6'000'000, 0xffffffff, 0, 0x7fffffffffffffff, 6'000'000},
        {"capped growth keeps the limit", top, 160, 0, 160, top},
    };
    for (const Case& c : cases) EXPECT_EQ(StepBlockWeightLimit(c.limit, c.full, c.empty, c.period), c.next) << c.name;

    EXPECT_EQ(NextBlockWeightLimit(9'000'000, 150, 0, 0, 160).limit, START);
    EXPECT_EQ(NextBlockWeightLimit(9'000'000, 150, 0, 10, 0).limit, START);
    EXPECT_EQ(NextBlockWeightLimit(9'000'000, 150, 0, 170, 160).limit, 9'000'000u);
    EXPECT_EQ(NextBlockWeightLimit(9'000'000, 150, 0, 170, 160).position, 10);
    EXPECT_EQ(NextBlockWeightLimit(9'000'000, 150, 0, 320, 160).limit, 10'080'000u);
    EXPECT_EQ(NextBlockWeightLimit(9'000'000, 150, 0, 320, 160).position, 0);
}

TEST(WeightLimitTest, PeriodSimulation)
{
    WeightChain chain;
    // The entries' counts are read as a reader of a shared entry reads them.
    LOCK(::cs_main);
    // The first period: exactly 4/5 of its 160 blocks full.
    chain.FinishPeriod(128, 0);
    EXPECT_EQ(chain.Tip().nHeight, 159);
    EXPECT_EQ(chain.Tip().m_full_blocks, 128u);
    EXPECT_EQ(chain.NextLimit(), 2'688'000u);

    // The counts restart at the period's first block.
    const CBlockIndex& first = chain.Connect(0);
    EXPECT_EQ(first.m_weight_limit, 2'688'000u);
    EXPECT_EQ(first.m_full_blocks, 0u);
    EXPECT_EQ(first.m_empty_blocks, 1u);

    // One full block short: the limit stays.
    chain.FinishPeriod(127, 0);
    EXPECT_EQ(chain.Tip().m_full_blocks, 127u);
    EXPECT_EQ(chain.NextLimit(), 2'688'000u);

    // Four fifths empty (the one empty block above included): below the shrink threshold the
    // limit returns to the start.
    chain.Connect(0);
    chain.FinishPeriod(0, 127);
    EXPECT_EQ(chain.Tip().m_empty_blocks, 128u);
    EXPECT_EQ(chain.NextLimit(), START);

    // A heavier block than the limit is neither full nor empty (and would be refused).
    const FlexWeightState s = FlexWeightStep(&chain.Tip(), chain.Tip().nHeight + 1, START + 1, WeightChain::PERIOD);
    EXPECT_EQ(s, (FlexWeightState{START, 0, 0}));
    // The genesis block: no predecessor, the starting limit, counted against it.
    EXPECT_EQ(FlexWeightStep(static_cast<const CBlockIndex*>(nullptr), 0, START, 160), (FlexWeightState{START, 1, 0}));
    EXPECT_EQ(FlexWeightStep(static_cast<const CBlockIndex*>(nullptr), 0, 0, 160), (FlexWeightState{START, 0, 1}));

    // Counts saturate.
    const FlexWeightState high{START, 0xffffffff, 0};
    EXPECT_EQ(FlexWeightStep(&high, 5, START, 160).full_blocks, 0xffffffffu);
}

TEST(WeightLimitTest, ProjectionAcrossABoundary)
{
    // No period start within the look-ahead: the real next limit.
    EXPECT_EQ(ProjectBlockWeightLimit(START, 0, 0, 100, 160, 20), START);
    // A boundary at 160 inside 152..170 adds one growth step even with no full block so far.
    EXPECT_EQ(ProjectBlockWeightLimit(START, 0, 0, 150, 160, 20), 2'688'000u);
    // Lookahead 1 is the real next block only, which at height 160 follows the counts.
    EXPECT_EQ(ProjectBlockWeightLimit(START, 0, 0, 159, 160, 1), START);
    EXPECT_EQ(ProjectBlockWeightLimit(START, 128, 0, 159, 160, 1), 2'688'000u);
    // The tip's 1,024-block look-ahead from 159 crosses 320, 480, ..., 1120: six more steps.
    EXPECT_EQ(ProjectBlockWeightLimit(START, 128, 0, 159, 160, TIP_WEIGHT_LIMIT_LOOKAHEAD), GrowBlockWeightSteps(START, 7));
    // A tip near the 32-bit height maximum does not wrap.
    const int64_t high = std::numeric_limits<int32_t>::max();
    EXPECT_GE(ProjectBlockWeightLimit(START, 0, 0, high, 160, TIP_WEIGHT_LIMIT_LOOKAHEAD), START);
    // No period.
    EXPECT_EQ(ProjectBlockWeightLimit(7'000'000, 0, 0, 150, 0, 1024), START);
}

TEST(WeightLimitTest, ProcessWideLimits)
{
    // In a child process: the seen limit can only rise, and the rest of the test binary expects
    // the starting values.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = CurrentBlockWeightLimit() == 2'688'000 && CurrentMaxProtocolMessageLength() == 2'688'000;
            SetTipBlockWeightLimit(5'000'000);
            ok = ok && CurrentBlockWeightLimit() == 5'600'000;
            SetTipBlockWeightLimit(START);
            ok = ok && CurrentBlockWeightLimit() == 2'688'000;

            std::atomic<bool> lowered{false};
            std::atomic<bool> stop{false};
            std::thread watcher{[&] {
                uint64_t last = 0;
                while (!stop.load()) {
                    const uint64_t now = CurrentBlockWeightLimit();
                    if (now < last) lowered = true;
                    last = now;
                }
            }};
            std::vector<std::thread> raisers;
            for (int t = 0; t < 4; ++t) {
                raisers.emplace_back([t] {
                    std::mt19937_64 rng(t);
                    for (int i = 0; i < 20'000; ++i) RaiseSeenBlockWeightLimit(START + rng() % 10'000'000);
                });
            }
            for (auto& r : raisers) r.join();
            RaiseSeenBlockWeightLimit(START + 10'000'000);
            RaiseSeenBlockWeightLimit(START);
            stop = true;
            watcher.join();
            ok = ok && !lowered.load() && CurrentBlockWeightLimit() == GrowBlockWeightSteps(START + 10'000'000, 1);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
