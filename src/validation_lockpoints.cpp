// Lock times, relative lock points and the signature-operation cost of a pool transaction, judged
// as if it were in the block after the tip.

#include <validation.h>

#include <kernel/mempool_entry.h>
#include <kernel/tx_verify.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>

#include <algorithm>

namespace {

/** An entry one above `tip`, standing for the block the pool transaction would enter. */
void MakeNextEntry(CBlockIndex& next, const CBlockIndex& tip)
{
    next.pprev = const_cast<CBlockIndex*>(&tip);
    next.nHeight = tip.nHeight + 1;
}

} // namespace

bool CheckFinalTxAtTip(const CBlockIndex& tip, const CTransaction& tx)
{
    return IsTxFinal(tx, tip.nHeight + 1, MedianTimePastOf(tip));
}

std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view, const CTransaction& tx)
{
    Assert(tip);
    const int next_height = tip->nHeight + 1;
    std::vector<int32_t> prev_heights(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin = coins_view.GetCoin(tx.vin[i].prevout);
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i,
                    tx.GetHash().ToString());
            return std::nullopt;
        }
        // A coin of the pool is confirmed, at the earliest, in the next block.
        prev_heights[i] = coin->nHeight == static_cast<uint32_t>(MEMPOOL_HEIGHT) ? next_height
                                                                                : static_cast<int32_t>(coin->nHeight);
    }
    CBlockIndex next;
    MakeNextEntry(next, *tip);
    const SequenceLockPair locks = CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, prev_heights, next);
    // Inputs without a relative lock now read 0: the lock points depend only on the blocks of
    // the coins that carry one.
    int32_t max_input_height = 0;
    for (int32_t h : prev_heights) {
        if (h != next_height) max_input_height = std::max(max_input_height, h);
    }
    LockPoints lp;
    lp.height = locks.first;
    lp.time = locks.second;
    lp.max_input_block = Assert(tip->GetAncestor(max_input_height));
    return lp;
}

bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points)
{
    Assert(tip);
    CBlockIndex next;
    MakeNextEntry(next, *tip);
    return EvaluateSequenceLocks(next, {lock_points.height, lock_points.time});
}

int64_t GetAccurateTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, uint32_t flags)
{
    if (tx.IsCoinBase()) return 0;
    uint32_t count = 0;
    for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(/*accurate=*/false);
    if (flags & SCRIPT_VERIFY_P2SH) count += GetP2SHSigOpCount(tx, inputs);
    count *= WITNESS_SCALE_FACTOR;
    if (flags & SCRIPT_VERIFY_WITNESS) {
        for (const CTxIn& in : tx.vin) {
            const Coin& coin = inputs.CoinAt(in.prevout);
            Assert(!coin.IsSpent());
            count += static_cast<uint32_t>(CountWitnessSigOps(in.scriptSig, coin.out.scriptPubKey, &in.scriptWitness, flags));
        }
    }
    return int64_t{count};
}
