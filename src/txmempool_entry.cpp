/*
 * Holds the arithmetic behind a pool entry's cached figures: its sizes, its fee totals and its
 * priority. The constructor starts the ancestor and descendant totals from the entry's own size
 * and fee, and later signed deltas move them as relatives come and go. Fee totals are added with
 * saturation, while the size and count totals are asserted to stay positive. Priority is kept as a
 * value at one height and carried forward from there.
 */
#include <kernel/mempool_entry.h>

#include <coins/disconnected.h>
#include <consensus/amount.h>
#include <kernel/chain.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <util/check.h>
#include <util/serialize.h>

#include <limits>

CAmount SaturatingFeeAdd(CAmount a, CAmount b)
{
    CAmount sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Addition overflows only when both operands have the same sign, so the sign of b alone
        // tells which end was passed: max + 1 stays max, min + -1 stays min.
        return b > 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
    }
    return sum;
}

bool TestLockPointValidity(const CChain& chain, const LockPoints& lp)
{
    // Without a recorded block there is nothing a reorganisation could take away, so such lock
    // points hold on every chain.
    if (lp.max_input_block == nullptr) return true;
    return chain.Contains(lp.max_input_block);
}

namespace {
int64_t PolicySize(int64_t weight, int32_t extra_weight, int64_t sigops_cost)
{
    int64_t total;
    if (extra_weight < 0 || __builtin_add_overflow(weight, int64_t{extra_weight}, &total)) ThrowSizeOverflow();
    return VirtualSizeFromWeight(total, sigops_cost, g_bytes_per_sigop.load(std::memory_order_relaxed));
}
} // namespace

// Members are initialised in the order the class declares them, not the order written here.
// nWeight must therefore be declared before m_vsize, m_vsize before m_priority_size, and that
// before m_entry_priority, since each is computed from the one before. The cached priority belongs
// to the block after entry: entry_height 100 gives m_cached_height 101.
CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx_in, CAmount fee, int64_t time, uint32_t entry_height,
                                 uint64_t entry_sequence_in, const CoinAgeCache& coin_age, bool spends_coinbase,
                                 int32_t extra_weight, int64_t sigops_cost, LockPoints lp)
    : tx{tx_in},
      nFee{fee},
      nWeight{CheckedTransactionWeight(*tx_in)},
      nMemoryUsage{RecursiveDynamicUsage(*tx_in)},
      nEntryTime{time},
      entry_sequence{entry_sequence_in},
      nSigOpCost{sigops_cost},
      nExtraWeight{extra_weight},
      m_vsize{PolicySize(nWeight, extra_weight, sigops_cost)},
      m_priority_size{CalculateModifiedSize(*tx_in, static_cast<uint32_t>(m_vsize))},
      m_entry_priority{PriorityFromInputValue(m_priority_size, coin_age.coin_age)},
      m_entry_height{entry_height},
      m_cached_priority{m_entry_priority},
      m_cached_height{static_cast<int32_t>(entry_height + 1)},
      inChainInputValue{coin_age.in_chain_value},
      m_spends_coinbase{spends_coinbase},
      nModifiedFee{fee},
      m_lock_points{lp},
      nSizeWithDescendants{m_vsize},
      nModFeesWithDescendants{fee},
      nSizeWithAncestors{m_vsize},
      nModFeesWithAncestors{fee},
      nSigOpCostWithAncestors{sigops_cost}
{
    // Outputs plus fee equal the total input value, and the in-chain part can't exceed that total.
    const CAmount nValueIn = SaturatingFeeAdd(tx->GetValueOut(), nFee);
    Assert(inChainInputValue <= nValueIn);
}

// Deltas are signed: an entry of 200 that gains a child of 150 goes to 350, and a delta of -150
// brings it back. The totals include the entry itself, so size and count must never reach zero.
void CTxMemPoolEntry::UpdateDescendantState(int64_t size_delta, CAmount fee_delta, int64_t count_delta)
{
    nSizeWithDescendants += size_delta;
    Assert(nSizeWithDescendants > 0);
    nModFeesWithDescendants = SaturatingFeeAdd(nModFeesWithDescendants, fee_delta);
    m_count_with_descendants += count_delta;
    Assert(m_count_with_descendants > 0);
}

void CTxMemPoolEntry::UpdateAncestorState(int64_t size_delta, CAmount fee_delta, int64_t count_delta,
                                          int64_t sigops_delta)
{
    nSizeWithAncestors += size_delta;
    Assert(nSizeWithAncestors > 0);
    nModFeesWithAncestors = SaturatingFeeAdd(nModFeesWithAncestors, fee_delta);
    m_count_with_ancestors += count_delta;
    Assert(m_count_with_ancestors > 0);
    nSigOpCostWithAncestors += sigops_delta;
    Assert(int(nSigOpCostWithAncestors) >= 0);
}

// Both package totals include this entry's own modified fee, so all three move together. nFee
// keeps the base fee. Totals of relatives aren't touched here.
void CTxMemPoolEntry::ApplyFeeDelta(CAmount fee_delta)
{
    nModifiedFee = SaturatingFeeAdd(nModifiedFee, fee_delta);
    nModFeesWithDescendants = SaturatingFeeAdd(nModFeesWithDescendants, fee_delta);
    nModFeesWithAncestors = SaturatingFeeAdd(nModFeesWithAncestors, fee_delta);
}

double CTxMemPoolEntry::PriorityAtHeight(int32_t height) const
{
    return ::PriorityAtHeight(m_cached_priority, m_cached_height, inChainInputValue, m_priority_size, height);
}

void CTxMemPoolEntry::UpdateCachedPriority(uint32_t height, CAmount value_change)
{
    const int32_t new_height = static_cast<int32_t>(height);
    // Advance with the old input value first. Were value_change added before this step, it would
    // count for the blocks up to new_height too.
    m_cached_priority = AdvancePriority(m_cached_priority, m_cached_height, inChainInputValue, m_priority_size, new_height);
    m_cached_height = new_height;
    inChainInputValue += value_change;
    Assert(MoneyRange(inChainInputValue));
}
