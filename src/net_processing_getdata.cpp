// Serving data requests: "getdata" for transactions and blocks (whole, filtered as a merkle block,
// or compact), a little at a time so one peer cannot hold the message handler, within the serving
// limits; and "getblocks", answered with an inventory of the blocks that follow the locator.

#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/merkleblock.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>

namespace {
/** Most entries of one "getdata" message. */
constexpr size_t MAX_GETDATA_SZ{50'000};
/** Most block hashes queued in answer to one "getblocks". */
constexpr int MAX_GETBLOCKS_RESULTS{500};
/** Blocks older than this, against our best header, count against the outbound budget. */
constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
/** Off the main chain, only blocks younger than this are served. */
constexpr int64_t STALE_RELAY_AGE_LIMIT{30 * 24 * 60 * 60};
/** A node keeping only recent blocks serves none deeper than this below its tip. */
constexpr int NODE_NETWORK_LIMITED_SERVE_DEPTH{290};
/** Compact blocks are sent only for blocks at most this deep. */
constexpr int MAX_CMPCTBLOCK_DEPTH{5};

bool IsBlockRequestType(uint32_t type)
{
    return type == INV_BLOCK || type == INV_FILTERED_BLOCK || type == INV_CMPCT_BLOCK ||
           type == (INV_BLOCK | INV_WITNESS_FLAG) || type == (INV_FILTERED_BLOCK | INV_WITNESS_FLAG);
}
} // namespace

void PeerManagerImpl::ProcessGetDataMessage(CNode& node, Peer& peer, DataStream& payload,
                                            const std::atomic<bool>& interrupt)
{
    std::vector<CInv> invs;
    payload >> invs;
    if (invs.size() > MAX_GETDATA_SZ) {
        Misbehaving(peer, tinyformat::format("getdata message size = %u", invs.size()));
        return;
    }
    LogDebug(VLLog::LogFlags::NET, "received getdata (%u invsz) peer=%d\n", invs.size(), node.GetId());
    if (!invs.empty()) {
        LogDebug(VLLog::LogFlags::NET, "received getdata for: %s peer=%d\n", invs.front().ToString(), node.GetId());
    }
    LOCK(peer.m_getdata_requests_mutex);
    peer.m_getdata_requests.insert(peer.m_getdata_requests.end(), invs.begin(), invs.end());
    ProcessGetData(node, peer, interrupt);
}

CTransactionRef PeerManagerImpl::FindTxForGetData(TxRelayState& tx_relay, const GenTxid& gtxid)
{
    // A pool transaction we have not announced to the peer yet is not revealed to it: that
    // would let it learn the moment a transaction reached us.
    const uint64_t announced = WITH_LOCK(tx_relay.m_inventory_mutex, return tx_relay.m_announced_sequence);
    const MempoolTransactionInfo info = m_mempool.RelayInfo(gtxid, announced);
    if (info.tx) return info.tx;
    LOCK(m_recent_block_mutex);
    if (m_recent_block_txs) {
        const auto it = m_recent_block_txs->find(gtxid.GetHash());
        if (it != m_recent_block_txs->end()) return it->second;
    }
    return nullptr;
}

void PeerManagerImpl::ProcessGetData(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
{
    TxRelayState* tx_relay = peer.GetTxRelay();
    std::deque<CInv>& queue = peer.m_getdata_requests;
    auto it = queue.begin();
    std::vector<CInv> not_found;

    // Every leading transaction request at once.
    while (it != queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        if (node.m_pause_send) break;
        const CInv& inv = *it++;
        // A peer we relay no transactions with gets neither them nor "notfound".
        if (!tx_relay) continue;
        const CTransactionRef tx = FindTxForGetData(*tx_relay, ToGenTxid(inv));
        if (tx) {
            Push(node, "tx", WithTxParams<CTransaction>{inv.IsMsgTx() ? TX_NO_WITNESS : TX_WITH_WITNESS, *tx});
            m_mempool.RemoveUnbroadcastTx(tx->GetHash().ToUint256());
        } else {
            not_found.push_back(inv);
        }
    }
    // Then at most one block; the rest waits for the next turn of the message handler.
    if (it != queue.end() && !node.m_pause_send) {
        const CInv inv = *it++;
        if (IsBlockRequestType(inv.type)) ProcessGetBlockData(node, peer, inv);
    }
    queue.erase(queue.begin(), it);
    if (!not_found.empty()) Push(node, "notfound", not_found);
}

bool PeerManagerImpl::BlockRequestAllowed(const CBlockIndex* block)
{
    if (m_chainman.ActiveChain().Contains(block)) return true;
    // Off the main chain only recent, fully validated blocks: serving older ones would reveal
    // what we hold of stale branches, a fingerprint of this node.
    const CBlockIndex* best = m_chainman.m_best_header;
    return block->IsValid(BLOCK_VALID_SCRIPTS) && best &&
           int64_t{best->nTime} - int64_t{block->nTime} < STALE_RELAY_AGE_LIMIT &&
           ProofEquivalentTime(*best, *block, *best, m_chainparams.GetConsensus()) < STALE_RELAY_AGE_LIMIT;
}

void PeerManagerImpl::ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent;
    {
        LOCK(m_recent_block_mutex);
        recent = m_recent_block;
    }
    bool activate{false};
    {
        LOCK(cs_main);
        const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        activate = entry && entry->m_chain_tx_count != 0 && entry->IsValid(BLOCK_VALID_TREE) &&
                   !entry->IsValid(BLOCK_VALID_SCRIPTS);
    }
    if (activate) {
        // The block may be the tip-to-be we have not validated yet; activate first so that the
        // checks below see its validity.
        BlockValidationState state;
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state, recent)) {
            LogDebug(VLLog::LogFlags::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }

    const bool filtered = inv.type == INV_FILTERED_BLOCK || inv.type == (INV_FILTERED_BLOCK | INV_WITNESS_FLAG);
    const CBlockIndex* entry{nullptr};
    const CBlockIndex* tip{nullptr};
    FlatFilePos pos;
    bool can_direct_fetch{false};
    {
        LOCK(cs_main);
        entry = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        if (!entry) return;
        if (!BlockRequestAllowed(entry)) {
            LogDebug(VLLog::LogFlags::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                     "ProcessGetBlockData", node.GetId());
            return;
        }
        const CBlockIndex* best = m_chainman.m_best_header;
        if (m_connman.OutboundTargetReached(/*historical_block_serving_limit=*/true) &&
            ((best && int64_t{best->nTime} - int64_t{entry->nTime} > HISTORICAL_BLOCK_AGE) || filtered) &&
            !NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::DOWNLOAD)) {
            LogDebug(VLLog::LogFlags::NET, "historical block serving limit reached, %s\n", node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return;
        }
        tip = m_chainman.ActiveChain().Tip();
        if (!NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::NO_BAN) &&
            (peer.m_our_services & NODE_NETWORK_LIMITED) && !(peer.m_our_services & NODE_NETWORK) &&
            tip->nHeight - entry->nHeight > NODE_NETWORK_LIMITED_SERVE_DEPTH) {
            // What a node keeping only recent blocks has pruned is not revealed.
            LogDebug(VLLog::LogFlags::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s\n",
                     node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return;
        }
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            // A block whose data we dropped as unreadable is told missing, so that the peer asks
            // another at once; what a pruning node lacks is not revealed.
            node::BlockManager& blockman = m_chainman.m_blockman;
            if (!blockman.IsPruneMode() && !blockman.m_have_pruned &&
                blockman.m_dropped_data.contains(blockman.LookupBlockIndex(inv.hash))) {
                LogDebug(VLLog::LogFlags::NET, "Block %s has no readable data here; notfound to peer=%d\n",
                         inv.hash.ToString(), node.GetId());
                Push(node, "notfound", std::vector<CInv>{inv});
            }
            return;
        }
        can_direct_fetch = CanDirectFetch();
        pos = FlatFilePos{entry->nFile, entry->nDataPos};
    }

    // The data may be pruned between the check above and the read: that is the peer's bad luck,
    // never an internal error. A record that does not read or is damaged is never served: the
    // peer is told the block is missing, as for one dropped before.
    const auto read_failed = [&](ServedRead read) {
        if (read == ServedRead::PRUNED) {
            LogDebug(VLLog::LogFlags::NET, "Block was pruned before it could be read, %s\n", node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        } else if (WITH_LOCK(cs_main,
                             return !m_chainman.m_blockman.IsPruneMode() && !m_chainman.m_blockman.m_have_pruned)) {
            LogDebug(VLLog::LogFlags::NET, "Block %s has no readable data here; notfound to peer=%d\n",
                     inv.hash.ToString(), node.GetId());
            Push(node, "notfound", std::vector<CInv>{inv});
        }
    };

    std::shared_ptr<const CBlock> block;
    if (recent && GetBlockIdentity(*recent) == inv.hash) {
        block = recent;
    } else if (inv.type == (INV_BLOCK | INV_WITNESS_FLAG)) {
        // The stored form is the witness wire form: read into the message and sent as read, once
        // the block parsed from it passed the check.
        CSerializedNetMsg msg;
        msg.m_type = "block";
        CBlock parsed;
        if (const ServedRead read = ReadBlockToServe(*entry, pos, parsed, &msg.data); read != ServedRead::READ) {
            read_failed(read);
            return;
        }
        m_connman.PushMessage(&node, std::move(msg));
    } else {
        auto read = std::make_shared<CBlock>();
        if (const ServedRead outcome = ReadBlockToServe(*entry, pos, *read); outcome != ServedRead::READ) {
            read_failed(outcome);
            return;
        }
        block = std::move(read);
    }

    if (block) {
        switch (inv.type) {
        case INV_BLOCK:
            Push(node, "block", WithTxParams<CBlock>{TX_NO_WITNESS, *block});
            break;
        case INV_BLOCK | INV_WITNESS_FLAG:
            Push(node, "block", WithTxParams<CBlock>{TX_WITH_WITNESS, *block});
            break;
        case INV_FILTERED_BLOCK:
        case INV_FILTERED_BLOCK | INV_WITNESS_FLAG: {
            std::optional<CMerkleBlock> merkle;
            if (TxRelayState* tx_relay = peer.GetTxRelay()) {
                LOCK(tx_relay->m_filter_mutex);
                if (tx_relay->m_filter) merkle.emplace(*block, tx_relay->m_filter.get(), nullptr, /*prove_witness=*/false);
            }
            if (!merkle) break;
            Push(node, "merkleblock", *merkle);
            // The matched transactions follow, so the peer need not ask for them.
            const TransactionSerParams params = inv.type == INV_FILTERED_BLOCK ? TX_NO_WITNESS : TX_WITH_WITNESS;
            for (const auto& [index, txid] : merkle->m_matched) {
                Push(node, "tx", WithTxParams<CTransaction>{params, *block->vtx[index]});
            }
            break;
        }
        case INV_CMPCT_BLOCK:
            if (can_direct_fetch && entry->nHeight >= tip->nHeight - MAX_CMPCTBLOCK_DEPTH) {
                PushCompactBlock(node, *block);
            } else {
                // An old block would need most of its transactions anyway.
                Push(node, "block", WithTxParams<CBlock>{TX_WITH_WITNESS, *block});
            }
            break;
        }
    }

    // The last block of a "getblocks" answer: an inventory of our tip makes the peer ask for
    // the next batch.
    LOCK(peer.m_block_inv_mutex);
    if (inv.hash == peer.m_continuation_block) {
        Push(node, "inv", std::vector<CInv>{CInv{INV_BLOCK, tip->GetBlockHash()}});
        peer.m_continuation_block.SetNull();
    }
}

PeerManagerImpl::ServedRead PeerManagerImpl::ReadBlockToServe(const CBlockIndex& entry, const FlatFilePos& pos,
                                                              CBlock& block, std::vector<unsigned char>* raw)
{
    node::BlockManager& blockman = m_chainman.m_blockman;
    const uint256& hash = entry.GetBlockHash();
    bool read{false};
    if (raw) {
        if (blockman.ReadRawBlock(*raw, pos, /*low_priority=*/true)) {
            try {
                SpanReader reader{std::span<const unsigned char>{*raw}};
                ParamsStream{reader, TX_WITH_WITNESS} >> block;
                read = GetBlockIdentity(block) == hash;
            } catch (const std::exception&) {}
        }
    } else {
        read = blockman.ReadBlock(block, pos, hash, /*low_priority=*/true);
    }
    if (read) {
        // The header matched when the block was stored; transactions that no longer match it
        // are bytes the disk changed since.
        BlockValidationState state;
        const bool witness_active =
            entry.nHeight >= m_chainparams.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
        if (CheckBlockCommitments(block, witness_active, state)) return ServedRead::READ;
        LogError("The stored data of block %s at height %d is damaged: %s\n", hash.ToString(), entry.nHeight,
                 state.ToString());
    }
    LOCK(cs_main);
    if (blockman.IsBlockDataPruned(entry)) return ServedRead::PRUNED;
    // A record stored anew since the look-up is the good copy: only the one read is dropped.
    if ((entry.nStatus & BLOCK_HAVE_DATA) && entry.nFile == pos.nFile && entry.nDataPos == pos.nPos) {
        blockman.DropUnreadableBlockData(*Assert(blockman.LookupBlockIndex(hash)));
    }
    return ServedRead::DROPPED;
}

void PeerManagerImpl::ProcessGetBlocks(CNode& node, Peer& peer, DataStream& payload)
{
    CBlockLocator locator;
    uint256 stop;
    payload >> locator >> stop;
    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(VLLog::LogFlags::NET, "getblocks locator size %lld > %d, %s\n", static_cast<long long>(locator.vHave.size()),
                 MAX_LOCATOR_SZ, node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    {
        // Answer from the best chain we can have, the most recent block included.
        std::shared_ptr<const CBlock> recent;
        {
            LOCK(m_recent_block_mutex);
            recent = m_recent_block;
        }
        BlockValidationState state;
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state, recent)) {
            LogDebug(VLLog::LogFlags::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }

    LOCK(cs_main);
    const CChain& active = m_chainman.ActiveChain();
    const CBlockIndex* fork = FindForkInLocator(active, m_chainman.m_blockman, locator);
    // The search falls back to the genesis block; a locator that names nothing of our chain
    // gets nothing rather than the whole chain from its start.
    const bool matched = fork && (fork == active.Tip() ||
                                  std::find(locator.vHave.begin(), locator.vHave.end(), fork->GetBlockHash()) !=
                                      locator.vHave.end());
    const CBlockIndex* start = matched && fork != active.Tip() ? active[fork->nHeight + 1] : nullptr;
    LogDebug(VLLog::LogFlags::NET, "getblocks %d to %s limit %d from peer=%d\n", start ? start->nHeight : -1,
             stop.IsNull() ? std::string{"end"} : stop.ToString(), MAX_GETBLOCKS_RESULTS, node.GetId());

    const int tip_height = active.Height();
    const int keep_depth =
        node::MIN_BLOCKS_TO_KEEP - 3600 / static_cast<int>(m_chainparams.GetConsensus().nTargetBlockSpacing);
    int limit = MAX_GETBLOCKS_RESULTS;
    for (const CBlockIndex* entry = start; entry; entry = active[entry->nHeight + 1]) {
        const uint256& hash = entry->GetBlockHash();
        if (hash == stop) {
            LogDebug(VLLog::LogFlags::NET, "  getblocks stopping at %d %s\n", entry->nHeight, hash.ToString());
            break;
        }
        // A pruning node offers only blocks it will still have when the peer asks for them.
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(entry->nStatus & BLOCK_HAVE_DATA) || entry->nHeight <= tip_height - keep_depth)) {
            LogDebug(VLLog::LogFlags::NET, " getblocks stopping, pruned or too old block at %d %s\n", entry->nHeight,
                     hash.ToString());
            break;
        }
        {
            LOCK(peer.m_block_inv_mutex);
            peer.m_blocks_for_inv_relay.push_back(hash);
        }
        if (--limit <= 0) {
            LogDebug(VLLog::LogFlags::NET, "  getblocks stopping at limit %d %s\n", entry->nHeight, hash.ToString());
            LOCK(peer.m_block_inv_mutex);
            peer.m_continuation_block = hash;
            break;
        }
    }
}
