// Package acceptance: a child with its unconfirmed parents offered together, so that the child's
// fee can pay for parents too cheap to enter alone. Members are tried one at a time first; only
// those refused for their fee or for a missing parent are judged together, so no fee is counted
// twice. Nothing enters the pool unless every member judged together passes.

#include <validation_mempool_accept.h>

#include <node/validation_signals.h>
#include <policy/ephemeral_policy.h>
#include <policy/truc_policy.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace {
// Takes a package from ProcessNewPackage to a result for its members. A test goes straight to
// ValidateTransactionsTogether; a real offer goes through AcceptPackage, which tries members
// alone, hands the deferred ones to ValidateSubpackage and finally trims the pool. The joint path
// runs PreChecks on the members, then the package-wide fee, limit and replacement checks, then
// scripts, and ends in SubmitPackage. m_subpackage gathers totals and staged changes over one
// attempt, so ReleasePackageCoins has to run between attempts.
const ignore_rejects_type NO_IGNORE_REJECTS{};

// Given to a member that had passed its checks, or was in the pool already, but did not survive
// the trim in AcceptPackage.
MempoolAcceptResult MempoolFullResult()
{
    TxValidationState state;
    state.Invalid(TxValidationResult::TX_POOL_POLICY, "mempool full");
    return MempoolAcceptResult::Failure(state);
}
} // namespace

// Ends one attempt: sums, replaced transactions and uncommitted staged changes go with the old
// state. Without this the next attempt would add to stale sums and could spend outputs of a parent
// that was refused.
void MemPoolAccept::ReleasePackageCoins()
{
    m_subpackage = SubpackageState{};
    // Coins of package members or pool transactions: the members may not have entered the pool,
    // and pool transactions may have left it since.
    for (const COutPoint& outpoint : m_pool_view.GetNonBaseCoins()) m_view.EvictUnmodified(outpoint);
    // Has to come after the loop, which needs the view's list of such coins to know what to evict
    // from m_view.
    m_pool_view.ResetPackageCoins();
}

// Builds on the entries staged by PreChecks and the sums made by ValidateTransactionsTogether. If
// the package replaces anything, the entries to go are marked in the staged changes here, which
// the fee diagram check at the end needs for its comparison.
bool MemPoolAccept::PackageMempoolChecks(const ATMPArgs& args, const std::vector<CTransactionRef>& txns,
                                         std::vector<Workspace>& workspaces, int64_t total_vsize,
                                         PackageValidationState& package_state)
{
    Assume(workspaces.size() == txns.size());
    Assume(std::all_of(txns.begin(), txns.end(), [this](const CTransactionRef& tx) {
        return !m_pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()));
    }));

    if (!args.m_ignore_rejects.count("package-mempool-limits")) {
        if (const auto result = m_pool.CheckPackageChainLimits(txns, total_vsize); !result) {
            return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-mempool-limits",
                                         util::ErrorString(result).original);
        }
    }
    // PreChecks sets this when any member has a conflict, be it by input, by script or by sibling
    // eviction. Without one, the chain limits above are all there is to check.
    if (!m_subpackage.m_replaces) return true;

    const auto rbf_failed = [&](const std::string& reason, const std::string& debug = {}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: " + reason, debug);
    };
    // Only the simplest topology has replacement rules whose outcome is known to be sound.
    if (workspaces.size() != 2 || !IsChildWithParents(txns)) return rbf_failed("package must be 1-parent-1-child");
    // The fee comparisons below look only at the two members. An ancestor in the pool would take
    // part in the outcome without being counted.
    for (const Workspace& ws : workspaces) {
        if (!ws.m_pool_ancestors.empty()) return rbf_failed("new transaction cannot have mempool ancestors");
    }

    CTxMemPool::setEntries direct_conflicts;
    // These are sets, so an entry that both members conflict with is counted, and has to be paid
    // for, only once.
    for (const Workspace& ws : workspaces) direct_conflicts.insert(ws.m_iters_conflicting.begin(), ws.m_iters_conflicting.end());
    const Workspace& parent_ws = workspaces[0];
    const Workspace& child_ws = workspaces[1];
    CTxMemPool::setEntries all_conflicts;
    // This runs with an empty waiver set, so waivers given by the caller do not loosen it.
    if (const auto error =
            CollectReplacedEntries(*child_ws.m_ptx, m_pool, direct_conflicts, all_conflicts, NO_IGNORE_REJECTS)) {
        return rbf_failed("too many potential replacements", *error);
    }
    for (const CTxMemPool::txiter it : all_conflicts) {
        m_subpackage.m_staged->MarkForRemoval(it);
        // The sums run over all_conflicts and not just the direct ones, because descendants of a
        // replaced entry leave with it and their fees are lost too.
        m_subpackage.m_replaced_fee = SaturatingFeeAdd(m_subpackage.m_replaced_fee, it->GetModifiedFee());
        m_subpackage.m_replaced_vsize += static_cast<uint64_t>(it->GetTxSize());
    }
    // Fees and sizes are compared as package sums, so the child's fee may make up for a parent
    // that could not replace anything alone.
    if (const auto error = CheckReplacementFees(m_subpackage.m_replaced_fee, m_subpackage.m_total_modified_fee,
                                                static_cast<uint32_t>(m_subpackage.m_total_vsize),
                                                m_pool.GetOptions().incremental_relay_feerate, child_ws.m_txid)) {
        return rbf_failed("insufficient anti-DoS fees", *error);
    }
    const CFeeRate parent_feerate{parent_ws.m_modified_fee, static_cast<uint32_t>(parent_ws.m_vsize)};
    // Take a parent paying 1000 over 200 vbytes, a rate of 5. A child paying 200 over 100 makes
    // 1200 over 300, a rate of 4, and is refused. A child paying 2000 makes 3000 over 300, a rate
    // of 10, and passes. Equal rates are refused too.
    const CFeeRate package_feerate{m_subpackage.m_total_modified_fee, static_cast<uint32_t>(m_subpackage.m_total_vsize)};
    // The child must actually pay for the parent; otherwise the parent could replace on its own.
    if (package_feerate <= parent_feerate) {
        return rbf_failed("package feerate is less than or equal to parent feerate",
                          tinyformat::format("package feerate %s <= parent feerate is %s", package_feerate.Format(),
                                             parent_feerate.Format()));
    }
    // Reads the removals marked above as well as the new entries, so it has to follow the loop
    // over all_conflicts.
    if (const auto error = CheckFeerateDiagramImprovement(*m_subpackage.m_staged)) return rbf_failed(error->second);

    LogDebug(VLLog::LogFlags::TXPACKAGES,
             "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
             txns.front()->GetHash().ToString(), txns.front()->GetWitnessId().ToString(),
             txns.back()->GetHash().ToString(), txns.back()->GetWitnessId().ToString(),
             ComputePackageHash(txns).ToString());
    return true;
}

// Submits first and checks consensus scripts afterwards; the look-ups below assert that
// FinalizeSubpackage has left the members in the pool. A failure contradicts the policy script
// checks already passed, so it is reported as a bug and the member is taken out again. In that
// case results gains only the failing members.
bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state, std::map<Wtxid, MempoolAcceptResult>& results)
{
    Assume(std::all_of(workspaces.begin(), workspaces.end(), [this](const Workspace& ws) {
        return !m_pool.exists(GenTxid::Txid(ws.m_txid.ToUint256()));
    }));

    FinalizeSubpackage(args);

    bool all_submitted = true;
    for (Workspace& ws : workspaces) {
        if (ConsensusScriptChecks(args, ws)) continue;
        results.emplace(ws.m_ptx->GetWitnessId(), MempoolAcceptResult::Failure(ws.m_state));
        all_submitted = false;
        package_state.Invalid(PackageValidationResult::PACKAGE_POOL_ERROR,
                              tinyformat::format("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s",
                                                 ws.m_txid.ToString()));
        // Staged changes may be gone after FinalizeSubpackage, so a fresh set is made for the
        // removals; further failures in this loop share it.
        if (!m_subpackage.m_staged) m_subpackage.m_staged = CTxMemPool::StagedChanges::Create(m_pool);
        // Its descendants go with it: none of them can be valid, and a removal must never leave a
        // pool entry linked to a freed parent.
        CTxMemPool::setEntries doomed;
        m_pool.CollectDescendants(*Assert(m_pool.FindEntryIter(ws.m_txid.ToUint256())), doomed);
        for (const CTxMemPool::txiter it : doomed) m_subpackage.m_staged->MarkForRemoval(it);
    }
    if (!all_submitted) {
        // Committed only after the loop: a later member that fails as well must still be found in
        // the pool by the asserted look-up above, even if its parent has been marked for removal.
        m_subpackage.m_staged->Commit();
        m_subpackage.m_staged.reset();
        return false;
    }

    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWitnessId());

    if (!m_subpackage.m_replaced.empty()) {
        LogDebug(VLLog::LogFlags::MEMPOOL,
                 "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                 m_subpackage.m_replaced.size(), workspaces.size(),
                 m_subpackage.m_total_modified_fee - m_subpackage.m_replaced_fee,
                 static_cast<int32_t>(m_subpackage.m_total_vsize - static_cast<int64_t>(m_subpackage.m_replaced_vsize)));
    }

    for (Workspace& ws : workspaces) {
        const CTxMemPool::txiter entry = *Assert(m_pool.GetIter(ws.m_txid.ToUint256()));
        const CFeeRate own_feerate{ws.m_modified_fee, static_cast<uint32_t>(ws.m_vsize)};
        // A package rate is reported together with all the wtxids it was worked out from, a
        // member's own rate with its own wtxid alone.
        const CFeeRate effective_feerate = args.m_fee_by_package ? ws.m_package_feerate : own_feerate;
        std::vector<Wtxid> wtxids = args.m_fee_by_package ? all_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessId()};
        // The exchange leaves an empty list behind, so the replaced transactions are reported
        // once, with the first member, and later members carry none.
        results.emplace(ws.m_ptx->GetWitnessId(),
                        MempoolAcceptResult::Success(std::exchange(m_subpackage.m_replaced, {}), ws.m_vsize,
                                                     ws.m_base_fee, effective_feerate, std::move(wtxids)));
        NotifyAdded(args, ws, entry);
    }
    return true;
}

// Goes from single members to the package and leaves scripts to the end: PreChecks, TRUC rules,
// the summed fee, limits and replacement, dust, scripts. Failures that belong to no one member
// come back with an empty result map, and AcceptPackage then falls back on what the members got
// when tried alone.
PackageMempoolAcceptResult MemPoolAccept::ValidateTransactionsTogether(const std::vector<CTransactionRef>& txns,
                                                                       ATMPArgs& args)
{
    PackageValidationState package_state;
    if (!CheckPackageWellFormed(txns, package_state, /*require_parents_first=*/true)) return {package_state, {}};

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);
    // AcceptPackage already holds this lock when it gets here through ValidateSubpackage, so the
    // mutex has to be a recursive one.
    LOCK(m_pool.cs);
    std::map<Wtxid, MempoolAcceptResult> results;
    // Moves the results out, so it may be called only to return. In a test run, successes recorded
    // for earlier members go back along with the failure.
    const auto member_failed = [&](const Workspace& ws) {
        package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
        results.emplace(ws.m_ptx->GetWitnessId(), MempoolAcceptResult::Failure(ws.m_state));
        return PackageMempoolAcceptResult{package_state, std::move(results)};
    };

    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) return member_failed(ws);
        // The cap looks at the member's own rate even when the fee is judged by package, so a
        // child that pays a lot for its parent can exceed it. A rate equal to the cap passes.
        if (args.m_max_feerate && CFeeRate{ws.m_modified_fee, static_cast<uint32_t>(ws.m_vsize)} > *args.m_max_feerate) {
            ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded");
            return member_failed(ws);
        }
        // Later members may spend this one's outputs.
        m_pool_view.AddPackageTransaction(ws.m_ptx);
    }

    const kernel::MemPoolOptions& opts = m_pool.GetOptions();
    if (opts.truc_policy == TRUCPolicy::ENFORCE) {
        // A separate pass, because the rules set a member against the whole list and need the size
        // and pool ancestors that PreChecks has found.
        for (const Workspace& ws : workspaces) {
            std::string reason;
            if (const auto error = CheckPackageTrucRules(ws.m_ptx, ws.m_vsize, "truc-", reason, args.m_ignore_rejects,
                                                         txns, ws.m_pool_ancestors)) {
                package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, reason, *error);
                return {package_state, {}};
            }
        }
    }

    for (const Workspace& ws : workspaces) {
        m_subpackage.m_total_vsize += ws.m_vsize;
        m_subpackage.m_total_modified_fee = SaturatingFeeAdd(m_subpackage.m_total_modified_fee, ws.m_modified_fee);
    }
    // A parent paying 0 over 200 vbytes and a child paying 1500 over 300 make 1500 over 500, a
    // rate of 3, and both members are given that one rate.
    const CFeeRate package_feerate{m_subpackage.m_total_modified_fee, static_cast<uint32_t>(m_subpackage.m_total_vsize)};
    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWitnessId());

    if (args.m_fee_by_package && !args.m_ignore_rejects.count("package-fee-too-low")) {
        TxValidationState fee_state;
        // Runs on the sums with an empty waiver set: only package-fee-too-low lifts this test, not
        // a waiver for either of the single fee reasons.
        if (!CheckMinimumFeeRates(m_subpackage.m_total_vsize, m_subpackage.m_total_modified_fee, fee_state,
                                  NO_IGNORE_REJECTS)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
            // The failure is filed under the last member, along with the rate and the wtxids
            // behind it. The others get no entry here.
            return {package_state,
                    {{workspaces.back().m_ptx->GetWitnessId(),
                      MempoolAcceptResult::FeeFailure(fee_state, package_feerate, all_wtxids)}}};
        }
    }

    if (txns.size() > 1 &&
        !PackageMempoolChecks(args, txns, workspaces, m_subpackage.m_total_vsize, package_state)) {
        return {package_state, {}};
    }

    const ignore_rejects_type& waived = args.m_ignore_rejects;
    // Needs the whole list, because dust left by one member is acceptable only if another spends
    // it. Any one of the three waivers turns the check off.
    if (opts.require_standard && !waived.count("dust") && !waived.count("unspent-dust") &&
        !waived.count("missing-ephemeral-spends")) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent(txns, m_pool.GetDustRelayFeerate(), m_pool, child_state, child_wtxid)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAILED, "unspent-dust");
            results.emplace(child_wtxid, MempoolAcceptResult::Failure(child_state));
            return {package_state, std::move(results)};
        }
    }

    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        if (!PolicyScriptChecks(args.m_ignore_rejects, ws)) return member_failed(ws);
        // A test records its success here and returns before SubmitPackage. The replaced list is
        // left empty because nothing has been removed.
        if (args.m_test_only) {
            const CFeeRate own_feerate{ws.m_modified_fee, static_cast<uint32_t>(ws.m_vsize)};
            results.emplace(ws.m_ptx->GetWitnessId(),
                            MempoolAcceptResult::Success({}, ws.m_vsize, ws.m_base_fee,
                                                         args.m_fee_by_package ? package_feerate : own_feerate,
                                                         args.m_fee_by_package
                                                             ? all_wtxids
                                                             : std::vector<Wtxid>{ws.m_ptx->GetWitnessId()}));
        }
    }
    if (args.m_test_only) return {package_state, std::move(results)};

    // The return value is not needed: SubmitPackage has written any failure to package_state and
    // results.
    SubmitPackage(args, workspaces, package_state, results);
    return {package_state, std::move(results)};
}

// A single leftover is tried again as a lone transaction, for instance when the parents were
// admitted alone and only the child was refused for its fee. The result is wrapped so that
// AcceptPackage reads one kind of answer either way.
PackageMempoolAcceptResult MemPoolAccept::ValidateSubpackage(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    if (txns.size() > 1) return ValidateTransactionsTogether(txns, args);

    ATMPArgs single_args = ATMPArgs::SingleInPackageAccept(args);
    MempoolAcceptResult result = AcceptSingleTransaction(txns.front(), single_args);
    PackageValidationState package_state;
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        package_state.Invalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
    }
    PackageMempoolAcceptResult package_result{package_state, {}};
    package_result.m_tx_results.emplace(txns.front()->GetWitnessId(), std::move(result));
    return package_result;
}

// A package of the wrong shape is refused with an empty result map before any member is tried.
// After that, outcomes holds what the members got alone and joint what the deferred ones got
// together; the last loop merges them so that each member has a result.
PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    PackageValidationState package_state;
    if (!CheckPackageWellFormed(package, package_state, /*require_parents_first=*/true)) return {package_state, {}};
    if (!IsChildWithParents(package)) {
        package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-parents");
        return {package_state, {}};
    }

    const CTransaction& child = *package.back();
    // At most 24 parents: a sorted list needs neither hash keys nor a node per id.
    std::vector<Txid> parent_txids;
    parent_txids.reserve(package.size() - 1);
    for (size_t i = 0; i + 1 < package.size(); ++i) parent_txids.push_back(package[i]->GetHash());
    std::sort(parent_txids.begin(), parent_txids.end());
    // Only the txid is compared. An input naming an output its parent does not have passes here
    // and is found missing later by LoadSpentCoins.
    const auto spends_parent = [&](const CTxIn& in) {
        return std::binary_search(parent_txids.begin(), parent_txids.end(), in.prevout.hash);
    };

    // Every other input must be confirmed: a parent in the pool but not in the package would make
    // this a package of more than one generation. Only these coins are fetched here; the child's
    // own first stage records the rest before it loads them.
    CCoinsViewCache& coins_cache = m_active_chainstate.CoinsTip();
    // The base is the confirmed coins and not the pool view, so an output of a pool transaction
    // counts as absent.
    m_view.RebindBase(coins_cache);
    bool unconfirmed = false;
    for (const CTxIn& in : child.vin) {
        if (spends_parent(in)) continue;
        if (!coins_cache.IsCoinCached(in.prevout)) args.m_coins_fetched.push_back(in.prevout);
        if (!m_view.HaveCoin(in.prevout)) {
            unconfirmed = true;
            break;
        }
    }
    // Done before the result is looked at, so that the early return also leaves the view detached
    // from the coin cache.
    m_view.RebindBase(m_empty_view);
    if (unconfirmed) {
        package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-unconfirmed-parents");
        return {package_state, {}};
    }

    LOCK(m_pool.cs);
    // Each member's own outcome, by its place in the package; final ones stand unless the trim
    // below takes the member out again.
    struct MemberOutcome {
        // Empty until the member is tried. The loop below fills each slot, and the final merge
        // asserts it.
        std::optional<MempoolAcceptResult> result;
        // True for a member found in the pool or admitted alone. A refused one stays false and may
        // still get a joint result.
        bool final{false};
    };
    std::vector<MemberOutcome> outcomes(package.size());
    bool quit_early = false;
    PackageValidationState quit_early_state;
    std::vector<CTransactionRef> txns_package_eval;

    // Parents come before the child, so a parent admitted alone is already in the pool when the
    // child is tried, and its fee is not needed again.
    for (size_t i = 0; i < package.size(); ++i) {
        const CTransactionRef& tx = package[i];
        const Wtxid& wtxid = tx->GetWitnessId();
        const uint256& txid = tx->GetHash().ToUint256();
        // One look-up by txid answers both questions: an entry with this wtxid has this txid too.
        if (const CTxMemPoolEntry* const entry = m_pool.GetEntry(txid)) {
            const Wtxid& pool_wtxid = entry->GetTx().GetWitnessId();
            // The same txid under another wtxid means that the pool holds this member with a
            // different witness. That copy stands, and the child can still spend it, because
            // inputs name the txid.
            outcomes[i].result = pool_wtxid == wtxid
                                     ? MempoolAcceptResult::MempoolTx(entry->GetTxSize(), entry->GetFee())
                                     : MempoolAcceptResult::MempoolTxDifferentWitness(pool_wtxid);
            outcomes[i].final = true;
            continue;
        }
        // A sub-package of one, without the package result around it.
        ATMPArgs single_args = ATMPArgs::SingleInPackageAccept(args);
        MempoolAcceptResult result = AcceptSingleTransaction(tx, single_args);
        ReleasePackageCoins();
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            Assume(m_pool.exists(GenTxid::Wtxid(wtxid.ToUint256())));
            outcomes[i].result = std::move(result);
            outcomes[i].final = true;
            continue;
        }
        const TxValidationResult reason = result.m_state.GetResult();
        // Say a parent meets the relay minimum but not the pool's rolling minimum: it fails with
        // TX_FEE_RETRYABLE. Its child then fails with TX_INPUTS_MISSING, as the parent is not in
        // the pool. Both are deferred, and the child's fee is weighed for the pair.
        if (reason != TxValidationResult::TX_INPUTS_MISSING && reason != TxValidationResult::TX_FEE_RETRYABLE) {
            // No package can cure this member: the others are still tried alone, but nothing is
            // judged together.
            quit_early = true;
            quit_early_state.Invalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
        } else {
            txns_package_eval.push_back(tx);
        }
        outcomes[i].result = std::move(result);
    }

    // Starting from the quit-early state makes the package fail when a member was beyond cure and
    // no joint check runs. If all members were settled alone, this state is still valid.
    PackageMempoolAcceptResult joint{quit_early_state, {}};
    if (!quit_early && !txns_package_eval.empty()) {
        joint = ValidateSubpackage(txns_package_eval, args);
        ReleasePackageCoins();
    }
    ReleasePackageCoins();
    // The trim only removes, so an unchanged count means every member admitted above is still in.
    const size_t pool_size = m_pool.size();
    // The trim waits until the joint check is over, so a cheap parent faces it with its child
    // already beside it.
    LimitMempoolSize(m_pool, coins_cache);
    const bool trimmed_any = m_pool.size() != pool_size;

    // Members admitted above may have been trimmed away again.
    const auto trimmed = [&] {
        // Besides giving the member its result, this fails the package state, so losing one member
        // to the trim makes the whole offer a failure.
        joint.m_state.Invalid(PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed");
        return MempoolFullResult();
    };
    for (size_t i = 0; i < package.size(); ++i) {
        const CTransactionRef& tx = package[i];
        const Wtxid& wtxid = tx->GetWitnessId();
        // A joint result takes the place of what the member got alone. Only an accepted one can
        // have been trimmed, so joint failures are kept as they are.
        if (const auto it = joint.m_tx_results.find(wtxid); it != joint.m_tx_results.end()) {
            if (trimmed_any && it->second.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED &&
                !m_pool.exists(GenTxid::Wtxid(wtxid.ToUint256()))) {
                it->second = trimmed();
            }
        } else if (outcomes[i].final && trimmed_any && !m_pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
            // The look-up above goes by txid because the pool may hold this member with a
            // different witness; its own wtxid would then be missing although nothing was trimmed.
            joint.m_tx_results.emplace(wtxid, trimmed());
        } else {
            // Serves settled members that are still in the pool and refused ones for which the
            // joint check gave no result. They keep the outcome of their own trial.
            joint.m_tx_results.emplace(wtxid, std::move(*Assert(outcomes[i].result)));
        }
    }
    return joint;
}

// A test skips AcceptPackage, so it neither asks for the child-with-parents shape nor applies
// max_sane_feerate. An empty package or a null transaction is the caller's error and stops at the
// assertions, since the code behind them takes the last member and dereferences each one.
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& max_sane_feerate,
                                             const ignore_rejects_type& ignore_rejects)
{
    Assert(!package.empty());
    Assert(std::all_of(package.begin(), package.end(), [](const CTransactionRef& tx) { return tx != nullptr; }));

    // Filled through the args while the package is judged, and declared out here because the
    // eviction below still reads it.
    std::vector<COutPoint> coins_fetched;
    const CChainParams& params = active_chainstate.m_chainman.GetParams();
    const int64_t now = GetTimeSeconds();
    PackageMempoolAcceptResult result = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        // The acceptor lives only inside the lambda, so its views are gone before the coin cache
        // is pruned and flushed.
        MemPoolAccept acceptor{pool, active_chainstate};
        if (test_accept) {
            auto args = MemPoolAccept::ATMPArgs::PackageTestAccept(params, now, ignore_rejects, coins_fetched);
            return acceptor.ValidateTransactionsTogether(package, args);
        }
        auto args = MemPoolAccept::ATMPArgs::PackageChildWithParents(params, now, ignore_rejects, coins_fetched,
                                                                     max_sane_feerate);
        return acceptor.AcceptPackage(package, args);
    }();

    if (test_accept || result.m_state.IsInvalid()) {
        // Coins fetched only for judging are dropped again, so tests and refused offers do not
        // make the cache grow. A failed package may still have had members admitted; their coins
        // can be read again when needed.
        for (const COutPoint& outpoint : coins_fetched) active_chainstate.CoinsTip().EvictUnmodified(outpoint);
    }
    BlockValidationState state_dummy;
    // The state is discarded, because the outcome of this flush does not change the answer about
    // the package.
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}
