// The selection driver: pre-selected inputs joined with an automatic selection, the ladder of
// eligibility filters, grouping, selection per output type and the least-waste choice among the
// four searches.

#include <wallet/spend.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <policy/cluster_limit.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <compare>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

namespace wallet {

namespace {

util::Result<SelectionResult> Failure(const char* message) { return util::Error{TranslateLiteral(message)}; }

/** The weight budget of the inputs: the cap less the transaction without inputs. */
int InputWeightBudget(const CoinSelectionSettings& settings)
{
    return settings.m_max_tx_weight.value_or(WALLET_MAX_TX_WEIGHT) - 4 * settings.m_tx_noinputs_size;
}

/** Recomputes a result's waste with the transaction's change figures. */
void RecalculateWaste(SelectionResult& result, const CoinSelectionSettings& settings)
{
    result.RecalculateWaste(settings.m_min_viable_change, settings.m_cost_of_change, settings.m_change_fee);
}

/** The key of a group of coins sharing a script: script length, bytes, then output type. */
struct ScriptGroupKey {
    CScript script;
    OutputType type;

    friend bool operator<(const ScriptGroupKey& a, const ScriptGroupKey& b)
    {
        if (a.script.size() != b.script.size()) return a.script.size() < b.script.size();
        const auto bytes = std::lexicographical_compare_three_way(a.script.begin(), a.script.end(), b.script.begin(),
                                                                  b.script.end());
        if (bytes != 0) return bytes < 0;
        return a.type < b.type;
    }
};

using ScriptGroups = std::map<ScriptGroupKey, std::vector<OutputGroup>>;

/** The filters of `steps` without repeats, in ladder order: equal rungs share one entry, and a
 *  group must be filed once per entry. */
std::vector<EligibilityFilter> DistinctFilters(const std::vector<FilterStep>& steps)
{
    std::vector<EligibilityFilter> filters;
    for (const FilterStep& step : steps) {
        if (std::find(filters.begin(), filters.end(), step.filter) == filters.end()) filters.push_back(step.filter);
    }
    return filters;
}

/** The transactions of the pool cluster a spend of `result`'s inputs would be in: the clusters
 *  of its unconfirmed inputs, each counted once, and the spend itself. */
size_t JoinedClusterSize(const SelectionResult& result)
{
    std::map<uint64_t, size_t> clusters;
    for (const auto& coin : result.GetInputSet()) {
        if (coin->cluster_id != 0) clusters.emplace(coin->cluster_id, coin->cluster_size);
    }
    size_t size = 1;
    for (const auto& [id, members] : clusters) size += members;
    return size;
}

/** The largest pool cluster among the unconfirmed inputs of `results`; 0 when there is none. */
uint64_t LargestCluster(const std::vector<SelectionResult>& results)
{
    uint64_t largest{0};
    size_t largest_size{0};
    for (const SelectionResult& result : results) {
        for (const auto& coin : result.GetInputSet()) {
            if (coin->cluster_id != 0 && coin->cluster_size > largest_size) {
                largest = coin->cluster_id;
                largest_size = coin->cluster_size;
            }
        }
    }
    return largest;
}

/** `groups` less the groups holding a coin of the pool cluster `cluster_id` (none for 0). */
SelectionGroups WithoutCluster(const SelectionGroups& groups, uint64_t cluster_id)
{
    const auto holds = [cluster_id](const OutputGroup& group) {
        return cluster_id != 0 && std::any_of(group.m_outputs.begin(), group.m_outputs.end(),
                                              [&](const auto& coin) { return coin->cluster_id == cluster_id; });
    };
    SelectionGroups rest;
    std::copy_if(groups.m_positive.begin(), groups.m_positive.end(), std::back_inserter(rest.m_positive),
                 [&](const OutputGroup& group) { return !holds(group); });
    std::copy_if(groups.m_mixed.begin(), groups.m_mixed.end(), std::back_inserter(rest.m_mixed),
                 [&](const OutputGroup& group) { return !holds(group); });
    return rest;
}

} // namespace

util::Result<SelectionResult> SelectCoinsForTarget(const CWallet& wallet, AvailableCoins& available_coins,
                                                   const PresetInputs& pre_set_inputs, CAmount target,
                                                   const CCoinControl& coin_control,
                                                   const CoinSelectionSettings& settings)
{
    const CAmount selection_target = target - pre_set_inputs.m_total_amount;
    if (!coin_control.m_add_inputs && selection_target > 0) {
        return Failure("The preselected coins total amount does not cover the transaction target. Please allow other "
                       "inputs to be automatically selected or include more coins manually");
    }

    if (selection_target <= 0) {
        SelectionResult result(target, SelectionAlgorithm::MANUAL);
        result.AddInputs(pre_set_inputs.m_coins, settings.m_subtract_fee_outputs);
        RecalculateWaste(result, settings);
        return result;
    }

    const std::optional<CAmount> offered = settings.m_subtract_fee_outputs
                                               ? std::optional<CAmount>{available_coins.m_total_amount}
                                               : available_coins.m_total_effective_amount;
    if (!offered || selection_target > *offered) return util::Error{};

    util::Result<SelectionResult> result = SelectCoinsAutomatically(wallet, available_coins, selection_target, settings);
    if (!result) return result;

    if (!pre_set_inputs.m_coins.empty()) {
        SelectionResult preselected(pre_set_inputs.m_total_amount, SelectionAlgorithm::MANUAL);
        preselected.AddInputs(pre_set_inputs.m_coins, settings.m_subtract_fee_outputs);
        result->Merge(preselected);
        RecalculateWaste(*result, settings);
        if (result->GetWeight() > InputWeightBudget(settings)) {
            return Failure("The combination of the pre-selected inputs and the wallet automatic inputs selection "
                           "exceeds the transaction maximum weight. Please try sending a smaller amount or manually "
                           "consolidating your wallet's UTXOs");
        }
    }
    return result;
}

util::Result<SelectionResult> SelectCoinsAutomatically(const CWallet& wallet, AvailableCoins& available_coins,
                                                       CAmount value_to_select,
                                                       const CoinSelectionSettings& settings)
{
    unsigned int limit_ancestors = 0, limit_descendants = 0;
    wallet.chain().mempoolPackageLimits(limit_ancestors, limit_descendants);
    const uint64_t max_ancestors = std::max<uint64_t>(1, limit_ancestors);
    const uint64_t max_descendants = std::max<uint64_t>(1, limit_descendants);
    const bool reject_long_chains = g_args.GetBoolValue("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS);

    if (settings.m_avoid_partial_spends && available_coins.Size() > OUTPUT_GROUP_MAX_ENTRIES) {
        available_coins.Shuffle(settings.m_rng);
    }

    // From strict to permissive: confirmed coins only (six confirmations for coins from other
    // wallets, output types kept apart), then ever longer unconfirmed chains.
    std::vector<FilterStep> ladder{
        {EligibilityFilter{1, 6, 0, 0, false}, /*allow_mixed_types=*/false},
        {EligibilityFilter{1, 1, 0, 0, false}, true},
    };
    if (wallet.m_spend_zero_conf_change) {
        ladder.push_back({EligibilityFilter{0, 1, 2, 2, false}, true});
        ladder.push_back({EligibilityFilter{0, 1, std::min<uint64_t>(4, max_ancestors / 3),
                                            std::min<uint64_t>(4, max_descendants / 3), false},
                          true});
        ladder.push_back({EligibilityFilter{0, 1, max_ancestors / 2, max_descendants / 2, false}, true});
        ladder.push_back({EligibilityFilter{0, 1, max_ancestors - 1, max_descendants - 1, true}, true});
        if (settings.m_include_unsafe_inputs) {
            ladder.push_back({EligibilityFilter{0, 0, max_ancestors - 1, max_descendants - 1, true}, true});
        }
        if (!reject_long_chains) {
            ladder.push_back({EligibilityFilter{0, 1, std::numeric_limits<uint64_t>::max(),
                                                std::numeric_limits<uint64_t>::max(), true},
                              true});
        }
    }

    std::vector<OutputGroup> discarded;
    GroupsByFilter groups = BuildOutputGroups(wallet, available_coins, settings, ladder, discarded);

    CAmount discarded_total = 0, long_chain_total = 0;
    for (const OutputGroup& group : discarded) {
        const CAmount amount = group.GetSelectionAmount();
        discarded_total += amount;
        if (group.m_ancestors >= max_ancestors || group.m_descendants >= max_descendants) long_chain_total += amount;
    }
    const CAmount eligible_total = available_coins.m_total_amount - discarded_total;
    if (eligible_total < value_to_select) {
        if (eligible_total + long_chain_total > value_to_select) {
            return Failure("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that "
                           "will be rejected by the mempool");
        }
        return util::Error{};
    }

    std::optional<util::Result<SelectionResult>> first_error;
    for (const FilterStep& step : ladder) {
        const auto it = groups.find(step.filter);
        if (it == groups.end()) continue;
        util::Result<SelectionResult> result =
            SelectByOutputType(wallet.chain(), value_to_select, it->second, settings, step.allow_mixed_types);
        if (result) return result;
        if (HasErrorMessage(result) && !first_error) first_error = std::move(result);
    }
    if (first_error) return std::move(*first_error);
    return util::Error{};
}

GroupsByFilter BuildOutputGroups(const CWallet& wallet, const AvailableCoins& coins,
                                 const CoinSelectionSettings& settings, const std::vector<FilterStep>& filters,
                                 std::vector<OutputGroup>& discarded)
{
    GroupsByFilter result;
    const std::vector<EligibilityFilter> distinct = DistinctFilters(filters);
    interfaces::Chain& chain = wallet.chain();

    if (!settings.m_avoid_partial_spends) {
        for (const auto& [type, list] : coins.m_coins) {
            for (const COutput& coin : list) {
                size_t ancestors = 0, descendants = 0;
                chain.mempoolAncestryCounts(coin.outpoint.hash, ancestors, descendants);
                OutputGroup group(settings);
                group.Insert(std::make_shared<COutput>(coin), ancestors, descendants);
                bool admitted = false;
                for (const EligibilityFilter& filter : distinct) {
                    if (!group.EligibleForSpending(filter)) continue;
                    result[filter].Push(group, type, /*insert_positive=*/true, /*insert_mixed=*/true);
                    admitted = true;
                }
                if (!admitted) discarded.push_back(std::move(group));
            }
        }
        return result;
    }

    // Coins of one script are spent together, at most OUTPUT_GROUP_MAX_ENTRIES to a group.
    ScriptGroups all_groups, positive_groups;
    const auto insert = [&](ScriptGroups& groups, const std::shared_ptr<COutput>& coin, OutputType type,
                            size_t ancestors, size_t descendants) {
        std::vector<OutputGroup>& list = groups[ScriptGroupKey{coin->txout.scriptPubKey, type}];
        if (list.empty() || list.back().m_outputs.size() >= OUTPUT_GROUP_MAX_ENTRIES) list.emplace_back(settings);
        list.back().Insert(coin, ancestors, descendants);
    };
    for (const auto& [type, list] : coins.m_coins) {
        for (const COutput& coin : list) {
            size_t ancestors = 0, descendants = 0;
            chain.mempoolAncestryCounts(coin.outpoint.hash, ancestors, descendants);
            const auto shared = std::make_shared<COutput>(coin);
            if (shared->GetEffectiveValue() > 0) insert(positive_groups, shared, type, ancestors, descendants);
            insert(all_groups, shared, type, ancestors, descendants);
        }
    }

    const auto file = [&](const ScriptGroups& groups, bool positive, bool keep_discarded) {
        for (const auto& [key, list] : groups) {
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                // The last group of a script with several is partly filled.
                const bool partial = it == list.rbegin() && list.size() > 1;
                bool admitted = false;
                for (const EligibilityFilter& filter : distinct) {
                    if (partial && !filter.include_partial_groups) continue;
                    if (!it->EligibleForSpending(filter)) continue;
                    result[filter].Push(*it, key.type, /*insert_positive=*/positive, /*insert_mixed=*/!positive);
                    admitted = true;
                }
                if (!admitted && keep_discarded) discarded.push_back(*it);
            }
        }
    };
    file(all_groups, /*positive=*/false, /*keep_discarded=*/true);
    // These coins were counted in the walk over all coins already.
    file(positive_groups, /*positive=*/true, /*keep_discarded=*/false);
    return result;
}

GroupsByFilter BuildOutputGroups(const CWallet& wallet, const AvailableCoins& coins,
                                 const CoinSelectionSettings& settings, const std::vector<FilterStep>& filters)
{
    std::vector<OutputGroup> discarded;
    return BuildOutputGroups(wallet, coins, settings, filters, discarded);
}

util::Result<SelectionResult> SelectByOutputType(interfaces::Chain& chain, CAmount target,
                                                 OutputGroupsByType& groups, const CoinSelectionSettings& settings,
                                                 bool allow_mixed_types)
{
    // One type's specific failure (most often its inputs being too heavy: ML-DSA-87 inputs weigh
    // 27 times a witness key-hash input) must not stop another type or the mixed selection from
    // paying; it is reported only when nothing else succeeds.
    std::vector<SelectionResult> results;
    std::optional<util::Result<SelectionResult>> first_error;
    for (auto& [type, type_groups] : groups.m_by_type) {
        util::Result<SelectionResult> result = RunSelectionAlgorithms(chain, target, type_groups, settings);
        if (result) {
            results.push_back(std::move(*result));
        } else if (HasErrorMessage(result) && !first_error) {
            first_error = std::move(result);
        }
    }
    if (!results.empty()) return std::move(*std::min_element(results.begin(), results.end()));

    if (allow_mixed_types && groups.m_by_type.size() > 1) {
        util::Result<SelectionResult> mixed = RunSelectionAlgorithms(chain, target, groups.m_all, settings);
        if (mixed || !first_error) return mixed;
    }
    if (first_error) return std::move(*first_error);
    return util::Error{};
}

util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target,
                                                     SelectionGroups& groups, const CoinSelectionSettings& settings)
{
    int max_weight = InputWeightBudget(settings);
    if (max_weight <= 0) return Failure("Maximum transaction weight is less than transaction weight without inputs");

    std::vector<SelectionResult> results;
    std::vector<util::Result<SelectionResult>> errors;
    const auto collect = [&](util::Result<SelectionResult> result) {
        if (result) {
            results.push_back(std::move(*result));
        } else if (HasErrorMessage(result)) {
            errors.push_back(std::move(result));
        }
    };

    // Branch and bound looks for a selection without change, so it has the whole budget.
    if (!settings.m_subtract_fee_outputs) {
        collect(SelectCoinsBnB(groups.m_positive, target, settings.m_cost_of_change, max_weight));
    }
    max_weight -= 4 * settings.m_change_output_size;
    if (max_weight < 0 && results.empty()) {
        return Failure("Maximum transaction weight is too low, can not accommodate change output");
    }
    collect(KnapsackSolver(groups.m_mixed, target, settings.m_change_target, settings.m_rng, max_weight));
    if (settings.m_effective_feerate.GetFeePerK() > 3 * settings.m_long_term_feerate.GetFeePerK()) {
        util::Result<SelectionResult> light =
            SelectCoinsMinWeight(groups.m_positive, target, settings.m_change_target, max_weight);
        if (light) RecalculateWaste(*light, settings);
        collect(std::move(light));
    }
    collect(SelectCoinsSingleRandomDraw(groups.m_positive, target, settings.m_change_fee, settings.m_rng, max_weight));

    // A spend joins the pool clusters of its unconfirmed inputs into one: past the bound of the
    // bump-fee estimate its change could never be priced, and neither could the other coins
    // of that cluster.
    std::vector<SelectionResult> past_bound;
    for (auto it = results.begin(); it != results.end();) {
        if (JoinedClusterSize(*it) <= MAX_PRICED_CLUSTER) {
            ++it;
            continue;
        }
        past_bound.push_back(std::move(*it));
        it = results.erase(it);
    }
    if (results.empty() && !past_bound.empty()) {
        // Coins of smaller clusters may still pay: the largest cluster those selections would
        // join is left out, and the selection runs again on the rest.
        SelectionGroups rest = WithoutCluster(groups, LargestCluster(past_bound));
        if (rest.m_mixed.size() + rest.m_positive.size() == groups.m_mixed.size() + groups.m_positive.size()) {
            return Failure(BUMP_FEES_UNKNOWN);
        }
        util::Result<SelectionResult> retry = RunSelectionAlgorithms(chain, target, rest, settings);
        // Without those coins the rest may not pay at all: what stopped the payment is the bound.
        if (retry || HasErrorMessage(retry)) return retry;
        return Failure(BUMP_FEES_UNKNOWN);
    }
    if (results.empty()) {
        if (!errors.empty()) return std::move(errors.front());
        return util::Error{};
    }

    // Coins sharing unconfirmed ancestors would each pay to raise them; the chain prices the
    // whole set at once and the difference comes off the waste.
    for (SelectionResult& result : results) {
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees = 0;
        for (const auto& coin : result.GetInputSet()) {
            if (coin->depth > 0) continue;
            unconfirmed.push_back(coin->outpoint);
            summed_bump_fees += coin->ancestor_bump_fees;
        }
        const std::optional<CAmount> combined = chain.bumpFeeTotal(unconfirmed, settings.m_effective_feerate);
        if (!combined) {
            return Failure(BUMP_FEES_UNKNOWN);
        }
        if (summed_bump_fees != *combined) result.SetBumpFeeDiscount(summed_bump_fees - *combined);
        RecalculateWaste(result, settings);
    }
    return std::move(*std::min_element(results.begin(), results.end()));
}

} // namespace wallet
