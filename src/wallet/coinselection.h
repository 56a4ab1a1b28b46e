#ifndef HALMIRET_WALLET_COINSELECTION_H
#define HALMIRET_WALLET_COINSELECTION_H

// Coin selection: deciding which of the wallet's unspent outputs pay for a transaction.
//
// The records here are shared by every selection step. A coin (`COutput`) is listed by value;
// once grouped for one selection it is copied into exactly one shared object, and from then on
// every group (`OutputGroup`) and result (`SelectionResult`) of that selection points at the same
// object. `OutputGroup::Insert` writes the coin's long-term fee into that shared object, and
// `COutput::ApplyBumpFee` changes its fee and effective value once.
//
// The four searches (branch and bound, minimal weight, single random draw and knapsack) turn a
// list of groups into a result. Each returns a failed `util::Result` with the text of
// `ErrorMaxWeightExceeded` when the weight cap cut off at least one candidate and nothing was
// found, and with an empty message for every other failure (the funds do not suffice).
//
// Everything here is a plain value used by one thread during one transaction build, under the
// wallet's lock held by the caller; only the reference counts of the shared coins are atomic.
// Broken internal invariants (reading the fee of a coin made without a fee rate, comparing
// results whose waste was never computed, and so on) are fatal assertions: callers never let
// outside input reach them.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/outputtype.h>
#include <util/random.h>
#include <util/result.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

/** Smallest random change target, and the change margin of the single random draw. */
static constexpr CAmount CHANGE_LOWER{50000};
/** Largest random change target (exclusive bound of the draw). */
static constexpr CAmount CHANGE_UPPER{1000000};

/** One spendable wallet coin. */
struct COutput {
    /** The coin's value minus `fee`; unset when the coin was made without a fee rate. */
    std::optional<CAmount> effective_value;
    /** Fee of spending the coin at the transaction's fee rate plus its ancestor bump fee. */
    std::optional<CAmount> fee;
    COutPoint outpoint;
    CTxOut txout;
    /** Confirmations of the containing transaction; 0 while unconfirmed. */
    int depth;
    /** Estimated virtual size as a fully signed input; -1 when it cannot be estimated. */
    int input_bytes;
    /** The wallet holds the keys to spend it. */
    bool spendable;
    /** The wallet knows how to spend it, keys aside. */
    bool solvable;
    /** The coin may be used to fund new transactions. */
    bool safe;
    /** Time of the containing wallet transaction. */
    int64_t time;
    /** The containing transaction was sent by this wallet. */
    bool from_me;
    /** Fee of spending the coin at the long-term fee rate; written when the coin enters a group. */
    CAmount long_term_fee{0};
    /** Extra fee that raises the coin's unconfirmed ancestors to the target fee rate. */
    CAmount ancestor_bump_fees{0};
    /** The pool cluster of the containing transaction, as the listing found it: an id shared
     *  by the coins of one cluster (0 for none) and its number of transactions. */
    uint64_t cluster_id{0};
    size_t cluster_size{0};

    /** With a fee rate, `fee` is its fee for `input_bytes` (0 when that is negative) and
     *  `effective_value` the output value less `fee`; without one both stay unset. */
    COutput(const COutPoint& outpoint, const CTxOut& txout, int depth, int input_bytes, bool spendable,
            bool solvable, bool safe, int64_t time, bool from_me,
            const std::optional<CFeeRate>& feerate = std::nullopt);

    /** `fee`; asserts that the coin has one. */
    CAmount GetFee() const;
    /** `effective_value`; asserts that the coin has one. */
    CAmount GetEffectiveValue() const;
    /** Adds a non-negative ancestor bump fee to `fee` (which must be set) and lowers the
     *  effective value by it. */
    void ApplyBumpFee(CAmount bump_fee);
    /** "COutput(<txid hex>, <index>, <depth>) [<amount>]". */
    std::string ToString() const;
};

struct CoinSelectionSettings;

/** What a group must satisfy to take part in one selection attempt. Ordered on its five fields
 *  in declaration order, so that filters can key an ordered map. */
struct EligibilityFilter {
    /** Minimum depth of a group whose coins are all from this wallet. */
    int min_depth_from_me{0};
    /** Minimum depth of any other group. */
    int min_depth_from_others{0};
    uint64_t max_ancestors{0};
    uint64_t max_descendants{0};
    /** The last, partly filled group of one destination may take part (read by the grouping). */
    bool include_partial_groups{false};

    friend auto operator<=>(const EligibilityFilter&, const EligibilityFilter&) = default;
    friend bool operator==(const EligibilityFilter&, const EligibilityFilter&) = default;
};

/** Coins that a selection takes or leaves together. Groups are values; copies share the coins. */
struct OutputGroup {
    /** The coins, in insertion order. */
    std::vector<std::shared_ptr<COutput>> m_outputs;
    /** Every coin is from this wallet. */
    bool m_from_me{true};
    /** Sum of the output values. */
    CAmount m_value{0};
    /** Smallest depth of the coins. */
    int m_depth{999};
    /** Sum of the ancestor counts given at insertion (shared ancestors count more than once). */
    size_t m_ancestors{0};
    /** Largest of the descendant counts given at insertion. */
    size_t m_descendants{0};
    CAmount m_effective_value{0};
    CAmount m_fee{0};
    CAmount m_long_term_fee{0};
    /** Rate of each coin's `long_term_fee`. */
    CFeeRate m_long_term_feerate{0};
    /** The fee is taken from the recipients: selection counts output values, not effective ones. */
    bool m_subtract_fee_outputs{false};
    /** 4 × input_bytes summed over the coins whose input_bytes is above 0. */
    int m_weight{0};

    OutputGroup() = default;
    /** Takes the long-term fee rate and the subtract-fee flag of the settings. */
    explicit OutputGroup(const CoinSelectionSettings& settings);

    /** Adds one shared coin, writing its long-term fee into it. */
    void Insert(const std::shared_ptr<COutput>& output, size_t ancestors, size_t descendants);
    /** What the group contributes to a selection: `m_value` when fees are subtracted from the
     *  recipients, else `m_effective_value`. */
    CAmount GetSelectionAmount() const;
    /** True when the group meets the filter's depth (signed) and ancestor and descendant (unsigned)
     *  limits; `include_partial_groups` is not read here. */
    bool EligibleForSpending(const EligibilityFilter& filter) const;
};

/** Groups of one output type (or of all): positive selection amounts only, and any amount. */
struct SelectionGroups {
    std::vector<OutputGroup> m_positive;
    std::vector<OutputGroup> m_mixed;
};

/** Group lists per output type and over all types. */
struct OutputGroupsByType {
    std::map<OutputType, SelectionGroups> m_by_type;
    SelectionGroups m_all;

    /** Files a copy of a non-empty group under `type` and under all types: in the positive lists
     *  when `insert_positive` and its selection amount is above 0, in the mixed lists when
     *  `insert_mixed`. A group without coins is ignored. */
    void Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed);
};

enum class SelectionAlgorithm : uint8_t {
    BNB = 0,
    KNAPSACK = 1,
    SRD = 2,
    CG = 3,
    /** Inputs chosen by the caller rather than by an algorithm. */
    MANUAL = 4,
};

/** "bnb", "knapsack", "srd", "cg" or "manual"; any other value is an invariant failure. */
std::string GetAlgorithmName(SelectionAlgorithm algo);

/** The outcome of one selection. */
class SelectionResult
{
public:
    using InputSet = std::set<std::shared_ptr<COutput>>;

    SelectionResult(CAmount target, SelectionAlgorithm algo) : m_target{target}, m_algo{algo} {}

    /** Sum of the inputs' output values. */
    CAmount GetSelectedValue() const;
    /** Sum of the inputs' effective values plus the bump-fee group discount. */
    CAmount GetSelectedEffectiveValue() const;
    /** Sum of the inputs' ancestor bump fees less the bump-fee group discount. */
    CAmount GetTotalBumpFees() const;
    /** The change this selection leaves, or 0 when it is below `min_viable_change`. With fees
     *  subtracted from the recipients, neither the input fees nor `change_fee` are paid from it. */
    CAmount GetChange(CAmount min_viable_change, CAmount change_fee) const;
    /** Computes and stores the waste: Σ(fee − long_term_fee) − discount, plus `change_cost`
     *  when there is change, else plus the excess over the target. Needs at least one input. */
    void RecalculateWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee);
    /** The stored waste; asserts that it was computed. */
    CAmount GetWaste() const;
    /** Lower waste first; at equal waste, more inputs first. Both wastes must be computed. */
    bool operator<(const SelectionResult& other) const;

    /** Adds the group's coins; throws std::runtime_error (internal-bug text) when a coin object
     *  is already held. */
    void AddInput(const OutputGroup& group);
    /** Adds coins the caller chose; throws like AddInput. */
    void AddInputs(const InputSet& inputs, bool subtract_fee_outputs);
    /** Adds the other result's coins, target and weight; a MANUAL result takes the other's
     *  algorithm. Throws like AddInput. */
    void Merge(const SelectionResult& other);
    /** Drops the inputs, the waste and the weight; target, algorithm and flags stay. */
    void Clear();
    /** The inputs in a fresh, non-deterministic random order. */
    std::vector<std::shared_ptr<COutput>> GetShuffledInputVector() const;

    const InputSet& GetInputSet() const { return m_selected_inputs; }
    CAmount GetTarget() const { return m_target; }
    SelectionAlgorithm GetAlgo() const { return m_algo; }
    int GetWeight() const { return m_weight; }
    bool GetAlgoCompleted() const { return m_algo_completed; }
    size_t GetSelectionsEvaluated() const { return m_selections_evaluated; }
    void SetBumpFeeDiscount(CAmount discount) { m_bump_fee_group_discount = discount; }
    void SetAlgoCompleted(bool completed) { m_algo_completed = completed; }
    void SetSelectionsEvaluated(size_t evaluated) { m_selections_evaluated = evaluated; }

private:
    template <typename Range>
    void InsertInputs(const Range& inputs);

    /** Unique and ordered by the address of the coin object; the order carries no meaning. */
    InputSet m_selected_inputs;
    CAmount m_target;
    SelectionAlgorithm m_algo;
    /** Amounts are effective values (false when fees are subtracted from the recipients). */
    bool m_use_effective{false};
    std::optional<CAmount> m_waste;
    bool m_algo_completed{true};
    size_t m_selections_evaluated{0};
    int m_weight{0};
    /** How much the inputs' own bump fees exceed the bump fee of the whole selection. */
    CAmount m_bump_fee_group_discount{0};
};

/** The parameters of one selection; one instance serves one transaction build. */
struct CoinSelectionSettings {
    /** Random source of the knapsack, the single random draw and the change target. */
    FastRandomContext& m_rng;
    /** Serialized size in bytes of the change output. */
    int m_change_output_size{0};
    /** Virtual size of the input that will later spend the change. */
    int m_change_spend_size{0};
    CAmount m_change_target{0};
    /** Smallest change that becomes an output; a smaller change goes to the fee. */
    CAmount m_min_viable_change{0};
    /** Fee of the change output at the effective fee rate. */
    CAmount m_change_fee{0};
    /** `m_change_fee` plus the fee, at the discard rate, of spending the change later. */
    CAmount m_cost_of_change{0};
    CFeeRate m_effective_feerate{};
    CFeeRate m_long_term_feerate{};
    /** Fee rate below which change is not worth keeping. */
    CFeeRate m_discard_feerate{};
    /** Virtual size of the transaction without inputs. */
    int m_tx_noinputs_size{0};
    bool m_subtract_fee_outputs{false};
    bool m_avoid_partial_spends{false};
    bool m_include_unsafe_inputs{false};
    /** Weight cap of the whole transaction. */
    std::optional<int> m_max_tx_weight{};
};

/**
 * A random change target: `change_fee` + 50,000 for a payment of at most 25,000; otherwise
 * `change_fee` + 50,000 + a uniform draw from [0, min(2 × payment, 1,000,000) − 50,001].
 */
CAmount GenerateChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

/** The failure of a search whose weight cap cut off every candidate it could have returned. */
util::Result<SelectionResult> ErrorMaxWeightExceeded();

/**
 * Exact-match branch and bound: the changeless selection of least waste whose amount lies in
 * [`selection_target`, `selection_target` + `cost_of_change`] and whose weight is within
 * `max_selection_weight`, searched over at most 100,000 tries. Every group must have a positive
 * selection amount. Sorts `utxo_pool` (larger amount first, then smaller fee − long-term fee).
 * The result's waste is computed with `cost_of_change` as minimum viable change and change
 * cost and no change fee.
 */
util::Result<SelectionResult> SelectCoinsBnB(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                             CAmount cost_of_change, int max_selection_weight);

/**
 * Minimal-weight branch and bound: the lightest selection covering `selection_target` +
 * `change_target` within `max_selection_weight` (of equal weights the smaller amount), searched
 * over at most 100,000 tries. Sorts the pool (larger amount first, then lighter). Records the
 * tries used and whether the search ran to its end; the waste is left unset.
 */
util::Result<SelectionResult> SelectCoinsMinWeight(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                                   CAmount change_target, int max_selection_weight);

/**
 * Single random draw: groups in random order until `target_value` + 50,000 + `change_fee` is
 * covered, dropping the smallest groups drawn so far whenever the weight passes the cap. The
 * result's target is `target_value`; its waste is left unset. Leaves `utxo_pool` untouched.
 */
util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const std::vector<OutputGroup>& utxo_pool,
                                                          CAmount target_value, CAmount change_fee,
                                                          FastRandomContext& rng, int max_selection_weight);

/**
 * Knapsack: an exact match, else the smallest group of at least `target_value` + `change_target`
 * or the best subset found by `ApproximateBestSubset`, whichever is smaller. Accepts groups of any
 * selection amount. Shuffles `groups` in place; the waste is left unset.
 */
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target_value,
                                             CAmount change_target, FastRandomContext& rng,
                                             int max_selection_weight);

/**
 * Randomised subset approximation of the knapsack over `groups` (in knapsack order, amounts
 * summing to `total_lower`): up to 1,000 repetitions of at most two passes, keeping in
 * `best_flags`/`best_sum` the smallest sum of at least `target` within the weight cap. Starts
 * from all groups flagged and `total_lower`, and stops early once the best sum equals the target.
 */
void ApproximateBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                           CAmount target, std::vector<char>& best_flags, CAmount& best_sum,
                           int max_selection_weight);

} // namespace wallet

#endif
