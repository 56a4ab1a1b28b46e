// Building a wallet transaction: settings, change, selection, placement, the fee settlement and
// the final limits; the grouped second attempt; and funding a caller's skeleton.

#include <wallet/spend.h>

#include <common/args.h>
#include <common/messages.h>
#include <consensus/min_fee.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <script/modernsig.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <variant>

namespace wallet {
namespace {

/** Sequence of an input that signals replaceability (and allows a lock time). */
constexpr uint32_t SEQUENCE_REPLACEABLE{0xFFFFFFFD};
/** Sequence of an input that does not signal but still allows a lock time. */
constexpr uint32_t SEQUENCE_FINAL_LOCKTIME{0xFFFFFFFE};
/** The change input's weight when nothing better is known: a P2WPKH input with a large
 *  signature. */
constexpr int64_t FALLBACK_CHANGE_SPEND_WEIGHT{272};

util::Error Error(const char* message) { return util::Error{TranslateLiteral(message)}; }

/** An internal-bug failure: the message names the place, so a report can find the fault. */
#define INTERNAL_BUG_ERROR(msg) util::Error{Untranslated(FormatInternalBugMessage(msg, __FILE__, __LINE__, __func__))}

int64_t WeightToVsize(int64_t weight) { return VirtualSizeFromWeight(weight, 0, 0); }

/** The virtual size of an input spending change, when the wallet cannot size one itself. */
int ChangeSpendSizeFallback(const CWallet& wallet, const CScript& change_script)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    if (const auto weight = MlDsaInputWeight(change_script)) return static_cast<int>(WeightToVsize(*weight));
    CScript dummy;
    switch (wallet.m_default_address_type) {
    case OutputType::MLDSA87: dummy = MlDsaKeyScript(uint256{}, 1, 2); break;
    case OutputType::MLDSA44: dummy = MlDsaKeyScript(uint256{}, 1, 1); break;
    default: dummy = CScript() << OP_0 << std::vector<unsigned char>(20, 0); break;
    }
    const auto weight = MlDsaInputWeight(dummy);
    return static_cast<int>(WeightToVsize(weight.value_or(FALLBACK_CHANGE_SPEND_WEIGHT)));
}

double BucketPercent(const BucketRange& range)
{
    const double total = range.totalConfirmed + range.inMempool + range.leftMempool;
    return total > 0 ? 100 * range.withinTarget / total : 0.0;
}

CAmount OutputsValue(const CMutableTransaction& tx)
{
    CAmount sum{0};
    for (const CTxOut& out : tx.vout) sum += out.nValue;
    return sum;
}

/** Settings, from the coin control: partial spends, unsafe inputs, the weight cap, and the
 *  long-term rate. Fails with the weight cap's allowed range. */
util::Result<void> ApplyCoinControlSettings(const CWallet& wallet, const CCoinControl& coin_control,
                                            CoinSelectionSettings& settings)
{
    settings.m_avoid_partial_spends = coin_control.m_avoid_partial_spends;
    settings.m_include_unsafe_inputs = coin_control.m_include_unsafe;
    settings.m_max_tx_weight = coin_control.m_max_tx_weight.value_or(WALLET_MAX_TX_WEIGHT);
    if (*settings.m_max_tx_weight < WALLET_MIN_TX_WEIGHT || *settings.m_max_tx_weight > WALLET_MAX_TX_WEIGHT) {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Maximum transaction weight must be between %d and %d"),
                                                       WALLET_MIN_TX_WEIGHT, WALLET_MAX_TX_WEIGHT)};
    }
    settings.m_long_term_feerate = wallet.m_consolidate_feerate;
    return {};
}

/** What the recipients add up to. */
struct RecipientTotals {
    CAmount sum{0};
    /** How many of them pay a share of the fee. */
    unsigned int subtracting{0};
};

/** Settings, from the recipients: the size of the transaction without inputs and whether the fee
 *  comes out of the recipients. Fails with "Transaction amount too small" for a recipient whose
 *  output would be dust at `dust_relay_fee`. */
util::Result<RecipientTotals> ApplyRecipientSettings(const std::vector<CRecipient>& recipients,
                                                     const CFeeRate& dust_relay_fee, CoinSelectionSettings& settings)
{
    settings.m_tx_noinputs_size = 10 + static_cast<int>(GetSizeOfCompactSize(recipients.size()));
    RecipientTotals totals;
    for (const CRecipient& recipient : recipients) {
        if (IsRecipientOutputDust(recipient, dust_relay_fee)) return Error("Transaction amount too small");
        settings.m_tx_noinputs_size += static_cast<int>(RecipientOutputSize(recipient));
        totals.sum += recipient.amount;
        if (recipient.subtract_fee) {
            ++totals.subtracting;
            settings.m_subtract_fee_outputs = true;
        }
    }
    return totals;
}

/** The change script, or an empty one with the reason there is none. */
struct ChangeScript {
    CScript script;
    bilingual_str error;
};

/** Change: the coin control's destination, else one reserved from `reserved` (kept or handed
 *  back by the caller), and the change output's sizes in `settings`. Cannot fail: a missing
 *  change address matters only if change turns out to be needed, so its reason is handed back. */
ChangeScript PrepareChange(const CWallet& wallet, const CCoinControl& coin_control, ReservedDestination& reserved,
                           CoinSelectionSettings& settings) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    ChangeScript change;
    CTxDestination change_dest{CNoDestination{}};
    if (!std::holds_alternative<CNoDestination>(coin_control.m_change_destination)) {
        change_dest = coin_control.m_change_destination;
        change.script = ScriptForDestination(change_dest);
    } else {
        auto destination = reserved.Reserve(/*internal=*/true);
        if (destination) {
            change_dest = *destination;
            change.script = ScriptForDestination(change_dest);
        } else {
            change.error = TranslateLiteral("Transaction needs a change address, but we can't generate it.") +
                           Untranslated(" ") + util::ErrorString(destination);
        }
    }
    NonFatalCheckBool(IsValidDestination(change_dest) != change.script.empty(), __FILE__, __LINE__, __func__,
                      "IsValidDestination(dest) != scriptChange.empty()");

    const CTxOut change_prototype{0, change.script};
    settings.m_change_output_size = static_cast<int>(CheckedSerializeSize(change_prototype));
    settings.m_change_spend_size = MaxSignedInputSize(change_prototype, wallet, /*coin_control=*/nullptr);
    if (settings.m_change_spend_size == -1) {
        settings.m_change_spend_size = ChangeSpendSizeFallback(wallet, change.script);
    }
    return change;
}

/** Fee rates: the discard and effective rates (the estimate's details in `fee_calc`), then the
 *  change's fee, cost, target (drawn from the settings' random source) and smallest viable
 *  amount. Needs the change sizes. Fails with a requested rate below the wallet's minimum, or
 *  with an estimate that fell back to -fallbackfee while the wallet does not allow that. */
util::Result<void> ApplyFeeSettings(const CWallet& wallet, const CCoinControl& coin_control,
                                    const CScript& change_script, const std::vector<CRecipient>& recipients,
                                    CAmount recipients_sum, SmartFeeDetails& fee_calc, CoinSelectionSettings& settings)
{
    settings.m_discard_feerate = DiscardFeeRate(wallet);
    settings.m_effective_feerate = MinimumTxFeeRate(wallet, coin_control, &fee_calc);
    if (coin_control.m_fee_rate && settings.m_effective_feerate > *coin_control.m_fee_rate) {
        return util::Error{tinyformat::FormatBilingual(
            TranslateLiteral("Fee rate (%s) is lower than the minimum fee rate setting (%s)"),
            coin_control.m_fee_rate->Format(FeeEstimateMode::TOKEN_VB),
            settings.m_effective_feerate.Format(FeeEstimateMode::TOKEN_VB))};
    }
    if (fee_calc.reason == FeeReason::FALLBACK_FEE && !wallet.m_allow_fallback_fee) {
        return util::Error{tinyformat::FormatBilingual(
            TranslateLiteral("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s."),
            "-fallbackfee")};
    }

    settings.m_change_fee = settings.m_effective_feerate.FeeForSize(settings.m_change_output_size);
    const CAmount change_spend_fee = settings.m_discard_feerate.FeeForSize(settings.m_change_spend_size);
    settings.m_cost_of_change = change_spend_fee + settings.m_change_fee;
    settings.m_change_target =
        GenerateChangeTarget(recipients.empty() ? 0 : recipients_sum / static_cast<CAmount>(recipients.size()),
                             settings.m_change_fee, settings.m_rng);
    settings.m_min_viable_change =
        std::max(change_spend_fee + 1, DustThreshold(CTxOut{0, change_script}, settings.m_discard_feerate));
    return {};
}

/** Selection: the target (the recipients, plus the fee of the transaction without inputs unless
 *  they pay it), the priced pre-selected inputs, the wallet's coins when the coin control allows
 *  adding any (from `listing` when it holds one, into it when it is empty), and the coins chosen.
 *  Needs the complete settings. Fails with a zero target and no pre-selected input, a
 *  pre-selected input's or the selection's own message, the bump-fee reason when coins could not
 *  be priced, or "Insufficient funds". */
util::Result<SelectionResult> SelectInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                           CAmount recipients_sum, const CoinSelectionSettings& settings,
                                           std::optional<AvailableCoins>* listing)
{
    const CAmount target = recipients_sum + settings.m_effective_feerate.FeeForSize(
                                                settings.m_subtract_fee_outputs ? 0 : settings.m_tx_noinputs_size);
    if (target == 0 && !coin_control.HasSelectedInputs()) {
        return Error("Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input");
    }

    PresetInputs preset;
    if (coin_control.HasSelectedInputs()) {
        auto resolved = ResolvePreselectedInputs(wallet, coin_control, settings);
        if (!resolved) return util::Error{util::ErrorString(resolved)};
        preset = std::move(*resolved);
    }

    AvailableCoins available;
    if (coin_control.m_add_inputs) {
        if (listing && *listing) {
            available = **listing;
        } else {
            CoinListingFilter filter;
            filter.min_sum_amount = MAX_MONEY;
            available = ListAvailableCoins(wallet, &coin_control, settings.m_effective_feerate, filter);
            // Selection reorders what it is given, so the second build gets the listing as made.
            if (listing) *listing = available;
        }
    }

    auto selected = SelectCoinsForTarget(wallet, available, preset, target, coin_control, settings);
    if (!selected) {
        if (HasErrorMessage(selected)) return util::Error{util::ErrorString(selected)};
        // Coins the chain could not price may be what was missing.
        if (available.m_unpriced > 0) return Error(BUMP_FEES_UNKNOWN);
        // A chain being rebuilt below the wallet's height has not confirmed its coins yet: a
        // shortfall then says nothing about the funds.
        if (const auto behind = wallet.ChainBehindWallet()) {
            const auto& [chain_height, wallet_height] = *behind;
            if (wallet_height) {
                return util::Error{tinyformat::FormatBilingual(
                    TranslateLiteral("The wallet's coins are not known until the node has loaded its blocks again "
                                     "(height %d; the wallet had reached %d)"),
                    chain_height, *wallet_height)};
            }
            return util::Error{tinyformat::FormatBilingual(
                TranslateLiteral("The wallet's coins are not known until the node has loaded its blocks again "
                                 "(height %d)"),
                chain_height)};
        }
        return Error("Insufficient funds");
    }
    return selected;
}

/** Placement of the outputs: the recipients' in their order, and change, when the selection
 *  leaves any, at `change_pos` (drawn at random when not given; reset when there is no change).
 *  Fails with a requested change position beyond the recipients' outputs. */
util::Result<void> PlaceOutputs(const std::vector<CRecipient>& recipients, const CScript& change_script,
                                const SelectionResult& result, const CoinSelectionSettings& settings,
                                std::optional<unsigned int>& change_pos, CMutableTransaction& tx)
{
    tx.vout.reserve(recipients.size() + 1);
    for (const CRecipient& recipient : recipients) {
        tx.vout.emplace_back(recipient.amount, ScriptForDestination(recipient.dest));
    }

    const CAmount change_amount = result.GetChange(settings.m_min_viable_change, settings.m_change_fee);
    if (change_amount > 0) {
        if (!change_pos) {
            change_pos = static_cast<unsigned int>(settings.m_rng.randrange(tx.vout.size() + 1));
        } else if (*change_pos > tx.vout.size()) {
            return Error("Transaction change output index out of range");
        }
        tx.vout.insert(tx.vout.begin() + *change_pos, CTxOut{change_amount, change_script});
    } else {
        change_pos = std::nullopt;
    }
    return {};
}

/** Placement of the inputs: the selection's coins shuffled (pre-selected ones in the coin
 *  control's order), each with its stored sequence and scripts or the default sequence, then the
 *  lock time: the coin control's, else one against fee sniping unless an input's sequence was
 *  given. Cannot fail. */
void PlaceInputs(CWallet& wallet, const CCoinControl& coin_control, const SelectionResult& result,
                 FastRandomContext& rng, CMutableTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::vector<std::shared_ptr<COutput>> inputs = result.GetShuffledInputVector();
    if (coin_control.HasSelectedInputs()) {
        std::stable_sort(inputs.begin(), inputs.end(), [&](const auto& a, const auto& b) {
            return IsBeforeInSelectionOrder(coin_control, a, b);
        });
    }

    const bool replaceable = coin_control.m_replaceable.value_or(wallet.m_signal_rbf);
    const uint32_t default_sequence = replaceable ? SEQUENCE_REPLACEABLE : SEQUENCE_FINAL_LOCKTIME;
    bool stored_sequence{false};
    for (const auto& coin : inputs) {
        const std::optional<uint32_t> sequence = coin_control.GetInputSequence(coin->outpoint);
        stored_sequence |= sequence.has_value();
        tx.vin.emplace_back(coin->outpoint, CScript(), sequence.value_or(default_sequence));
        const auto [script_sig, witness] = coin_control.GetInputScripts(coin->outpoint);
        if (script_sig) tx.vin.back().scriptSig = *script_sig;
        if (witness) tx.vin.back().scriptWitness = *witness;
    }

    if (coin_control.m_locktime) {
        tx.nLockTime = *coin_control.m_locktime;
    } else if (!stored_sequence) {
        DiscourageFeeSniping(tx, rng, wallet.chain(), wallet.m_last_block_processed_hash,
                             wallet.m_last_block_processed_height);
    }
}

/** Fee settlement: the fee at the effective rate on `vsize`, plus the selection's bump fees,
 *  taken from change (either way) or, when fees are subtracted, in equal shares from the
 *  subtracting recipients (the remainder from the first). Needs the placed transaction; gives
 *  the fee paid. Fails with "Insufficient funds" for a shortfall that would leave change below
 *  the viable amount, with the subtraction's messages for a recipient output left dust, or with
 *  an internal bug when the sums do not meet. */
util::Result<CAmount> SettleFee(const std::vector<CRecipient>& recipients, unsigned int subtracting,
                                const std::optional<unsigned int>& change_pos, const SelectionResult& result,
                                const CoinSelectionSettings& settings, int64_t vsize, const CFeeRate& dust_relay_fee,
                                CMutableTransaction& tx)
{
    const CAmount fee_needed = settings.m_effective_feerate.FeeForSize(static_cast<uint32_t>(vsize)) +
                               result.GetTotalBumpFees();
    CAmount fee_paid = result.GetSelectedValue() - OutputsValue(tx);
    if (fee_paid < 0) return INTERNAL_BUG_ERROR("Fee paid < 0");

    if (change_pos && fee_paid != fee_needed && (fee_paid > fee_needed || !settings.m_subtract_fee_outputs)) {
        // The selection's estimate can be off by a few tokens in either direction (a compact size
        // of the input count above one byte is the usual reason): change absorbs the difference,
        // but a shortfall must leave change that is still worth an output.
        CTxOut& change = tx.vout[*change_pos];
        const CAmount adjusted = change.nValue + (fee_paid - fee_needed);
        if (adjusted < settings.m_min_viable_change) return Error("Insufficient funds");
        change.nValue = adjusted;
        fee_paid = result.GetSelectedValue() - OutputsValue(tx);
        if (fee_paid != fee_needed) return INTERNAL_BUG_ERROR("Change adjustment: Fee needed != fee paid");
    }

    if (settings.m_subtract_fee_outputs) {
        const CAmount to_reduce = fee_needed - fee_paid;
        const CAmount share = to_reduce / static_cast<CAmount>(subtracting);
        const CAmount remainder = to_reduce % static_cast<CAmount>(subtracting);
        bool first{true};
        size_t out_index{0};
        for (const CRecipient& recipient : recipients) {
            if (change_pos && out_index == *change_pos) ++out_index;
            CTxOut& out = tx.vout[out_index];
            if (recipient.subtract_fee) {
                out.nValue -= share;
                if (first) {
                    out.nValue -= remainder;
                    first = false;
                }
                if (IsDustOutput(out, dust_relay_fee)) {
                    if (out.nValue < 0) return Error("The transaction amount is too small to pay the fee");
                    return Error("The transaction amount is too small to send after the fee has been deducted");
                }
            }
            ++out_index;
        }
        fee_paid = result.GetSelectedValue() - OutputsValue(tx);
        if (fee_paid != fee_needed) return INTERNAL_BUG_ERROR("SFFO: Fee needed != fee paid");
    } else if (fee_needed > fee_paid) {
        return INTERNAL_BUG_ERROR("Fee needed > fee paid");
    }
    return fee_paid;
}

/** Final limits: signs when asked, then checks the weight (signed, else the estimate's), the
 *  chain's minimum fee for `vsize`, the wallet's maximum fee and, when the wallet rejects long
 *  chains, the pool's chain limits. Gives the finished transaction. Fails with "Signing
 *  transaction failed", "Transaction too large", the chain's minimum, the maximum-fee error, or
 *  the pool's reason. */
util::Result<CTransactionRef> SignAndCheckLimits(CWallet& wallet, CMutableTransaction&& tx, bool sign,
                                                 const TxSize& size, CAmount fee_paid)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    if (sign && !wallet.SignTransactionInPlace(tx)) return Error("Signing transaction failed");

    CTransactionRef final_tx = MakeTransactionRef(std::move(tx));
    const int64_t weight = sign ? GetTransactionWeight(*final_tx) : size.weight;
    if (weight > WALLET_MAX_TX_WEIGHT) return Error("Transaction too large");

    const CAmount consensus_min = ConsensusMinFee(size.vsize);
    if (fee_paid < consensus_min) {
        return util::Error{tinyformat::FormatBilingual(
            TranslateLiteral("The chain has a minimum fee of 1 token per 12 vB, totaling %d tokens for your transaction."),
            consensus_min)};
    }
    if (fee_paid > wallet.m_default_max_tx_fee) {
        return util::Error{common::TransactionErrorString(node::TransactionError::FEE_ABOVE_MAXIMUM)};
    }
    if (g_args.GetBoolValue("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)) {
        if (auto limits = wallet.chain().checkMempoolChainLimits(final_tx); !limits) {
            return util::Error{util::ErrorString(limits)};
        }
    }
    return final_tx;
}

/** Logs the selection's algorithm and waste, and the fee with the estimate behind its rate. */
void LogCreatedTransaction(const CWallet& wallet, const SelectionResult& result, const SmartFeeDetails& fee_calc,
                           CAmount fee_paid, int64_t vsize)
{
    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n", GetAlgorithmName(result.GetAlgo()),
                           result.GetWaste());
    const BucketRange& pass = fee_calc.estimate.pass;
    const BucketRange& fail = fee_calc.estimate.fail;
    wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: "
                           "Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                           "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                           fee_paid, vsize, fee_calc.usedTarget, fee_calc.requestedTarget,
                           FeeReasonString(fee_calc.reason), fee_calc.estimate.decay, pass.start, pass.end,
                           BucketPercent(pass), pass.withinTarget, pass.totalConfirmed, pass.inMempool,
                           pass.leftMempool, fail.start, fail.end, BucketPercent(fail), fail.withinTarget,
                           fail.totalConfirmed, fail.inMempool, fail.leftMempool);
}

} // namespace

util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign,
                                                                 std::optional<AvailableCoins>* listing)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    FastRandomContext rng_fast;
    CMutableTransaction tx;
    tx.version = coin_control.m_version.value_or(tx.version);

    CoinSelectionSettings settings{.m_rng = rng_fast,
                                   .m_effective_feerate = CFeeRate{0},
                                   .m_long_term_feerate = CFeeRate{0},
                                   .m_discard_feerate = CFeeRate{0},
                                   .m_max_tx_weight = std::nullopt};
    if (auto applied = ApplyCoinControlSettings(wallet, coin_control, settings); !applied) {
        return util::Error{util::ErrorString(applied)};
    }
    const CFeeRate dust_relay_fee = wallet.chain().dustRelayFeeRate();
    const auto totals = ApplyRecipientSettings(recipients, dust_relay_fee, settings);
    if (!totals) return util::Error{util::ErrorString(totals)};

    const OutputType change_type = wallet.ChooseChangeType(
        coin_control.m_change_type ? coin_control.m_change_type : wallet.m_default_change_type, recipients);
    ReservedDestination reserved_change{&wallet, change_type};
    const ChangeScript change = PrepareChange(wallet, coin_control, reserved_change, settings);

    SmartFeeDetails fee_calc;
    if (auto applied =
            ApplyFeeSettings(wallet, coin_control, change.script, recipients, totals->sum, fee_calc, settings);
        !applied) {
        return util::Error{util::ErrorString(applied)};
    }

    const auto selected = SelectInputs(wallet, coin_control, totals->sum, settings, listing);
    if (!selected) return util::Error{util::ErrorString(selected)};
    const SelectionResult& result = *selected;

    if (auto placed = PlaceOutputs(recipients, change.script, result, settings, change_pos, tx); !placed) {
        return util::Error{util::ErrorString(placed)};
    }
    PlaceInputs(wallet, coin_control, result, rng_fast, tx);

    const TxSize size = CalculateMaximumSignedTxSize(CTransaction{tx}, wallet, &coin_control);
    if (size.vsize == -1) return Error("Missing solving data for estimating transaction size");
    const auto fee_paid =
        SettleFee(recipients, totals->subtracting, change_pos, result, settings, size.vsize, dust_relay_fee, tx);
    if (!fee_paid) return util::Error{util::ErrorString(fee_paid)};

    if (change.script.empty() && change_pos) return util::Error{change.error};

    auto final_tx = SignAndCheckLimits(wallet, std::move(tx), sign, size, *fee_paid);
    if (!final_tx) return util::Error{util::ErrorString(final_tx)};

    // Before anyone may commit the transaction: its change key must not come out of the pool
    // again after a restart.
    if (util::Result<void> kept = reserved_change.Keep(); !kept) return util::Error{util::ErrorString(kept)};
    LogCreatedTransaction(wallet, result, fee_calc, *fee_paid, size.vsize);
    return CreatedTransactionResult{std::move(*final_tx), *fee_paid, fee_calc, change_pos};
}

util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CCoinControl& coin_control, bool sign)
{
    if (recipients.empty()) return Error("Transaction must have at least one recipient");
    if (std::any_of(recipients.begin(), recipients.end(), [](const CRecipient& r) { return r.amount < 0; })) {
        return Error("Transaction amounts must not be negative");
    }

    LOCK(wallet.m_wallet_mutex);
    // The grouped attempt runs only in some cases; its listing would be the first's (same coin
    // control but for grouping and change, same fee rate, same wallet state under the lock).
    const bool may_group = wallet.m_max_aps_fee >= 0 && !coin_control.m_avoid_partial_spends;
    std::optional<AvailableCoins> listing;
    auto first = CreateTransactionInternal(wallet, recipients, change_pos, coin_control, sign,
                                           may_group ? &listing : nullptr);
    if (!first || first->fee <= 0 || !may_group) return first;

    CCoinControl grouped_control = coin_control;
    grouped_control.m_avoid_partial_spends = true;
    if (first->change_pos) {
        CTxDestination change_dest;
        ExtractDestination(first->tx->vout[*first->change_pos].scriptPubKey, change_dest);
        grouped_control.m_change_destination = change_dest;
    }
    auto grouped = CreateTransactionInternal(wallet, recipients, change_pos, grouped_control, sign, &listing);
    if (!grouped) return first;

    const bool use_grouped = grouped->fee <= first->fee + wallet.m_max_aps_fee;
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", first->fee, grouped->fee,
                           use_grouped ? "grouped" : "non-grouped");
    return use_grouped ? std::move(grouped) : std::move(first);
}

util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<CRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos, bool lock_unspents,
                                                       CCoinControl coin_control)
{
    Assert(tx.vout.empty());
    coin_control.m_locktime = tx.nLockTime;
    coin_control.m_version = tx.version;

    LOCK(wallet.m_wallet_mutex);
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : tx.vin) coins.emplace(txin.prevout, Coin{});
    wallet.chain().fillCoins(coins);

    for (const CTxIn& txin : tx.vin) {
        PreselectedInput& preset = coin_control.SelectInput(txin.prevout);
        if (wallet.IsMineOutPoint(txin.prevout) == ISMINE_NO) {
            const Coin& coin = coins.at(txin.prevout);
            if (coin.out.IsNull()) return Error("Unable to find UTXO for external input");
            preset.SetTxOut(coin.out);
        }
        preset.SetSequence(txin.nSequence);
        preset.SetScriptSig(txin.scriptSig);
        preset.SetScriptWitness(txin.scriptWitness);
    }

    auto result = CreateTransaction(wallet, recipients, change_pos, coin_control, /*sign=*/false);
    if (!result) return result;

    if (lock_unspents) {
        // Without a batch the lock is held in memory only, which cannot fail.
        for (const CTxIn& txin : result->tx->vin) (void)wallet.LockOutput(txin.prevout);
    }
    return result;
}

} // namespace wallet
