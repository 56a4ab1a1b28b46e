#ifndef HALMIRET_WALLET_SPEND_H
#define HALMIRET_WALLET_SPEND_H

// Spending a wallet's coins: how large an input and a transaction will be once signed, which of
// the wallet's outputs may pay for a new transaction and what each costs to spend, which of
// them a transaction takes, and the building of the transaction itself (its outputs, change,
// inputs, lock time and fee).
//
// Sizes are worst cases, so that fees computed before signing still hold afterwards: the largest
// signatures unless the wallet may grind them to low R, every key slot of an ML-DSA policy
// filled, and for inputs the wallet does not hold only what the caller's solving data and input
// weights say. A size that cannot be known is -1 (an input) or -1/-1 (`TxSize`), never a guess.
//
// The coin listing walks the wallet's transactions and prices every coin at the transaction's
// fee rate, adding the fee that raises its unconfirmed ancestors to that rate. The selection
// driver groups the listed coins once, tries a ladder of eligibility filters from strict to
// permissive, selects within each output type before mixing types, and keeps the least-waste
// result of the four searches. Failures are `util::Result` errors: an empty message only means
// that the funds do not suffice; any other message is specific and is passed up unchanged.
//
// The builder settles the fee against the worst-case signed size; every refusal, also of bad
// input from RPC or the window, is an error message, and a failed build leaves the wallet as it
// was (its change reservation is handed back, nothing is stored or locked).
//
// Everything here runs on the caller's thread with the wallet lock held by the caller, except
// CreateTransaction, FundTransaction and ApplyAntiFeeSniping, which take it; the chain
// interface takes the node's locks inside each call. A descriptor key manager's own lock
// is taken only while its descriptor is copied.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <coins/coins.h>
#include <policy/fees.h>
#include <script/addresstype.h>
#include <util/random.h>
#include <util/result.h>
#include <wallet/coinselection.h>
#include <wallet/recipient.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CCoinControl;
class CWallet;

/** The weight cap of a wallet transaction when the caller sets none: the standard weight of the
 *  starting block-weight cap (2,400,000 less 8,000). It does not follow the adaptive limit. */
inline constexpr int WALLET_MAX_TX_WEIGHT{2'392'000};
/** The smallest weight cap a caller may set. */
inline constexpr int WALLET_MIN_TX_WEIGHT{260};
/** Default of "-walletrejectlongchains": no coin whose unconfirmed chain the pool would refuse. */
inline constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};
/** Coins of one output script grouped together under avoid-partial-spends, at most. */
inline constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};

// ---------------------------------------------------------------------------------------------
// Signed sizes.

/** Virtual size and weight of a transaction once signed; both -1 when an input cannot be sized. */
struct TxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

/**
 * Binds the caller's unbound ML-DSA keys to a single-key ML-DSA script's key hash: when `script`
 * is one of a known kind, each entry of `provider.mldsa_unbound_keys` is offered under its hash in
 * `provider.mldsa_key_entries`; an entry already there stays, otherwise the first one offered.
 */
void BindMlDsaKeyEntries(FlatSigningProvider& provider, const CScript& script);

/**
 * The descriptor of `script` inferred from what the wallet's key managers know of it (public
 * data only) and, last, from the coin control's solving data with its ML-DSA keys bound. None
 * when no descriptor can be inferred.
 */
std::unique_ptr<Descriptor> DescriptorForScript(const CWallet& wallet, const CCoinControl* coin_control,
                                                const CScript& script);

/**
 * The largest weight of an input spending `desc`. Largest signatures are assumed when the wallet
 * cannot grind them, or with a coin control that includes watch-only coins or names `txin`'s
 * outpoint as an external input. A witness descriptor weighs satisfaction + 164 + CS(stack
 * items); any other satisfaction + 4 × (40 + CS(satisfaction / 4)), plus 1 for its empty
 * witness when the transaction has witness data. None when the descriptor cannot say.
 */
std::optional<int64_t> MaxInputWeightForDescriptor(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                                   const CCoinControl* coin_control, bool tx_has_witness,
                                                   bool can_grind);

/**
 * The weight of an input spending an ML-DSA script of a known kind, from the kind's key and
 * signature sizes alone: a single key 165 + pk + CS(pk) + sig + CS(sig); a policy of n keys
 * 164 + CS(n) + n × (pk + sig + CS(pk + sig)). None for any other script.
 */
std::optional<int64_t> MlDsaInputWeight(const CScript& script);

/** Virtual size of the signed input spending `txout` through `desc` (which may be null) in a
 *  witness transaction, else from the ML-DSA sizes; -1 when neither knows. */
int MaxSignedInputSizeForDescriptor(const Descriptor* desc, const CTxOut& txout, const COutPoint& outpoint,
                                    bool can_grind, const CCoinControl* coin_control);

/** Virtual size of the signed input spending `txout`: from the descriptor `provider` infers
 *  (the input in a witness transaction), else from the ML-DSA sizes; -1 when neither knows. */
int MaxSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                       bool can_grind, const CCoinControl* coin_control);

/** The same with the wallet's solving data for the script, the null outpoint and the wallet's
 *  ability to grind signatures. */
int MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control);

/**
 * The worst-case signed size of `tx`, whose inputs spend `txouts` (one each, in order). A weight
 * the coin control carries for an input is taken as it is; other inputs are sized through their
 * descriptor or as ML-DSA inputs. -1/-1 when an input cannot be sized or `txouts` does not match
 * the inputs.
 */
TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& txouts,
                                    const CCoinControl* coin_control);

/** The same, taking each spent output from the wallet's transactions or else from the coin
 *  control's external inputs; -1/-1 when one is in neither (or names no output of the wallet's
 *  transaction). */
TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control);

/** Serialized size in bytes of the output paying `recipient`. */
size_t RecipientOutputSize(const CRecipient& recipient);

/** Whether the output paying `recipient` is dust at `dust_relay_fee`. */
bool IsRecipientOutputDust(const CRecipient& recipient, const CFeeRate& dust_relay_fee);

// ---------------------------------------------------------------------------------------------
// Spendable coins.

/** The coins a listing found, per output type. */
struct AvailableCoins {
    /** Types ascending; each list in the order the coins were added. */
    std::map<OutputType, std::vector<COutput>> m_coins;
    /** Sum of the coins' values. */
    CAmount m_total_amount{0};
    /** Sum of the effective values of the coins that have one. */
    std::optional<CAmount> m_total_effective_amount{0};
    /** How many unconfirmed coins were left out because the chain could not price their
     *  unconfirmed ancestors (a cluster too large to estimate); 0 for a listing without a fee
     *  rate. */
    size_t m_unpriced{0};

    /** Appends `coin` to its type's list and adds it to the totals. */
    void Add(OutputType type, const COutput& coin);
    /** Coins over all types. */
    size_t Size() const;
    /** Every coin, type by type in ascending order. */
    std::vector<COutput> All() const&;
    /** The same, moved out of a listing that is going away: no coin's script is copied. */
    std::vector<COutput> All() &&;
    /** Shuffles each type's list uniformly. */
    void Shuffle(FastRandomContext& rng);
    /** Removes the coins of `outpoints`, taking them off the totals. */
    void Erase(const std::unordered_set<COutPoint, CoinOutPointHasher>& outpoints);
    /** Empties the lists; the totals stay as they are. */
    void Clear();
};

/** The refusal of a spend whose unconfirmed inputs' ancestors cannot be priced. */
inline constexpr const char* BUMP_FEES_UNKNOWN{
    "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed "
    "transactions."};

/** Which coins a listing returns. */
struct CoinListingFilter {
    CAmount min_amount{1};
    CAmount max_amount{MAX_MONEY};
    /** When not MAX_MONEY, the listing stops once its total reaches it. */
    CAmount min_sum_amount{MAX_MONEY};
    /** When not 0, the listing stops once it holds this many coins. */
    uint64_t max_count{0};
    /** Coins the wallet cannot spend are skipped. */
    bool only_spendable{true};
    bool include_immature_coinbase{false};
    /** Coins the user locked are skipped. */
    bool skip_locked{true};
};

/** The caller's pre-selected inputs, priced. */
struct PresetInputs {
    std::set<std::shared_ptr<COutput>> m_coins;
    /** Their values when the fee is subtracted from the recipients, else their effective values. */
    CAmount m_total_amount{0};
};

/**
 * The wallet's coins that may pay for a transaction, priced at `feerate` when one is given.
 * Applies the filter, the coin control's depth window, safety, reuse and witness-only rules, and
 * leaves out pre-selected coins (`ResolvePreselectedInputs` prices those). With a fee rate, every
 * listed coin also carries the fee that raises its unconfirmed ancestors to that rate, unless the
 * listing stopped early at `min_sum_amount` or `max_count`.
 */
AvailableCoins ListAvailableCoins(const CWallet& wallet, const CCoinControl* coin_control = nullptr,
                                  std::optional<CFeeRate> feerate = std::nullopt,
                                  const CoinListingFilter& filter = {});

/** The listing without a fee rate and with unspendable coins included. */
AvailableCoins ListAvailableCoinsForListing(const CWallet& wallet, const CCoinControl* coin_control,
                                            CoinListingFilter filter);

/**
 * The coin control's pre-selected outpoints as priced coins, with their bump fees. Coins the
 * wallet does not hold need the caller's previous output and are sized only from the caller's
 * weights and solving data. Fails with "Invalid pre-selected input %s" for an index beyond a
 * wallet transaction's outputs, "Not found pre-selected input %s" for an outpoint neither held
 * nor given, and "Not solvable pre-selected input %s" for one that cannot be sized.
 */
util::Result<PresetInputs> ResolvePreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                    const CoinSelectionSettings& settings);

/** The output that change at `outpoint` came from: follows first inputs back while the output is
 *  change and its parent is an owned wallet output. The wallet must hold the transaction. */
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint);

/** A failure with a non-empty message (a specific error rather than too little money). */
bool HasErrorMessage(const util::Result<SelectionResult>& result);

// ---------------------------------------------------------------------------------------------
// The selection driver.

/** One rung of the eligibility ladder. */
struct FilterStep {
    EligibilityFilter filter;
    /** When no single output type can pay, one attempt over all types together is allowed. */
    bool allow_mixed_types{true};
};

/** For each filter, the groups it admits; equal filters share an entry. */
using GroupsByFilter = std::map<EligibilityFilter, OutputGroupsByType>;

/**
 * Inputs for `target`: the pre-selected coins first, then wallet coins for what they leave
 * (unless the coin control forbids adding any). Fails with the pre-selected-shortfall message,
 * an empty message when the wallet cannot offer enough, the automatic selection's failure, or
 * the merged-weight message.
 */
util::Result<SelectionResult> SelectCoinsForTarget(const CWallet& wallet, AvailableCoins& available_coins,
                                                   const PresetInputs& pre_set_inputs, CAmount target,
                                                   const CCoinControl& coin_control,
                                                   const CoinSelectionSettings& settings);

/** Wallet coins for `value_to_select`, climbing the eligibility ladder until a rung succeeds. */
util::Result<SelectionResult> SelectCoinsAutomatically(const CWallet& wallet, AvailableCoins& available_coins,
                                                       CAmount value_to_select,
                                                       const CoinSelectionSettings& settings);

/**
 * Groups the coins (one per coin, or per output script in groups of at most 100 under
 * avoid-partial-spends) and files each group under every filter of `filters` that admits it.
 * Groups no filter admits are appended to `discarded`. Each coin's memory-pool ancestry is asked
 * once.
 */
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const AvailableCoins& coins,
                                 const CoinSelectionSettings& settings, const std::vector<FilterStep>& filters,
                                 std::vector<OutputGroup>& discarded);
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const AvailableCoins& coins,
                                 const CoinSelectionSettings& settings, const std::vector<FilterStep>& filters);

/**
 * The best selection within one output type; when none can pay alone and mixing is allowed,
 * a selection over all types. A type's specific failure is kept and returned only when nothing
 * else succeeds.
 */
util::Result<SelectionResult> SelectByOutputType(interfaces::Chain& chain, CAmount target,
                                                 OutputGroupsByType& groups, const CoinSelectionSettings& settings,
                                                 bool allow_mixed_types);

/**
 * The least-waste result of branch and bound (unless fees are subtracted from the recipients),
 * knapsack, minimal weight (only above three times the long-term rate) and single random draw
 * under the transaction's weight budget, each corrected for shared unconfirmed ancestry.
 */
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target,
                                                     SelectionGroups& groups, const CoinSelectionSettings& settings);

// ---------------------------------------------------------------------------------------------
// Building transactions.

/** A built transaction: the fee it pays, how its fee rate was chosen, and where its change
 *  output is (none when it has none). */
struct CreatedTransactionResult {
    CTransactionRef tx;
    CAmount fee{0};
    SmartFeeDetails fee_calc;
    std::optional<unsigned int> change_pos;
};

/**
 * Funds `recipients` (whose order is the order of their outputs) from the coin control's
 * pre-selected inputs and, when it allows, the wallet's coins; places change at `change_pos` or
 * at a random position; sets the anti-fee-sniping lock time; settles the fee against the
 * worst-case signed size (a shortfall comes out of the change, which must stay viable); and,
 * with `sign`, signs. Refuses fees below the chain's minimum of one token per 12 vB and above
 * "-maxtxfee". The change destination is kept on success and handed back on failure. Caller
 * holds the wallet lock. A non-null `listing` carries the wallet's coins between two builds
 * that differ only in grouping and change destination: empty, it receives this build's listing;
 * filled, it stands in for a new one.
 */
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign,
                                                                 std::optional<AvailableCoins>* listing = nullptr);

/**
 * Checks the recipients (at least one, none negative), then builds under the wallet lock; when
 * partial spends were not avoided and "-maxapsfee" allows, builds again avoiding them (reusing
 * the change address) and keeps that result when it costs at most "-maxapsfee" more.
 */
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CCoinControl& coin_control, bool sign = true);

/**
 * Completes the caller's skeleton `tx` (inputs, version and lock time; no outputs) into an
 * unsigned transaction paying `recipients`: its inputs come first, in order, with their
 * sequences and scripts; the wallet adds inputs as the coin control allows. An input that is
 * neither the wallet's nor in the chain's coin set is refused before selection. With
 * `lock_unspents` the inputs are locked in memory only.
 */
util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<CRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos, bool lock_unspents,
                                                       CCoinControl coin_control);

/**
 * The wallet's coins by the address they came from (change is filed under the payment it was
 * change of; a bare public key under its key-hash address), for coin-control views. Spendable
 * coins, and solvable ones of a wallet without private keys. Caller holds the wallet lock.
 */
std::map<CTxDestination, std::vector<COutput>> ListCoinsByAddress(const CWallet& wallet);

/** A tip no older than this (and no initial download) counts as current for the lock time. */
inline constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};

/**
 * Sets the lock time of `tx` to `block_height` (one time in ten up to 99 blocks lower, never
 * below 0) when the chain is current, else to 0, so that a miner gains nothing by re-mining
 * the tip to take its fees. Every input must have sequence 0xFFFFFFFE or 0xFFFFFFFD.
 */
void DiscourageFeeSniping(CMutableTransaction& tx, FastRandomContext& rng_fast, interfaces::Chain& chain,
                          const uint256& block_hash, int block_height);

/** DiscourageFeeSniping from the wallet's last processed block, when every input allows a lock
 *  time; otherwise `tx` is left as it is. Takes the wallet lock. */
void ApplyAntiFeeSniping(const CWallet& wallet, CMutableTransaction& tx);

} // namespace wallet

#endif // HALMIRET_WALLET_SPEND_H
