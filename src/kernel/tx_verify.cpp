/*
 * Tests absolute and relative lock times against a chain of block-index entries and counts legacy
 * signature operations. CalculateSequenceLocks folds the inputs into one last-invalid height and
 * one last-invalid time, and EvaluateSequenceLocks compares that pair with the block's height and
 * its predecessor's median time. Both steps use the same median helper, so the start and end of a
 * time lock are measured on one clock.
 */
#include <kernel/tx_verify.h>

#include <kernel/chain.h>
#include <script/sigchecker.h>

#include <algorithm>
#include <array>

namespace {

/** Seconds per BIP 68 time unit, as a shift. */
constexpr int SEQUENCE_LOCKTIME_GRANULARITY = 9;

int32_t ClampToInt32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

int64_t MedianTimePastOf(const CBlockIndex& block)
{
    std::array<int64_t, 11> times;
    size_t n = 0;
    for (const CBlockIndex* p = &block; p && n < times.size(); p = p->pprev) times[n++] = p->nTime;
    std::sort(times.begin(), times.begin() + n);
    // An even count near genesis takes the upper middle: four entries give times[2].
    return times[n / 2];
}

bool IsTxFinal(const CTransaction& tx, int32_t block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t cutoff = tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time;
    // The comparison is strict: a lock of 100 passes by height from block 101.
    if (int64_t{tx.nLockTime} < cutoff) return true;
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

SequenceLockPair CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int32_t>& prev_heights,
                                        const CBlockIndex& block)
{
    Assert(prev_heights.size() == tx.vin.size());
    // 64-bit accumulators: a previous height near INT32_MAX plus a lock value must not wrap.
    int64_t min_height = -1;
    int64_t min_time = -1;
    if (tx.version < 2 || !(flags & LOCKTIME_VERIFY_SEQUENCE)) return {-1, -1};

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t seq = tx.vin[i].nSequence;
        if (seq & SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            // Changes the caller's vector, which EvaluateSequenceLocks never sees.
            prev_heights[i] = 0;
            continue;
        }
        const int64_t coin_height = prev_heights[i];
        const int64_t value = seq & SEQUENCE_LOCKTIME_MASK;
        if (seq & SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // A coin at height 100 starts its clock at the median of block 99; height 0 stays at
            // 0.
            const int ancestor_height = ClampToInt32(std::max<int64_t>(coin_height - 1, 0));
            const CBlockIndex* ancestor = block.GetAncestor(ancestor_height);
            if (!ancestor) {
                // A coin height beyond this chain (a sentinel for an unconfirmed coin) has no
                // median time to start from: the lock cannot be met here, which is safer than
                // ending the process.
                min_time = std::numeric_limits<int64_t>::max();
                // Later inputs cannot lower the maximum, but their disabled entries must still be
                // zeroed.
                continue;
            }
            const int64_t coin_time = MedianTimePastOf(*ancestor);
            // A value of 2 means 1024 seconds, stored as coin_time + 1023, the last failing
            // median.
            min_time = std::max(min_time, coin_time + (value << SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            // Coin height 100 with value 10 gives 109, so block 110 is the first to pass.
            min_height = std::max(min_height, coin_height + value - 1);
        }
    }
    return {ClampToInt32(min_height), min_time};
}

bool EvaluateSequenceLocks(const CBlockIndex& block, SequenceLockPair lock_pair)
{
    Assert(block.pprev);
    const int64_t median = MedianTimePastOf(*block.pprev);
    return lock_pair.first < block.nHeight && lock_pair.second < median;
}

bool TxSequenceLocksSatisfied(const CTransaction& tx, int flags, std::vector<int32_t>& prev_heights,
                              const CBlockIndex& block)
{
    return EvaluateSequenceLocks(block, CalculateSequenceLocks(tx, flags, prev_heights, block));
}

uint32_t CountLegacySigOps(const CTransaction& tx)
{
    uint32_t n = 0;
    for (const CTxIn& in : tx.vin) n += in.scriptSig.CountSigOps(false);
    for (const CTxOut& out : tx.vout) n += out.scriptPubKey.CountSigOps(false);
    return n;
}
