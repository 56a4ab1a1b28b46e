// The coin selection records: coins, groups, results with their waste metric, and the random
// change target. The searches live in coinselection_bnb.cpp, coinselection_srd.cpp and
// coinselection_knapsack.cpp.

#include <wallet/coinselection.h>

#include <util/check.h>
#include <util/moneystr.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <stdexcept>

namespace wallet {

COutput::COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int depth_in, int input_bytes_in,
                 bool spendable_in, bool solvable_in, bool safe_in, int64_t time_in, bool from_me_in,
                 const std::optional<CFeeRate>& feerate)
    : outpoint{outpoint_in},
      txout{txout_in},
      depth{depth_in},
      input_bytes{input_bytes_in},
      spendable{spendable_in},
      solvable{solvable_in},
      safe{safe_in},
      time{time_in},
      from_me{from_me_in}
{
    // Without a fee rate both optionals stay unset, and GetFee, GetEffectiveValue, ApplyBumpFee
    // and OutputGroup::Insert then assert.
    if (feerate) {
        // A coin whose size cannot be estimated costs nothing here; the listing decides whether
        // such a coin may be selected at all.
        fee = input_bytes < 0 ? 0 : feerate->FeeForSize(static_cast<uint32_t>(input_bytes));
        // Can be zero or negative when spending costs as much as the coin holds: a value of 500
        // with a fee of 680 gives -180.
        effective_value = txout.nValue - *fee;
    }
}

CAmount COutput::GetFee() const
{
    Assert(fee.has_value());
    return *fee;
}

CAmount COutput::GetEffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

// Has to run before the coin enters a group, because Insert copies the fee and effective value
// into the group's sums and nothing updates those afterwards. A second call would add to the fee
// again but overwrite the recorded bump fee, so each coin gets at most one.
void COutput::ApplyBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    Assert(fee);
    ancestor_bump_fees = bump_fee;
    fee = *fee + bump_fee;
    effective_value = txout.nValue - *fee;
}

std::string COutput::ToString() const
{
    return tinyformat::FormatToString("COutput(%s, %d, %d) [%s]", outpoint.hash.GetHex(), outpoint.n, depth,
                     FormatCoinAmount(txout.nValue));
}

OutputGroup::OutputGroup(const CoinSelectionSettings& settings)
    : m_long_term_feerate{settings.m_long_term_feerate}, m_subtract_fee_outputs{settings.m_subtract_fee_outputs}
{
}

void OutputGroup::Insert(const std::shared_ptr<COutput>& output, size_t ancestors, size_t descendants)
{
    m_outputs.push_back(output);
    // This is the shared object, not a copy: the long-term fee written below is seen by every
    // group and result that holds the coin.
    COutput& coin = *m_outputs.back();
    m_fee += coin.GetFee();
    coin.long_term_fee = coin.input_bytes < 0 ? 0 : m_long_term_feerate.FeeForSize(static_cast<uint32_t>(coin.input_bytes));
    m_long_term_fee += coin.long_term_fee;
    m_effective_value += coin.GetEffectiveValue();
    // One coin from elsewhere makes this false for good, and EligibleForSpending then applies the
    // depth limit for others to the whole group.
    m_from_me &= coin.from_me;
    m_value += coin.txout.nValue;
    // The field starts at 999, so a group of deeper coins still reports 999.
    m_depth = std::min(m_depth, coin.depth);
    // Summed, not merged: coins sharing an ancestor count it once each, which errs on the side
    // of refusing long chains.
    m_ancestors += ancestors;
    m_descendants = std::max(m_descendants, descendants);
    // One virtual byte is four weight units, so an input of 68 bytes adds 272. An unknown size of
    // -1 adds nothing instead of lowering the sum.
    if (coin.input_bytes > 0) m_weight += 4 * coin.input_bytes;
}

CAmount OutputGroup::GetSelectionAmount() const
{
    return m_subtract_fee_outputs ? m_value : m_effective_value;
}

bool OutputGroup::EligibleForSpending(const EligibilityFilter& filter) const
{
    return m_depth >= (m_from_me ? filter.min_depth_from_me : filter.min_depth_from_others) &&
           m_ancestors <= filter.max_ancestors && m_descendants <= filter.max_descendants;
}

void OutputGroupsByType::Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed)
{
    if (group.m_outputs.empty()) return;
    // A group whose amount is zero or negative can only reach the mixed lists, since branch and
    // bound requires positive amounts.
    if (insert_positive && group.GetSelectionAmount() > 0) {
        m_by_type[type].m_positive.push_back(group);
        m_all.m_positive.push_back(group);
    }
    if (insert_mixed) {
        m_by_type[type].m_mixed.push_back(group);
        m_all.m_mixed.push_back(group);
    }
}

std::string GetAlgorithmName(SelectionAlgorithm algo)
{
    switch (algo) {
    case SelectionAlgorithm::BNB: return "bnb";
    case SelectionAlgorithm::KNAPSACK: return "knapsack";
    case SelectionAlgorithm::SRD: return "srd";
    case SelectionAlgorithm::CG: return "cg";
    case SelectionAlgorithm::MANUAL: return "manual";
    }
    // The switch has no default, so a compiler can warn when an enumerator lacks a name; only a
    // value outside the enumeration gets here.
    Assert(false);
    return {};
}

CAmount GenerateChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    // The early return also keeps the draw below from having an empty range: at 25,000 the upper
    // bound would equal CHANGE_LOWER, while 25,001 leaves a range of two values.
    if (payment_value <= 25000) return change_fee + CHANGE_LOWER;
    // Change that resembles the payment in size hides which output is the change.
    const CAmount upper = std::min(2 * payment_value, CHANGE_UPPER);
    // For a payment of 100,000 the upper bound is 200,000, so the draw is below 150,000 and the
    // target lies between 50,000 and 199,999 plus the change fee.
    return change_fee + CHANGE_LOWER + static_cast<CAmount>(rng.randrange(static_cast<uint64_t>(upper - CHANGE_LOWER)));
}

util::Result<SelectionResult> ErrorMaxWeightExceeded()
{
    return util::Error{TranslateLiteral("The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                                        "manually consolidating your wallet's UTXOs")};
}

CAmount SelectionResult::GetSelectedValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->txout.nValue;
    return sum;
}

CAmount SelectionResult::GetSelectedEffectiveValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->GetEffectiveValue();
    // The coins' own bump fees can count a shared ancestor more than once. Two coins bumped by 300
    // each that need 400 together have a discount of 200, which is given back here.
    return sum + m_bump_fee_group_discount;
}

CAmount SelectionResult::GetTotalBumpFees() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->ancestor_bump_fees;
    return sum - m_bump_fee_group_discount;
}

CAmount SelectionResult::GetChange(CAmount min_viable_change, CAmount change_fee) const
{
    // With the fee taken from the recipients, neither the input fees nor the change fee are paid
    // from the inputs.
    const CAmount change = m_use_effective ? GetSelectedEffectiveValue() - m_target - change_fee
                                           : GetSelectedValue() - m_target;
    // A shortfall gives 0 as well, so a zero result alone does not show that the target is
    // covered.
    return change < min_viable_change ? 0 : change;
}

// The waste is a snapshot: adding inputs, merging or setting the discount does not refresh it, so
// this runs after those steps and before results are compared.
void SelectionResult::RecalculateWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    // The cost of spending these inputs now rather than at the long-term fee rate.
    CAmount waste{0};
    // Negative for a coin when the current fee rate is below the long-term one, which makes
    // spending more inputs now look cheaper.
    for (const auto& coin : m_selected_inputs) waste += coin->GetFee() - coin->long_term_fee;
    waste -= m_bump_fee_group_discount;

    // With fees of 1,000 against 600 long-term and no discount, the waste so far is 400. A change
    // cost of 500 makes it 900, while a changeless excess of 200 makes it 600.
    if (GetChange(min_viable_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        // No change output: the excess over the target goes to the fee.
        const CAmount selected_effective_value = m_use_effective ? GetSelectedEffectiveValue() : GetSelectedValue();
        // Zero change may also come from too few funds, and a negative excess would wrongly lower
        // the waste.
        Assert(selected_effective_value >= m_target);
        waste += selected_effective_value - m_target;
    }
    m_waste = waste;
}

CAmount SelectionResult::GetWaste() const
{
    Assert(m_waste.has_value());
    return *m_waste;
}

bool SelectionResult::operator<(const SelectionResult& other) const
{
    Assert(m_waste.has_value());
    Assert(other.m_waste.has_value());
    if (*m_waste != *other.m_waste) return *m_waste < *other.m_waste;
    // On a tie, the selection that uses up more coins sorts first.
    return m_selected_inputs.size() > other.m_selected_inputs.size();
}

template <typename Range>
void SelectionResult::InsertInputs(const Range& inputs)
{
    const size_t expected = m_selected_inputs.size() + inputs.size();
    m_selected_inputs.insert(inputs.begin(), inputs.end());
    // The set silently skips a pointer it already holds, so only the size reveals a duplicate:
    // three held plus two new should give five, not four. Coins are recognised by object, which
    // relies on one shared object per coin. The other inputs are already in the set when this
    // throws, so the result is no longer usable.
    if (m_selected_inputs.size() != expected) {
        // One coin object in two results (or twice in one) would be spent twice.
        throw std::runtime_error(
            FormatInternalBugMessage("Shared UTXOs among selection results", __FILE__, __LINE__, __func__));
    }
}

void SelectionResult::AddInput(const OutputGroup& group)
{
    InsertInputs(group.m_outputs);
    // Each call overwrites the flag, so all groups added to one result need the same fee mode.
    m_use_effective = !group.m_subtract_fee_outputs;
    m_weight += group.m_weight;
}

void SelectionResult::AddInputs(const InputSet& inputs, bool subtract_fee_outputs)
{
    InsertInputs(inputs);
    m_use_effective = !subtract_fee_outputs;
    for (const auto& coin : inputs) m_weight += 4 * std::max(coin->input_bytes, 0);
}

void SelectionResult::Merge(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    // Each result covers its own share of the payment: targets of 30,000 and 70,000 merge into
    // 100,000. The discount and waste are not combined, so both have to be set again for the
    // merged inputs.
    m_target += other.m_target;
    m_use_effective |= other.m_use_effective;
    if (m_algo == SelectionAlgorithm::MANUAL) m_algo = other.m_algo;
    m_weight += other.m_weight;
}

void SelectionResult::Clear()
{
    m_selected_inputs.clear();
    // Until RecalculateWaste runs again, GetWaste and comparisons assert.
    m_waste.reset();
    m_weight = 0;
}

std::vector<std::shared_ptr<COutput>> SelectionResult::GetShuffledInputVector() const
{
    std::vector<std::shared_ptr<COutput>> coins(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng;
    // The set iterates by object address, and without the shuffle that order would carry over to
    // the caller.
    std::shuffle(coins.begin(), coins.end(), rng);
    return coins;
}

} // namespace wallet
