// The node's chain interface: the block index and active chain under cs_main, the memory pool
// and fee estimator of the node context, the option store, the user-interface signals, the RPC
// table, and the validation notifications adapted for chain clients.

#include <interfaces/chain.h>

#include <blockfilter.h>
#include <coins/coins.h>
#include <common/args.h>
#include <common/messages.h>
#include <index/blockfilterindex.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <kernel/mempool_limits.h>
#include <kernel/tx_verify.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <node/ui_interface.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <rpc/blockchain_scan.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/translation.h>
#include <validation.h>
#include <validation_disconnect.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <utility>

namespace interfaces {
namespace {

/** Fills `block` for `index` (null: nothing, false). Requested block data is read with cs_main
 *  released, since a read can take long and needs no lock; `lock` holds cs_main on entry and on
 *  return. Data that does not read, or whose transactions are not those the block's header
 *  commits to (ReadIntactBlock), is handed over as a null block, never as the block's: a client
 *  scanning it would take changed transactions for its own. Such a record is dropped, so that the
 *  block is fetched again from a peer and a later read takes the good copy. */
// Lets go of and retakes the caller's cs_main hold, which the analysis cannot follow through `lock`.
bool FillBlock(const CBlockIndex* index, const FoundBlock& block, UniqueLock<RecursiveMutex>& lock,
               const CChain& active, node::BlockManager& blockman,
               const Consensus::Params& consensus) NO_THREAD_SAFETY_ANALYSIS
{
    // A null index leaves the request untouched, its found flag included, so lookups can pass
    // their result on without testing it first.
    if (!index) return false;
    // The plain fields are copied before any block data is read, while cs_main is still held
    // without a break, so they describe one state of the chain.
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = int64_t{index->nTime};
    if (block.m_max_time) *block.m_max_time = int64_t{index->nTimeMax};
    if (block.m_mtp_time) *block.m_mtp_time = MedianTimePastOf(*index);
    if (block.m_in_active_chain) *block.m_in_active_chain = active.Contains(index);
    if (block.m_locator) *block.m_locator = LocatorForIndex(index);
    if (block.m_next_block) {
        // The result is ignored on purpose: at the tip there is no successor, and the nested
        // request simply stays not found. The nested call may itself release cs_main if it asks
        // for data.
        FillBlock(active.Successor(index), *block.m_next_block, lock, active, blockman, consensus);
    }
    if (block.m_data) {
        // Remembers where the record lies before the lock is released, so that a record moved or
        // rewritten in the meantime can be told apart from the one that was read.
        const std::pair position{index->nFile, index->nDataPos};
        lock.unlock();
        const bool read = ReadIntactBlock(blockman, consensus, *block.m_data, *index);
        lock.lock();
        if (!read) {
            block.m_data->SetNull();
            // A record stored anew while the read ran is the good copy, not the one read.
            if ((index->nStatus & BLOCK_HAVE_DATA) && std::pair{index->nFile, index->nDataPos} == position) {
                // The entry is looked up again by hash because dropping data needs a mutable entry
                // and index is const. The Assert holds since the entry came from this block index.
                blockman.DropUnreadableBlockData(*Assert(blockman.LookupBlockIndex(index->GetBlockHash())));
            }
        }
    }
    // Also set when the data could not be read. A caller that asked for data has to test the block
    // for null as well.
    block.found = true;
    return true;
}

/** Hands the validation notifications a chain client cares about to its receiver, which it
 *  keeps alive. Registered with the hub by shared pointer, so the hub keeps the proxy alive
 *  while a delivery to it runs. */
class NotificationsProxy final : public CValidationInterface
{
public:
    // Takes shared ownership, so the receiver lives at least as long as the proxy.
    explicit NotificationsProxy(std::shared_ptr<Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)}
    {
    }

protected:
    // The unnamed last parameter is dropped here and in the removal below; clients get just the
    // transaction, and for a removal its reason.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        // The entry's file position changes under cs_main; the record copies it.
        const BlockInfo info = WITH_LOCK(::cs_main, return kernel::BlockInfoFromIndex(index, block.get()));
        // Runs after WITH_LOCK has released cs_main, so this call does not make the receiver work
        // under that lock.
        m_notifications->blockConnected(role, info);
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        const BlockInfo info = WITH_LOCK(::cs_main, return kernel::BlockInfoFromIndex(index, block.get()));
        m_notifications->blockDisconnected(info);
    }
    // Clients learn that the tip moved but not where to; one that needs the new tip has to ask the
    // chain.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { m_notifications->tipUpdated(); }
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    const std::shared_ptr<Chain::Notifications> m_notifications;
};

/** A subscription: unsubscribing goes through the hub, which waits for a delivery running on
 *  another thread and then drops its reference, releasing the proxy and with it the receiver. */
class NotificationsHandler final : public Handler
{
public:
    // The proxy is created first and registered in the body, once both members exist. From then on
    // deliveries can arrive on another thread.
    NotificationsHandler(ValidationSignals& signals, std::shared_ptr<Chain::Notifications> notifications)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications))}
    {
        m_signals.RegisterSharedInterface(m_proxy);
    }
    ~NotificationsHandler() override { disconnect(); }

    // Can be called repeatedly: the first call clears the pointer and later ones, the destructor's
    // included, return at once.
    void disconnect() override
    {
        if (!m_proxy) return;
        // Unregistering comes before the reset because the hub identifies the subscription by this
        // pointer.
        m_signals.UnregisterSharedInterface(m_proxy);
        m_proxy.reset();
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

/** An RPC registration: the table holds this handler's copy of the command, whose actor calls
 *  the caller's command until the registration is withdrawn. */
class RpcHandler final : public Handler
{
public:
    // Keeps a pointer to the caller's command besides the copy, so the caller's object has to
    // outlive the registration.
    explicit RpcHandler(const CRPCCommand& command) : m_command{command}, m_wrapped{&command}
    {
        // The lambda captures this and the table stores the address of m_command, so a handler
        // must stay at one address while registered. registerRpcCommand ensures that by creating
        // it on the heap.
        m_command.actor = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            // After withdrawal the actor answers false, which means that this command did not
            // handle the request.
            if (!m_wrapped) return false;
            return m_wrapped->actor(request, result, last_handler);
        };
        g_rpc_table.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandler() override { disconnect(); }

    void disconnect() override
    {
        if (!m_wrapped) return;
        // Cleared before the table entry is removed, so a call that still reaches the actor no
        // longer touches the caller's command. The null pointer also marks the handler as
        // disconnected.
        m_wrapped = nullptr;
        g_rpc_table.removeCommand(m_command.name, &m_command);
    }

private:
    CRPCCommand m_command;
    const CRPCCommand* m_wrapped;
};

class ChainImpl final : public Chain
{
public:
    // Keeps a reference, so the node context has to outlive the interface. Components are looked
    // up in it on each call, which lets them be created after this object.
    explicit ChainImpl(node::NodeContext& node) : m_node{node} {}

    // ---- Blocks and the active chain ------------------------------------------------------

    std::optional<int> getTipHeight() override
    {
        LOCK(::cs_main);
        const int height = active().Height();
        // An empty chain has height -1, which is reported as no value.
        if (height < 0) return std::nullopt;
        return height;
    }

    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        // The height must lie on the active chain; anything else trips the Assert. Callers that
        // are unsure can start from getTipHeight, but the chain may shorten between the two calls.
        return Assert(active()[height])->GetBlockHash();
    }

    bool hasBlockData(int height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block = active()[height];
        // A height outside the chain gives a null entry and so false, unlike in getBlockHash.
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }

    bool findBlock(const uint256& hash, const FoundBlock& block) override
    {
        // WAIT_LOCK gives the lock a name, which FillBlock needs to release and retake it around a
        // disk read. The other lookups that fill a FoundBlock do the same.
        WAIT_LOCK(::cs_main, lock);
        return FillBlock(blockman().LookupBlockIndex(hash), block, lock, active(), blockman(),
                         chainman().GetConsensus());
    }

    bool findFirstBlockAfter(int64_t min_time, int min_height, const FoundBlock& block) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CChain& chain = active();
        // When no block satisfies both the time and the height, the search yields null and the
        // method returns false.
        return FillBlock(chain.FirstBlockAtOrAfter(min_time, min_height), block, lock, chain, blockman(),
                         chainman().GetConsensus());
    }

    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CBlockIndex* block = blockman().LookupBlockIndex(block_hash);
        // An unknown block, or a height above it, ends as a null ancestor and a false result. The
        // walk follows the block's own branch, which need not be the active chain.
        const CBlockIndex* ancestor = block ? block->GetAncestor(ancestor_height) : nullptr;
        return FillBlock(ancestor, ancestor_out, lock, active(), blockman(), chainman().GetConsensus());
    }

    bool lookupAncestorOfHash(const uint256& block_hash, const uint256& ancestor_hash,
                              const FoundBlock& ancestor_out) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CBlockIndex* block = blockman().LookupBlockIndex(block_hash);
        const CBlockIndex* ancestor = blockman().LookupBlockIndex(ancestor_hash);
        // Takes the block's ancestor at the candidate's height and compares the two. A candidate
        // above the block, or on another branch, fails this test, while a block counts as its own
        // ancestor.
        if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return FillBlock(ancestor, ancestor_out, lock, active(), blockman(), chainman().GetConsensus());
    }

    bool commonAncestorOf(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                          const FoundBlock& block1_out, const FoundBlock& block2_out) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CBlockIndex* block1 = blockman().LookupBlockIndex(block_hash1);
        const CBlockIndex* block2 = blockman().LookupBlockIndex(block_hash2);
        // Worked out before the first FillBlock, which may release cs_main. The calls below then
        // describe the same three entries whatever happens in between.
        const CBlockIndex* ancestor = block1 && block2 ? LastCommonAncestor(block1, block2) : nullptr;
        // Every request is filled for what exists, so no short-circuit.
        const bool found_ancestor =
            FillBlock(ancestor, ancestor_out, lock, active(), blockman(), chainman().GetConsensus());
        const bool found1 = FillBlock(block1, block1_out, lock, active(), blockman(), chainman().GetConsensus());
        const bool found2 = FillBlock(block2, block2_out, lock, active(), blockman(), chainman().GetConsensus());
        return found_ancestor && found1 && found2;
    }

    CBlockLocator getLocatorForBlock(const uint256& block_hash) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block = blockman().LookupBlockIndex(block_hash);
        // A block off the active chain gives an empty locator.
        if (!active().Contains(block)) return {};
        return LocatorForIndex(block);
    }

    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override
    {
        LOCK(::cs_main);
        // Locators list hashes from the newest block back, so the first one on the active chain is
        // the highest match. If the blocks at 105 and 104 were reorganised away and 103 was not,
        // the answer is 103.
        for (const uint256& hash : locator.vHave) {
            const CBlockIndex* block = blockman().LookupBlockIndex(hash);
            if (active().Contains(block)) return block->nHeight;
        }
        return std::nullopt;
    }

    bool hasBlocksInRange(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block = blockman().LookupBlockIndex(block_hash);
        // Starts at max_height when the block lies at or above it, otherwise at the block itself.
        if (block && max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        // Walks towards genesis and gives up at the first block without data. With a block at 100,
        // a minimum of 80 and a maximum of 90, it checks 90 down to 80; data missing at 85 gives
        // false. An unknown hash also gives false.
        for (; block && (block->nStatus & BLOCK_HAVE_DATA); block = block->pprev) {
            // Reaching genesis counts as success, so a negative minimum behaves like 0.
            if (block->nHeight <= min_height || !block->pprev) return true;
        }
        return false;
    }

    bool havePrunedBlocks() override
    {
        LOCK(::cs_main);
        return blockman().m_have_pruned;
    }

    std::optional<int> getPruneHeight() override
    {
        LOCK(::cs_main);
        return node::GetPruneHeight(blockman(), active());
    }

    bool keepBlocksFrom(const std::string& id, const std::string& holder, std::optional<int> first_height) override
    {
        LOCK(::cs_main);
        // Without pruning there is nothing to hold back, and false tells the client that no lock
        // was set.
        if (!blockman().IsPruneMode()) return false;
        if (!first_height) {
            // Given up, the lock leaves no inactive entry behind for listprunelocks to show; a
            // lock of that id that another client or no client set is not this client's to give
            // up.
            auto& locks = blockman().m_prune_locks;
            const auto it = locks.find(id);
            // Giving up a lock that does not exist succeeds, so a client can release without
            // remembering whether it ever set one.
            if (it == locks.end()) return true;
            if (it->second.holder != holder) return false;
            locks.erase(it);
            return true;
        }
        node::PruneLockInfo lock{.desc = holder, .temporary = true, .bounded_by_target = true, .holder = holder};
        // Negative heights become 0, since the cast to an unsigned type would otherwise turn them
        // into a lock far above the chain.
        lock.height_first = static_cast<uint64_t>(std::max(*first_height, 0));
        // A temporary lock never reaches the block-tree database; only a lock of that id of
        // another holder refuses it.
        return blockman().UpdatePruneLock(id, lock, /*sync=*/false);
    }

    bool hasSnapshotChain() override
    {
        LOCK(::cs_main);
        // True just for the time between activating a snapshot and finishing its validation.
        return chainman().IsSnapshotActive() && !chainman().IsSnapshotValidated();
    }

    bool inInitialBlockDownload() override { return chainman().InInitialBlockDownload(); }
    bool isLoadingBlocks() override { return blockman().LoadingBlocks(); }

    // A node context without a shutdown signal counts as not shutting down.
    bool shutdownRequested() override { return m_node.shutdown_signal && bool{*m_node.shutdown_signal}; }

    double guessVerificationProgress(const uint256& block_hash) override
    {
        LOCK(::cs_main);
        const double progress = chainman().GuessVerificationProgress(blockman().LookupBlockIndex(block_hash));
        // The estimate is clamped so that clients can show it as a fraction without checking its
        // range.
        return std::clamp(progress, 0.0, 1.0);
    }

    bool blockFilterIndexAvailable(BlockFilterType filter_type) override
    {
        return GetBlockFilterIndex(filter_type) != nullptr;
    }

    std::optional<bool> filterMatchesAnyScript(BlockFilterType filter_type, const uint256& block_hash,
                                               const FilterElementSet& scripts) override
    {
        const BlockFilterIndex* index = GetBlockFilterIndex(filter_type);
        if (!index) return std::nullopt;
        // cs_main covers the lookup alone; the filter is then fetched and matched without it.
        const CBlockIndex* block = WITH_LOCK(::cs_main, return blockman().LookupBlockIndex(block_hash));
        BlockFilter filter;
        // No value means that the question could not be answered, because the index, the block or
        // its filter is missing. A client must not read that as no match, or it would skip blocks
        // it should scan.
        if (!block || !index->LookupFilter(block, filter)) return std::nullopt;
        // These filters can report false matches but not false misses: true means the block is
        // worth reading, false means that none of the scripts is in it.
        return filter.Filter().MatchAny(scripts);
    }

    // ---- Memory pool, relay and fees ------------------------------------------------------

    bool mempoolContains(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->exists(GenTxid::Txid(txid.ToUint256()));
    }

    bool hasMempoolDescendants(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        // The entry's own descendants: the ancestry counts give those of its cluster's roots.
        LOCK(m_node.mempool->cs);
        const CTxMemPoolEntry* entry = m_node.mempool->GetEntry(txid.ToUint256());
        // The count includes the transaction itself, so 1 means no descendants.
        return entry && entry->GetCountWithDescendants() > 1;
    }

    void mempoolAncestryCounts(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestor_size,
                               CAmount* ancestor_fees) override
    {
        // Zeroed first, so without a pool the counts are 0. The two optional outputs are not
        // touched in that case, and a caller has to initialise them.
        ancestors = descendants = 0;
        if (!m_node.mempool) return;
        m_node.mempool->GetAncestryCounts(txid.ToUint256(), ancestors, descendants, ancestor_size, ancestor_fees);
    }

    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override
    {
        // Without a pool the answer rests on the transaction's own signal alone, as unconfirmed
        // ancestors cannot be looked up.
        if (!m_node.mempool) return SignalsReplaceability(tx);
        LOCK(m_node.mempool->cs);
        return IsRBFOptIn(tx, *m_node.mempool);
    }

    std::map<COutPoint, CAmount> bumpFeesPerOutpoint(const std::vector<COutPoint>& outpoints,
                                                     const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            std::map<COutPoint, CAmount> none;
            // Still returns an entry for each outpoint, with no fee to add, so callers can look up
            // what they asked for whether or not a pool exists.
            for (const COutPoint& outpoint : outpoints) none.emplace(outpoint, 0);
            return none;
        }
        return node::BumpFeesByCluster(*m_node.mempool, outpoints, target_feerate);
    }

    std::vector<MempoolCluster> mempoolClusters(const std::vector<Txid>& txids) override
    {
        if (!m_node.mempool) return std::vector<MempoolCluster>(txids.size());
        std::vector<uint256> hashes;
        hashes.reserve(txids.size());
        for (const Txid& txid : txids) hashes.push_back(txid.ToUint256());
        std::vector<MempoolCluster> result;
        result.reserve(txids.size());
        for (const node::ClusterOf& cluster : node::FindClusters(*m_node.mempool, hashes)) {
            // Shifts the cluster index by one so that 0 can mean that the transaction is in no
            // cluster: index 0 is reported as 1. Results are matched to the txids by position,
            // which is why the branch without a pool returns a vector of the same length.
            result.push_back({cluster.index ? *cluster.index + 1 : 0, cluster.size});
        }
        return result;
    }

    std::optional<CAmount> bumpFeeTotal(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        // Without a pool there are no unconfirmed ancestors to pay for, so the total is a real 0.
        // No value is kept for an estimate that could not be made.
        if (!m_node.mempool) return 0;
        node::AncestorBumpEstimator estimator{*m_node.mempool, outpoints};
        // Not ready gives no value.
        return estimator.BumpFeeTotal(target_feerate);
    }

    util::Result<void> checkMempoolChainLimits(const CTransactionRef& tx) override
    {
        // With no pool there are no limits to break, so the check succeeds.
        if (!m_node.mempool) return {};
        LOCK(m_node.mempool->cs);
        // Passing 0 for both sigop arguments makes the size depend on the transaction's weight
        // alone.
        return m_node.mempool->CheckPackageChainLimits({tx}, GetTransactionVirtualSize(*tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0));
    }

    void mempoolPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        const kernel::MemPoolLimits limits =
            m_node.mempool ? m_node.mempool->CopyOptions().limits : kernel::MemPoolLimits{};
        // The pool compares counts as unsigned values, so a negative limit means none.
        const auto as_unsigned = [](int64_t limit) {
            // Values outside the unsigned range become its maximum: -1 gives 4294967295, while 25
            // stays 25.
            return limit < 0 || limit > int64_t{std::numeric_limits<unsigned int>::max()}
                       ? std::numeric_limits<unsigned int>::max()
                       : static_cast<unsigned int>(limit);
        };
        limit_ancestor_count = as_unsigned(limits.ancestor_count);
        limit_descendant_count = as_unsigned(limits.descendant_count);
    }

    CFeeRate mempoolMinimumFeeRate() override
    {
        if (!m_node.mempool) return {};
        // The pool's size limit is passed along because the rolling minimum depends on how full
        // the pool is relative to it.
        return m_node.mempool->RollingMinFeeRate(static_cast<uint64_t>(m_node.mempool->CopyOptions().max_size_bytes));
    }

    CFeeRate minRelayFeeRate() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->CopyOptions().min_relay_feerate;
    }

    CFeeRate incrementalRelayFeeRate() override
    {
        // Falls back to the default policy rate and not to zero as the two methods above do, so a
        // wallet without a pool still computes a usable fee increment. The dust rate below does
        // likewise.
        if (!m_node.mempool) return CFeeRate{kernel::DEFAULT_INCREMENTAL_RELAY_FEE};
        return m_node.mempool->CopyOptions().incremental_relay_feerate;
    }

    CFeeRate dustRelayFeeRate() override
    {
        if (!m_node.mempool) return CFeeRate{DUST_RELAY_TX_FEE};
        return m_node.mempool->GetDustRelayFeerate();
    }

    CFeeRate smartFeeEstimate(int target, bool conservative, SmartFeeDetails* details) override
    {
        // A zero fee rate stands for no estimate here, and details stays as the caller passed it.
        if (!m_node.fee_estimator) return {};
        return m_node.fee_estimator->estimateSmartFee(target, details, conservative);
    }

    unsigned int maxEstimateTarget() override
    {
        if (!m_node.fee_estimator) return 0;
        // The long horizon reaches the furthest targets, so its highest one bounds what can be
        // asked of smartFeeEstimate. 0 means that there is no estimator.
        return m_node.fee_estimator->HighestTargetTracked(FeeEstimateHorizon::HORIZON_LONG);
    }

    void fillCoins(std::map<COutPoint, Coin>& coins) override { node::FindCoins(m_node, coins); }

    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                              std::string& err_string) override
    {
        // No wait for the notification queue: the caller may hold a lock its callbacks take.
        const node::TransactionError error =
            node::BroadcastTransaction(m_node, tx, err_string, max_tx_fee, relay, /*wait_callback=*/false);
        if (error == node::TransactionError::OK) return true;
        // Only refusals by the pool fill the text; the other failures name themselves.
        if (err_string.empty()) err_string = common::TransactionErrorString(error).original;
        return false;
    }

    bool readyToBroadcast() override
    {
        return !blockman().LoadingBlocks() && !chainman().InInitialBlockDownload();
    }

    node::TransactionError broadcastTransactionAndWait(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                                       std::string& err_string) override
    {
        // Waits for the notification callbacks, so the caller must not hold a lock that one of
        // them takes, cs_main included. broadcastTransaction is the variant for callers that do
        // hold locks.
        return node::BroadcastTransaction(m_node, tx, err_string, max_tx_fee, relay, /*wait_callback=*/true);
    }

    // Combines outputs from the pool with those of the confirmed coin set, then removes the ones
    // that cannot be spent in the next block and counts them in left_out. An output that is both
    // spent and immature would count as spent, because that test comes first.
    bool findScriptCoins(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins,
                         ScriptCoinsLeftOut& left_out) override
    {
        // Declared outside the locked block so that the long scan can run after cs_main has been
        // released.
        std::unique_ptr<CCoinsViewDBCursor> cursor;
        {
            LOCK(::cs_main);
            if (m_node.mempool) m_node.mempool->FindOutputsPayingScripts(scripts, coins);
            Chainstate& active = chainman().ActiveChainstate();
            // The cursor reads the database and not the coins cache, so the cache has to be
            // written out first. Flushing and opening the cursor under one hold of cs_main keeps a
            // new block from slipping in between.
            active.ForceFlushStateToDisk();
            cursor = active.CoinsDB().DBCursor();
            CHECK_NONFATAL(cursor);
        }
        std::atomic<int> progress{0};
        // Stays false for the whole scan, so from here the scan can be stopped only through the
        // interruption point.
        const std::atomic<bool> abort{false};
        int64_t count{0};
        const std::set<CScript, CScriptLess> needles{scripts.begin(), scripts.end()};
        // Calling an empty std::function throws, so a node without an interruption point gets one
        // that does nothing.
        const std::function<void()> interruption_point =
            m_node.rpc_interruption_point ? m_node.rpc_interruption_point : [] {};
        // On false the scan did not finish, and coins may hold a partial result that has not been
        // filtered.
        if (!FindScriptPubKey(progress, abort, count, *cursor, needles, coins, interruption_point)) return false;
        // Frees the database cursor before cs_main is taken again, instead of holding it to the
        // end of the method.
        cursor.reset();

        // One spent or immature input makes the pool refuse the whole transaction, so such
        // outputs are dropped here rather than left for the broadcast to trip over.
        LOCK(::cs_main);
        // The earliest block that can include a spend is the one after the tip. With a maturity of
        // 100, a coinbase from height 900 is dropped at tip 998 (999 - 900 = 99) and kept at tip
        // 999.
        const int spend_height = active().Height() + 1;
        for (auto it = coins.begin(); it != coins.end();) {
            if (m_node.mempool && m_node.mempool->IsOutpointSpent(it->first)) {
                ++left_out.spent_in_pool;
                // erase returns the next element, so the iterator is advanced here and not in the
                // loop header.
                it = coins.erase(it);
            } else if (it->second.IsCoinBase() &&
                       spend_height - static_cast<int>(it->second.nHeight) < COINBASE_MATURITY) {
                ++left_out.immature;
                it = coins.erase(it);
            } else {
                ++it;
            }
        }
        return true;
    }

    // ---- Settings -------------------------------------------------------------------------

    std::vector<common::SettingsValue> settingValues(const std::string& name) override
    {
        return args().GetSettingValues(name);
    }

    common::SettingsValue storedSetting(const std::string& name) override
    {
        return args().WithSettingsLocked([&](const common::Settings& settings) {
            const auto it = settings.rw_settings.find(name);
            // Looks at the stored settings alone, unlike settingValues. A name that is not stored
            // gives a null value.
            return it == settings.rw_settings.end() ? common::SettingsValue{} : it->second;
        });
    }

    // Reads, changes and stores one setting under a single settings lock, so no other change can
    // come in between. A null value after the update means that the setting is deleted. An update
    // that returns no action should leave the value alone, because any change it made stays in
    // memory although the method returns false.
    bool changeStoredSetting(const std::string& name, const SettingsUpdate& update) override
    {
        const std::optional<SettingsAction> action =
            args().WithSettingsLocked([&](common::Settings& settings) -> std::optional<SettingsAction> {
                const auto it = settings.rw_settings.find(name);
                if (it != settings.rw_settings.end()) {
                    std::optional<SettingsAction> answer = update(it->second);
                    if (it->second.IsNull()) settings.rw_settings.erase(it);
                    return answer;
                }
                // Works on a local value, so a name that is not stored does not gain a null entry
                // when the update leaves it null.
                common::SettingsValue value;
                std::optional<SettingsAction> answer = update(value);
                if (!value.IsNull()) settings.rw_settings[name] = std::move(value);
                return answer;
            });
        if (!action) return false;
        // The change is kept in memory and counts as a success, but it reaches the file only with
        // some later write.
        if (*action == SettingsAction::SKIP_WRITE) return true;
        // With -nosettings there is no file to write; writing would throw.
        if (!args().SettingsFilePath()) return false;
        return args().WriteSettingsFile();
    }

    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, SettingsAction action) override
    {
        return changeStoredSetting(name, [&](common::SettingsValue& setting) {
            // Moving is possible because changeStoredSetting calls the update exactly once. A null
            // value deletes the setting.
            setting = std::move(value);
            return action;
        });
    }

    // ---- The user and the RPC server ------------------------------------------------------

    void showInitMessage(const std::string& message) override { g_node_ui_signals.InitMessage(message); }
    void showInitWarning(const bilingual_str& message) override { ShowInitWarning(message); }
    void showInitError(const bilingual_str& message) override { ShowInitError(message); }
    // Each source has at most one message: a new one replaces the old, and no value withdraws it.
    // The combined warning is then rebuilt from what remains, so withdrawing one source's message
    // leaves the others showing.
    void setClientWarning(const std::string& source, std::optional<bilingual_str> message) override
    {
        if (!m_node.warnings) return;
        // The node keeps one message per warning: the sources' messages are joined into it.
        bilingual_str joined;
        {
            LOCK(m_client_warnings_mutex);
            if (message) {
                m_client_warnings[source] = std::move(*message);
            } else {
                m_client_warnings.erase(source);
            }
            // The map orders messages by source name, so the combined text does not depend on
            // which source reported first.
            for (const auto& [name, text] : m_client_warnings) {
                if (!joined.empty()) joined += Untranslated(" ");
                joined += text;
            }
        }
        if (joined.empty()) {
            m_node.warnings->Remove(node::Warning::CLIENT_STORAGE);
        } else {
            m_node.warnings->Add(node::Warning::CLIENT_STORAGE, std::move(joined), /*replace=*/true);
        }
    }
    void showProgressUpdate(const std::string& title, int progress, bool resume_possible) override
    {
        g_node_ui_signals.ShowProgress(title, progress, resume_possible);
    }
    bool askQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                     const std::string& caption, unsigned int style) override
    {
        return g_node_ui_signals.ThreadSafeQuestion(message, non_interactive_message, caption, style);
    }

    std::unique_ptr<Handler> registerRpcCommand(const CRPCCommand& command) override
    {
        // The returned handler is the registration itself: destroying it withdraws the command.
        return std::make_unique<RpcHandler>(command);
    }

    void rpcRunLater(const std::string& name, std::function<void()> func, int64_t seconds) override
    {
        RPCRunLater(name, std::move(func), seconds);
    }

    // ---- Notifications --------------------------------------------------------------------

    std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications) override
    {
        // As with RPC commands, the subscription lasts as long as the returned handler, or until
        // its disconnect is called.
        return std::make_unique<NotificationsHandler>(signals(), std::move(notifications));
    }

    // Block deliveries take cs_main in NotificationsProxy, so waiting here with cs_main held could
    // deadlock.
    void syncNotifications() override { signals().SyncWithValidationInterfaceQueue(); }

    void syncNotificationsIfTipChanged(const uint256& old_tip) override
    {
        // A null hash means that the caller knows no tip, so it always waits. Otherwise an
        // unchanged tip saves the wait. The lock is confined to this block because cs_main has to
        // be free again before the wait below.
        if (!old_tip.IsNull()) {
            LOCK(::cs_main);
            const CBlockIndex* tip = active().Tip();
            if (tip && tip->GetBlockHash() == old_tip) return;
        }
        signals().SyncWithValidationInterfaceQueue();
    }

    void replayMempoolToNotifications(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        // Under the pool's lock throughout: a removal queued meanwhile would otherwise reach the
        // receiver before the addition it undoes. cs_main first, as everywhere (util/sync.h): the
        // receiver's callbacks may ask the chain, which takes cs_main.
        LOCK(::cs_main);
        LOCK(m_node.mempool->cs);
        // Ordered by depth, so a receiver hears of a parent before the transactions that spend it.
        for (const CTxMemPool::txiter& entry : m_node.mempool->EntriesByDepthAndFeerate()) {
            notifications.transactionAddedToMempool(entry->GetSharedTx());
        }
    }

    node::NodeContext* nodeContext() override { return &m_node; }

private:
    // These accessors abort when a component is absent, so the block and settings methods need a
    // complete node. The pool, fee estimator and warnings are instead tested for null where they
    // are used.
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    node::BlockManager& blockman() { return chainman().m_blockman; }
    // The returned chain may be read only under cs_main, which the annotation lets the compiler's
    // thread-safety analysis check.
    const CChain& active() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return chainman().ActiveChain(); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& signals() { return *Assert(m_node.validation_signals); }

    node::NodeContext& m_node;
    Mutex m_client_warnings_mutex;
    std::map<std::string, bilingual_str> m_client_warnings GUARDED_BY(m_client_warnings_mutex);
};

} // namespace

std::unique_ptr<Chain> MakeChainInterface(node::NodeContext& node)
{
    return std::make_unique<ChainImpl>(node);
}

} // namespace interfaces
