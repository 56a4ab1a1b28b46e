// Single-transaction memory-pool acceptance: the replacement rules, the two script runs, the commit
// of the staged changes, the trim that follows and the announcement of the addition.

#include <validation_mempool_accept.h>

#include <kernel/cs_main.h>
#include <node/mempool_stats.h>
#include <node/validation_signals.h>
#include <policy/ephemeral_policy.h>
#include <script/verify_flags.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/serialize.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <algorithm>

namespace {

/** The tip may be this old for fee estimation to trust the pool. */
constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE{3 * 60 * 60};

// ATMPArgs stores its waiver set by reference, so the empty set needs an object that outlives
// every call. A temporary would leave that reference dangling.
const ignore_rejects_type EMPTY_IGNORE_REJECTS{};

/** Policy script flags with the checks a caller waived turned off; the flags that protect
 *  consensus stay. */
uint32_t WaivedPolicyFlags(const ignore_rejects_type& waived)
{
    uint32_t flags = STANDARD_SCRIPT_VERIFY_FLAGS;
    if (waived.empty()) return flags;
    const auto has = [&](const char* reason) { return waived.count(reason) > 0; };
    // This name is the broadest waiver: it drops every policy flag outside the kept set at once,
    // so the narrower names below are not looked at.
    if (has("non-mandatory-script-verify-flag")) return WAIVER_KEPT_SCRIPT_VERIFY_FLAGS;
    // The umbrella name clears both upgradable flags. The two specific names matter only without
    // it, and each then clears its own flag.
    if (has("non-mandatory-script-verify-flag-upgradable")) {
        flags &= ~(SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    } else {
        if (has("non-mandatory-script-verify-flag-upgradable-nops")) flags &= ~SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS;
        if (has("non-mandatory-script-verify-flag-upgradable-pubkeytype")) {
            flags &= ~SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE;
        }
    }
    // SCRIPT_VERIFY_SIGPUSHONLY has no waiver name of its own here; apart from the broadest waiver
    // above, only this group name clears it.
    if (has("non-mandatory-script-verify-flag-bip62")) {
        flags &= ~(SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_SIGPUSHONLY | SCRIPT_VERIFY_MINIMALDATA);
    } else {
        if (has("non-mandatory-script-verify-flag-low_s")) flags &= ~SCRIPT_VERIFY_LOW_S;
        if (has("non-mandatory-script-verify-flag-minimaldata")) flags &= ~SCRIPT_VERIFY_MINIMALDATA;
        if (has("non-mandatory-script-verify-flag-cleanstack")) flags &= ~SCRIPT_VERIFY_CLEANSTACK;
    }
    if (has("non-mandatory-script-verify-flag-strictenc")) flags &= ~SCRIPT_VERIFY_STRICTENC;
    if (has("non-mandatory-script-verify-flag-minimalif")) flags &= ~SCRIPT_VERIFY_MINIMALIF;
    if (has("non-mandatory-script-verify-flag-nullfail")) flags &= ~SCRIPT_VERIFY_NULLFAIL;
    if (has("non-mandatory-script-verify-flag-witness_pubkeytype")) flags &= ~SCRIPT_VERIFY_WITNESS_PUBKEYTYPE;
    if (has("non-mandatory-script-verify-flag-const_scriptcode")) flags &= ~SCRIPT_VERIFY_CONST_SCRIPTCODE;
    // The OR comes last so that a flag of the kept set survives even if a name above has just
    // cleared it. An unknown name in the waiver set has no effect.
    return flags | WAIVER_KEPT_SCRIPT_VERIFY_FLAGS;
}

/** The consensus run of a transaction whose coins the first stage loaded: each coin must be the
 *  output of a pool transaction or an unspent coin of the chain state. */
bool CheckInputsFromMempoolAndCache(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view,
                                    const CTxMemPool& pool, uint32_t flags, PrecomputedTransactionData& txdata,
                                    CCoinsViewCache& coins_tip, ValidationCache& validation_cache,
                                    MlDsaVerificationMemo& mldsa_memo)
{
    // A coinbase input refers to no real coin, so the lookups below would be meaningless. Reaching
    // this point with one is a programming error, not an invalid transaction.
    Assert(!tx.IsCoinBase());
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = view.CoinAt(in.prevout);
        // This return leaves `state` as it was: a spent coin gives a failure without a reject
        // reason, unlike a failing script.
        if (coin.IsSpent()) return false;
        // The view was filled in an earlier stage, so each coin is compared with its source again
        // before consensus relies on it. The pool is asked first, because an output of an
        // unconfirmed parent is not in the chain state. A mismatch in either branch stops the
        // program instead of refusing the transaction.
        if (const CTransactionRef parent = pool.get(in.prevout.hash.ToUint256())) {
            Assert(parent->GetHash() == in.prevout.hash);
            Assert(in.prevout.n < parent->vout.size());
            Assert(parent->vout[in.prevout.n] == coin.out);
        } else {
            const Coin& tip_coin = coins_tip.CoinAt(in.prevout);
            Assert(!tip_coin.IsSpent());
            Assert(tip_coin.out == coin.out);
        }
    }
    // Unlike the policy run, this one also stores the result for the whole transaction, since its
    // flags are those of a block and not a set that depends on the caller's waivers.
    return CheckInputScripts(tx, state, view, flags, /*cache_sig_store=*/true, /*cache_full_script_store=*/true, txdata,
                             validation_cache, /*pvChecks=*/nullptr, &mldsa_memo);
}

} // namespace

// The most permissive setup: replacement, sibling eviction and the carve-out are all open, and the
// fee floors apply to the transaction itself. As m_in_package is false, AcceptSingleTransaction
// also trims the pool after the commit.
MemPoolAccept::ATMPArgs MemPoolAccept::ATMPArgs::SingleAccept(const CChainParams& chain_params, int64_t accept_time,
                                                              const ignore_rejects_type& ignore_rejects,
                                                              std::vector<COutPoint>& coins_fetched, bool test_only)
{
    return ATMPArgs{chain_params, accept_time, ignore_rejects, coins_fetched, test_only,
                    /*m_may_replace=*/true, /*m_may_evict_sibling=*/true, /*m_in_package=*/false,
                    /*m_fee_by_package=*/false, /*m_max_feerate=*/std::nullopt, /*m_allow_carve_out=*/true};
}

// Always a dry run, and no member may replace a pool transaction or evict a sibling. The fee
// floors still apply to each transaction, because m_fee_by_package stays off.
MemPoolAccept::ATMPArgs MemPoolAccept::ATMPArgs::PackageTestAccept(const CChainParams& chain_params, int64_t accept_time,
                                                                   const ignore_rejects_type& ignore_rejects,
                                                                   std::vector<COutPoint>& coins_fetched)
{
    return ATMPArgs{chain_params, accept_time, ignore_rejects, coins_fetched, /*m_test_only=*/true,
                    /*m_may_replace=*/false, /*m_may_evict_sibling=*/false, /*m_in_package=*/false,
                    /*m_fee_by_package=*/false, /*m_max_feerate=*/std::nullopt, /*m_allow_carve_out=*/false};
}

// Here the fee floors move from the single transaction to the package, so a child can pay for a
// parent that would fail alone. Replacement is allowed, sibling eviction and the carve-out are
// not.
MemPoolAccept::ATMPArgs MemPoolAccept::ATMPArgs::PackageChildWithParents(const CChainParams& chain_params,
                                                                         int64_t accept_time,
                                                                         const ignore_rejects_type& ignore_rejects,
                                                                         std::vector<COutPoint>& coins_fetched,
                                                                         const std::optional<CFeeRate>& max_feerate)
{
    return ATMPArgs{chain_params, accept_time, ignore_rejects, coins_fetched, /*m_test_only=*/false,
                    /*m_may_replace=*/true, /*m_may_evict_sibling=*/false, /*m_in_package=*/true,
                    /*m_fee_by_package=*/true, max_feerate, /*m_allow_carve_out=*/false};
}

// The member must meet the fee floors by itself, but m_in_package stays true, which keeps
// AcceptSingleTransaction from trimming the pool after it. The list of fetched coins is the
// package's own, so the caller still sees what this member pulled in.
MemPoolAccept::ATMPArgs MemPoolAccept::ATMPArgs::SingleInPackageAccept(const ATMPArgs& package_args)
{
    return ATMPArgs{package_args.m_chain_params, package_args.m_entry_time, EMPTY_IGNORE_REJECTS,
                    package_args.m_coins_fetched, package_args.m_test_only,
                    /*m_may_replace=*/true, /*m_may_evict_sibling=*/true, /*m_in_package=*/true,
                    /*m_fee_by_package=*/false, package_args.m_max_feerate, /*m_allow_carve_out=*/false};
}

// The per-call view holds only the coins of the transactions being judged, so it gets fixed hash
// keys: drawing fresh ones from the strong generator for every call costs more than the rest of
// the policy checks, and colliding outpoints could only slow that one call.
MemPoolAccept::MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate)
    : m_pool{pool}, m_view{&m_empty_view, /*fixed_hash_keys=*/true}, m_pool_view{&active_chainstate.CoinsTip(), pool},
      m_active_chainstate{active_chainstate}
{
}

// Runs from the direct conflicts outwards: their feerates first, then the full set of entries to
// be replaced, then the totals of that set. Entries are marked for removal only after every rule
// has passed, so a refusal leaves the staged removals untouched. Waiving "insufficient fee" skips
// both the feerate and the total-fee rule, but the totals are still summed because the final log
// needs them.
bool MemPoolAccept::ReplacementChecks(Workspace& ws, const ignore_rejects_type& ignore_rejects)
{
    const CTransaction& tx = *ws.m_ptx;
    const Txid& txid = ws.m_txid;
    TxValidationState& state = ws.m_state;
    const CFeeRate new_feerate{ws.m_modified_fee, static_cast<uint32_t>(ws.m_vsize)};
    const std::string suffix = ws.m_evicts_sibling ? " (including sibling eviction)" : "";
    const bool fee_waived = ignore_rejects.count("insufficient fee") > 0;

    if (!fee_waived) {
        if (const auto error = CheckFeerateAboveConflicts(ws.m_iters_conflicting, new_feerate, txid)) {
            return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee" + suffix, *error);
        }
    }
    CTxMemPool::setEntries all_conflicts;
    // Fills `all_conflicts`, on which all later steps work, so it must precede them. The waivers
    // are passed in, since the limit is applied inside the call.
    if (const auto error = CollectReplacedEntries(tx, m_pool, ws.m_iters_conflicting, all_conflicts, ignore_rejects)) {
        return state.Invalid(TxValidationResult::TX_POOL_POLICY, "too many potential replacements" + suffix, *error);
    }
    if (!ignore_rejects.count("replacement-adds-unconfirmed")) {
        if (const auto error = CheckNoNewUnconfirmedInputs(tx, m_pool, all_conflicts)) {
            return state.Invalid(TxValidationResult::TX_POOL_POLICY, "replacement-adds-unconfirmed" + suffix, *error);
        }
    }
    // A fee sum that would overflow saturates, while a size sum that would overflow throws. Two
    // entries with fees 3000 and 2000 and sizes 200 and 300 leave 5000 and 500 in the sub-package.
    for (const CTxMemPool::txiter it : all_conflicts) {
        m_subpackage.m_replaced_fee = SaturatingFeeAdd(m_subpackage.m_replaced_fee, it->GetModifiedFee());
        if (__builtin_add_overflow(m_subpackage.m_replaced_vsize, static_cast<uint64_t>(it->GetTxSize()),
                                   &m_subpackage.m_replaced_vsize)) {
            ThrowSizeOverflow();
        }
    }
    if (!fee_waived) {
        // Compares totals, where the first check compared feerates: with the entries above, the
        // new transaction is measured against a replaced fee of 5000, and its own size and the
        // incremental relay feerate also enter.
        if (const auto error = CheckReplacementFees(m_subpackage.m_replaced_fee, ws.m_modified_fee,
                                                    static_cast<uint32_t>(ws.m_vsize),
                                                    m_pool.GetOptions().incremental_relay_feerate, txid)) {
            return state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee" + suffix, *error);
        }
    }
    // Only a mark in the staged changes. The entries stay in the pool until FinalizeSubpackage
    // commits, so a script failure or a test-only call removes nothing.
    for (const CTxMemPool::txiter it : all_conflicts) m_subpackage.m_staged->MarkForRemoval(it);
    return true;
}

bool MemPoolAccept::PolicyScriptChecks(const ignore_rejects_type& ignore_rejects, Workspace& ws)
{
    const CTransaction& tx = *ws.m_ptx;
    // Signatures are cached, the whole-script result is not: the flags here vary with the caller's
    // waivers. The transaction data and the ML-DSA memo live in the workspace, so the consensus
    // run can reuse what this run computed.
    if (CheckInputScripts(tx, ws.m_state, m_view, WaivedPolicyFlags(ignore_rejects), /*cache_sig_store=*/true,
                          /*cache_full_script_store=*/false, ws.m_txdata,
                          m_active_chainstate.m_chainman.m_validation_cache, /*pvChecks=*/nullptr, &ws.m_mldsa_memo)) {
        return true;
    }
    // Without its witness a transaction may fail only because the witness was stripped on the
    // way: the sender is not to blame for the transaction itself.
    if (!tx.HasWitnessData() && SpendsWitnessData(tx, m_view)) {
        // Reason and debug message are passed back in unchanged; only the result category becomes
        // TX_WITNESS_REMOVED.
        ws.m_state.Invalid(TxValidationResult::TX_WITNESS_REMOVED, ws.m_state.GetRejectReason(),
                           ws.m_state.GetDebugMessage());
    }
    return false;
}

// Repeats the script checks under the flags of the current tip. It must follow PolicyScriptChecks,
// whose transaction data and ML-DSA memo it reuses. A failure here means that the two flag sets
// disagree, hence the error log, and the transaction is still refused.
bool MemPoolAccept::ConsensusScriptChecks(const ATMPArgs& /*args*/, Workspace& ws)
{
    ChainstateManager& chainman = m_active_chainstate.m_chainman;
    const uint32_t flags =
        GetBlockScriptFlags(*Assert(m_active_chainstate.m_chain.Tip()), chainman) | SCRIPT_VERIFY_FORCE_PRECOMPUTE;
    if (!CheckInputsFromMempoolAndCache(*ws.m_ptx, ws.m_state, m_view, m_pool, flags, ws.m_txdata,
                                        m_active_chainstate.CoinsTip(), chainman.m_validation_cache, ws.m_mldsa_memo)) {
        LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s\n",
                 ws.m_txid.ToString(), ws.m_state.ToString());
        return false;
    }
    return true;
}

// Needs the staged changes from PreChecks and can run once per sub-package, because it releases
// them at the end. The replaced transactions are logged and collected before the commit, while the
// iterators in m_removals still point at live entries.
void MemPoolAccept::FinalizeSubpackage(const ATMPArgs& /*args*/)
{
    CTxMemPool::StagedChanges& staged = *Assert(m_subpackage.m_staged);
    AssertLockHeld(staged.m_pool->cs);
    Assert(m_subpackage.m_total_vsize >= 0 && m_subpackage.m_total_vsize <= std::numeric_limits<int32_t>::max());
    for (const CTxMemPool::txiter removed : staged.m_removals) {
        std::string log = tinyformat::format("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ",
                                             removed->GetTx().GetHash().ToString(),
                                             removed->GetTx().GetWitnessId().ToString(), removed->GetFee(),
                                             removed->GetTxSize());
        if (staged.m_staged_order.size() == 1) {
            const CTransaction& added = staged.m_staged_order.front()->GetTx();
            log += tinyformat::format("New tx %s (wtxid=%s, fees=%s, vsize=%s)", added.GetHash().ToString(),
                                      added.GetWitnessId().ToString(), m_subpackage.m_total_modified_fee,
                                      m_subpackage.m_total_vsize);
        } else {
            Package added;
            for (const CTxMemPool::txiter it : staged.m_staged_order) added.push_back(it->GetSharedTx());
            log += tinyformat::format("New package %s with %lu txs, fees=%s, vsize=%s",
                                      ComputePackageHash(added).ToString(), added.size(),
                                      m_subpackage.m_total_modified_fee, m_subpackage.m_total_vsize);
        }
        LogDebug(VLLog::LogFlags::MEMPOOL, "%s\n", log);
        // The shared pointer keeps the transaction alive after its entry leaves the pool; the
        // accept result later hands this list to the caller.
        m_subpackage.m_replaced.push_back(removed->GetSharedTx());
    }
    staged.Commit();
    m_subpackage.m_staged.reset();
}

void MemPoolAccept::NotifyAdded(const ATMPArgs& args, const Workspace& ws, CTxMemPool::txiter entry)
{
    ValidationSignals* const signals = m_pool.GetOptions().signals;
    // Leaving here also means that the pool's sequence number does not advance when nobody can be
    // notified.
    if (!signals) return;
    // The chain counts as current only when initial block download is over and the tip is recent
    // enough. The second test is skipped if the first already fails.
    const bool chain_current = !m_active_chainstate.m_chainman.InInitialBlockDownload() &&
                               IsChainCurrentForFees(m_active_chainstate);
    NewMempoolTransactionInfo info{
        .m_tx = ws.m_ptx,
        .m_fee = ws.m_base_fee,
        .m_virtual_transaction_size = ws.m_vsize,
        .m_entry_height = static_cast<int32_t>(entry->GetHeight()),
        .m_ignore_rejects = args.m_ignore_rejects,
        .m_submitted_in_package = args.m_in_package,
        .m_chainstate_is_current = chain_current,
        .m_has_no_mempool_parents = m_pool.SpendsNoMempoolOutputs(*ws.m_ptx),
    };
    signals->TransactionAddedToMempool(info, m_pool.GetAndIncrementSequence());
}

// Holds the pool lock from the first check to the return, so no other thread can change the pool
// between the checks and the commit. The cheaper rules run before the two script runs, and nothing
// in the pool changes until FinalizeSubpackage.
MempoolAcceptResult MemPoolAccept::AcceptSingleTransaction(const CTransactionRef& ptx, ATMPArgs& args)
{
    LOCK(m_pool.cs);
    // The workspace keeps references to `ptx` and to its hash, so the caller's pointer must stay
    // alive for the whole call.
    Workspace ws{ptx};
    const std::vector<Wtxid> wtxids{ptx->GetWitnessId()};
    // A lambda and not a value, because fee and size are zero until PreChecks has filled them in.
    const auto own_feerate = [&] { return CFeeRate{ws.m_modified_fee, static_cast<uint32_t>(ws.m_vsize)}; };
    const auto fail = [&] {
        // Fee failures carry the feerate and the witness ids along, so the caller can tell that
        // the same transaction might pass with more fee behind it. Other failures carry only the
        // state.
        if (ws.m_state.GetResult() == TxValidationResult::TX_FEE_RETRYABLE) {
            return MempoolAcceptResult::FeeFailure(ws.m_state, own_feerate(), wtxids);
        }
        return MempoolAcceptResult::Failure(ws.m_state);
    };

    if (!PreChecks(args, ws)) return fail();
    m_subpackage.m_total_modified_fee = ws.m_modified_fee;
    m_subpackage.m_total_vsize = ws.m_vsize;

    // The cap is inclusive: a feerate equal to the maximum passes, and only a higher one is
    // refused.
    if (args.m_max_feerate && own_feerate() > *args.m_max_feerate) {
        ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded");
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    if (opts.require_standard) {
        Wtxid child_wtxid;
        // The transaction is checked as a package of one. `child_wtxid` is required by the call,
        // but the result is not used here.
        if (!CheckEphemeralDustSpent({ptx}, m_pool.GetDustRelayFeerate(), m_pool, ws.m_state, child_wtxid)) {
            return MempoolAcceptResult::Failure(ws.m_state);
        }
    }
    if (m_subpackage.m_replaces && !ReplacementChecks(ws, args.m_ignore_rejects)) return fail();
    if (!PolicyScriptChecks(args.m_ignore_rejects, ws)) return MempoolAcceptResult::Failure(ws.m_state);
    if (!ConsensusScriptChecks(args, ws)) return MempoolAcceptResult::Failure(ws.m_state);

    const CFeeRate effective_feerate = own_feerate();
    // A dry run stops after all checks and before the commit. Its success lists no replaced
    // transactions, even when some were marked.
    if (args.m_test_only) return MempoolAcceptResult::Success({}, ws.m_vsize, ws.m_base_fee, effective_feerate, wtxids);

    FinalizeSubpackage(args);

    // A package member does not trim here: trimming between members could evict a parent before
    // the child that pays for it has arrived. A caller that waives "mempool full" skips the trim
    // as well.
    if (!args.m_in_package && !args.m_ignore_rejects.count("mempool full")) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        // The trim may pick the transaction just added. That is reported as a fee failure, and
        // since the return comes before NotifyAdded, no addition is announced for it.
        if (!m_pool.exists(GenTxid::Txid(ws.m_txid.ToUint256()))) {
            ws.m_state.Invalid(TxValidationResult::TX_FEE_RETRYABLE, "mempool full");
            return MempoolAcceptResult::FeeFailure(ws.m_state, effective_feerate, wtxids);
        }
    }

    // The entry is looked up again by txid after the commit and the trim. It must exist here,
    // since the branch above has returned if the trim took it.
    NotifyAdded(args, ws, *Assert(m_pool.GetIter(ws.m_txid.ToUint256())));

    // The size is subtracted as a signed number because the difference can be negative: a
    // transaction of 400 that replaces 500 logs -100 delta bytes.
    if (!m_subpackage.m_replaced.empty()) {
        LogDebug(VLLog::LogFlags::MEMPOOL,
                 "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                 m_subpackage.m_replaced.size(), ws.m_modified_fee - m_subpackage.m_replaced_fee,
                 static_cast<int32_t>(ws.m_vsize - static_cast<int64_t>(m_subpackage.m_replaced_vsize)));
    }

    // The floor recorded is the higher of the pool's rolling minimum and the configured relay
    // minimum. The sample is taken after commit and trim, so it shows the pool as this call leaves
    // it.
    const CFeeRate floor = std::max(m_pool.RollingMinFeeRate(static_cast<uint64_t>(opts.max_size_bytes)),
                                    opts.min_relay_feerate);
    MempoolStatsRecorder::Instance().AddSample(static_cast<int64_t>(m_pool.size()),
                                               static_cast<int64_t>(m_pool.DynamicMemoryUsage()), floor.GetFeePerK());

    // Moves the replaced list out of the object, so it has to come after the log above, which
    // still reads its size.
    return MempoolAcceptResult::Success(std::move(m_subpackage.m_replaced), ws.m_vsize, ws.m_base_fee,
                                        effective_feerate, wtxids);
}

void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    // Expiry runs first, so that the trim by size works on a pool already rid of old entries. With
    // a clock of 10000 and an expiry of 3600, the cutoff is 6400.
    const int expired = pool.ExpireOlderThan(GetTimeSeconds() - pool.GetOptions().expiry);
    if (expired != 0) LogDebug(VLLog::LogFlags::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    std::vector<COutPoint> freed;
    pool.TrimToSize(static_cast<size_t>(pool.GetOptions().max_size_bytes), &freed);
    // The trim reports outpoints whose coins need no longer be cached for the pool. Only
    // unmodified coins are dropped, as a changed one may still have to be written out.
    for (const COutPoint& outpoint : freed) coins_cache.EvictUnmodified(outpoint);
}

bool IsChainCurrentForFees(const Chainstate& chainstate)
{
    const CBlockIndex* tip = Assert(chainstate.m_chain.Tip());
    // The limit is 10800 seconds: a tip exactly that old still counts as current, one second more
    // does not.
    if (int64_t{tip->nTime} < GetTimeSeconds() - MAX_FEE_ESTIMATION_TIP_AGE) return false;
    const CBlockIndex* best_header = chainstate.m_chainman.m_best_header;
    // Allows the tip to lag the best header by one block: at height 100 a best header at 101 is
    // fine, at 102 it is not. With no best header known, the age test alone decides.
    return !best_header || best_header->nHeight <= chainstate.m_chain.Height() + 1;
}

const ignore_rejects_type& ReorgIgnoreRejects()
{
    // Static because ATMPArgs keeps only a reference to the set. As it contains "mempool full",
    // AcceptSingleTransaction does not trim for a caller using it, so the size limit must be
    // applied separately.
    static const ignore_rejects_type reorg_ignore_rejects{"mempool min fee not met", "min relay fee not met",
                                                          "mempool full", "zero mempool entry sequence", "truc"};
    return reorg_ignore_rejects;
}

MempoolAcceptResult AcceptToMemoryPool(Chainstate& chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       const ignore_rejects_type& ignore_rejects, bool test_only)
{
    // Taken here, not left to callers: the acceptance reads and fills the chain state's coin
    // cache, which block connection and every other acceptance use too.
    LOCK(::cs_main);
    CTxMemPool& pool = *Assert(chainstate.m_mempool);
    // Declared before the acceptance object because the arguments refer to it; it is read after
    // that object is gone.
    std::vector<COutPoint> coins_fetched;
    auto args = MemPoolAccept::ATMPArgs::SingleAccept(chainstate.m_chainman.GetParams(), accept_time, ignore_rejects,
                                                      coins_fetched, test_only);
    MempoolAcceptResult result = MemPoolAccept{pool, chainstate}.AcceptSingleTransaction(tx, args);
    // Applies to refusals only: a test-only call that succeeds leaves its fetched coins in the
    // cache.
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        // A refused transaction must not grow the coin cache: a peer could otherwise fill it.
        for (const COutPoint& outpoint : coins_fetched) chainstate.CoinsTip().EvictUnmodified(outpoint);
    }
    // Accepted transactions can grow the coin cache, so each call gives it a chance to be flushed.
    // The flush state is discarded and does not alter the result.
    BlockValidationState state_dummy;
    chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

MempoolAcceptResult ChainstateManager::SubmitToMempool(const CTransactionRef& tx, bool test_only,
                                                       const ignore_rejects_type& ignore_rejects)
{
    // AcceptToMemoryPool takes the same mutex again, which works only because cs_main is
    // recursive. Holding it here keeps the chain state fixed from its lookup to the pool check.
    LOCK(::cs_main);
    Chainstate& chainstate = ActiveChainstate();
    // Must come before AcceptToMemoryPool, which asserts that there is a pool; a node without one
    // gets an ordinary failure.
    if (!chainstate.m_mempool) {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_NO_POOL, "no-mempool");
        return MempoolAcceptResult::Failure(state);
    }
    MempoolAcceptResult result = AcceptToMemoryPool(chainstate, tx, GetTimeSeconds(), ignore_rejects, test_only);
    // Runs after refusals too. The height passed is that of the next block, the earliest that
    // could hold a pool transaction: 101 for a tip at 100.
    chainstate.m_mempool->check(chainstate.CoinsTip(), chainstate.m_chain.Height() + 1);
    return result;
}
