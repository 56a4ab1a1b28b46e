/*
 * Holds the separate tests that decide whether a transaction signals replaceability and whether it
 * may replace others; they keep no state between calls. Each rule stops at its first violation.
 * Fees are judged at three levels: the rate against each direct conflict, the total against
 * everything evicted plus relay cost, and the pool's fee-rate diagram before and after. The set of
 * evicted entries has to be collected from the direct conflicts before rules about the whole set
 * can be applied.
 */
#include <policy/rbf.h>

#include <kernel/mempool_limits.h>
#include <util/check.h>
#include <util/feerate_diagram.h>
#include <util/moneystr.h>
#include <util/tinyformat.h>

#include <compare>
#include <cstdint>
#include <set>

namespace {
std::string Hex(const Txid& txid) { return txid.ToUint256().GetHex(); }
} // namespace

bool HasReplaceableSequence(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        // One signalling input is enough. A sequence of 0xFFFFFFFD signals, while 0xFFFFFFFE and
        // 0xFFFFFFFF do not.
        if (in.nSequence <= MAX_REPLACEABLE_SEQUENCE) return true;
    }
    return false;
}

ReplaceabilityState SignalsReplaceability(const CTransaction& tx)
{
    // NOT_OPTED_IN is not possible here: without the pool, a signalling ancestor cannot be ruled
    // out.
    return HasReplaceableSequence(tx) ? ReplaceabilityState::OPTED_IN : ReplaceabilityState::UNDETERMINED;
}

ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    // The transaction's own signal settles the answer without touching the pool, so it is tested
    // first.
    if (HasReplaceableSequence(tx)) return ReplaceabilityState::OPTED_IN;
    if (!pool.exists(GenTxid::Txid(tx.GetHash().ToUint256()))) return ReplaceabilityState::UNDETERMINED;

    const CTxMemPoolEntry* entry = pool.GetEntry(tx.GetHash().ToUint256());
    if (entry == nullptr) ReportAssertionFailure(__FILE__, __LINE__, __func__, "pool.GetEntry(tx.GetHash())");
    // The walk runs without limits because an ancestor left out could be the one that signals, and
    // the result would wrongly be NOT_OPTED_IN. The entry is already in the pool, so its recorded
    // parents are used instead of a search through its inputs.
    const CTxMemPool::setEntries ancestors = pool.AssumeCalculateMemPoolAncestors(
        "IsRBFOptIn", *entry, kernel::MemPoolLimits::NoLimits(), /*search_for_parents=*/false);
    for (const CTxMemPool::txiter it : ancestors) {
        if (HasReplaceableSequence(it->GetTx())) return ReplaceabilityState::OPTED_IN;
    }
    return ReplaceabilityState::NOT_OPTED_IN;
}

std::optional<std::string> CheckFeerateAboveConflicts(const CTxMemPool::setEntries& direct_conflicts,
                                                      const CFeeRate& replacement_feerate, const Txid& txid)
{
    for (const CTxMemPool::txiter it : direct_conflicts) {
        // Only the conflict's own rate counts: a low-rate child does not let a replacement that
        // is worse than its parent through, and a rich child does not block one.
        const CFeeRate original{it->GetModifiedFee(), static_cast<uint32_t>(it->GetTxSize())};
        // An equal rate is refused too. Against a conflict paying 1000 for 200 virtual bytes, a
        // replacement paying 2000 for 400 fails despite its larger fee.
        if (replacement_feerate <= original) {
            return tinyformat::FormatToString("rejecting replacement %s; new feerate %s <= old feerate %s", Hex(txid),
                                              replacement_feerate.Format(), original.Format());
        }
    }
    return std::nullopt;
}

std::optional<std::string> CollectReplacedEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::setEntries& direct_conflicts,
                                                  CTxMemPool::setEntries& all_conflicts,
                                                  const ignore_rejects_type& ignore_rejects)
{
    // Either spelling of the reason waives the cap. The waiver lifts only the limit; the entries
    // are still collected below.
    const bool waived = ignore_rejects.count("too-many-replacements") || ignore_rejects.count("too many potential replacements");
    // A descendant shared by two conflicts counts twice: a cheap upper bound that needs no walk.
    uint64_t count{0};
    for (const CTxMemPool::txiter it : direct_conflicts) {
        count += static_cast<uint64_t>(it->GetCountWithDescendants());
        // Conflicts with 60 and 41 entries give 101 and are refused, while 60 and 40 give exactly
        // 100 and pass.
        if (count > MAX_REPLACEMENT_CANDIDATES && !waived) {
            return tinyformat::FormatToString("rejecting replacement %s; too many potential replacements (%d > %d)",
                                              Hex(tx.GetHash()), count, MAX_REPLACEMENT_CANDIDATES);
        }
    }
    // Runs only after the whole count has passed, so a refusal costs no descendant walk and leaves
    // no partial result. The container is a set, so a descendant shared by two conflicts is stored
    // once though it was counted twice.
    for (const CTxMemPool::txiter it : direct_conflicts) pool.CollectDescendants(it, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckNoNewUnconfirmedInputs(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& iters_conflicting)
{
    std::set<Txid> parents_of_conflicts;
    for (const CTxMemPool::txiter it : iters_conflicting) {
        // Only the parent's txid is kept, not the output index: if a conflict spends output 0 of a
        // transaction, the replacement may spend output 1 of it.
        for (const CTxIn& in : it->GetTx().vin) parents_of_conflicts.insert(in.prevout.hash);
    }
    for (size_t j = 0; j < tx.vin.size(); ++j) {
        const Txid& parent = tx.vin[j].prevout.hash;
        // Spending what an evicted transaction already spent keeps the replacement's ancestry no
        // worse; anything else unconfirmed could make it a poorer candidate for a block.
        if (parents_of_conflicts.count(parent)) continue;
        if (pool.exists(GenTxid::Txid(parent.ToUint256()))) {
            return tinyformat::FormatToString("replacement %s adds unconfirmed input, idx %d", Hex(tx.GetHash()), j);
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckAncestorsNotReplaced(const CTxMemPool::setEntries& ancestors,
                                                     const ConflictMap& conflicts, const Txid& txid,
                                                     bool* chained_to_non_input_conflict)
{
    for (const CTxMemPool::txiter it : ancestors) {
        const Txid& ancestor = it->GetTx().GetHash();
        const auto found = conflicts.find(ancestor);
        if (found == conflicts.end()) continue;
        // An input conflict is fatal because evicting that ancestor would remove an output the
        // replacement depends on, directly or through other ancestors.
        if (found->second) {
            return tinyformat::FormatToString("%s spends conflicting transaction %s", Hex(txid), Hex(ancestor));
        }
        // The loop continues because a later ancestor may still be an input conflict, so the flag
        // can be set even when the call ends in a rejection.
        if (chained_to_non_input_conflict) *chained_to_non_input_conflict = true;
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFees(CAmount original_fees, CAmount replacement_fees,
                                                uint32_t replacement_vsize, const CFeeRate& relay_fee,
                                                const Txid& txid)
{
    // Equal fees pass this test, but then the additional fee is zero and the relay test below
    // fails unless the required fee is zero as well.
    if (replacement_fees < original_fees) {
        return tinyformat::FormatToString("rejecting replacement %s, less fees than conflicting txs; %s < %s", Hex(txid),
                                          FormatCoinAmount(replacement_fees), FormatCoinAmount(original_fees));
    }
    // The replacement must also pay for its own relay, or evictions would be free bandwidth.
    // Prioritisation can push modified fees to either end of the range, so the difference
    // (never negative here) is formed in 128 bits and capped.
    const __int128 difference = static_cast<__int128>(replacement_fees) - original_fees;
    const CAmount additional_fees = difference > INT64_MAX ? INT64_MAX : static_cast<CAmount>(difference);
    const CAmount required_fees = relay_fee.FeeForSize(replacement_vsize);
    // With 10000 evicted and 200 required for relay, a replacement paying 10150 adds only 150 and
    // is refused; 10200 is just enough.
    if (additional_fees < required_fees) {
        return tinyformat::FormatToString("rejecting replacement %s, not enough additional fees to relay; %s < %s",
                                          Hex(txid), FormatCoinAmount(additional_fees), FormatCoinAmount(required_fees));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckError, std::string>>
CheckFeerateDiagramImprovement(const CTxMemPool::StagedChanges& changes)
{
    const auto diagrams = changes.m_pool->BuildReplacementFeerateDiagrams(changes);
    // Kept apart from FAILURE so the caller can tell a comparison that could not be made from one
    // that was lost.
    if (!diagrams) return std::pair{DiagramCheckError::UNCALCULABLE, util::ErrorString(diagrams).original};
    const auto& [old_diagram, new_diagram] = diagrams.value();
    // Only a strictly greater result passes: equal diagrams fail, and so do diagrams that cross,
    // where neither is better throughout.
    if (!std::is_gt(CompareFeerateDiagrams(new_diagram, old_diagram))) {
        return std::pair{DiagramCheckError::FAILURE, std::string{"insufficient feerate: does not improve feerate diagram"}};
    }
    return std::nullopt;
}
