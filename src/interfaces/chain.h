#ifndef HALMIRET_INTERFACES_CHAIN_H
#define HALMIRET_INTERFACES_CHAIN_H

// The chain interface: how the indexes and the wallets reach the node (its block index and active
// chain, the memory pool and relay rates, the fee estimator, broadcasting, the settings, the user
// interface's messages, the RPC table and the validation notifications) without holding its locks
// or knowing its types.
//
// Locking. Each call takes the locks it needs inside (cs_main, then the pool's lock) and holds
// none when it returns, so callers may hold their own locks (a wallet its wallet lock) around a
// call; they must not hold cs_main or the pool's lock (the whole order is in util/sync.h). The
// exceptions are named at the calls that wait for the notification thread (syncNotifications,
// syncNotificationsIfTipChanged) and at the calls that run the caller's code under a node lock
// (replayMempoolToNotifications, changeStoredSetting, overwriteRwSetting).
//
// Every call may run on any thread. Unknown hashes, heights outside the active chain, empty
// locators and absent outpoints are answered with false, none or empty coins, never an
// assertion. A node without a memory pool or fee estimator answers the pool and fee questions
// with the defaults each call names. The node context behind an interface must outlive it.

#include <blockfilter.h>
#include <common/settings.h>
#include <interfaces/types.h>
#include <kernel/block_info.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/amount.h>
#include <util/result.h>
#include <util/uint256.h>

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CBlock;
class CRPCCommand;
class CScheduler;
class Coin;
struct CBlockLocator;
struct SmartFeeDetails;
struct bilingual_str;
enum class MemPoolRemovalReason;
enum class ReplaceabilityState;
namespace node {
struct NodeContext;
enum class TransactionError : uint32_t;
} // namespace node

namespace interfaces {

class Handler;

/** What a block lookup fills for a block that is found; each request is an optional out-pointer,
 *  set with the builder calls. A lookup of an unknown block fills nothing and leaves `found`
 *  false. */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash)
    {
        m_hash = &hash;
        return *this;
    }
    FoundBlock& height(int& height)
    {
        m_height = &height;
        return *this;
    }
    FoundBlock& time(int64_t& time)
    {
        m_time = &time;
        return *this;
    }
    /** The largest block time of the chain up to and including the block. */
    FoundBlock& maxTime(int64_t& max_time)
    {
        m_max_time = &max_time;
        return *this;
    }
    /** The median time past of the block. */
    FoundBlock& mtpTime(int64_t& mtp_time)
    {
        m_mtp_time = &mtp_time;
        return *this;
    }
    FoundBlock& inActiveChain(bool& in_active_chain)
    {
        m_in_active_chain = &in_active_chain;
        return *this;
    }
    /** The locator of the block's own chain (LocatorForIndex). */
    FoundBlock& locator(CBlockLocator& locator)
    {
        m_locator = &locator;
        return *this;
    }
    /** The request filled for the block's successor in the active chain; that request stays
     *  unfound when the block is not in the active chain or is its tip. */
    FoundBlock& nextBlock(const FoundBlock& next_block)
    {
        m_next_block = &next_block;
        return *this;
    }
    /** The whole block, read from disk without cs_main held; a read failure leaves a null block
     *  (no header, no transactions) and the lookup still answers true. */
    FoundBlock& data(CBlock& data)
    {
        m_data = &data;
        return *this;
    }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_in_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    const FoundBlock* m_next_block{nullptr};
    CBlock* m_data{nullptr};
    //! Set by a lookup that found the block.
    mutable bool found{false};
};

/** Whether a settings update writes the settings file afterwards. */
enum class SettingsAction {
    WRITE,
    SKIP_WRITE,
};

/** Changes a setting's value in place (null: absent); answers whether to write the file, or
 *  nothing to report a failure. */
using SettingsUpdate = std::function<std::optional<SettingsAction>(common::SettingsValue&)>;

class Chain
{
public:
    virtual ~Chain() = default;

    // ---- Blocks and the active chain (each takes cs_main) ----------------------------------

    /** The active tip's height; none while the chain is empty. */
    virtual std::optional<int> getTipHeight() = 0;
    /** The hash of the active chain's block at `height`, which must be on the chain. */
    virtual uint256 getBlockHash(int height) = 0;
    /** Whether the active chain has a block at `height` whose data is on disk. */
    virtual bool hasBlockData(int height) = 0;
    /** Whether the block is in the block index; fills what `block` asks for when it is. */
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    /** The first block of the active chain whose largest time up to it is at least `min_time`
     *  and whose height is at least `min_height`; false (nothing filled) when there is none. */
    virtual bool findFirstBlockAfter(int64_t min_time, int min_height, const FoundBlock& block) = 0;
    /** The ancestor at `ancestor_height` of the block `block_hash` (the block itself at its own
     *  height); false when the block is unknown or has no ancestor at that height. */
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out) = 0;
    /** True when `ancestor_hash` is known and, if `block_hash` is known too, is that block or one
     *  of its ancestors; then fills `ancestor_out` for it. */
    virtual bool lookupAncestorOfHash(const uint256& block_hash, const uint256& ancestor_hash,
                                      const FoundBlock& ancestor_out) = 0;
    /** Fills each request for the block it names (the last common ancestor of the two blocks,
     *  the first block, the second block) when that block is known; true only when both blocks
     *  (and so their ancestor) are known. */
    virtual bool commonAncestorOf(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                                  const FoundBlock& block1_out, const FoundBlock& block2_out) = 0;
    /** The locator of a block of the active chain; empty for any other block. */
    virtual CBlockLocator getLocatorForBlock(const uint256& block_hash) = 0;
    /** The height of the newest block of `locator` (listed newest first) that is in the active
     *  chain; none when no entry is (an empty locator included). */
    virtual std::optional<int> locatorForkHeight(const CBlockLocator& locator) = 0;
    /** Whether every block from `block_hash` (or its ancestor at `max_height`, when the block is
     *  at or above it) down to `min_height` (or the genesis block) has its data on disk; false for
     *  an unknown block or a `max_height` below 0. */
    virtual bool hasBlocksInRange(const uint256& block_hash, int min_height, std::optional<int> max_height) = 0;
    /** Whether the node has ever pruned a block file. */
    virtual bool havePrunedBlocks() = 0;
    /** The height of the highest block of the active chain whose data is no longer stored; none
     *  when no block from height 1 up has been pruned. */
    virtual std::optional<int> getPruneHeight() = 0;
    /** Keeps pruning from the blocks from `first_height` on (none: no longer), in memory only,
     *  under the lock `id` of the client `holder` ("wallet [w]"): the lock's description, and
     *  the holder a user's change of `id` is refused for. The node drops the lock, with a warning
     *  naming `holder`, once it would take the block files more than one file past the prune
     *  target. False when the node does not prune or `id` names a lock `holder` did not set (a
     *  user's, an index's, another client's), which is left alone. */
    virtual bool keepBlocksFrom(const std::string& /*id*/, const std::string& /*holder*/,
                                std::optional<int> /*first_height*/)
    {
        return false;
    }
    /** Whether a chain state loaded from a UTXO snapshot is active and not yet validated in the
     *  background. */
    virtual bool hasSnapshotChain() = 0;
    virtual bool inInitialBlockDownload() = 0;
    /** Whether the node is still reading block files into its block index (a reindex) or
     *  importing them. */
    virtual bool isLoadingBlocks() = 0;
    /** Whether the node has been asked to shut down. */
    virtual bool shutdownRequested() = 0;
    /** The estimated share (0 to 1) of the chain's transactions verified at the block; 0 for an
     *  unknown block. */
    virtual double guessVerificationProgress(const uint256& block_hash) = 0;
    /** Whether an index of compact block filters of `filter_type` runs. */
    virtual bool blockFilterIndexAvailable(BlockFilterType filter_type) = 0;
    /** Whether any of `scripts` matches the block's filter of `filter_type` (false positives at
     *  the filter's rate); none when the index, the block or its filter is not available. */
    virtual std::optional<bool> filterMatchesAnyScript(BlockFilterType filter_type, const uint256& block_hash,
                                                       const FilterElementSet& scripts) = 0;

    // ---- Memory pool, relay and fees --------------------------------------------------------

    virtual bool mempoolContains(const Txid& txid) = 0;
    /** Whether the pool holds the transaction with a descendant of its own. */
    virtual bool hasMempoolDescendants(const Txid& txid) = 0;
    /** The in-pool ancestor count (itself included) and descendant count of a pool transaction,
     *  with the ancestors' virtual size and modified fees when asked; 0 and 0 (the optional
     *  outputs untouched) when it is not in the pool or there is no pool. */
    virtual void mempoolAncestryCounts(const Txid& txid, size_t& ancestors, size_t& descendants,
                                       size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) = 0;
    /** OPTED_IN when an input signals replaceability; otherwise, with a pool, UNDETERMINED for a
     *  transaction outside it, OPTED_IN when an in-pool ancestor signals, else NOT_OPTED_IN;
     *  without a pool, UNDETERMINED. */
    virtual ReplaceabilityState isRBFOptIn(const CTransaction& tx) = 0;
    /** For each outpoint, the fee a spender must add so that the unconfirmed transactions behind
     *  it reach `target_feerate`; each 0 without a pool. Worked out cluster by cluster: the
     *  outpoints of a cluster larger than MAX_PRICED_CLUSTER (policy/cluster_limit.h) are left
     *  out of the map. */
    virtual std::map<COutPoint, CAmount> bumpFeesPerOutpoint(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) = 0;
    /** A pool transaction's cluster (the transactions linked to it by spending, either way). */
    struct MempoolCluster {
        /** Shared by the transactions of one cluster within one answer; 0 outside the pool. */
        uint64_t id{0};
        /** Its transactions; 0 outside the pool, MAX_PRICED_CLUSTER + 1 for any larger one. */
        size_t size{0};
    };
    /** The cluster of each of `txids`, in the same order; all outside the pool without one. */
    virtual std::vector<MempoolCluster> mempoolClusters(const std::vector<Txid>& txids) = 0;
    /** The same for all outpoints together, shared ancestors counted once; 0 without a pool;
     *  none when it cannot be worked out (an enormous cluster). */
    virtual std::optional<CAmount> bumpFeeTotal(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) = 0;
    /** Fails with the pool's message when adding `tx` would break the pool's chain limits;
     *  succeeds without a pool. */
    virtual util::Result<void> checkMempoolChainLimits(const CTransactionRef& tx) = 0;
    /** The pool's ancestor and descendant count limits; 25 and 25 without a pool. */
    virtual void mempoolPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) = 0;
    /** The pool's current rolling minimum fee rate; 0 without a pool. */
    virtual CFeeRate mempoolMinimumFeeRate() = 0;
    /** The minimum relay fee rate; 0 without a pool. */
    virtual CFeeRate minRelayFeeRate() = 0;
    /** The incremental relay fee rate; the default one without a pool. */
    virtual CFeeRate incrementalRelayFeeRate() = 0;
    /** The dust relay fee rate in force; 250 per 1,000 virtual bytes without a pool. */
    virtual CFeeRate dustRelayFeeRate() = 0;
    /** The estimator's smart fee rate for `target` blocks, with its details when asked; 0 when
     *  there is no estimate or no estimator. */
    virtual CFeeRate smartFeeEstimate(int target, bool conservative, SmartFeeDetails* details = nullptr) = 0;
    /** The longest confirmation target the estimator tracks; 0 without an estimator. */
    virtual unsigned int maxEstimateTarget() = 0;
    /** Fills each entry with the coin of its outpoint in the active chain state seen through the
     *  pool (pool outputs included; a coin a pool transaction spends is still returned), or an
     *  empty coin (output value -1) when there is none. The node must have a pool. */
    virtual void fillCoins(std::map<COutPoint, Coin>& coins) = 0;
    /** Submits `tx` to the pool (refused above `max_tx_fee`, 0 for no cap) and with `relay`
     *  announces it; true when the pool accepted it or already had it, else false with the
     *  reason in `err_string`. Does not wait for the notification queue, so it may be called
     *  with a lock that the caller's notification callbacks take. */
    [[nodiscard]] virtual bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                                    std::string& err_string) = 0;
    /** False while the node imports or indexes block files or is in initial block download. */
    virtual bool readyToBroadcast() = 0;
    /** Submits `tx` like broadcastTransaction, then waits until the notification queue has
     *  delivered what the pool did with it, and names the kind of failure (OK on success).
     *  Must not be called with a lock that the caller's notification callbacks take. */
    virtual node::TransactionError broadcastTransactionAndWait(const CTransactionRef& tx, const CAmount& max_tx_fee,
                                                               bool relay, std::string& err_string) = 0;

    /** What findScriptCoins leaves out: outputs it would be pointless to spend now. */
    struct ScriptCoinsLeftOut {
        //! Outputs a pool transaction already spends (spending them again is a conflict).
        int spent_in_pool{0};
        //! Coinbase outputs not yet mature for the next block.
        int immature{0};
    };
    /** Adds to `coins` every unspent output paying one of `scripts`: the outputs of pool
     *  transactions, then (after flushing the active chain state) those of one walk of the
     *  coins database, without holding cs_main during the walk. The walk calls the node's RPC
     *  interruption point, which throws while the node shuts down. Outputs that a pool
     *  transaction already spends and coinbase outputs immature at the next block are left out
     *  and counted in `left_out`. False when the walk stopped early (a coin could not be read). */
    virtual bool findScriptCoins(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins,
                                 ScriptCoinsLeftOut& left_out) = 0;

    // ---- Settings ---------------------------------------------------------------------------

    /** Every value of setting `name` (without "-") from the forced settings, the command line,
     *  the settings file and the configuration files, list values spread into their elements. */
    virtual std::vector<common::SettingsValue> settingValues(const std::string& name) = 0;
    /** The setting's value in the settings file; null when the file has none. */
    virtual common::SettingsValue storedSetting(const std::string& name) = 0;
    /** Runs `update` under the option store's lock on the settings file's value of `name` (null
     *  when absent); a value left null is removed, any other is stored. Then false when `update`
     *  gave no action, true for SKIP_WRITE, and for WRITE whether the file was written (false
     *  when the settings file is disabled by -nosettings). `update` must not call back into the
     *  option store. */
    [[nodiscard]] virtual bool changeStoredSetting(const std::string& name, const SettingsUpdate& update) = 0;
    /** changeStoredSetting with an update that replaces the value by `value` and answers `action`. */
    [[nodiscard]] virtual bool overwriteRwSetting(const std::string& name, common::SettingsValue value,
                                                  SettingsAction action = SettingsAction::WRITE) = 0;

    // ---- The user and the RPC server --------------------------------------------------------

    /** A start-up progress message (translated text) for the splash screen or the log. */
    virtual void showInitMessage(const std::string& message) = 0;
    virtual void showInitWarning(const bilingual_str& message) = 0;
    virtual void showInitError(const bilingual_str& message) = 0;
    /** Shows `message` among the node's warnings (the window's warning bar, the RPC warnings) as
     *  the warning of `source`, replacing that source's earlier one; none withdraws it. */
    virtual void setClientWarning(const std::string& /*source*/, std::optional<bilingual_str> /*message*/) {}
    /** A progress report; a `progress` of 100 closes the progress display. */
    virtual void showProgressUpdate(const std::string& title, int progress, bool resume_possible) = 0;
    /** Asks the user through the interface's question signal (style: the message-box flags);
     *  true for OK. The graphical interface blocks until answered; false without a handler. */
    virtual bool askQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                             const std::string& caption, unsigned int style) = 0;
    /** Registers a copy of `command` in the node's RPC table that calls `command` (which the
     *  caller keeps alive) until the registration is withdrawn; destroying or disconnecting the
     *  handler withdraws it. Only before the RPC server starts (later it throws a
     *  NonFatalCheckError), and the handler must go only after the server has stopped. */
    virtual std::unique_ptr<Handler> registerRpcCommand(const CRPCCommand& command) = 0;
    /** Runs `func` once after `seconds` on the RPC timer of that name (RPCRunLater); a timer of
     *  the same name still pending is cancelled. Throws when no timer interface is installed. */
    virtual void rpcRunLater(const std::string& name, std::function<void()> func, int64_t seconds) = 0;

    // ---- Notifications ----------------------------------------------------------------------

    /** The receiver of the chain's notifications, in the node's order, one at a time on the
     *  notification thread. Every operation does nothing by default; the order is fixed. */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& /*tx*/) {}
        /** A removal for any reason but confirmation: blockConnected reports those. */
        virtual void transactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/) {}
        /** `block.data` is the block; `block.chain_time_max` its largest chain time. */
        virtual void blockConnected(ChainstateRole /*role*/, const BlockInfo& /*block*/) {}
        virtual void blockDisconnected(const BlockInfo& /*block*/) {}
        /** The active tip moved (several moves may come as one). */
        virtual void tipUpdated() {}
        virtual void chainStateFlushed(ChainstateRole /*role*/, const CBlockLocator& /*locator*/) {}
    };

    /** Delivers the node's notifications to `notifications`, which the subscription keeps alive.
     *  Destroying (or disconnecting) the handler unsubscribes: it waits for a delivery running on
     *  the notification thread, after which nothing more arrives and the receiver is released.
     *  So a handler must never be destroyed while holding a lock that the receiver's callbacks
     *  take (a wallet's lock): that wait would deadlock. From inside a callback it does not wait. */
    virtual std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications) = 0;
    /** Returns once every notification queued before the call has been delivered. Never call it
     *  from the notification thread, or with cs_main or a lock the callbacks take. */
    virtual void syncNotifications() = 0;
    /** syncNotifications, unless `old_tip` (non-null) is the active tip already. */
    virtual void syncNotificationsIfTipChanged(const uint256& old_tip) = 0;
    /** Calls `notifications.transactionAddedToMempool` for every pool transaction, parents
     *  before children, all under cs_main and the pool's lock, so that no removal can overtake
     *  an addition. The callbacks therefore run with those locks held: a receiver with a lock of
     *  its own that the callbacks take (a wallet's lock) must hold it around this call, since
     *  that lock comes before the node's (the lock order in util/sync.h). Nothing without a
     *  pool. */
    virtual void replayMempoolToNotifications(Notifications& notifications) = 0;

    /** The node behind this interface; null for an interface without one. */
    virtual node::NodeContext* nodeContext() { return nullptr; }
};

/** What the node's start-up and shutdown drive: the wallets, or any other client of the chain.
 *  Each operation runs on the start-up or shutdown thread, once, in the order of the node's life:
 *  registerRpcs, verifyWallets, loadStartupWallets, startWallets; then flushWallets, stopWallets. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;

    /** Puts the client's own context into an RPC request's context holder; a client without
     *  one leaves the holder as it is. */
    virtual void fillContext(std::any& /*context*/) {}
    /** Registers the client's RPC commands; before the RPC server starts. */
    virtual void registerRpcs() = 0;
    /** Checks what will be loaded; false ends the start-up (the error has been shown). */
    [[nodiscard]] virtual bool verifyWallets() = 0;
    /** Loads what is to be loaded at start-up, after the chain state; false ends the start-up. */
    [[nodiscard]] virtual bool loadStartupWallets() = 0;
    /** Starts the periodic tasks on the node's scheduler, once the node runs. */
    virtual void startWallets(CScheduler& scheduler) = 0;
    /** Flushes what is written to disk, early in shutdown. */
    virtual void flushWallets() = 0;
    /** Stops and releases everything loaded, late in shutdown. */
    virtual void stopWallets() = 0;
    /** Sets the process's mock time (seconds; 0 ends mocking). */
    virtual void setMockTime(int64_t time) = 0;
    /** Moves the tasks queued on the scheduler given to startWallets that much earlier. */
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
};

/** The node's chain interface over `node` (its chainman must be set). */
std::unique_ptr<Chain> MakeChainInterface(node::NodeContext& node);

} // namespace interfaces

#endif
