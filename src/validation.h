#ifndef HALMIRET_VALIDATION_H
#define HALMIRET_VALIDATION_H

// Block validation: the rules a header and a block must pass, the script checks of a
// transaction's inputs (run at once or handed to the script-check worker threads), the small
// consensus functions block connection shares with its neighbours, connecting a block to a coin
// view and undoing it, and the chain-state manager that owns the caches, the worker threads, the
// block manager and the chain states they work with.
//
// Every consensus failure is a value: the check fills a BlockValidationState or TxValidationState
// with a result class and a reject code and returns false. Only the weight and size computations
// throw, with the stream failure of a count that overflows 64 bits, and callers treat that like
// any exception from block validation.
//
// Locking: the contextual checks read block-index entries and the version-bits cache and are
// called with the main chain lock held. The context-free checks touch only the block, whose cache
// marks the first thread to check it may set. The script caches are safe for any number of
// threads.

#include <checkqueue.h>
#include <coins/coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <consensus/weight_limit.h>
#include <crypto/sha256.h>
#include <kernel/block_info.h>
#include <kernel/chain.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <kernel/versionbits.h>
#include <node/blockstorage.h>
#include <policy/policy.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <txdb.h>
#include <util/arith_uint256.h>
#include <util/hashset_cache.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/uint256.h>
#include <validation_readahead.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class AutoFile;
struct BlockConnection;
class CBlockUndo;
class CChainParams;
class CCoinsViewDB;
class CCoinsViewErrorCatcher;
class CCoinsViewCache;
class CTxMemPool;
class CTxUndo;
class ChainstateManager;
class DisconnectedBlockTransactions;
struct MempoolAcceptResult;
struct PendingTip;
struct WhileChecking;
struct bilingual_str;
enum class SynchronizationState;
namespace Consensus {
struct Params;
}
namespace node {
class SnapshotMetadata;
}
namespace util {
class SignalInterrupt;
}

/** Script flags whose presence makes a script failure a policy failure rather than a consensus
 *  one: a block's own flags may contain some of them, and its failures are then reported the
 *  same way. */
static constexpr uint32_t NON_MANDATORY_SCRIPT_VERIFY_FLAGS{0x3DF1CA};
/** Flags every transaction relayed by this node must pass. */
static constexpr uint32_t STANDARD_SCRIPT_VERIFY_FLAGS{0x7FFFDF};
/** Flags no policy waiver removes. */
static constexpr uint32_t WAIVER_KEPT_SCRIPT_VERIFY_FLAGS{0x6E1E15};
/** The flag that forces the full signature-hash precomputation. */
static constexpr uint32_t SCRIPT_VERIFY_FORCE_PRECOMPUTE{0x400000};

/** Largest difference between a header's time and the node's clock. */
static constexpr int64_t MAX_FUTURE_BLOCK_TIME{2 * 60 * 60};
/** How far before its parent the first block of a retarget period may be. */
static constexpr int64_t MAX_TIMEWARP{600};
/** Header-version bits that stay clear below the unlock height. */
static constexpr uint32_t VERSION_RESERVED_MASK{0x0fffcc00};

// --- Small consensus functions --------------------------------------------------------------

/** The script-verification flags that apply to the block of `block_index`. */
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman);

/** The subsidy of the block at `height`: 50 coins halved every halving interval, 0 after 64. */
CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params);

/** The two historic blocks whose coinbase repeated an earlier one: they skip the
 *  duplicate-transaction test. */
bool IsDuplicateCoinbaseExceptionBlock(const CBlockIndex& block_index);

/** The two historic blocks whose coinbase outputs never entered the coin set. */
bool IsUnspendableCoinbaseExceptionBlock(const CBlockIndex& block_index);

/** The first locator entry known to `blockman` that is on `chain` (or the tip, for an entry ahead
 *  of it on the same branch); the genesis entry when none is, null for an empty chain. */
const CBlockIndex* FindForkInLocator(const CChain& chain, const node::BlockManager& blockman,
                                     const CBlockLocator& locator) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The sum of the work the headers claim, modulo 2^256. */
arith_uint256 SumHeadersWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** True when every header passes CheckProofOfWork; true for none. */
[[nodiscard]] bool AllHeadersPassProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** The block weight: 3 x its size without witness data + its size with them. Throws the stream
 *  failure of a count past 2^64 - 1. */
uint64_t GetBlockWeight(const CBlock& block);

/** The block's serialised size without witness data; throws like GetBlockWeight. */
uint64_t GetBlockStrippedSize(const CBlock& block);

/** The script a coinbase input script must begin with at `height`: a push of the height alone. */
CScript CoinbaseHeightScript(int64_t height);

// --- The validation cache -------------------------------------------------------------------

/**
 * The script-execution cache (transactions whose scripts all passed under one flag set) and the
 * signature cache. Built once by the chain-state manager; any number of threads may look up and
 * insert at once.
 */
class ValidationCache
{
public:
    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);
    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** The cache key of `tx` under `flags`. */
    uint256 ScriptExecutionCacheKey(const CTransaction& tx, uint32_t flags) const;
    /** Whether the key is cached; `erase` marks a found slot reusable. */
    bool ScriptExecutionCacheContains(const uint256& key, bool erase) const;
    void ScriptExecutionCacheInsert(const uint256& key);
    /** Entries the script-execution cache holds. */
    uint32_t ScriptExecutionCacheCapacity() const { return m_script_execution_cache_capacity; }

    SignatureCache m_signature_cache;

private:
    //! SHA-256 state after a random 32-byte nonce written twice: the key's first block is done.
    SHA256Hasher m_script_execution_cache_hasher;
    //! Read by the script-check threads at once, written one at a time.
    mutable SharedMutex m_script_execution_cache_mutex;
    HashSetCache<uint256> m_script_execution_cache GUARDED_BY(m_script_execution_cache_mutex);
    uint32_t m_script_execution_cache_capacity{0};
};

// --- Header and block checks ----------------------------------------------------------------

/** The checks a header passes on its own: version-2 form, no high flag bits, proof of work (when
 *  `check_pow`). */
[[nodiscard]] bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state,
                                    const Consensus::Params& params, bool check_pow = true);

/** The checks of a header against its parent `prev` (not null), the clock and the node's own
 *  settings; ends with ContextualCheckBlockHeaderVolatile. */
[[nodiscard]] bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state,
                                              node::BlockManager& blockman, ChainstateManager& chainman,
                                              const CBlockIndex* prev) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The contextual header rules block connection repeats: version-2 form, the height field, the
 *  reserved version bits and mandatory signalling. `prev` null means a genesis header. */
[[nodiscard]] bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state,
                                                      ChainstateManager& chainman, const CBlockIndex* prev);

/** The checks a block passes on its own. */
[[nodiscard]] bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                              bool check_pow = true, bool check_merkle_root = true);

/** Whether the transaction count and merkle root match the header (BLOCK_MUTATED otherwise). */
[[nodiscard]] bool CheckMerkleCommitment(const CBlock& block, BlockValidationState& state);

/** Whether the witness data matches the coinbase's commitment (BLOCK_MUTATED otherwise). */
[[nodiscard]] bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment,
                                          BlockValidationState& state);

/** The checks of a block against its parent `prev` (null only for a genesis block). */
[[nodiscard]] bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, ChainstateManager& chainman,
                                        const CBlockIndex* prev) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Whether the block's transactions match what its header commits to: the merkle root, and for a
 *  block with a coinbase the witness commitment (BLOCK_MUTATED in `state` otherwise). */
[[nodiscard]] bool CheckBlockCommitments(const CBlock& block, bool expect_witness_commitment,
                                         BlockValidationState& state);

/** True when the block's transactions do not match what its header commits to. Logs why. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/** Index of the coinbase output holding the witness commitment (the last that qualifies). */
std::optional<size_t> GetWitnessCommitmentIndex(const CBlock& block);

// --- Script checks --------------------------------------------------------------------------

/** One input's script check, run on the caller's thread or on a script-check worker. */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx_in, SignatureCache& signature_cache, unsigned int n_in,
                 unsigned int flags, bool cache_in, PrecomputedTransactionData* txdata_in)
        : m_tx_out{out_in}, ptxTo{&tx_in}, nIn{n_in}, m_flags{flags}, cacheStore{cache_in}, txdata{txdata_in},
          m_signature_cache{&signature_cache}
    {
    }
    /** A check without a signature cache, for tools and tests. */
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx_in, unsigned int n_in, unsigned int flags,
                 bool cache_in, PrecomputedTransactionData* txdata_in)
        : m_tx_out{out_in}, ptxTo{&tx_in}, nIn{n_in}, m_flags{flags}, cacheStore{cache_in}, txdata{txdata_in}
    {
    }

    /** ML-DSA verifications of this check go through `memo`, an acceptance attempt's own; such a
     *  check runs on the attempt's thread, never in the script-check queue. */
    void UseMlDsaMemo(MlDsaVerificationMemo* memo) { m_mldsa_memo = memo; }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    /** Nothing when the input's scripts pass; otherwise the script error and a text naming the
     *  input. A failure inside the interpreter that throws (a witness item too large to count)
     *  is a failed check of this input. */
    std::optional<std::pair<ScriptError, std::string>> operator()();

private:
    CTxOut m_tx_out;
    const CTransaction* ptxTo;
    unsigned int nIn;
    unsigned int m_flags;
    bool cacheStore;
    PrecomputedTransactionData* txdata;
    SignatureCache* m_signature_cache{nullptr};
    MlDsaVerificationMemo* m_mldsa_memo{nullptr};
};

/**
 * Runs the scripts of every input of `tx` under `flags`. Coins come from `inputs`; every spent
 * coin must be there and unspent. `txdata` is initialised here unless already ready. Without
 * `pvChecks` each job runs at once and the first failure ends the check; with it the jobs are
 * appended there for the script-check queue. A transaction already verified under the same flags
 * (found in the script-execution cache) passes at once; a full pass is stored there when
 * `cache_full_script_store` and no `pvChecks`. With `mldsa_memo` (never together with `pvChecks`)
 * the ML-DSA verifications go through that memo of the caller's acceptance attempt.
 */
[[nodiscard]] bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                                     unsigned int flags, bool cache_sig_store, bool cache_full_script_store,
                                     PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                                     std::vector<CScriptCheck>* pvChecks = nullptr,
                                     MlDsaVerificationMemo* mldsa_memo = nullptr);


// --- Pool transactions at the tip ------------------------------------------------------------

/** Whether `tx` is final in the block after `tip` (height tip + 1, the tip's median time past). */
bool CheckFinalTxAtTip(const CBlockIndex& tip, const CTransaction& tx);

/** The relative lock points of `tx` in the block after `tip` (not null). A coin of the pool counts
 *  as confirmed in that block. None, with a log line, when a spent coin is missing from
 *  `coins_view`. */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view, const CTransaction& tx);

/** Whether lock points computed for the block after `tip` (not null) are satisfied there. */
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points);

/** The signature operations spending the inputs of `tx` executes (its own output scripts do not
 *  count), scaled; every spent coin must be in `inputs`. */
int64_t GetAccurateTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, uint32_t flags);

// --- Connecting and disconnecting blocks ------------------------------------------------------

/** Adds the outputs of `tx` at `height` to `inputs` and, unless it is a coinbase, spends its
 *  inputs into `txundo` (every input must have an unspent coin). */
void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int height);

/** The outcome of undoing a block. */
enum DisconnectResult {
    //! Every spent coin and every created output matched.
    DISCONNECT_OK = 0,
    //! Rewound, but something did not match.
    DISCONNECT_UNCLEAN = 1,
    //! Nothing usable: the view must be discarded.
    DISCONNECT_FAILED = 2,
};

/** Puts a spent coin back at `out`. A coin recorded without height takes height and coinbase
 *  flag from another unspent output of the same transaction (indexes below `max_outputs`). */
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, uint32_t max_outputs);

/** How hard FlushStateToDisk tries to write. */
enum class FlushStateMode {
    //! Only prune work forces a write.
    NONE = 0,
    //! Write when the coin cache is critical or the system runs short of memory.
    IF_NEEDED = 1,
    //! Also write when the cache is large or the scheduled write time has come.
    PERIODIC = 2,
    //! Always write, emptying the coin cache.
    ALWAYS = 3,
};

/** How close the coin cache is to its budget. */
enum class CoinsCacheSizeState {
    OK = 0,
    LARGE = 1,
    CRITICAL = 2,
};

/** The coin views of one chain state: the database, the layer that turns its read errors into a
 *  fatal shutdown, and the memory cache on top. */
class CoinsViews
{
public:
    CoinsViews(DBParams db_params, CoinsDBOptions options, kernel::Notifications* notifications);
    CoinsViews(const CoinsViews&) = delete;
    CoinsViews& operator=(const CoinsViews&) = delete;
    ~CoinsViews();

    /** Creates the memory cache; call once the database is open. */
    void InitCache();

    std::unique_ptr<CCoinsViewDB> m_dbview;
    std::unique_ptr<CCoinsViewErrorCatcher> m_catcherview;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
};

/**
 * One chain state: an active chain and the coin set at its tip. Callers hold the main chain lock
 * around every call.
 */
class Chainstate
{
public:
    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;
    ~Chainstate();

    /** Opens the coins database `leveldb_name` ("chainstate"; a snapshot chain state adds
     *  "_snapshot") under the data directory. Throws dbwrapper_error. */
    void InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe,
                     const std::string& leveldb_name = "chainstate");
    /** Creates the memory cache of `cache_size_bytes` over the open database. */
    void InitCoinsCache(size_t cache_size_bytes);
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    CCoinsViewCache& CoinsTip();
    CCoinsViewDB& CoinsDB();
    CCoinsViewErrorCatcher& CoinsErrorCatcher();
    /** Releases the cache, then the error layer, then the database; the chain state can no
     *  longer flush afterwards. */
    void ResetCoinsViews() { m_coins_views.reset(); }

    /** Applies `block` (entry `pindex`, whose parent is `view`'s best block) to `view`, running
     *  every rule that needs the spent coins. Unless `check_only`, writes the undo data and
     *  records the weight-limit state and full validity in `pindex`. Called with cs_main held,
     *  which stays held throughout; only the activation's own connection (ConnectTip) lets
     *  cs_main and the pool's lock go while the script checks run (see m_connect_locks). */
    [[nodiscard]] bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                                    CCoinsViewCache& view, bool check_only = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Undoes `block` (entry `pindex`) on `view` with its stored undo data. */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view);

    // --- Candidate tips --------------------------------------------------------------------

    /** Offers `entry` as a candidate tip: refused when it orders before the tip; a background
     *  chain state only takes ancestors of the snapshot base. */
    void TryAddBlockIndexCandidate(CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Drops, from the front, every candidate that orders before the tip. */
    void PruneBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The best candidate whose whole path to the active chain has data and no failure; the
     *  unusable ones met on the way leave the set. A candidate that forks below a block of the
     *  active chain whose data is not stored stays in the set but is passed over until that data
     *  is stored again: its disconnection could not be undone. Null when none is left. */
    CBlockIndex* FindMostWorkChain() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The highest block of the active chain above `fork` (an ancestor of the tip, or null for
     *  below genesis) whose data is not stored: a move to a chain forking at `fork` would have
     *  to disconnect it. Null when every such block has its data. */
    const CBlockIndex* BlockToDisconnectWithoutData(const CBlockIndex* fork) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Raises the warning of a chain with more work forking at `fork_height`, passed over for
     *  pruned data below it (logged once), or clears it with no height. Active chain state only. */
    void UpdatePrunedForkWarning(std::optional<int> fork_height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Raises the warning that the chain ending at `most_work` is not followed, for `reason`, the
     *  undo data that cannot be read or made again below its fork. Active chain state only. */
    void RaiseUndoWarning(const BlockValidationState& reason, const CBlockIndex& most_work)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** A block whose data was dropped as unreadable and is not stored again: of the active chain,
     *  `awaited` when a chain with more work than the tip forks below it, and so waits for it; or
     *  `above_tip`, on a chain with more work than the tip, which stops below it until it comes
     *  again (always awaited). */
    struct DroppedChainBlock {
        const CBlockIndex* entry;
        bool awaited;
        bool above_tip{false};
    };
    /** Every such block, the highest first. */
    std::vector<DroppedChainBlock> DroppedChainBlocks() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ClearCandidates() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { setBlockIndexCandidates.clear(); }
    /** Clears the failure marks of `entry`, of its descendants and of its ancestors, and offers
     *  the descendants that became usable as candidates. The chain must have a tip. */
    void ClearBlockFailureFlags(CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Clears the failed-child mark of every descendant of `root` that no longer has a failed
     *  ancestor, offering the usable ones as candidates. */
    void ClearOrphanedChildFailures(const CBlockIndex& root) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Marks every descendant of `invalid` that carries no failure mark as failed through it. */
    void MarkDescendantsFailed(CBlockIndex* invalid) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- The tip ---------------------------------------------------------------------------

    /** The role of this chain state among the usable ones. */
    ChainstateRole CurrentRole() const;
    /** "Chainstate [ibd|snapshot] @ height H (hash)". */
    std::string Describe() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Publishes the largest block weight the chain can reach within the next 1024 blocks
     *  (2,400,000 without a tip); a background chain state publishes nothing. */
    void UpdateWeightLimitHorizon() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether an entry of the active chain at or above the segwit height was stored without
     *  its witness data (no BLOCK_OPT_WITNESS): such blocks were never checked under the
     *  witness rules and must be fetched again. A snapshot chain state looks only above its
     *  base. False without a tip. */
    bool NeedsWitnessRedownload() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Bookkeeping after the tip moved to `new_tip`: pool counter, version warnings, log line. */
    void UpdateTip(const CBlockIndex* new_tip) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Removes the tip block: rewinds the coin cache, queues the block's transactions into
     *  `disconnectpool` (when given and the chain state has a pool), moves prune locks back and
     *  the tip to its parent. False, with the tip unchanged, when the block cannot be read or
     *  undone cleanly; false after the move when the flush failed. */
    [[nodiscard]] bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** After the tip moved back (and perhaps forward again): offers the transactions queued in
     *  `disconnectpool` back to the pool when `add_to_mempool`, drops from the pool what no longer
     *  fits the new tip and leaves `disconnectpool` empty. Called with the main chain lock and
     *  the pool lock held; does nothing but empty the queue without a pool. */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Start-up loading ----------------------------------------------------------------------

    /** Makes sure the network's genesis block is stored and in the block index. False when it
     *  cannot be written on a first start; an indexed genesis block whose data was dropped is
     *  written again, and when that fails it is left to be fetched from a peer. Takes cs_main. */
    [[nodiscard]] bool LoadGenesisBlock();
    /** Writes the genesis block's data again from the chain parameters when it was dropped; a
     *  failure is logged and leaves the block dropped. */
    void RestoreGenesisBlockData() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Completes an interrupted coins write: rolls the coins database back from the old tip to
     *  the fork point and forward to the new tip recorded in its head blocks. True when the
     *  database was consistent already or is now. Every block is read through the check of its
     *  commitments (ReadIntactBlock); one whose record does not read or is damaged, or whose data
     *  was dropped so, ends the replay: its data is dropped (to be fetched again), `damaged`, when
     *  given, is set to it, and the database is left as it was, with no coin of any block. */
    [[nodiscard]] bool ReplayBlocks(const CBlockIndex** damaged = nullptr);
    /** Applies the outputs and spends of the block of `pindex` to `inputs` without undo data,
     *  tolerating coins already spent or already there. False, with nothing applied, when the
     *  block cannot be read intact: then as in ReplayBlocks. */
    [[nodiscard]] bool RollforwardBlock(CBlockIndex* pindex, CCoinsViewCache& inputs,
                                        const CBlockIndex** damaged = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Makes the coin cache's best block the tip of the active chain. False when the block
     *  index does not know it. */
    [[nodiscard]] bool LoadChainTip();

    // --- Chain activation ------------------------------------------------------------------

    /** Moves the tip to the most-work valid chain, `pblock` being a block just received (used
     *  instead of reading it back when it is on the way). Called without cs_main held: it takes
     *  the activation mutex, then cs_main and the pool lock for each step. False with the reason
     *  in `state` on an error; a block found invalid on the way is recorded and the search goes
     *  on, so invalidity alone never makes it fail. */
    [[nodiscard]] bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock = nullptr)
        LOCKS_EXCLUDED(::cs_main);
    /** Lets `pindex` win over the other tips of the same work, as if it had arrived first among
     *  them, then activates the best chain; both under the activation mutex. Called without
     *  cs_main held. */
    bool MarkPreciousBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main);
    /** Clears the failure marks of `pindex`, its descendants and its ancestors, recomputes the
     *  best header and activates the best chain, all under the activation mutex, so that no
     *  invalidation or activation runs between the clearing and the activation. Called without
     *  cs_main held; false with the reason in `state` when the activation fails. */
    bool ReconsiderBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main);
    /** Undoes a temporary invalidation of `root`: gives every entry of its subtree back the
     *  failure marks it had before (`marks_before`, as BlockManager::FailuresBeforeRollback
     *  gives them), so that only the marks the invalidation set go; an entry that arrived since
     *  is marked as a failed child where its parent still carries a mark. Writes the marks,
     *  then activates the best chain that avoids every mark; all under the activation mutex.
     *  Called without cs_main held; false with the reason in `state` on a failure. */
    [[nodiscard]] bool RestoreFailureMarks(BlockValidationState& state, CBlockIndex* root,
                                           const std::unordered_map<const CBlockIndex*, uint32_t>& marks_before)
        LOCKS_EXCLUDED(::cs_main);

    // --- Invalid chains --------------------------------------------------------------------

    /** Marks `pindex` failed after its block failed validation with `state`, unless the block
     *  was only mutated (a correct copy may still come). */
    void RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records `pindex` as the start of an invalid chain: best invalid entry, descendants marked,
     *  best header recomputed, fork warning re-evaluated. */
    void InvalidChainFound(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Raises or clears the warning of an invalid chain with much more work than the tip. */
    void CheckForkWarningConditions() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Declares `pindex` invalid, disconnecting it and its descendants from the active chain.
     *  False for the genesis block, a failed disconnection, or when
     *  the block is still connected afterwards (an interrupt). */
    [[nodiscard]] bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex) LOCKS_EXCLUDED(::cs_main);
    /** Declares invalid every block-index entry whose header is not version-2 (blocks inherited
     *  from a client that accepted classic headers), with its descendants, then activates the
     *  best remaining chain and writes everything. Run at every start; nothing to do is the
     *  normal case. False with `error` filled on a failure. */
    [[nodiscard]] bool CorrectRdtsInvalidBlocks(bilingual_str& error) LOCKS_EXCLUDED(::cs_main);

    // --- Flushing ----------------------------------------------------------------------------

    /** Writes block files, index and coins as `mode` asks; false only after a fatal error was
     *  reported. */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height = 0);
    void ForceFlushStateToDisk();
    void PruneAndFlush();
    /** Syncs the block and undo files, then writes the block index; false (with a fatal error
     *  reported for the index) on failure. Caller holds cs_main. */
    bool WriteBlockFilesAndIndex(BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The next index write on its own: INDEX_WRITE_INTERVAL after `now`, or INDEX_WRITE_BLOCKS
     *  above the current height. Caller holds cs_main. */
    void ScheduleIndexWrite(NodeClock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The pressure on the coin cache with this chain state's budget and pool limit. */
    CoinsCacheSizeState GetCoinsCacheSizeState();
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes);
    /** Sets new budgets for the coin cache and the database cache, then flushes (emptying the
     *  cache when its budget shrank, unless NothingToFlush). */
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size);
    /** True when a full flush would write nothing new: the coin cache is empty and names the
     *  database's best block, and the block manager has no unwritten index change. Takes cs_main. */
    bool NothingToFlush();

    std::set<CBlockIndex*, node::BlockIndexWorkOrder> setBlockIndexCandidates GUARDED_BY(::cs_main);
    //! Held for the whole of a chain activation or an invalidation, before the main chain lock,
    //! so that only one of them moves this chain state's tip at a time.
    Mutex m_chainstate_mutex ACQUIRED_BEFORE(::cs_main);
    //! While an invalidation runs: where TryAddBlockIndexCandidate puts the entries it refuses
    //! for ordering below the tip, which the invalidation's lower tips may make candidates.
    std::vector<CBlockIndex*>* m_refused_during_invalidation GUARDED_BY(::cs_main){nullptr};
    //! Where the chain with more work that pruned data keeps us from forks, while one does.
    std::optional<int> m_pruned_fork_height GUARDED_BY(::cs_main);
    //! The block whose unreadable undo record the last activation step left to be made again
    //! with the main lock free.
    CBlockIndex* m_undo_to_remake GUARDED_BY(::cs_main){nullptr};
    //! The chain state must no longer be used.
    bool m_disabled{false};
    //! When the next periodic write is due; the largest value until one is scheduled.
    NodeClock::time_point m_next_write{NodeClock::time_point::max()};
    //! When the block index is next written on its own, without the coins; the largest value
    //! until one is scheduled. Also due once the chain grew INDEX_WRITE_BLOCKS past
    //! m_index_written_height.
    NodeClock::time_point m_next_index_write{NodeClock::time_point::max()};
    int m_index_written_height{0};
    static constexpr std::chrono::minutes INDEX_WRITE_INTERVAL{3};
    static constexpr int INDEX_WRITE_BLOCKS{300};

    CChain m_chain GUARDED_BY(::cs_main);
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CTxMemPool* m_mempool;
    const std::optional<uint256> m_from_snapshot_blockhash;
    size_t m_coinsdb_cache_size_bytes{0};
    size_t m_coinstip_cache_size_bytes{0};

private:
    /** The main chain lock and the pool's lock as an activation holds them. */
    struct ConnectLocks {
        UniqueLock<RecursiveMutex>& main;
        std::unique_lock<RecursiveMutex>& pool;
    };
    //! Set by an activation while it connects blocks on top of the tip with nothing disconnected
    //! first: EndConnect then lets both locks go while the block's script checks run, so that
    //! the next blocks are received and stored meanwhile. Others see the chain state as it was
    //! before the block (the block's coins are still in ConnectTip's own view), the tip cannot
    //! move (this activation holds m_chainstate_mutex), and nothing the checks read is shared.
    ConnectLocks* m_connect_locks GUARDED_BY(m_chainstate_mutex){nullptr};
    /** The serial part of a connection (see validation_connection.h): every rule but the input
     *  scripts, the block applied to `c.view`, the scripts queued. Writes nothing but the view. */
    void BeginConnect(BlockConnection& c) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The end of a connection begun: waits for its script checks, letting the locks in `release`
     *  go meanwhile when given, and unless check-only records the block (undo data, weight state,
     *  validity, the view's best block) when it passed. True when it did; `c.state` says why not.
     *  With `release`, `while_checking` (when given) is what the wait does each time a block
     *  comes before the checks end, until its look says it is done. */
    [[nodiscard]] bool EndConnect(BlockConnection& c, ConnectLocks* release, WhileChecking* while_checking = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    //! The activation's next block, begun on top of the block it connects while that block's
    //! script checks still run, and ended by the next ConnectTip once that block is the tip.
    //! Nothing of it is written before then. Set between the steps of one activation, and past
    //! its end while the block, begun on the tip (from its bytes in memory when its write is still
    //! to come), waits for the activation that its store brings.
    std::unique_ptr<PendingTip> m_pending_tip GUARDED_BY(m_chainstate_mutex);
    /** Drops the pending next block: its checks are finished unread, its view thrown away. */
    void DropPendingTip() EXCLUSIVE_LOCKS_REQUIRED(m_chainstate_mutex);
    /** Whether the pending block stays past the end of an activation: it was begun on the tip,
     *  it is not known invalid, and the node is not stopping. Takes cs_main. */
    bool PendingTipMayStay() EXCLUSIVE_LOCKS_REQUIRED(m_chainstate_mutex) LOCKS_EXCLUDED(::cs_main);
    /** The child of `entry` on the best header's chain, unless it is known invalid: the block a
     *  sync from peers connects after `entry`, stored or not. */
    CBlockIndex* ReceivedChild(const CBlockIndex& entry) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Begins `next` beside the checks of `parent`, whose connection has not ended, into
     *  m_pending_tip: its block `given` when that is it, else the stored one, else the one
     *  received and kept in memory while its write is still to come. False, with nothing begun,
     *  when `next` is not a child of `parent` or its block is not at hand. */
    bool BeginBeside(PendingTip& parent, CBlockIndex* next, const std::shared_ptr<const CBlock>& given)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_chainstate_mutex);
    /** The block of `entry` for its connection: `given` when that is it, else the copy kept in
     *  memory, the read-ahead's, or a read; null when it cannot be read. `take` lets the kept copy
     *  and the read-ahead's go, for a block about to be connected rather than begun early.
     *  `from_files` is set to whether the block was read from the block files (the read-ahead's
     *  copy or a read) rather than held in memory since it was received. */
    std::shared_ptr<const CBlock> BlockToConnect(const CBlockIndex* entry, const std::shared_ptr<const CBlock>& given,
                                                 bool take, bool& from_files) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Begins connecting `entry` (`block`) on `base`: the tip's coins, or the view of `parent`,
     *  the block before it, whose connection has not ended. `from_files` as BlockToConnect's. */
    std::unique_ptr<PendingTip> BeginTip(CBlockIndex* entry, std::shared_ptr<const CBlock> block, CCoinsView& base,
                                         const PendingTip* parent, bool from_files)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_chainstate_mutex);
    /** ActivateBestChain for a caller that holds the activation mutex already. */
    [[nodiscard]] bool ActivateBestChainHeld(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
        EXCLUSIVE_LOCKS_REQUIRED(m_chainstate_mutex);
    //! How the steps of an activation ended: with nothing left to do or interrupted, with a stop
    //! the tip notification asked for, or with an error.
    enum class StepsEnd { ENDED, STOP_REQUESTED, FAILED };
    /** The steps of ActivateBestChainHeld, which drops what they leave pending. */
    [[nodiscard]] StepsEnd ActivateBestChainSteps(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
        EXCLUSIVE_LOCKS_REQUIRED(m_chainstate_mutex);
    /** Disconnects to the fork with `pindexMostWork` and connects towards it, in batches.
     *  `fInvalidFound` is set when a block on the way failed validation. False on an error. */
    [[nodiscard]] bool ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                                             const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_chainstate_mutex);
    /** Has the read-ahead read `connecting` and the blocks after it on the way to
     *  `pindexMostWork`, all but the one whose hash is `given_hash` (the caller's). */
    void PlanReadAhead(const CBlockIndex* connecting, const CBlockIndex* pindexMostWork, const uint256& given_hash)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_chainstate_mutex);
    /** Connects `pindexNew`, whose parent is the tip, reading its block unless `pblock` is it.
     *  `next`, when given, is the block the activation connects after it (`next_block` when that
     *  is it): with script-check workers it is begun while `pindexNew`'s checks run, and left in
     *  m_pending_tip for the next call. */
    [[nodiscard]] bool ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew,
                                  const std::shared_ptr<const CBlock>& pblock,
                                  DisconnectedBlockTransactions& disconnectpool, CBlockIndex* next,
                                  const std::shared_ptr<const CBlock>& next_block)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_chainstate_mutex);

    //! Sequence ids handed to precious blocks: below every id of a received block, counting down.
    int32_t m_precious_sequence_id{-1};
    //! The tip's chain work at the last MarkPreciousBlock.
    arith_uint256 m_last_precious_chainwork;
    std::unique_ptr<CoinsViews> m_coins_views;
    /** What the read-ahead does with each block it read: the context-free checks. Those that
     *  pass are remembered in the block, so the connection skips them; a failure is found again
     *  and reported there. */
    static BlockReadAhead::Prepare ReadAheadChecks(const ChainstateManager& chainman);
    //! Reads the blocks ActivateBestChainStep connects next while it connects the current one.
    //! Declared last so that its helper is joined before anything it reads goes.
    BlockReadAhead m_read_ahead{m_blockman, ReadAheadChecks(m_chainman)};
};

/** Whether `block` would connect on top of `pindexPrev`, the tip of `chainstate`; nothing is
 *  changed. */
[[nodiscard]] bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams,
                                     Chainstate& chainstate, const CBlock& block, CBlockIndex* pindexPrev,
                                     bool fCheckPOW = true, bool fCheckMerkleRoot = true)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

// --- Unknown version bits --------------------------------------------------------------------

/** Version bits 0..28 that the warning checker watches. */
static constexpr int VERSIONBITS_NUM_BITS{29};

/**
 * The threshold condition of one version bit for the warnings about unknown rules: a block
 * signals when it is a version-bits version with the bit set that this software would not have
 * set on top of its parent. Nothing expires it. Bits 8 and 9 carry the proof-of-work kind and
 * never signal.
 */
class WarningBitsConditionChecker final : public AbstractThresholdConditionChecker
{
public:
    WarningBitsConditionChecker(const ChainstateManager& chainman, int bit) : m_chainman{chainman}, m_bit{bit} {}

protected:
    bool SignalsIn(const CBlockIndex* pindex, const Consensus::Params& params) const override;
    int64_t StartTime(const Consensus::Params&) const override { return 0; }
    int64_t TimeoutTime(const Consensus::Params&) const override { return std::numeric_limits<int64_t>::max(); }
    int32_t MinActivationHeight(const Consensus::Params&) const override { return 0; }
    int32_t MaxActivationHeight(const Consensus::Params&) const override { return std::numeric_limits<int32_t>::max(); }
    int32_t ActiveDuration(const Consensus::Params&) const override { return std::numeric_limits<int32_t>::max(); }
    int32_t PeriodLength(const Consensus::Params& params) const override;
    int32_t SignalThreshold(const Consensus::Params& params) const override;

private:
    const ChainstateManager& m_chainman;
    int m_bit;
};

// --- The chain-state manager ----------------------------------------------------------------

/** The outcome of MaybeCompleteSnapshotValidation; every value above SKIPPED means the snapshot
 *  did not validate. */
// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] SnapshotCompletionResult {
    SUCCESS = 0,
    //! Nothing to complete: no background validation, or it has not reached the base yet.
    SKIPPED = 1,
    //! The network lists no snapshot at the base block.
    MISSING_CHAINPARAMS = 2,
    //! The background coins could not be hashed.
    STATS_FAILED = 3,
    //! The background coins at the base differ from the snapshot's.
    HASH_MISMATCH = 4,
};
// clang-format on

/**
 * The owner of the block manager, the validation caches and the script-check worker threads. The
 * worker threads start in the constructor and stop in the destructor, before anything they could
 * read goes away.
 */
class ChainstateManager
{
public:
    using Options = kernel::ChainstateManagerOpts;

    /** Fills the absent options from the chain parameters, clamps the worker count into 0..15
     *  and starts that many workers, builds the caches and the block manager. Throws
     *  dbwrapper_error when the block-index database cannot be opened. */
    ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;
    ~ChainstateManager();

    const CChainParams& GetParams() const { return m_options.chainparams; }
    const Consensus::Params& GetConsensus() const;
    bool UseCheckpoints() const { return m_options.use_checkpoints; }
    const arith_uint256& MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }
    const uint256& AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }
    const Options& GetOptions() const { return m_options; }
    kernel::Notifications& GetNotifications() const { return m_options.notifications; }
    CCheckQueue<CScriptCheck>& GetCheckQueue() { return m_script_check_queue; }

    /** Creates the normal chain state and makes it the active one. Takes cs_main. */
    Chainstate& InitializeChainstate(CTxMemPool* mempool);
    /** The chain state the node follows. Any thread may ask, with or without cs_main: loading a
     *  snapshot or a failed snapshot validation replaces it (under cs_main), and the one returned
     *  stays alive until the manager goes or ValidatedSnapshotCleanup, so only its members' own
     *  contracts (most of them cs_main) apply to what the caller does with it. */
    Chainstate& ActiveChainstate() const { return *Assert(m_active_chainstate.load(std::memory_order_acquire)); }
    CChain& ActiveChain() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return ActiveChainstate().m_chain; }

    /** Reports a fatal error to the notifications (which shut the node down); returns false. The
     *  first message is kept for FirstFatalError. */
    bool ReportFatalError(const std::string& message) LOCKS_EXCLUDED(m_fatal_error_mutex);
    /** The first message given to ReportFatalError, if any: the cause a task names when it ends
     *  for the shutdown that error requested. */
    std::optional<std::string> FirstFatalError() const LOCKS_EXCLUDED(m_fatal_error_mutex);

    /** Offers `tx` to the active chain state's pool at the current time (validation_mempool.h),
     *  then runs the pool's consistency check; "no-mempool" without a pool. Takes cs_main. */
    MempoolAcceptResult SubmitToMempool(const CTransactionRef& tx, bool test_only,
                                        const ignore_rejects_type& ignore_rejects = {});

    /** Gives the coinbase the all-zero witness reserved value when the block carries a witness
     *  commitment at a height where commitments count and the coinbase has no witness yet. */
    void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* prev) const;
    /** Appends a witness commitment output to the coinbase when it has none and returns its
     *  script (empty when one was there); then FillCoinbaseWitnessNonce. */
    std::vector<unsigned char> BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* prev) const;

    /** True until initial block download ended (UpdateIBDStatus); never true again after. */
    bool InInitialBlockDownload() const { return !m_ibd_finished.load(std::memory_order_relaxed); }
    /** Re-evaluates the end of initial block download; true while it goes on. Takes cs_main. */
    bool UpdateIBDStatus();
    /** The estimated fraction of all transactions verified at `pindex`, in [0, 1]. */
    double GuessVerificationProgress(const CBlockIndex* pindex) const;
    /** Loads the block index and fills candidates, best invalid entry and best header; true
     *  without loading during a reindex. An error on a database failure, naming its cause (none
     *  after an interrupt). */
    [[nodiscard]] util::Result<void> LoadBlockIndexState() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The heights (first, last) `chainstate` may prune up to `last_height_can_prune`: the 288
     *  most recent blocks are always kept. */
    std::pair<int, int> GetPruneRange(const Chainstate& chainstate, int last_height_can_prune) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Sets m_best_header afresh: the most-work entry without failure marks. */
    void RecomputeBestHeader() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Accepting headers and blocks ------------------------------------------------------

    /** Enters one header into the block index once it passes the header checks; `ppindex`
     *  (when given) receives its entry, also for a header already known. */
    [[nodiscard]] bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                                         bool min_pow_checked, bool check_pow = true)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The same for a header whose block identity the caller has already computed: `hash` must
     *  be GetBlockIdentity(block). */
    [[nodiscard]] bool AcceptBlockHeader(const CBlockHeader& block, const uint256& hash, BlockValidationState& state,
                                         CBlockIndex** ppindex, bool min_pow_checked, bool check_pow = true)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** AcceptBlockHeader for each header in order, stopping at the first refused one (whose
     *  reason stays in `state`); `ppindex` receives the last accepted entry. `identities`, when not
     *  empty, holds GetBlockIdentity of each header, so that none is computed again. Takes cs_main. */
    [[nodiscard]] bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                              BlockValidationState& state, const CBlockIndex** ppindex = nullptr,
                                              bool check_pow = true, std::span<const uint256> identities = {});
    /** Passes a peer's header pre-synchronisation progress on, at most once per 250 ms and only
     *  while the best header has less than the minimum chain work. Takes cs_main briefly. */
    void ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp);
    /** Tells the notifications about a new best header; true when there was one. */
    bool NotifyHeaderTip();
    /** A block AcceptBlock found worth storing and reserved room for, to be written without
     *  cs_main and then recorded (AcceptNewBlock does both). */
    struct PendingBlockWrite {
        CBlockIndex* index{nullptr};
        FlatFilePos record;
        uint64_t size{0};
        //! The block's serialisation with witnesses when the caller holds it (the bytes a peer
        //! sent), kept alive by the caller until the write is over, which may obfuscate it in
        //! place; empty: it is made again.
        std::span<std::byte> serialized;
    };
    /** Checks a block against its header and parent and stores it, unless it is unrequested and
     *  of no use. `new_block` is set when it was (or, with `pending`, is to be) written. With
     *  `pending`, only reserves the room and fills `pending` in, and the caller writes and
     *  records the block. */
    [[nodiscard]] bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                   CBlockIndex** ppindex, bool fRequested, const FlatFilePos* dbp, bool* fNewBlock,
                                   bool min_pow_checked, PendingBlockWrite* pending = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records that the data of `pindexNew` is stored at `pos` and links it, with every
     *  descendant that waited for it, as a candidate tip. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Checks, stores and activates a block from a peer or a command; `new_block` is set when it
     *  was newly stored. A refused block is reported through BlockChecked only: the result is
     *  false only when chain activation failed. */
    [[nodiscard]] bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                       bool min_pow_checked, bool* new_block) LOCKS_EXCLUDED(::cs_main);
    /** The first half of ProcessNewBlock: checks and stores the block; false when it was refused
     *  (reported through BlockChecked). With `keep_for_connection` a stored block is also kept in
     *  memory, so that its connection does not read it back from disk, until it is connected or
     *  ActivateNewBlock is called for it.
     *  With `deferred`, a block worth storing is only accepted: its room is reserved and described
     *  in `deferred` (whose index is null when there is nothing to write), `new_block` stays
     *  false, and the caller hands it to StoreAcceptedBlock, from any thread. Until then the block
     *  counts as not received: no data mark, no candidate, nothing in the index names it; with
     *  `keep_for_connection` it is kept in memory from now on, so that an activation may begin
     *  it beside its parent's checks before it is stored. */
    [[nodiscard]] bool AcceptNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                      bool min_pow_checked, bool* new_block, bool keep_for_connection = false,
                                      PendingBlockWrite* deferred = nullptr) LOCKS_EXCLUDED(::cs_main);
    /** Writes a block AcceptNewBlock accepted into the room it reserved and records it as stored
     *  (its data mark, its links as a candidate, kept in memory with `keep_for_connection`).
     *  `stored` tells whether this copy is now the block's data: not when the write failed or
     *  another copy was stored first. False when the block is refused after all, as a failed
     *  write is (reported through BlockChecked, the write failure as an error state). */
    [[nodiscard]] bool StoreAcceptedBlock(const std::shared_ptr<const CBlock>& block, const PendingBlockWrite& pending,
                                          bool keep_for_connection, bool& stored) LOCKS_EXCLUDED(::cs_main);
    /** The second half of ProcessNewBlock, for a block AcceptNewBlock took: activates the best
     *  chain of every chain state, then drops the block if it was kept. False when activation
     *  failed. Called without cs_main held, on any thread. */
    bool ActivateNewBlock(const std::shared_ptr<const CBlock>& block) LOCKS_EXCLUDED(::cs_main);
    /** A block kept by AcceptNewBlock (stored, or accepted with its write still to come),
     *  neither connected nor through ActivateNewBlock yet; null if none. TakeKeptBlock also lets
     *  it go, for its connection. Each block kept, and each block stored, wakes the activation's
     *  wait for its script checks (CCheckQueue::Wake), which may then begin it. */
    std::shared_ptr<const CBlock> KeptBlock(const uint256& hash) const;
    std::shared_ptr<const CBlock> TakeKeptBlock(const uint256& hash);
    /** Reads the block records of `file_in` and accepts their blocks. With `dbp` (a reindex of
     *  that block file) the blocks are known to lie there, and those whose parent is not yet
     *  known wait in `blocks_with_unknown_parent` until it arrives; the two are given together.
     *  Damaged records are skipped; activation is left to the caller. */
    void LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr);

    /** Whether this call of CheckBlockIndex runs: never for option 0, one call in n on average. */
    bool ShouldCheckBlockIndex() const;
    /** Walks the whole block tree and asserts the invariants between entries, candidate sets,
     *  best header and unlinked blocks; a broken one ends the process. Takes cs_main.
     *  On a never-pruned node a processed block has its data, with one exception: a block whose
     *  record was found unreadable has its data dropped as pruning would (BLOCK_HAVE_DATA gone,
     *  its transaction count, validity and undo data kept, so that the chain state resting on it
     *  stays valid) and is listed in BlockManager::m_dropped_data until it is stored again. A
     *  processed block without data that is not listed there is still a broken invariant. */
    void CheckBlockIndex();
    /** Splits the total cache budgets between the usable chain states. */
    void MaybeRebalanceCaches();
    /** The usable chain states, the normal one first. */
    std::vector<Chainstate*> GetAll();
    /** The active chain state's snapshot base entry, or null. */
    const CBlockIndex* GetSnapshotBaseBlock() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- UTXO snapshot chain states --------------------------------------------------------

    /** Looks for the chain state of a snapshot in the data directory (its coins directory with
     *  the base block file); when there is one, creates it beside the normal chain state, hands
     *  it the memory pool and makes it active. Its coins database is opened by the caller, like
     *  the normal one's. Takes cs_main. */
    bool DetectSnapshotChainstate();
    /** Drops the snapshot chain state, making the normal one active again with the memory pool,
     *  and removes its coins directory. False when the directory could not be removed. Takes
     *  cs_main. */
    [[nodiscard]] bool DeleteSnapshotChainstate();
    /** Whether a snapshot chain state exists and is the active one. Takes cs_main. */
    bool IsSnapshotActive() const;
    /** Whether the background chain state has confirmed the snapshot. */
    bool IsSnapshotValidated() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return m_snapshot_validated; }
    /** Once the background chain state's tip is the snapshot base, compares the hash of its
     *  coins with the network's record of the snapshot. A match marks the snapshot validated
     *  and disables the background chain state. A failure disables the snapshot chain state,
     *  moves its directory aside (suffix "_INVALID") so that no later start uses it, makes the
     *  normal chain state active and reports a fatal error. An interrupt while hashing skips.
     *  Takes cs_main. */
    SnapshotCompletionResult MaybeCompleteSnapshotValidation();
    /** Builds a snapshot chain state from `coins_file` (positioned after its header, which
     *  `metadata` holds), checks it against the network's record for the base block and makes
     *  it the active chain state with the memory pool; its coins database is kept in memory
     *  when `in_memory`. The base block's entry, or the refusal; nothing stays behind after a
     *  refusal. */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                bool in_memory) LOCKS_EXCLUDED(::cs_main);
    /** At start-up, after a validated snapshot: drops both chain states, renames "chainstate"
     *  aside, makes "chainstate_snapshot" the new "chainstate" and deletes the old one. The
     *  manager then holds no chain states. False when nothing was validated, a chain state has
     *  no directory (in memory), a rename failed (also reported as fatal) or the old directory
     *  could not be deleted. Takes cs_main. */
    [[nodiscard]] bool ValidatedSnapshotCleanup();

    //! Run once the background chain state has confirmed the snapshot while the node runs (the
    //! start-up installs what the node must change then); may be empty.
    std::function<void()> snapshot_completion_callback;

    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    //! The version-bits states of the block index; its own lock makes it usable from const code.
    mutable VersionBitsCache m_versionbitscache;
    ValidationCache m_validation_cache;
    //! Whether block connection hands its script checks to the worker threads; read without any
    //! lock by the connecting thread and written by an RPC.
    std::atomic<bool> m_script_threads_enabled{true};
    node::BlockManager m_blockman;
    //! The entry of the most-work header not known to be invalid; null before any.
    CBlockIndex* m_best_header GUARDED_BY(::cs_main){nullptr};
    //! The entry of most work known to be invalid.
    CBlockIndex* m_best_invalid_entry GUARDED_BY(::cs_main){nullptr};
    //! Entries that failed validation themselves.
    std::set<CBlockIndex*> m_failed_block_set GUARDED_BY(::cs_main);
    //! Cache budgets split between the chain states.
    size_t m_total_coinstip_cache GUARDED_BY(::cs_main){0};
    size_t m_total_coinsdb_cache GUARDED_BY(::cs_main){0};
    //! The sequence id the next linked block takes; 0 and 1 belong to entries read from disk.
    int32_t m_next_sequence_id GUARDED_BY(::cs_main){2};
    //! The best header last reported to the notifications.
    CBlockIndex* m_last_notified_header GUARDED_BY(::cs_main){nullptr};
    //! When header pre-synchronisation progress was last reported.
    std::chrono::steady_clock::time_point m_last_presync_report{};
    //! One warning-bit condition cache per version bit 0..28.
    std::array<ThresholdConditionCache, VERSIONBITS_NUM_BITS> m_warningcache GUARDED_BY(::cs_main);

    /** Time spent in the steps of ConnectBlock over every block that reached them, for the
     *  bench log lines. Only grows. */
    struct ConnectBlockTimers {
        std::chrono::nanoseconds sanity_checks{0};
        std::chrono::nanoseconds fork_checks{0};
        std::chrono::nanoseconds connect_transactions{0};
        std::chrono::nanoseconds verify_inputs{0};
        std::chrono::nanoseconds write_undo{0};
        std::chrono::nanoseconds write_index{0};
        //! Blocks past the header re-check: the divisor of the per-block figures.
        int64_t num_blocks_total{0};
        //! Blocks connected from a start made while the block before them was still checked;
        //! a block begun so and then dropped, or refused, is not one of them.
        int64_t num_blocks_begun_early{0};
    };
    ConnectBlockTimers m_connect_block_timers GUARDED_BY(::cs_main);

private:
    //! While ProcessNewBlockHeaders holds cs_main over one list, m_failed_block_set cannot change:
    //! the last parent found to have no ancestor in it is remembered for the next header.
    bool m_in_headers_list{false};
    const CBlockIndex* m_headers_clean_prev{nullptr};
    std::atomic<bool> m_ibd_finished{false};
    std::unique_ptr<Chainstate> m_ibd_chainstate GUARDED_BY(::cs_main);
    //! The chain state built on a UTXO snapshot, active while it exists and is usable.
    std::unique_ptr<Chainstate> m_snapshot_chainstate GUARDED_BY(::cs_main);
    //! Read by ActiveChainstate without a lock; written by SetActiveChainstate under cs_main, and
    //! cleared by the destructor, when no other thread is left to read it.
    std::atomic<Chainstate*> m_active_chainstate{nullptr};
    bool m_snapshot_validated GUARDED_BY(::cs_main){false};

    /** Makes `chainstate` (or none) the active one: the one place that swaps it. */
    void SetActiveChainstate(Chainstate* chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_active_chainstate.store(chainstate, std::memory_order_release);
    }

    /** Tells BlockChecked listeners and the log that a received block was refused, or not
     *  stored (an error state). */
    void ReportRefusedBlock(const CBlock& block, const BlockValidationState& state);
    /** The failure half of MaybeCompleteSnapshotValidation. */
    void SetSnapshotInvalid() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Reads the coins of `coins_file` into the new `snapshot_chainstate`, flushing whenever its
     *  cache reaches its budget, and compares the serialized hash of the result with the
     *  network's record. The refusal text on failure. */
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata);
    /** Keeps `block` for its connection and wakes the activation's wait. */
    void KeepBlock(const std::shared_ptr<const CBlock>& block) LOCKS_EXCLUDED(m_kept_blocks_mutex);
    //! Blocks accepted whose connection or activation is still to come (KeptBlock). Taken after
    //! cs_main.
    mutable Mutex m_kept_blocks_mutex ACQUIRED_AFTER(::cs_main);
    std::unordered_map<uint256, std::shared_ptr<const CBlock>, node::BlockIdHasher>
        m_kept_blocks GUARDED_BY(m_kept_blocks_mutex);
    //! A leaf lock: nothing is taken while it is held.
    mutable Mutex m_fatal_error_mutex;
    std::optional<std::string> m_first_fatal_error GUARDED_BY(m_fatal_error_mutex);
    //! Declared last: destroyed first, so no worker outlives what its checks read.
    CCheckQueue<CScriptCheck> m_script_check_queue;
};

/** The outcome of CVerifyDB::VerifyDB. */
// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] VerifyDBResult {
    VERIFY_OK = 0,
    VERIFY_CORRUPTED = 1,
    VERIFY_INTERRUPTED = 2,
    //! Disconnecting and reconnecting were skipped: the coin caches had no room.
    VERIFY_SKIPPED_LEVEL3 = 3,
    //! The walk stopped at a block whose data is gone (pruned, below a snapshot, or dropped as
    //! unreadable and not fetched again yet) or, from level 3, whose undo data is gone.
    VERIFY_SKIPPED_MISSING_BLOCKS = 4,
    //! A block or undo record of the checked range cannot be read (cut short, torn, unreadable
    //! from the disk), where VERIFY_CORRUPTED is one that reads but is wrong. The record is
    //! named by CVerifyDB::Unreadable(): a block can be fetched again, and undo data rebuilt.
    VERIFY_UNREADABLE = 5,
};
// clang-format on

/**
 * Re-checks the most recent blocks of a chain state at start-up or on request: level 0 reads
 * them, 1 checks them, 2 reads their undo data, 3 disconnects them on a scratch cache, 4 connects
 * them again. Construction and destruction open and close a progress display.
 */
class CVerifyDB
{
public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /** Checks the last `nCheckDepth` blocks (the whole chain for 0 or less, or more than the
     *  height) at `nCheckLevel` (clamped into 0..4) against `coinsview`, which must be at the
     *  tip. Caller holds cs_main. */
    VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                            int nCheckLevel, int nCheckDepth);

    /** The record a VERIFY_UNREADABLE result met. */
    struct UnreadableRecord {
        const CBlockIndex* entry{nullptr};
        //! The undo record, not the block's.
        bool undo{false};
    };
    UnreadableRecord Unreadable() const { return m_unreadable; }
    /** Whether a VERIFY_CORRUPTED result met a stored block that reads but fails its own checks:
     *  only a rebuild from the block files gets past it, not one of the chain state alone. */
    bool BadBlockData() const { return m_bad_block_data; }
    /** Whether the check failed because the coins disagree with blocks that read and disconnect
     *  (the coin database's damage, not the blocks'). */
    bool CoinsInconsistent() const { return m_coins_inconsistent; }

private:
    kernel::Notifications& m_notifications;
    UnreadableRecord m_unreadable;
    bool m_bad_block_data{false};
    bool m_coins_inconsistent{false};
};

/** Prunes the block files of `active_chainstate` up to `nManualPruneHeight` (kept below the
 *  288 most recent blocks) with a flush; the flush's error when it failed (the files then stay). */
[[nodiscard]] util::Result<void> PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight);

/** Where the node stands for the notifications: after initial download, or during it with the
 *  block files indexed or still being reindexed. */
SynchronizationState GetSynchronizationState(bool initial_download, bool blockfiles_indexed);

/** One "new best" log line for the tip `tip` of a chain state with coin cache `coins_tip`. */
void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** After the block at `removed_height` was disconnected: lowers by one every prune lock at that
 *  height or the one below, skipping inactive locks (2^64 - 1) and never going below 0. */
void MovePruneLocksBack(node::BlockManager& blockman, int removed_height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Empties `coins_cache` into its base, timing it in the log ("saving snapshot chainstate"
 *  when `snapshot_loaded`, else "flushing coins cache"). */
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);

/** Thrown by the interruption point of a UTXO-set hashing walk when shutdown is requested. */
struct StopHashingException : std::exception {
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted by shutdown."; }
};

/** Destroys the coins database at `db_path` (removing the base block file first when it belongs
 *  to a snapshot chain state). True only when the directory is gone afterwards. */
[[nodiscard]] bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot);

/** Every block-index entry without failure marks whose header is not version-2. */
std::vector<CBlockIndex*> CollectNonV2BlockIndexes(ChainstateManager& chainman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif
