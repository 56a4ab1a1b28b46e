// The wallet's spendable coins: the listing with its filters and prices, the caller's
// pre-selected inputs, and the walk from change back to the payment it came from.

#include <wallet/spend.h>

#include <interfaces/chain.h>
#include <policy/cluster_limit.h>
#include <policy/policy.h>
#include <script/sign.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>

namespace wallet {

// Gathers the coins a spend can draw on, grouped by output type, with running totals kept beside
// the groups. ListAvailableCoins filters wallet transactions, then their outputs, sizes the
// survivors through CoinLister, and finally prices unconfirmed ancestors if a fee rate is given.
// CoinLister lives for one listing and caches solving data per coin and sizes per key manager.
// Inputs the caller already chose are left out of that listing and resolved separately by
// ResolvePreselectedInputs. The functions that read the wallet expect its mutex to be held
// already.
void AvailableCoins::Add(OutputType type, const COutput& coin)
{
    m_coins[type].push_back(coin);
    m_total_amount += coin.txout.nValue;
    // The effective total stays empty until a coin with an effective value arrives. Coins worth
    // 900 and 500 take it from empty to 900 and then 1400; a coin without one leaves it alone.
    if (coin.effective_value) m_total_effective_amount = m_total_effective_amount.value_or(0) + *coin.effective_value;
}

size_t AvailableCoins::Size() const
{
    size_t size = 0;
    for (const auto& [type, coins] : m_coins) size += coins.size();
    return size;
}

std::vector<COutput> AvailableCoins::All() const&
{
    std::vector<COutput> all;
    all.reserve(Size());
    for (const auto& [type, coins] : m_coins) all.insert(all.end(), coins.begin(), coins.end());
    return all;
}

// Called on a temporary or moved-from listing, this overload moves the coins out instead of
// copying them, then drops the emptied elements.
std::vector<COutput> AvailableCoins::All() &&
{
    std::vector<COutput> all;
    all.reserve(Size());
    for (auto& [type, coins] : m_coins) {
        all.insert(all.end(), std::make_move_iterator(coins.begin()), std::make_move_iterator(coins.end()));
    }
    m_coins.clear();
    return all;
}

// Order changes only inside each type's group; a coin never crosses to another type.
void AvailableCoins::Shuffle(FastRandomContext& rng)
{
    for (auto& [type, coins] : m_coins) std::shuffle(coins.begin(), coins.end(), rng);
}

void AvailableCoins::Erase(const std::unordered_set<COutPoint, CoinOutPointHasher>& outpoints)
{
    for (auto& [type, coins] : m_coins) {
        // The predicate also adjusts the totals. That works because erase_if applies it exactly
        // once to each element.
        std::erase_if(coins, [&](const COutput& coin) {
            if (!outpoints.contains(coin.outpoint)) return false;
            m_total_amount -= coin.txout.nValue;
            if (coin.effective_value) {
                // The value subtracted is the coin's current one, so a bump fee applied earlier
                // must already be reflected in the total.
                m_total_effective_amount = m_total_effective_amount.value_or(0) - *coin.effective_value;
            }
            return true;
        });
    }
}

void AvailableCoins::Clear() { m_coins.clear(); }

namespace {

/** What one listing learns once per key manager and script kind: every script of one kind that a
 *  descriptor manager produces has the same satisfaction, so its input size and the output type
 *  of its inferred descriptor are the same too. */
struct DescriptorFacts {
    // A negative size means no signed input could be sized; ListAvailableCoins reads it as not
    // solvable.
    int input_bytes{-1};
    std::optional<OutputType> inferred_type;
};

bool IsMlDsaType(const std::optional<OutputType>& type)
{
    // An empty optional compares unequal to both values, so a true result also guarantees that the
    // callers' dereference finds a value.
    return type == OutputType::MLDSA87 || type == OutputType::MLDSA44;
}

// State has two lifetimes: the provider belongs to the current coin and is reset by NextCoin,
// while the two maps last for the whole listing. The maps are keyed by raw manager pointers, so a
// lister should not outlive the lock under which it was made.
class CoinLister
{
public:
    CoinLister(const CWallet& wallet, const CCoinControl* coin_control)
        : m_wallet{wallet}, m_coin_control{coin_control}, m_can_grind{wallet.CanGrindSignatures()}
    {
    }

    /** The wallet's solving data for `script`, asked at most once per coin. */
    const SigningProvider* Provider(const CScript& script)
    {
        AssertLockHeld(m_wallet.m_wallet_mutex);
        // The flag is separate from the pointer so that a null answer is remembered too and not
        // asked for again.
        if (!m_provider_asked) {
            m_provider = m_wallet.SolvingDataForScript(script);
            m_provider_asked = true;
        }
        return m_provider.get();
    }

    void NextCoin()
    {
        // Must run before a new coin's first lookup, or Provider would return the previous coin's
        // data whatever script it is given. Pointers obtained from Provider end here.
        m_provider.reset();
        m_provider_asked = false;
    }

    /** Input size and inferred output type of a coin, from the per-manager cache when the script
     *  is one a descriptor manager produced. */
    DescriptorFacts Facts(const CTxOut& txout, TxoutType kind)
    {
        AssertLockHeld(m_wallet.m_wallet_mutex);
        ScriptPubKeyMan* producer = nullptr;
        if (const auto it = m_wallet.m_script_spk_cache.find(txout.scriptPubKey);
            it != m_wallet.m_script_spk_cache.end() && !it->second.empty()) {
            // If several managers produced the script, the first one is the cache key.
            producer = it->second.front();
        }
        if (producer) {
            // A hit returns before Provider is called, so later coins of the same manager and kind
            // skip both the solving data and the descriptor inference.
            if (const auto it = m_facts.find({producer, kind}); it != m_facts.end()) return it->second;
        }
        DescriptorFacts facts;
        const SigningProvider* provider = Provider(txout.scriptPubKey);
        const std::unique_ptr<Descriptor> desc =
            provider ? InferDescriptorFromScript(txout.scriptPubKey, *provider) : nullptr;
        // The blank outpoint keeps the size from depending on one particular coin, as the result
        // may be shared by others.
        facts.input_bytes = MaxSignedInputSizeForDescriptor(desc.get(), txout, COutPoint{}, m_can_grind, m_coin_control);
        if (desc) facts.inferred_type = desc->GetOutputType();
        // Scripts with no known producer are worked out afresh for each coin, since nothing ties
        // their size to another script's.
        if (producer) m_facts.emplace(std::pair{producer, kind}, facts);
        return facts;
    }

    /** The ML-DSA output type of a coin whose inferred descriptor did not give one: that of the
     *  first descriptor manager of the script that reports one. */
    OutputType MlDsaTypeFromManagers(const CScript& script)
    {
        AssertLockHeld(m_wallet.m_wallet_mutex);
        for (ScriptPubKeyMan* spkm : m_wallet.KeyManagersForScript(script)) {
            auto it = m_manager_types.find(spkm);
            if (it == m_manager_types.end()) {
                // An empty type is stored as well, so a manager that is not a descriptor manager,
                // or reports no type, is examined only once.
                std::optional<OutputType> type;
                if (const auto* desc_spkm = dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)) {
                    LOCK(desc_spkm->m_lock);
                    type = desc_spkm->DescriptorOutputType();
                }
                it = m_manager_types.emplace(spkm, type).first;
            }
            if (IsMlDsaType(it->second)) return *it->second;
        }
        return OutputType::UNKNOWN;
    }

private:
    const CWallet& m_wallet;
    const CCoinControl* m_coin_control;
    const bool m_can_grind;
    std::unique_ptr<SigningProvider> m_provider;
    bool m_provider_asked{false};
    std::map<std::pair<ScriptPubKeyMan*, TxoutType>, DescriptorFacts> m_facts;
    std::map<ScriptPubKeyMan*, std::optional<OutputType>> m_manager_types;
};

/** Whether "replaces_txid" or "replaced_by_txid" is recorded: an unconfirmed replacement, or a
 *  transaction being replaced, may still lose to the other. */
bool IsInReplacement(const CWalletTx& wtx)
{
    return wtx.mapValue.contains("replaces_txid") || wtx.mapValue.contains("replaced_by_txid");
}

} // namespace

// Runs cheap transaction checks first, then per-output checks, and leaves sizing to the outputs
// that remain. Without coin control it accepts only safe coins, from depth 0 to DEFAULT_MAX_DEPTH,
// and does not treat watch-only coins as spendable.
AvailableCoins ListAvailableCoins(const CWallet& wallet, const CCoinControl* coin_control,
                                  std::optional<CFeeRate> feerate, const CoinListingFilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    AvailableCoins result;

    const bool allow_used = !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                            (coin_control && !coin_control->m_avoid_reuse);
    const int min_depth = coin_control ? coin_control->m_min_conf : 0;
    const int max_depth = coin_control ? coin_control->m_max_conf : DEFAULT_MAX_DEPTH;
    const bool only_safe = coin_control ? !coin_control->m_include_unsafe : true;
    const bool segwit_only = coin_control && coin_control->m_segwit_inputs_only;
    const bool has_preselected = coin_control && coin_control->HasSelectedInputs();

    CoinLister lister{wallet, coin_control};
    // Shared across the loop so that trust established for a parent transaction can be reused by
    // its other descendants.
    std::set<uint256> trusted_parents;
    std::vector<COutPoint> outpoints;

    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (wallet.IsImmatureCoinbaseTx(wtx) && !filter.include_immature_coinbase) continue;
        const int depth = wallet.GetTxDepthInMainChain(wtx);
        // A negative depth means the transaction conflicts with one in the chain.
        if (depth < 0) continue;
        // An unconfirmed transaction outside the pool cannot be built on.
        if (depth == 0 && !wtx.IsInMempool()) continue;
        bool safe = CachedTxIsTrusted(wallet, wtx, trusted_parents);
        // This overrides the trust result, so even the wallet's own unconfirmed change counts as
        // unsafe here. If unsafe coins are allowed, the coin stays in the listing with its safe
        // flag off.
        if (depth == 0 && IsInReplacement(wtx)) safe = false;
        if (only_safe && !safe) continue;
        if (depth < min_depth || depth > max_depth) continue;

        const bool tx_from_me = CachedTxIsFromMe(wallet, wtx, ISMINE_ALL);
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const CTxOut& output = wtx.tx->vout[i];
            const COutPoint outpoint{wtx.GetHash(), i};
            // Both bounds are inclusive: with a minimum of 1000, an output of exactly 1000 passes.
            if (output.nValue < filter.min_amount || output.nValue > filter.max_amount) continue;
            // Pre-selected inputs are totalled by ResolvePreselectedInputs; listing them here too
            // would offer the same coin twice.
            if (has_preselected && coin_control->IsInputSelected(outpoint)) continue;
            if (filter.skip_locked && wallet.IsOutputLocked(outpoint)) continue;
            if (wallet.IsOutputSpent(wtx, i)) continue;
            const isminetype mine = wallet.IsMineOutput(output);
            if (mine == ISMINE_NO) continue;
            if (!allow_used && wallet.IsUsedScript(output.scriptPubKey)) continue;

            lister.NextCoin();
            if (segwit_only) {
                const SigningProvider* provider = lister.Provider(output.scriptPubKey);
                int version;
                std::vector<unsigned char> program;
                // A provider can reveal a witness program nested in P2SH. Without one, only a
                // script that is itself a witness program is recognised.
                const bool witness = provider ? IsWitnessOutputForProvider(*provider, output.scriptPubKey)
                                              : output.scriptPubKey.MatchWitnessProgram(version, program);
                if (!witness) continue;
            }

            std::vector<std::vector<unsigned char>> solutions;
            TxoutType kind = SolveScriptTemplate(output.scriptPubKey, solutions);
            // Must be asked with the outer script's kind, before the P2SH step below replaces it,
            // because the kind is part of the cache key.
            const DescriptorFacts facts = lister.Facts(output, kind);
            const bool solvable = facts.input_bytes >= 0;
            // A watch-only coin counts as spendable only if coin control includes watching and its
            // input can be sized.
            const bool spendable = (mine & ISMINE_SPENDABLE) ||
                                   ((mine & ISMINE_WATCH_ONLY) && coin_control && solvable &&
                                    coin_control->m_include_watching);
            if (filter.only_spendable && !spendable) continue;

            bool is_p2sh = false;
            // An unsolvable P2SH coin skips this step, keeps the kind SCRIPTHASH and is filed as
            // LEGACY.
            if (kind == TxoutType::SCRIPTHASH && solvable) {
                const SigningProvider* provider = lister.Provider(output.scriptPubKey);
                CScript redeem_script;
                // For P2SH the first solution is the 20-byte script hash, used here to look up the
                // redeem script. If that is not known, the coin is dropped.
                if (!provider || !provider->GetCScript(CScriptID{uint160{solutions[0]}}, redeem_script)) continue;
                kind = SolveScriptTemplate(redeem_script, solutions);
                is_p2sh = true;
            }

            const COutput coin{outpoint, output, depth, facts.input_bytes, spendable, solvable, safe,
                               wtx.GetDisplayTime(), tx_from_me, feerate};

            OutputType type = OutputType::UNKNOWN;
            switch (kind) {
            case TxoutType::PUBKEYHASH:
            case TxoutType::SCRIPTHASH:
                type = OutputType::LEGACY;
                break;
            case TxoutType::WITNESS_V0_KEYHASH:
                // The same inner kind files differently by wrapping: a key hash program inside
                // P2SH goes to P2SH_SEGWIT, a bare one to BECH32.
                type = is_p2sh ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
                break;
            case TxoutType::WITNESS_V0_SCRIPTHASH:
                type = is_p2sh ? OutputType::P2SH_SEGWIT : OutputType::UNKNOWN;
                break;
            case TxoutType::WITNESS_V1_TAPROOT:
                type = OutputType::BECH32M;
                break;
            case TxoutType::CHECKMODERNSIG:
            case TxoutType::CHECKMODERNPOLICY:
                // Inside P2SH these kinds keep the type UNKNOWN.
                if (is_p2sh) break;
                type = IsMlDsaType(facts.inferred_type) ? *facts.inferred_type
                                                        : lister.MlDsaTypeFromManagers(output.scriptPubKey);
                break;
            default:
                break;
            }

            result.Add(type, coin);
            outpoints.push_back(outpoint);

            // Checked after adding, so the coin that reaches a limit is included: with max_count 3
            // the listing returns right after the third coin. MAX_MONEY and 0 mean that no limit
            // is set.
            if ((filter.min_sum_amount != MAX_MONEY && result.m_total_amount >= filter.min_sum_amount) ||
                (filter.max_count != 0 && result.Size() >= filter.max_count)) {
                return result;
            }
        }
    }

    if (feerate) {
        const std::map<COutPoint, CAmount> bump_fees = wallet.chain().bumpFeesPerOutpoint(outpoints, *feerate);
        // The chain answers nothing when a cluster is too large to estimate. A confirmed coin has
        // no unconfirmed ancestors; an unconfirmed one without a price cannot be offered to the
        // selection, which would underpay its ancestors.
        std::unordered_set<COutPoint, CoinOutPointHasher> unpriced;
        for (auto& [type, coins] : result.m_coins) {
            for (COutput& coin : coins) {
                const auto found = bump_fees.find(coin.outpoint);
                if (found == bump_fees.end()) {
                    // Only noted here and erased after the loops, because erasing now would
                    // invalidate the iteration.
                    if (coin.depth == 0) unpriced.insert(coin.outpoint);
                    continue;
                }
                const CAmount bump = found->second;
                if (bump == 0) continue;
                // A bump of 500 takes 500 off the coin's effective value and, just below, off the
                // total, say from 9320 to 8820.
                coin.ApplyBumpFee(bump);
                // The totals follow the coins' new effective values.
                result.m_total_effective_amount = result.m_total_effective_amount.value_or(0) - bump;
            }
        }
        // A spend of a coin whose cluster is already at the bound would pass it, and its change
        // could not be priced either: such coins are left aside like unpriced ones.
        std::vector<COutput*> unconfirmed;
        // Parallel to unconfirmed: the same index names the same coin. A transaction with two
        // listed outputs appears twice.
        std::vector<Txid> txids;
        for (auto& [type, coins] : result.m_coins) {
            for (COutput& coin : coins) {
                if (coin.depth != 0 || unpriced.contains(coin.outpoint)) continue;
                // These pointers reach into the vectors of result, so no coin may be added or
                // erased until the cluster loop has finished with them.
                unconfirmed.push_back(&coin);
                txids.push_back(coin.outpoint.hash);
            }
        }
        if (!txids.empty()) {
            const std::vector<interfaces::Chain::MempoolCluster> clusters = wallet.chain().mempoolClusters(txids);
            // Answers are matched by position. If fewer come back than were asked for, the
            // remaining coins keep the cluster fields they had.
            for (size_t i = 0; i < unconfirmed.size() && i < clusters.size(); ++i) {
                unconfirmed[i]->cluster_id = clusters[i].id;
                unconfirmed[i]->cluster_size = clusters[i].size;
                // Reaching the bound is enough, since the spend itself would add one more
                // transaction to the cluster.
                if (clusters[i].size >= MAX_PRICED_CLUSTER) unpriced.insert(unconfirmed[i]->outpoint);
            }
        }
        if (!unpriced.empty()) {
            result.Erase(unpriced);
            // Counts coins set aside for either reason, a missing price or a full cluster; the set
            // holds each outpoint once.
            result.m_unpriced = unpriced.size();
        }
    }
    return result;
}

// Lists without a fee rate, so the pricing pass is skipped, and keeps unspendable coins for the
// caller to judge. The filter is taken by value, which leaves the caller's copy unchanged.
AvailableCoins ListAvailableCoinsForListing(const CWallet& wallet, const CCoinControl* coin_control,
                                            CoinListingFilter filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    filter.only_spendable = false;
    return ListAvailableCoins(wallet, coin_control, std::nullopt, filter);
}

// Turns the caller's chosen outpoints into priced coins and their sum. One input that is missing,
// unsizable or unpriced fails the whole call. The size comes from the caller's weight first, then
// the wallet for its own transactions, then the caller's solving data.
util::Result<PresetInputs> ResolvePreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                    const CoinSelectionSettings& settings)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    PresetInputs result;
    const std::vector<COutPoint> outpoints = coin_control.ListSelectedInputs();
    const std::map<COutPoint, CAmount> bump_fees =
        wallet.chain().bumpFeesPerOutpoint(outpoints, settings.m_effective_feerate);
    const bool can_grind = wallet.CanGrindSignatures();

    for (const COutPoint& outpoint : outpoints) {
        int input_bytes = -1;
        if (const std::optional<int64_t> weight = coin_control.GetInputWeight(outpoint)) {
            input_bytes = static_cast<int>(VirtualSizeFromWeight(*weight, 0, 0));
        }

        CTxOut txout;
        if (const CWalletTx* wtx = wallet.FindWalletTx(outpoint.hash)) {
            // The index comes from the caller, so it is checked before it is used on the outputs.
            if (outpoint.n >= wtx->tx->vout.size()) {
                return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Invalid pre-selected input %s"), outpoint.ToString())};
            }
            txout = wtx->tx->vout[outpoint.n];
            if (input_bytes == -1) input_bytes = MaxSignedInputSize(txout, wallet, &coin_control);
        } else {
            // An outpoint from outside the wallet works only if the caller supplied the output it
            // refers to.
            const std::optional<CTxOut> external = coin_control.GetExternalTxOut(outpoint);
            if (!external) {
                return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Not found pre-selected input %s"), outpoint.ToString())};
            }
            txout = *external;
        }

        // Reached by external inputs without a given weight, and by wallet transactions' outputs
        // that the wallet could not size.
        if (input_bytes == -1) {
            // Only what the caller said about the coin sizes it.
            FlatSigningProvider caller_data = coin_control.m_solving_data;
            BindMlDsaKeyEntries(caller_data, txout.scriptPubKey);
            input_bytes = MaxSignedInputSize(txout, outpoint, &caller_data, can_grind, &coin_control);
            if (input_bytes == -1) {
                return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Not solvable pre-selected input %s"), outpoint.ToString())};
            }
        }

        // Depth, time and the flags are fixed values, not looked up: even a deeply confirmed input
        // carries depth 0 here.
        auto coin = std::make_shared<COutput>(outpoint, txout, /*depth=*/0, input_bytes, /*spendable=*/true,
                                              /*solvable=*/true, /*safe=*/true, /*time=*/0, /*from_me=*/false,
                                              settings.m_effective_feerate);
        const auto bump = bump_fees.find(outpoint);
        // A missing answer is an error, unlike a bump of 0, because the input would otherwise be
        // spent without paying for its ancestors.
        if (bump == bump_fees.end()) return util::Error{TranslateLiteral(BUMP_FEES_UNKNOWN)};
        coin->ApplyBumpFee(bump->second);
        // When outputs bear the fee, the full amount counts. A coin of 10000 with an effective
        // value of 9320 adds 10000 in that case and 9320 otherwise.
        result.m_total_amount += settings.m_subtract_fee_outputs ? coin->txout.nValue : coin->GetEffectiveValue();
        result.m_coins.insert(std::move(coin));
    }
    return result;
}

// Follows change backwards through first inputs until it meets an output that is not change or
// cannot go further. If a payment's change was spent and left change again, two steps lead back to
// the payment. The reference points into a wallet transaction and is valid only while that is
// kept.
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // The transaction must be in the wallet and the index within its outputs; only later steps
    // check the index themselves.
    const CWalletTx* wtx = Assert(wallet.FindWalletTx(outpoint.hash));
    const CTransaction* tx = wtx->tx.get();
    uint32_t n = outpoint.n;
    while (OutputIsChange(wallet, tx->vout[n]) && !tx->vin.empty()) {
        const COutPoint& prevout = tx->vin[0].prevout;
        const CWalletTx* parent = wallet.FindWalletTx(prevout.hash);
        if (!parent || prevout.n >= parent->tx->vout.size()) break;
        // Stopping before a foreign output keeps the result on the last output reached inside the
        // wallet.
        if (wallet.IsMineOutput(parent->tx->vout[prevout.n]) == ISMINE_NO) break;
        tx = parent->tx.get();
        n = prevout.n;
    }
    return tx->vout[n];
}

bool HasErrorMessage(const util::Result<SelectionResult>& result)
{
    // A failure with an empty message returns false, just as success does, so callers can tell a
    // reported error from a plain lack of a result.
    return !result && !util::ErrorString(result).original.empty();
}

} // namespace wallet
