#ifndef HALMIRET_VALIDATION_MEMPOOL_ACCEPT_H
#define HALMIRET_VALIDATION_MEMPOOL_ACCEPT_H

// The acceptance object behind AcceptToMemoryPool and ProcessNewPackage. Private to the
// validation library: one object lives for one call, under cs_main, and holds the pool's lock
// from its first check to its commit.
//
// A transaction passes a fixed pipeline: PreChecks (everything that needs no script: structure,
// standardness, conflicts, coins, lock points, fees, limits; it stages the new entry), the
// replacement rules, the policy and then the consensus script checks, and FinalizeSubpackage,
// which applies the staged additions and removals at once. A package runs PreChecks for every
// member, the package rules, the script checks, and SubmitPackage.

#include <validation_mempool.h>

#include <coins/coins.h>
#include <kernel/chainparams.h>
#include <policy/rbf.h>
#include <script/mldsa_memo.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <validation.h>

#include <memory>
#include <string>
#include <vector>

/** Rejects with `result`, `reason` and `debug` unless `reason` is waived; true when the check
 *  counts as passed. */
bool RejectUnlessWaived(TxValidationState& state, const ignore_rejects_type& ignore_rejects, TxValidationResult result,
                        const std::string& reason, const std::string& debug = {});

class MemPoolAccept
{
public:
    MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate);

    /** The switches of one call. */
    struct ATMPArgs {
        const CChainParams& m_chain_params;
        const int64_t m_entry_time;
        const ignore_rejects_type& m_ignore_rejects;
        //! Outpoints whose coins this call pulled into the chain state's coin cache.
        std::vector<COutPoint>& m_coins_fetched;
        const bool m_test_only;
        const bool m_may_replace;
        const bool m_may_evict_sibling;
        const bool m_in_package;
        //! The fee floors are checked for the package, not per transaction.
        const bool m_fee_by_package;
        const std::optional<CFeeRate> m_max_feerate;
        const bool m_allow_carve_out;

        static ATMPArgs SingleAccept(const CChainParams& chain_params, int64_t accept_time,
                                     const ignore_rejects_type& ignore_rejects, std::vector<COutPoint>& coins_fetched,
                                     bool test_only);
        static ATMPArgs PackageTestAccept(const CChainParams& chain_params, int64_t accept_time,
                                          const ignore_rejects_type& ignore_rejects,
                                          std::vector<COutPoint>& coins_fetched);
        static ATMPArgs PackageChildWithParents(const CChainParams& chain_params, int64_t accept_time,
                                                const ignore_rejects_type& ignore_rejects,
                                                std::vector<COutPoint>& coins_fetched,
                                                const std::optional<CFeeRate>& max_feerate);
        /** A member tried on its own: the caller's waivers do not apply to it. */
        static ATMPArgs SingleInPackageAccept(const ATMPArgs& package_args);
    };

    MempoolAcceptResult AcceptSingleTransaction(const CTransactionRef& ptx, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    PackageMempoolAcceptResult AcceptPackage(const Package& package, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    PackageMempoolAcceptResult ValidateTransactionsTogether(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    /** The working state of one transaction. */
    struct Workspace {
        explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_txid{ptx->GetHash()} {}
        //! Pool transactions this one would replace; true for an input conflict.
        ConflictMap m_conflict_txids;
        CTxMemPool::setEntries m_iters_conflicting;
        CTxMemPool::setEntries m_pool_ancestors;
        CTxMemPool::txiter m_staged_entry;
        bool m_evicts_sibling{false};
        int64_t m_vsize{0};
        CAmount m_base_fee{0};
        //! Base fee plus the prioritisation, less the sub-dust penalty.
        CAmount m_modified_fee{0};
        CFeeRate m_package_feerate{0};
        const CTransactionRef& m_ptx;
        const Txid& m_txid;
        TxValidationState m_state;
        //! Shared by the policy and the consensus script checks.
        PrecomputedTransactionData m_txdata;
        //! The ML-DSA verifications the policy run passed, so the consensus run need not repeat them.
        MlDsaVerificationMemo m_mldsa_memo;
    };

    /** What the transactions judged together share. */
    struct SubpackageState {
        CAmount m_total_modified_fee{0};
        int64_t m_total_vsize{0};
        bool m_replaces{false};
        std::list<CTransactionRef> m_replaced;
        std::unique_ptr<CTxMemPool::StagedChanges> m_staged;
        CAmount m_replaced_fee{0};
        uint64_t m_replaced_vsize{0};
    };

    /** The output scripts one transaction pays to and spends from, kept when a reused script
     *  makes the pool transactions using it replacement targets (`checked`). */
    struct ScriptReuse {
        bool checked{false};
        std::map<SpkReuseKey, int32_t> keys;
    };

    // The steps of PreChecks, in their order. Each takes the transaction from `ws` and, when it
    // returns false, leaves the reject reason in `ws.m_state`; a waived reason counts as passed.

    /** The rules the transaction alone decides: structure, output scripts, version, standardness
     *  against the next block's `weight_cap`, the smallest size. */
    bool CheckTransactionAlone(const ATMPArgs& args, Workspace& ws, uint64_t weight_cap)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Final at `tip`, and in the pool neither by witness id nor by txid. */
    bool CheckNewAtTip(const ATMPArgs& args, Workspace& ws, const CBlockIndex& tip)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Direct conflicts: records in `ws` the pool transactions spending an input, refusing when
     *  replacement is not allowed or a conflict does not signal it. */
    bool FindDirectConflicts(const ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Output-script reuse by the outputs: records the pool transactions using their scripts as
     *  replacement targets and the scripts in `reuse`; refuses two outputs to one script. */
    bool CheckOutputScriptReuse(const ATMPArgs& args, Workspace& ws, ScriptReuse& reuse)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Loads the spent coins into the view through the pool, notes in `args` those the chain
     *  state's cache had to fetch, and cuts the view off; refuses a missing coin. */
    bool LoadSpentCoins(ATMPArgs& args, Workspace& ws, const CBlockIndex* tip)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** The loaded coins against `tip`: sequence locks (their `lock_points`), the inputs and the
     *  fee (into `ws`), data-carrier outputs and the relay maturity. */
    bool CheckSpentCoins(const ATMPArgs& args, Workspace& ws, CBlockIndex* tip, LockPoints& lock_points)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Output-script reuse by the spent coins: refuses a spend from a script the transaction also
     *  pays to, records the pool transactions spending from it. */
    bool CheckInputScriptReuse(const ATMPArgs& args, Workspace& ws, ScriptReuse& reuse)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Standardness of the spent scripts and witnesses, and the data-carrier budget. */
    bool CheckInputsPolicy(const ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** The entry: its coin age (refused below the relay minimum), then staged with its fee,
     *  `sigop_cost` and lock points, the sub-dust penalty taken from its modified fee. */
    bool StageEntry(const ATMPArgs& args, Workspace& ws, const CBlockIndex& tip, const LockPoints& lock_points,
                    const ScriptReuse& reuse, int64_t& sigop_cost) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** The staged entry's ephemeral dust, signature operations and fees against the floors. */
    bool CheckEntryFees(const ATMPArgs& args, Workspace& ws, uint64_t weight_cap, int64_t sigop_cost)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** Chain limits: the conflicts' entries and the pool ancestors into `ws`, with the relaxations
     *  for a single replacement and the CPFP carve-out. */
    bool CheckChainLimits(const ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    /** The version-3 rules (a sibling to evict joins the conflicts) and that no ancestor is
     *  replaced or reuses a script in a chain. */
    bool CheckAncestorRules(const ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);

    bool PreChecks(ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    bool CheckMinimumFeeRates(int64_t vsize, CAmount modified_fee, TxValidationState& state,
                              const ignore_rejects_type& ignore_rejects) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    bool ReplacementChecks(Workspace& ws, const ignore_rejects_type& ignore_rejects)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    bool PolicyScriptChecks(const ignore_rejects_type& ignore_rejects, Workspace& ws)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    bool ConsensusScriptChecks(const ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    void FinalizeSubpackage(const ATMPArgs& args) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    bool PackageMempoolChecks(const ATMPArgs& args, const std::vector<CTransactionRef>& txns,
                              std::vector<Workspace>& workspaces, int64_t total_vsize,
                              PackageValidationState& package_state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    bool SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult>& results) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);
    PackageMempoolAcceptResult ValidateSubpackage(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Forgets the sub-package state and the coins served from outside the chain state. */
    void ReleasePackageCoins() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The added-to-pool notification of an entry just committed. */
    void NotifyAdded(const ATMPArgs& args, const Workspace& ws, CTxMemPool::txiter entry)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs);

    CTxMemPool& m_pool;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_pool_view;
    CCoinsView m_empty_view;
    Chainstate& m_active_chainstate;
    SubpackageState m_subpackage;
};

#endif
