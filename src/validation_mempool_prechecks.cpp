// The first stage of memory-pool acceptance: every rule that needs no script, in a fixed order so
// that the first broken rule decides the reject reason. It loads the spent coins, computes the
// fee and the virtual size, stages the new entry and collects the pool transactions it would
// replace and its pool ancestors.

#include <validation_mempool_accept.h>

#include <consensus/min_fee.h>
#include <consensus/weight_limit.h>
#include <crypto/ripemd160.h>
#include <kernel/tx_check.h>
#include <kernel/tx_verify.h>
#include <policy/coin_age_priority.h>
#include <policy/ephemeral_policy.h>
#include <policy/settings.h>
#include <policy/truc_policy.h>
#include <util/check.h>
#include <util/tinyformat.h>

#include <limits>

// Judges one transaction step by step, with PreChecks calling the member functions below and
// stopping at the first that returns false, its reason then standing in ws.m_state. Results travel
// through the Workspace: conflicts first, then coins in m_view, then the staged entry with its fee
// and size, then the pool ancestors. Later steps read what earlier ones left there, so the calls
// cannot be reordered freely. m_subpackage is shared by the members of a package, so staged
// changes and the replacement flag build up from call to call. Where a rule can be waived, the
// caller's reason strings make it count as passed.
bool RejectUnlessWaived(TxValidationState& state, const ignore_rejects_type& ignore_rejects, TxValidationResult result,
                        const std::string& reason, const std::string& debug)
{
    if (ignore_rejects.count(reason)) return true;
    state.Invalid(result, reason, debug);
    return false;
}

namespace {

// The digest of the script bytes stands for the script in the reuse maps. The pool's map and the
// transaction's own keys must be built the same way, or look-ups would miss.
SpkReuseKey SpkKey(const CScript& script)
{
    SpkReuseKey key;
    RIPEMD160Hasher().Write(script.data(), script.size()).Finalize(key.data());
    return key;
}

// Only a positive b is guarded, which is enough for StageEntry, as it calls this with a penalty
// above zero.
CAmount SaturatingSubtract(CAmount a, CAmount b)
{
    // The bound is moved to the other side of the comparison so that the test itself cannot
    // overflow: min + b is in range for a positive b.
    if (b > 0 && a < std::numeric_limits<CAmount>::min() + b) return std::numeric_limits<CAmount>::min();
    return a - b;
}

/** Room the relaxed limits give: a sum that would pass the 64-bit range stays at its top. */
int64_t SaturatingLimitAdd(int64_t a, int64_t b)
{
    // With a at the maximum and b = 1, a > max - 1 holds and the maximum comes back, so widening
    // an already unlimited limit does not wrap it to a negative one.
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    return a + b;
}

/** CPFP carve-out: a transaction this small may still get one more descendant slot. */
constexpr int64_t EXTRA_DESCENDANT_TX_SIZE_LIMIT{10000};

/** The weight limit of the block after `tip`, which the standardness and sigop limits follow;
 *  the default block weight without a tip. */
uint64_t NextBlockWeightCap(const CBlockIndex* tip, const Consensus::Params& consensus)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if (!tip) return DEFAULT_BLOCK_MAX_WEIGHT;
    // The height passed is that of the block to come, so a transaction is measured against the
    // first block that could hold it, not against the current tip.
    return NextBlockWeightLimit(tip->m_weight_limit, tip->m_full_blocks, tip->m_empty_blocks, tip->nHeight + 1,
                                consensus.nHalvingInterval)
        .limit;
}

/** Adds to `conflicts` (as replacement targets, not input conflicts) the pool transactions that
 *  pay to (`payer`) or spend from (`spender`) the output script of `key`. */
void AddReuseConflicts(const CTxMemPool& pool, ConflictMap& conflicts, const SpkReuseKey& key, bool payer, bool spender)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs)
{
    const auto& reuse_map = pool.SpkReuseMap();
    const auto found = reuse_map.find(key);
    if (found == reuse_map.end()) return;
    // emplace leaves an existing key as it is, so a transaction already recorded as an input
    // conflict (true) keeps that mark. FindDirectConflicts therefore has to run before the script
    // reuse checks.
    if (payer && found->second.first) conflicts.emplace(found->second.first->GetHash(), false);
    if (spender && found->second.second) conflicts.emplace(found->second.second->GetHash(), false);
}

} // namespace

// Tests the rolling floor first, then the fixed relay minimum. Both failures use TX_FEE_RETRYABLE,
// which AcceptPackage takes as a sign that another member's fee may cure them. The package code
// also calls this with summed sizes and fees, so nothing here may depend on a single transaction.
bool MemPoolAccept::CheckMinimumFeeRates(int64_t vsize, CAmount modified_fee, TxValidationState& state,
                                         const ignore_rejects_type& ignore_rejects)
{
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    const uint32_t size = static_cast<uint32_t>(vsize);
    const CAmount pool_min = m_pool.RollingMinFeeRate(static_cast<uint64_t>(opts.max_size_bytes)).FeeForSize(size);
    // A rolling minimum of zero means no floor, so even a negative modified fee gets past this
    // test. The relay test below has no such exception and refuses a negative fee even when its
    // minimum is zero.
    if (pool_min > 0 && modified_fee < pool_min && !ignore_rejects.count("mempool min fee not met")) {
        return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "mempool min fee not met",
                             tinyformat::format("%d < %d", modified_fee, pool_min));
    }
    const CAmount relay_min = opts.min_relay_feerate.FeeForSize(size);
    if (modified_fee < relay_min && !ignore_rejects.count("min relay fee not met")) {
        return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met",
                             tinyformat::format("%d < %d", modified_fee, relay_min));
    }
    return true;
}


bool MemPoolAccept::CheckTransactionAlone(const ATMPArgs& args, Workspace& ws, uint64_t weight_cap)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    if (!CheckTxStructure(tx, state)) return false;
    if (!CheckNoTaprootOutputs(tx, args.m_chain_params.GetConsensus(), state)) return false;
    // A coinbase is valid only inside a block, so a loose one breaks consensus and no waiver is
    // looked up.
    if (tx.IsCoinBase()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "coinbase");
    if (!CheckTxOutputScripts(tx, state)) return false;
    if (tx.version == TRUC_VERSION && opts.truc_policy == TRUCPolicy::REJECT) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "version");
    }

    std::string reason;
    if (opts.require_standard && !IsStandardTransaction(tx, opts, weight_cap, reason, args.m_ignore_rejects)) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, reason);
    }
    // A 64-byte transaction without its witness could pass for an inner node of a merkle tree.
    if (CheckedSerializeSize(tx, TX_NO_WITNESS) <= 64 &&
        !RejectUnlessWaived(state, args.m_ignore_rejects, TxValidationResult::TX_NONSTANDARD, "tx-size-small")) {
        return false;
    }
    return true;
}

bool MemPoolAccept::CheckNewAtTip(const ATMPArgs& args, Workspace& ws, const CBlockIndex& tip)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    if (!CheckFinalTxAtTip(tip, tx) &&
        !RejectUnlessWaived(state, args.m_ignore_rejects, TxValidationResult::TX_TOO_EARLY, "non-final")) {
        return false;
    }
    // An equal wtxid implies an equal txid, so the wtxid has to be asked first. A hit on the txid
    // below then means the same transaction with a different witness.
    if (m_pool.exists(GenTxid::Wtxid(tx.GetWitnessId().ToUint256()))) {
        return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-already-in-mempool");
    }
    if (m_pool.exists(GenTxid::Txid(ws.m_txid.ToUint256()))) {
        return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-same-nonwitness-data-in-mempool");
    }
    return true;
}

// Records with true each pool transaction that spends one of the same outputs. Under the ALWAYS
// policy, or with the conflict waived, any of them can be replaced; under OPT_IN only one that
// signals by its sequence numbers or has TRUC_VERSION; otherwise none. A false m_may_replace comes
// before all this, and no waiver lifts it.
bool MemPoolAccept::FindDirectConflicts(const ATMPArgs& args, Workspace& ws)
{
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    const bool replace_any =
        opts.rbf_policy == RBFPolicy::ALWAYS || args.m_ignore_rejects.count("txn-mempool-conflict");
    for (const CTxIn& in : ws.m_ptx->vin) {
        const CTransaction* conflict = m_pool.GetSpendingTx(in.prevout);
        if (!conflict) continue;
        if (!args.m_may_replace) {
            return ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "bip125-replacement-disallowed");
        }
        // One pool transaction can clash with several inputs; it is judged and recorded once.
        if (ws.m_conflict_txids.count(conflict->GetHash())) continue;
        if (!replace_any) {
            const bool replaceable = opts.rbf_policy == RBFPolicy::OPT_IN &&
                                     (HasReplaceableSequence(*conflict) || conflict->version == TRUC_VERSION);
            if (!replaceable) return ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict");
        }
        ws.m_conflict_txids.emplace(conflict->GetHash(), true);
    }
    return true;
}

// Must run before CheckInputScriptReuse, which looks for the SPK_REUSE_PAYS marks left here. Both
// the pool's payer to a script and its spender from it become replacement targets.
bool MemPoolAccept::CheckOutputScriptReuse(const ATMPArgs& args, Workspace& ws, ScriptReuse& reuse)
{
    if (!reuse.checked) return true;
    for (const CTxOut& out : ws.m_ptx->vout) {
        const SpkReuseKey key = SpkKey(out.scriptPubKey);
        AddReuseConflicts(m_pool, ws.m_conflict_txids, key, /*payer=*/true, /*spender=*/true);
        // At this point the keys hold only this transaction's earlier outputs, so a hit means that
        // two of its outputs pay the same script.
        if (reuse.keys.count(key) &&
            !RejectUnlessWaived(ws.m_state, args.m_ignore_rejects, TxValidationResult::TX_POOL_POLICY,
                                "txn-spk-reused-twinoutputs")) {
            return false;
        }
        reuse.keys[key] |= SPK_REUSE_PAYS;
    }
    return true;
}

// HaveCoin pulls each coin into m_view as a side effect, and the later steps rely on that: their
// CoinAt calls find a coin only because this loop has asked for it.
bool MemPoolAccept::LoadSpentCoins(ATMPArgs& args, Workspace& ws, const CBlockIndex* tip)
{
    const CTransaction& tx = *ws.m_ptx;
    CCoinsViewCache& coins_cache = m_active_chainstate.CoinsTip();
    m_view.RebindBase(m_pool_view);
    for (const CTxIn& in : tx.vin) {
        // Has to be asked before HaveCoin, which may bring the coin into the cache. The list lets
        // ProcessNewPackage evict what a refused offer or a test has fetched.
        if (!coins_cache.IsCoinCached(in.prevout)) args.m_coins_fetched.push_back(in.prevout);
        if (!m_view.HaveCoin(in.prevout)) {
            // An input may be missing because this very transaction is confirmed and has spent it.
            // Cached outputs under its own txid show that. Only the cache is asked, so a confirmed
            // transaction whose outputs are not cached gets the missing-inputs reason instead.
            for (uint32_t n = 0; n < tx.vout.size(); ++n) {
                if (coins_cache.IsCoinCached(COutPoint{ws.m_txid, n})) {
                    return ws.m_state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-already-known");
                }
            }
            return ws.m_state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }
    }
    // Called for its side effect: the view keeps the best block hash, which it could no longer
    // fetch once its base is the empty view. The assertion below depends on it.
    m_view.GetBestBlock();
    m_view.RebindBase(m_empty_view);
    Assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == tip);
    return true;
}

// Works on the coins that LoadSpentCoins put in m_view. The lock points go back to the caller to
// be stored in the staged entry, so that after a reorganisation they can be tested again and are
// worked out anew only if they no longer hold.
bool MemPoolAccept::CheckSpentCoins(const ATMPArgs& args, Workspace& ws, CBlockIndex* tip, LockPoints& lock_points)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    const int next_height = tip->nHeight + 1;

    const std::optional<LockPoints> points = CalculateLockPointsAtTip(tip, m_view, tx);
    if (!points || !CheckSequenceLocksAtTip(tip, *points)) {
        return state.Invalid(TxValidationResult::TX_TOO_EARLY, "non-BIP68-final");
    }
    lock_points = *points;

    // This call also sets ws.m_base_fee, so nothing may use the base fee before it.
    if (!Consensus::CheckTxInputs(tx, state, m_view, next_height, ws.m_base_fee, CheckTxInputsRules::OutputScripts)) {
        return false;
    }
    if (!CheckNoDataCarrierOutputs(tx, state)) return false;

    if (opts.min_relay_maturity != 0) {
        for (const CTxIn& in : tx.vin) {
            const Coin& coin = m_view.CoinAt(in.prevout);
            // With the tip at 99 and a required depth of 6, next_height is 100 and the bound is
            // 94. A coin from block 94 has 6 confirmations and passes; one from block 95 has 5 and
            // is refused.
            if (int64_t{coin.nHeight} > int64_t{next_height} - opts.min_relay_maturity &&
                !RejectUnlessWaived(state, args.m_ignore_rejects, TxValidationResult::TX_TOO_EARLY,
                                    "bad-txns-input-immature-depth")) {
                return false;
            }
        }
    }
    return true;
}

// Only a pool transaction that spends from the same script becomes a target here. One that pays to
// it is left out, because it may be the very parent whose output this input spends.
bool MemPoolAccept::CheckInputScriptReuse(const ATMPArgs& args, Workspace& ws, ScriptReuse& reuse)
{
    if (!reuse.checked) return true;
    for (const CTxIn& in : ws.m_ptx->vin) {
        const SpkReuseKey key = SpkKey(m_view.CoinAt(in.prevout).out.scriptPubKey);
        const auto local = reuse.keys.find(key);
        // The transaction both pays and spends this script, as when change returns to where it
        // came from. Several inputs with one script pass, since they leave only the
        // SPK_REUSE_SPENDS mark.
        if (local != reuse.keys.end() && (local->second & SPK_REUSE_PAYS) &&
            !RejectUnlessWaived(ws.m_state, args.m_ignore_rejects, TxValidationResult::TX_POOL_POLICY,
                                "txn-spk-reused-change")) {
            return false;
        }
        AddReuseConflicts(m_pool, ws.m_conflict_txids, key, /*payer=*/false, /*spender=*/true);
        // The mark is or-ed in, so a script that is paid and spent under a waiver keeps both marks
        // when the keys are stored in the entry.
        reuse.keys[key] |= SPK_REUSE_SPENDS;
    }
    return true;
}

// Needs the coins loaded, because the input, data carrier and witness rules all look at the spent
// outputs as well as at the transaction.
bool MemPoolAccept::CheckInputsPolicy(const ATMPArgs& args, Workspace& ws)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    const ignore_rejects_type& waived = args.m_ignore_rejects;

    std::string reason;
    if (opts.require_standard && !CheckInputsStandard(tx, m_view, opts, "bad-txns-input-", reason, waived)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_NONSTANDARD, reason);
    }

    if (opts.datacarrier_fullcount || !opts.accept_nonstd_datacarrier) {
        const auto [standard_bytes, other_bytes] = CountDataCarrierBytes(tx, m_view);
        if (other_bytes != 0 && !opts.accept_nonstd_datacarrier && !waived.count("txn-datacarrier-nonstandard")) {
            return state.Invalid(TxValidationResult::TX_INPUTS_NONSTANDARD, "txn-datacarrier-nonstandard");
        }
        // Without a configured maximum the budget is zero, so under the full count a single byte
        // is too many. With a budget of 83, 80 standard and 10 other bytes make 90 and are
        // refused.
        const uint64_t budget = opts.max_datacarrier_bytes.value_or(0);
        if (opts.datacarrier_fullcount && !waived.count("txn-datacarrier-exceeded") &&
            standard_bytes + other_bytes > budget) {
            return state.Invalid(TxValidationResult::TX_INPUTS_NONSTANDARD, "txn-datacarrier-exceeded");
        }
    }

    if (tx.HasWitnessData() && opts.require_standard &&
        !CheckWitnessStandard(tx, m_view, "bad-witness-", reason, waived)) {
        // The txid does not cover the witness, so this has its own result: the same txid with
        // another witness might pass.
        return state.Invalid(TxValidationResult::TX_WITNESS_ALTERED, reason);
    }
    return true;
}

// Builds the entry inside the staged changes and not in the pool, so a later refusal can simply
// drop it. The modified fee and the virtual size used from here on are read back from that entry,
// and the sigop cost is handed out for CheckEntryFees.
bool MemPoolAccept::StageEntry(const ATMPArgs& args, Workspace& ws, const CBlockIndex& tip,
                               const LockPoints& lock_points, const ScriptReuse& reuse, int64_t& sigop_cost)
{
    const CTransactionRef& ptx = ws.m_ptx;
    const CTransaction& tx = *ptx;
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    const int next_height = tip.nHeight + 1;

    sigop_cost = GetTransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS);
    // The flag spares the upkeep after a reorganisation from looking at coinbase maturity for
    // entries that spend no coinbase.
    bool spends_coinbase = false;
    for (const CTxIn& in : tx.vin) {
        if (m_view.CoinAt(in.prevout).IsCoinBase()) {
            spends_coinbase = true;
            break;
        }
    }
    const CoinAgeCache coin_age = GetTransactionPriority(tx, m_view, next_height);
    if (static_cast<double>(opts.min_relay_coinblocks) > coin_age.coin_age &&
        !RejectUnlessWaived(ws.m_state, args.m_ignore_rejects, TxValidationResult::TX_TOO_EARLY,
                            "bad-txns-input-immature-coinblocks")) {
        return false;
    }

    // This string works as a switch in the waiver set; no check here rejects with it.
    const uint64_t entry_sequence =
        args.m_ignore_rejects.count("zero mempool entry sequence") ? 0 : m_pool.GetSequence();
    const int32_t extra_weight = WeightedSpentScriptCount(tx, m_view, g_data_byte_weight.load(std::memory_order_relaxed));
    // The members of a package share one set of staged changes: the first creates it and the
    // others add to it. A new set for each would lose the earlier entries.
    if (!m_subpackage.m_staged) m_subpackage.m_staged = CTxMemPool::StagedChanges::Create(m_pool);
    CTxMemPool::StagedChanges& staged = *m_subpackage.m_staged;
    AssertLockHeld(staged.m_pool->cs);
    ws.m_staged_entry =
        staged.StageNewEntry(ptx, ws.m_base_fee, args.m_entry_time, static_cast<uint32_t>(tip.nHeight), entry_sequence,
                             coin_age, spends_coinbase, extra_weight, sigop_cost, lock_points);
    if (reuse.checked) {
        staged.m_staged_entries.modify(ws.m_staged_entry, [&](CTxMemPoolEntry& e) { e.SpkReuseKeys() = reuse.keys; });
    }
    ws.m_modified_fee = ws.m_staged_entry->GetModifiedFee();
    ws.m_vsize = ws.m_staged_entry->GetTxSize();

    // Outputs below the dust threshold cost their shortfall in fee.
    if (opts.subdust_fee_penalty) {
        const CFeeRate dust_rate = m_pool.GetDustRelayFeerate();
        CAmount penalty = 0;
        for (const CTxOut& out : tx.vout) {
            const CAmount threshold = DustThreshold(out, dust_rate);
            // Two outputs of 500 against a threshold of 546 add 46 each, a penalty of 92, so a
            // modified fee of 1000 drops to 908. An output exactly at the threshold costs nothing.
            if (out.nValue < threshold) penalty = SaturatingFeeAdd(penalty, threshold - out.nValue);
        }
        if (penalty > 0) {
            staged.m_staged_entries.modify(ws.m_staged_entry, [&](CTxMemPoolEntry& e) { e.ApplyFeeDelta(-penalty); });
            // The copy in the workspace was read before the penalty was known, so it is lowered
            // along with the entry; otherwise the two would disagree. The base fee stays as it is.
            ws.m_modified_fee = SaturatingSubtract(ws.m_modified_fee, penalty);
        }
    }
    return true;
}

// Policy floors use the modified fee and ws.m_vsize, while the consensus minimum uses the base fee
// and the entry's weight. A local fee change can thus neither satisfy nor break the consensus
// rule.
bool MemPoolAccept::CheckEntryFees(const ATMPArgs& args, Workspace& ws, uint64_t weight_cap, int64_t sigop_cost)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    const ignore_rejects_type& waived = args.m_ignore_rejects;

    if (opts.require_standard && !waived.count("dust") &&
        !CheckEphemeralDustPreconditions(tx, m_pool.GetDustRelayFeerate(), ws.m_base_fee, ws.m_modified_fee, state)) {
        return false;
    }

    const uint64_t max_sigops = BlockWeightLimits{weight_cap}.max_standard_tx_sigops_cost;
    if (static_cast<uint64_t>(sigop_cost) > max_sigops) {
        if (!RejectUnlessWaived(state, waived, TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops",
                                tinyformat::format("%d", sigop_cost))) {
            return false;
        }
    } else if (const uint32_t strict = g_bytes_per_sigop_strict.load(std::memory_order_relaxed); strict != 0) {
        const int64_t accurate = GetAccurateTransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS);
        // A transaction of 250 vbytes at 20 bytes per sigop may cost 250 * 4 / 20 = 50, so 51 is
        // refused; the division rounds down. This branch is not reached when the cap above was
        // exceeded, even if that was waived.
        if (accurate > ws.m_vsize * 4 / strict &&
            !RejectUnlessWaived(state, waived, TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops",
                                tinyformat::format("%d", sigop_cost))) {
            return false;
        }
    }

    // A version-3 transaction below the relay minimum may still enter with a child paying for it,
    // so its fee is left to the fee-rate check, whose refusal a package can cure.
    if (!(tx.version == TRUC_VERSION && opts.truc_policy == TRUCPolicy::ENFORCE)) {
        // The reason text matches the one in CheckMinimumFeeRates, but the result TX_POOL_POLICY
        // is one that AcceptPackage treats as beyond cure. A parent stopped here ends the joint
        // check even if its child would have paid.
        const CAmount relay_min = opts.min_relay_feerate.FeeForSize(static_cast<uint32_t>(ws.m_vsize));
        if (ws.m_modified_fee < relay_min && !waived.count("min relay fee not met")) {
            return state.Invalid(TxValidationResult::TX_POOL_POLICY, "min relay fee not met",
                                 tinyformat::format("%d < %d", ws.m_modified_fee, relay_min));
        }
    }

    // The staged entry measured the transaction already; serialising it again gives the same weight.
    const int64_t consensus_vsize = ws.m_staged_entry->GetWeight() / 4;
    // A weight of 563 counts as 140 vbytes, since the division above rounds down. No waiver
    // applies, because this is a consensus rule.
    if (!MeetsConsensusMinFee(ws.m_base_fee, consensus_vsize)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee",
                             tinyformat::format("fee %d is below the minimum %d", ws.m_base_fee,
                                                ConsensusMinFee(consensus_vsize)));
    }

    // When the fee is judged by package, the member's own rate is left alone here and
    // ValidateTransactionsTogether tests the sums later.
    return args.m_fee_by_package || CheckMinimumFeeRates(ws.m_vsize, ws.m_modified_fee, state, waived);
}

// Turns the conflict ids into pool iterators, then looks for the entry's ancestors up to twice:
// within the limits, widened if there is one conflict, and then with the carve-out. The iterators
// serve the replacement checks and the ancestors serve the rules in CheckAncestorRules.
bool MemPoolAccept::CheckChainLimits(const ATMPArgs& args, Workspace& ws)
{
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    std::set<uint256> conflict_ids;
    for (const auto& [conflict_txid, direct] : ws.m_conflict_txids) conflict_ids.insert(conflict_txid.ToUint256());
    ws.m_iters_conflicting = m_pool.FindEntryIters(conflict_ids);

    // The relaxations for a single replacement and the CPFP carve-out.
    CTxMemPool::Limits limits = opts.limits;
    // The one conflict is due to leave the pool but is still linked there. Room for it is added
    // back: a count limit of 25 becomes 26, and the size limit grows by the conflict with all its
    // descendants.
    if (ws.m_conflict_txids.size() == 1 && args.m_allow_carve_out) {
        Assert(ws.m_iters_conflicting.size() == 1);
        const CTxMemPool::txiter conflict = *ws.m_iters_conflicting.begin();
        limits.descendant_count = SaturatingLimitAdd(limits.descendant_count, 1);
        limits.descendant_size_vbytes = SaturatingLimitAdd(limits.descendant_size_vbytes, conflict->GetSizeWithDescendants());
    }
    if (args.m_ignore_rejects.count("too-long-mempool-chain")) limits = CTxMemPool::Limits::NoLimits();
    CTxMemPool::StagedChanges& staged = *m_subpackage.m_staged;
    auto ancestors = staged.CachedAncestors(ws.m_staged_entry, limits);
    if (!ancestors) {
        const std::string error = util::ErrorString(ancestors).original;
        if (!args.m_allow_carve_out || ws.m_vsize > EXTRA_DESCENDANT_TX_SIZE_LIMIT ||
            (ws.m_ptx->version == TRUC_VERSION && opts.truc_policy == TRUCPolicy::ENFORCE)) {
            return ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", error);
        }
        // An ancestor count of 2 is the transaction itself and one parent, so the extra slot is
        // open only to a child with no other unconfirmed ancestor. The descendant limits build on
        // those already adjusted above.
        const CTxMemPool::Limits carve_out{
            .ancestor_count = 2,
            .ancestor_size_vbytes = limits.ancestor_size_vbytes,
            .descendant_count = SaturatingLimitAdd(limits.descendant_count, 1),
            .descendant_size_vbytes = SaturatingLimitAdd(limits.descendant_size_vbytes, EXTRA_DESCENDANT_TX_SIZE_LIMIT),
        };
        ancestors = staged.CachedAncestors(ws.m_staged_entry, carve_out);
        // The first attempt's error is reported, since the ordinary limits are the rule that was
        // broken and the carve-out only an exception to it.
        if (!ancestors) return ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", error);
    }
    ws.m_pool_ancestors = std::move(ancestors.value());
    return true;
}

// Comes after CheckChainLimits because it needs the ancestors found there, and it may still add
// one more replacement target, the sibling.
bool MemPoolAccept::CheckAncestorRules(const ATMPArgs& args, Workspace& ws)
{
    TxValidationState& state = ws.m_state;
    const ignore_rejects_type& waived = args.m_ignore_rejects;
    if (m_pool.GetOptions().truc_policy == TRUCPolicy::ENFORCE && !waived.count("truc")) {
        std::set<Txid> direct_conflicts;
        for (const auto& [conflict_txid, direct] : ws.m_conflict_txids) direct_conflicts.insert(conflict_txid);
        std::string reason;
        if (auto violation = CheckSingleTrucRules(ws.m_ptx, "truc-", reason, waived, ws.m_pool_ancestors,
                                                  direct_conflicts, ws.m_vsize)) {
            const auto& [debug, sibling] = *violation;
            // A violation that names no sibling cannot be cured by eviction, so it is refused even
            // where eviction is allowed.
            if (!args.m_may_evict_sibling || !sibling) {
                return state.Invalid(TxValidationResult::TX_POOL_POLICY, reason, debug);
            }
            ws.m_conflict_txids.emplace(sibling->GetHash(), false);
            // CheckChainLimits has already turned the ids into iterators, so the sibling has to be
            // added to both containers by hand.
            ws.m_iters_conflicting.insert(*Assert(m_pool.GetIter(sibling->GetHash().ToUint256())));
            ws.m_evicts_sibling = true;
        }
    }

    bool chained = false;
    // Runs once the sibling is in the conflict map, so that it is covered too. A transaction
    // cannot spend from one that it replaces, since its own input would vanish.
    if (auto error = CheckAncestorsNotReplaced(ws.m_pool_ancestors, ws.m_conflict_txids, ws.m_txid, &chained)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *error);
    }
    return !chained || RejectUnlessWaived(state, waived, TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-chained");
}

// On success the entry is staged but not in the pool, and script checks are still to come. On
// failure the Workspace and m_subpackage may be partly filled, and the caller has to drop them.
bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    CBlockIndex* tip = m_active_chainstate.m_chain.Tip();
    const uint64_t weight_cap = NextBlockWeightCap(tip, args.m_chain_params.GetConsensus());
    if (!CheckTransactionAlone(args, ws, weight_cap)) return false;
    // The checks above cope with a missing tip; those below dereference it.
    Assert(tip);
    if (!CheckNewAtTip(args, ws, *tip)) return false;
    if (!FindDirectConflicts(args, ws)) return false;

    // Output-script reuse: a script paid to by a pool transaction makes it a replacement target.
    ScriptReuse reuse;
    // The setting is read once, so the steps for this transaction agree even if it changes
    // meanwhile.
    reuse.checked =
        g_spk_reuse_conflict.load(std::memory_order_relaxed) && !args.m_ignore_rejects.count("txn-spk-reused");
    if (!CheckOutputScriptReuse(args, ws, reuse)) return false;

    // Coins: loaded through the pool view, then the view is cut off so that later steps read only
    // what was loaded here.
    if (!LoadSpentCoins(args, ws, tip)) return false;
    LockPoints lock_points;
    if (!CheckSpentCoins(args, ws, tip, lock_points)) return false;
    if (!CheckInputScriptReuse(args, ws, reuse)) return false;
    if (!CheckInputsPolicy(args, ws)) return false;

    int64_t sigop_cost{0};
    if (!StageEntry(args, ws, *tip, lock_points, reuse, sigop_cost)) return false;
    if (!CheckEntryFees(args, ws, weight_cap, sigop_cost)) return false;
    if (!CheckChainLimits(args, ws)) return false;
    if (!CheckAncestorRules(args, ws)) return false;

    // The flag speaks for the whole package, so a later member without conflicts must not clear
    // it. It is set last because sibling eviction can add a conflict just before.
    m_subpackage.m_replaces |= !ws.m_conflict_txids.empty();
    return true;
}
