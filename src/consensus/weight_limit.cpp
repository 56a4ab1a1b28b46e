/*
 * Derives each block's adaptive weight limit and period counts from its predecessor's.
 * FlexWeightStep is the per-block recurrence: it takes the limit from NextBlockWeightLimit, judges
 * the block against that same limit, and carries or restarts the counts that StepBlockWeightLimit
 * reads at the next period start. MaxBlockWeightBound and ProjectBlockWeightLimit assume growth at
 * period starts instead and so give upper bounds. Two atomics hold process-wide limits, and the
 * Current functions build message and request bounds from the larger one.
 */
#include <consensus/weight_limit.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

using uint128 = unsigned __int128;

//! Largest 16-bit size the spend formula's CompactSize lengths cover.
constexpr uint32_t MAX_SPEND_FIELD_SIZE = 0xffff;

//! Growth overflows 64 bits above this limit: floor((2^64 - 1) / 28).
constexpr uint64_t MAX_GROWABLE_LIMIT = std::numeric_limits<uint64_t>::max() / FLEX_WEIGHT_GROWTH_NUMERATOR;

constexpr uint64_t CompactSizeLength(uint64_t n) { return n < 253 ? 1 : 3; }

//! count x 5 >= period x 4, for a positive period.
bool ReachesShare(uint32_t count, int64_t period)
{
    // Cross-multiplying avoids the rounding of a division: a period of 7 needs a count of 6, since
    // 5 x 5 = 25 falls short of 28. A negative period would turn huge in the unsigned cast, so the
    // caller must exclude it.
    return uint128{count} * FLEX_WEIGHT_SHARE_DENOMINATOR >= uint128(static_cast<uint64_t>(period)) * FLEX_WEIGHT_SHARE_NUMERATOR;
}

uint32_t SaturatingIncrement(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }

// Both start at the first period's limit, so a node that has connected nothing yet still accepts
// the messages of a fresh chain.
std::atomic<uint64_t> g_tip_block_weight_limit{FLEX_WEIGHT_START};
std::atomic<uint64_t> g_seen_block_weight_limit{FLEX_WEIGHT_START};

} // namespace

uint64_t FlexSpendWeight(const FlexSpendKind& kind)
{
    const uint64_t s = kind.script_size;
    const uint64_t k = kind.pubkey_size;
    const uint64_t g = kind.signature_size;
    if (s > MAX_SPEND_FIELD_SIZE || k > MAX_SPEND_FIELD_SIZE || g > MAX_SPEND_FIELD_SIZE) return 0;
    // Non-witness bytes weigh four units, witness bytes one. The P2WPKH row gives 4 x (59 + 22 +
    // 1) + 3 + 1 + 73 + 1 + 33 = 439. The fixed terms keep a valid result above 0, leaving 0 free
    // to mean failure.
    return 4 * (59 + s + CompactSizeLength(s)) + 3 + CompactSizeLength(g) + g + CompactSizeLength(k) + k;
}

bool BlockFillsWeightLimit(uint64_t weight, uint64_t limit, int64_t height)
{
    if (weight > limit) return false;
    uint64_t smallest = 0;
    for (const FlexSpendKind& kind : FLEX_SPEND_TABLE) {
        if (kind.activation_height > height) continue;
        const uint64_t w = FlexSpendWeight(kind);
        // A row the formula cannot describe makes the whole notion of "full" undefined at this
        // height; such a block is never counted as full.
        if (w == 0) return false;
        smallest = smallest == 0 ? w : std::min(smallest, w);
    }
    if (smallest == 0) return false;
    // The first test keeps this subtraction from wrapping. With 439 as the smallest spend the
    // margin is 942, so under a limit of 2,400,000 a block is full from weight 2,399,059 upwards.
    return limit - weight < 2 * smallest + 64;
}

bool BlockBelowFillThreshold(uint64_t weight, uint64_t limit)
{
    return uint128{weight} * FLEX_WEIGHT_SHARE_DENOMINATOR < uint128{limit};
}

GrownBlockWeight GrowBlockWeight(uint64_t limit)
{
    if (limit > MAX_GROWABLE_LIMIT) return {BlockWeightGrowth::OVERFLOWED, limit};
    const uint64_t grown = limit * FLEX_WEIGHT_GROWTH_NUMERATOR / FLEX_WEIGHT_GROWTH_DENOMINATOR;
    if (grown > FLEX_WEIGHT_CEILING) return {BlockWeightGrowth::CAPPED, limit};
    return {BlockWeightGrowth::GROWN, grown};
}

uint64_t ShrinkBlockWeight(uint64_t limit)
{
    // The threshold is twice the starting limit, so halving 4,800,000 lands exactly on the floor.
    return limit < FLEX_WEIGHT_SHRINK_THRESHOLD ? FLEX_WEIGHT_START : limit / 2;
}

uint64_t StepBlockWeightLimit(uint64_t limit, uint32_t full_blocks, uint32_t empty_blocks, int64_t period)
{
    if (period <= 0) return limit;
    // Growth is tested first and wins if the supplied counts reach both shares.
    if (ReachesShare(full_blocks, period)) return GrowBlockWeight(limit).value;
    if (ReachesShare(empty_blocks, period)) return ShrinkBlockWeight(limit);
    return limit;
}

NextWeightLimit NextBlockWeightLimit(uint64_t prev_limit, uint32_t prev_full_blocks, uint32_t prev_empty_blocks,
                                     int64_t height, int64_t period)
{
    if (height <= 0 || period <= 0) return {FLEX_WEIGHT_START, 0};
    const int64_t position = height % period;
    if (position != 0) return {prev_limit, position};
    return {StepBlockWeightLimit(prev_limit, prev_full_blocks, prev_empty_blocks, period), 0};
}

uint64_t GrowBlockWeightSteps(uint64_t limit, uint64_t steps)
{
    for (uint64_t i = 0; i < steps; ++i) {
        const GrownBlockWeight g = GrowBlockWeight(limit);
        if (g.outcome != BlockWeightGrowth::GROWN) break;
        limit = g.value;
    }
    return limit;
}

uint64_t MaxBlockWeightBound(int64_t height, int64_t period)
{
    if (height <= 0 || period <= 0) return FLEX_WEIGHT_START;
    // The quotient counts the period starts after height 0: period 100 and height 250 allow two
    // steps, to 2,688,000 and then 3,010,560.
    return GrowBlockWeightSteps(FLEX_WEIGHT_START, static_cast<uint64_t>(height / period));
}

uint64_t ProjectBlockWeightLimit(uint64_t tip_limit, uint32_t tip_full_blocks, uint32_t tip_empty_blocks,
                                 int64_t tip_height, int64_t period, int64_t lookahead)
{
    uint64_t limit = NextBlockWeightLimit(tip_limit, tip_full_blocks, tip_empty_blocks, tip_height + 1, period).limit;
    if (period <= 0 || lookahead <= 1) return limit;
    // Only period starts can move the limit, so visit those alone: the first positive multiple of
    // the period at or after tip_height + 2, then every period up to tip_height + lookahead.
    const int64_t first = std::max<int64_t>(tip_height + 2, 1);
    const int64_t last = tip_height + lookahead;
    // The block at tip_height + 1 was handled above; starting there again could grow its boundary
    // twice. With tip 97, period 100 and lookahead 10, first is 99, boundary 100 and last 107: one
    // step.
    int64_t boundary = first % period == 0 ? first : first + (period - first % period);
    for (; boundary <= last; boundary += period) {
        const GrownBlockWeight g = GrowBlockWeight(limit);
        if (g.outcome == BlockWeightGrowth::OVERFLOWED) continue;
        limit = g.value;
    }
    return limit;
}

FlexWeightState FlexWeightStep(const FlexWeightState* prev, int64_t height, uint64_t weight, int64_t period)
{
    FlexWeightState next;
    if (prev && height > 0) {
        next.weight_limit = NextBlockWeightLimit(prev->weight_limit, prev->full_blocks, prev->empty_blocks, height, period).limit;
    }
    const bool full = BlockFillsWeightLimit(weight, next.weight_limit, height);
    // Under a tiny limit such as 900 a weight of 0 passes both tests, so full takes precedence and
    // no block counts twice.
    const bool empty = !full && BlockBelowFillThreshold(weight, next.weight_limit);
    // The order matters: a null prev or a period of 0 must short-circuit before the modulo, and a
    // false result guarantees that prev can be dereferenced below.
    const bool period_start = !prev || height <= 0 || period <= 0 || height % period == 0;
    if (!period_start) {
        next.full_blocks = prev->full_blocks;
        next.empty_blocks = prev->empty_blocks;
    }
    if (full) next.full_blocks = period_start ? 1 : SaturatingIncrement(next.full_blocks);
    if (empty) next.empty_blocks = period_start ? 1 : SaturatingIncrement(next.empty_blocks);
    return next;
}

void SetTipBlockWeightLimit(uint64_t limit) { g_tip_block_weight_limit.exchange(limit); }

void RaiseSeenBlockWeightLimit(uint64_t limit)
{
    uint64_t seen = g_seen_block_weight_limit.load();
    // A failed exchange reloads seen, so the loop compares afresh and ends once another thread has
    // stored a value at least as large.
    while (seen < limit && !g_seen_block_weight_limit.compare_exchange_weak(seen, limit)) {
    }
}

uint64_t CurrentBlockWeightLimit()
{
    return GrowBlockWeightSteps(std::max(g_seen_block_weight_limit.load(), g_tip_block_weight_limit.load()), 1);
}

uint64_t CurrentMaxProtocolMessageLength()
{
    return BlockWeightLimits{CurrentBlockWeightLimit()}.max_protocol_message_length;
}

std::optional<int64_t> CurrentMaxRequestBodySize()
{
    const uint64_t grown{GrowBlockWeightSteps(CurrentBlockWeightLimit(), 1)};
    constexpr uint64_t MAX{static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    // Rearranged so that the test itself cannot overflow. From the starting limit, grown is
    // 3,010,560 and the result 6,025,216.
    if (grown > (MAX - 4096) / 2) return std::nullopt;
    return static_cast<int64_t>(2 * grown + 4096);
}
