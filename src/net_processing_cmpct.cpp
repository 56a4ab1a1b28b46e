// Compact blocks in the peer manager: which peers announce new blocks to us as compact blocks,
// "cmpctblock" and "blocktxn" with the rebuilding of blocks, the ring of extra transactions, the
// push of new blocks to the peers that asked for it with the recent-block cache, and the answers
// to "getblocktxn".

#include <net_processing_impl.h>

#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/time.h>
#include <validation.h>

#include <iterator>
#include <optional>

namespace {
/** Most peers asked for high-bandwidth announcements at a time. */
constexpr size_t MAX_HB_CMPCT_PEERS{3};
/** Most peers with one block in flight when a compact block for it starts a reconstruction of
 *  its own; the last place is kept for the first outbound peer. */
constexpr size_t MAX_CMPCT_PEERS_PER_BLOCK{3};
/** The per-peer download limit: a peer this busy is given no compact-block request. */
constexpr size_t CMPCT_BUSY_PEER_IN_FLIGHT{16};
/** Common version a peer needs to be pushed new blocks as compact blocks. */
constexpr int CMPCT_ANNOUNCE_MIN_VERSION{70015};
/** "getblocktxn" is answered from disk only this far below the tip; deeper blocks go whole. */
constexpr int BLOCKTXN_SERVE_DEPTH{10};

bool LoadingBlocks(const node::BlockManager& blockman) { return blockman.m_importing || !blockman.m_files_indexed; }

/** Whether witness rules apply to the block after `prev` (null: the genesis block). */
bool SegwitActiveAfter(const CBlockIndex* prev, const Consensus::Params& consensus)
{
    const int height = prev ? prev->nHeight + 1 : 0;
    return height >= consensus.DeploymentHeight(Consensus::BURIED_SEGWIT);
}

CSerializedNetMsg CompactBlockMessage(const CBlockHeaderAndShortTxIDs& cmpctblock)
{
    CSerializedNetMsg msg;
    msg.m_type = "cmpctblock";
    VectorWriter{msg.data, 0} << cmpctblock;
    return msg;
}
} // namespace

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    if (m_opts.ignore_incoming_txs) return;
    const NodeSyncState* state = State(nodeid);
    if (!state || !state->m_provides_cmpct) return;

    int outbound{0};
    for (auto it = m_hb_cmpct_peers.begin(); it != m_hb_cmpct_peers.end(); ++it) {
        if (*it == nodeid) {
            m_hb_cmpct_peers.splice(m_hb_cmpct_peers.end(), m_hb_cmpct_peers, it);
            return;
        }
        const PeerRef peer = GetPeerRef(*it);
        if (peer && !peer->m_is_inbound) ++outbound;
    }
    // An inbound newcomer must not push out the last outbound peer: move that one to second
    // place, so that an inbound peer goes first.
    const PeerRef newcomer = GetPeerRef(nodeid);
    if (newcomer && newcomer->m_is_inbound && m_hb_cmpct_peers.size() >= MAX_HB_CMPCT_PEERS && outbound == 1) {
        const PeerRef front = GetPeerRef(m_hb_cmpct_peers.front());
        if (front && !front->m_is_inbound) {
            m_hb_cmpct_peers.splice(std::next(m_hb_cmpct_peers.begin(), 2), m_hb_cmpct_peers, m_hb_cmpct_peers.begin());
        }
    }
    // The connection manager calls back on this thread, inside this function's cs_main.
    m_connman.ForNode(nodeid, [this](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (m_hb_cmpct_peers.size() >= MAX_HB_CMPCT_PEERS) {
            m_connman.ForNode(m_hb_cmpct_peers.front(), [this](CNode* oldest) {
                Push(*oldest, "sendcmpct", /*high_bandwidth=*/false, CMPCTBLOCKS_VERSION);
                oldest->m_bip152_hb_to = false;
                return true;
            });
            m_hb_cmpct_peers.pop_front();
        }
        Push(*node, "sendcmpct", /*high_bandwidth=*/true, CMPCTBLOCKS_VERSION);
        node->m_bip152_hb_to = true;
        m_hb_cmpct_peers.push_back(node->GetId());
        return true;
    });
}

void PeerManagerImpl::RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash)
{
    const uint32_t type = (peer.m_their_services & NODE_WITNESS) ? (INV_BLOCK | INV_WITNESS_FLAG) : INV_BLOCK;
    Push(node, "getdata", std::vector<CInv>{CInv{type, hash}});
}

void PeerManagerImpl::ProcessCompactBlockMessage(CNode& node, Peer& peer, DataStream& payload)
{
    if (LoadingBlocks(m_chainman.m_blockman)) {
        LogDebug(VLLog::LogFlags::NET, "Unexpected cmpctblock message received from peer %d\n", node.GetId());
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    payload >> cmpctblock;
    const uint256 hash = GetBlockIdentity(cmpctblock.m_header);

    bool received_new_header{false};
    const CBlockIndex* prev{nullptr};
    {
        LOCK(cs_main);
        prev = m_chainman.m_blockman.LookupBlockIndex(cmpctblock.m_header.hashPrevBlock);
        if (!prev) {
            if (!m_chainman.InInitialBlockDownload()) {
                MaybeRequestHeaders(node, LocatorForIndex(m_chainman.m_best_header), peer);
            }
            return;
        }
        if (prev->nChainWork + SumHeadersWork({cmpctblock.m_header}, m_chainparams.GetConsensus()) <
            HeaderWorkThreshold()) {
            LogDebug(VLLog::LogFlags::NET, "Ignoring low-work compact block from peer %d\n", node.GetId());
            return;
        }
        received_new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }

    const CBlockIndex* pindex{nullptr};
    BlockValidationState state;
    if (!m_chainman.ProcessNewBlockHeaders({&cmpctblock.m_header, 1}, /*min_pow_checked=*/true, state, &pindex,
                                           /*check_pow=*/true)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(node.GetId(), state, /*via_compact_block=*/true, "invalid header via cmpctblock");
            return;
        }
    }
    // A refusal that is not the peer's fault (an internal error) leaves no entry to work on.
    if (!pindex) return;
    if (received_new_header) {
        LogInfo("Saw new cmpctblock header hash=%s peer=%d\n", hash.ToString(), node.GetId());
    }

    bool process_empty_txns{false};
    bool revert_to_headers{false};
    bool reconstructed{false};
    const auto block = std::make_shared<CBlock>();
    {
        LOCK(cs_main);
        UpdateBlockAvailability(node.GetId(), pindex->GetBlockHash());
        NodeSyncState* nodestate = State(node.GetId());
        if (!nodestate) return;
        const CBlockIndex* tip = m_chainman.ActiveChain().Tip();
        if (received_new_header && pindex->nChainWork > tip->nChainWork) {
            nodestate->m_last_block_announcement = GetTimeSeconds();
        }
        if (pindex->nStatus & BLOCK_HAVE_DATA) return;

        auto [first, last] = mapBlocksInFlight.equal_range(pindex->GetBlockHash());
        const size_t in_flight = static_cast<size_t>(std::distance(first, last));
        const bool first_in_flight = in_flight == 0 || first->second.first == node.GetId();
        bool requested_here{false};
        bool outbound_in_flight{false};
        for (auto it = first; it != last; ++it) {
            if (it->second.first == node.GetId()) requested_here = true;
            const PeerRef other = GetPeerRef(it->second.first);
            if (other && !other->m_is_inbound) outbound_in_flight = true;
        }

        if (pindex->nChainWork <= tip->nChainWork || pindex->nTx != 0) {
            // Nothing to gain from rebuilding it; a block we asked this peer for still comes whole.
            if (requested_here) RequestFullBlock(node, peer, pindex->GetBlockHash());
            return;
        }
        if (in_flight == 0 && !CanDirectFetch()) return;

        if (pindex->nHeight > m_chainman.ActiveChain().Height() + 2) {
            // Too far ahead to rebuild: the header is all it gives us.
            if (requested_here) {
                RequestFullBlock(node, peer, pindex->GetBlockHash());
                return;
            }
            revert_to_headers = true;
        } else if ((in_flight < MAX_CMPCT_PEERS_PER_BLOCK &&
                    nodestate->m_blocks_in_flight.size() < CMPCT_BUSY_PEER_IN_FLIGHT) ||
                   requested_here) {
            std::list<QueuedBlock>::iterator queued;
            if (!BlockRequested(node.GetId(), *pindex, &queued)) {
                if (queued->m_partial_block) {
                    LogDebug(VLLog::LogFlags::NET, "Peer sent us compact block we were already syncing!\n");
                    return;
                }
                queued->m_partial_block = std::make_unique<PartiallyDownloadedBlock>(&m_mempool);
            }
            PartiallyDownloadedBlock& partial = *queued->m_partial_block;
            const ReadStatus status = partial.InitData(cmpctblock, m_extra_txns);
            if (status == READ_INVALID) {
                RemoveBlockRequest(pindex->GetBlockHash(), node.GetId());
                Misbehaving(peer, "invalid compact block");
                return;
            }
            if (status == READ_FAILED) {
                // The failed partial block stays in the entry, so a repeat of this compact block
                // from this peer is recognised above.
                if (first_in_flight) {
                    RequestFullBlock(node, peer, pindex->GetBlockHash());
                } else {
                    RemoveBlockRequest(pindex->GetBlockHash(), node.GetId());
                }
                return;
            }
            BlockTxnRequest req;
            req.m_block_hash = pindex->GetBlockHash();
            for (size_t i = 0; i < cmpctblock.TotalTxCount(); ++i) {
                if (!partial.IsTxAvailable(i)) req.m_indexes.push_back(static_cast<uint32_t>(i));
            }
            if (req.m_indexes.empty()) {
                process_empty_txns = true;
            } else if (first_in_flight) {
                Push(node, "getblocktxn", req);
            } else if (node.m_bip152_hb_to && (!node.IsInbound() || outbound_in_flight || in_flight < MAX_CMPCT_PEERS_PER_BLOCK - 1)) {
                // A second source we chose ourselves may race the first one.
                Push(node, "getblocktxn", req);
            } else {
                RemoveBlockRequest(pindex->GetBlockHash(), node.GetId());
            }
        } else {
            // Others are sending it, or this peer is busy: use it only if the pool completes it.
            PartiallyDownloadedBlock temp{&m_mempool};
            if (temp.InitData(cmpctblock, m_extra_txns) != READ_OK) return;
            reconstructed = temp.FillBlock(*block, {}, SegwitActiveAfter(prev, m_chainparams.GetConsensus())) == READ_OK;
        }
    }

    if (process_empty_txns) {
        BlockTransactions txns;
        txns.m_block_hash = pindex->GetBlockHash();
        ProcessCompactBlockTxns(node, peer, txns);
        return;
    }
    if (revert_to_headers) {
        ProcessHeadersMessage(node, peer, {cmpctblock.m_header}, /*via_compact_block=*/true);
        return;
    }
    if (reconstructed) {
        WITH_LOCK(cs_main, m_block_sources.emplace(GetBlockIdentity(*block), std::make_pair(node.GetId(), false)));
        ProcessBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
        // The other downloads end only once the block has been checked, so that an invalid
        // rebuilt block cannot cancel a good one. A block our own write failed on is asked for
        // again once its retry is due, and its wait must not count as the peer's.
        LOCK(cs_main);
        if (pindex->IsValid(BLOCK_VALID_TRANSACTIONS) && !(pindex->nStatus & BLOCK_FAILED_MASK)) {
            RemoveBlockRequest(pindex->GetBlockHash(), std::nullopt);
        } else if (m_block_write_retries.contains(pindex->GetBlockHash())) {
            RemoveBlockRequest(pindex->GetBlockHash(), node.GetId());
        }
    }
}

void PeerManagerImpl::ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& block_transactions)
{
    const auto block = std::make_shared<CBlock>();
    const uint256& hash = block_transactions.m_block_hash;
    {
        LOCK(cs_main);
        auto [first, last] = mapBlocksInFlight.equal_range(hash);
        const bool first_in_flight = first != last && first->second.first == node.GetId();
        PartiallyDownloadedBlock* partial{nullptr};
        for (auto it = first; it != last; ++it) {
            if (it->second.first == node.GetId() && it->second.second->m_partial_block) {
                partial = it->second.second->m_partial_block.get();
                break;
            }
        }
        if (!partial) {
            LogDebug(VLLog::LogFlags::NET, "Peer %d sent us block transactions for block we weren't expecting\n",
                     node.GetId());
            return;
        }
        if (IsNullHeader(partial->m_header)) {
            RemoveBlockRequest(hash, node.GetId());
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(VLLog::LogFlags::NET, "Peer %d sent compact block transactions multiple times", node.GetId());
            return;
        }
        const CBlockIndex* prev = m_chainman.m_blockman.LookupBlockIndex(partial->m_header.hashPrevBlock);
        const ReadStatus status =
            partial->FillBlock(*block, block_transactions.m_txs, SegwitActiveAfter(prev, m_chainparams.GetConsensus()));
        if (status == READ_INVALID) {
            RemoveBlockRequest(hash, node.GetId());
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == READ_FAILED) {
            if (first_in_flight) {
                // The entry stays, with its download timer, for the full block now asked for.
                RequestFullBlock(node, peer, hash);
            } else {
                RemoveBlockRequest(hash, node.GetId());
                LogDebug(VLLog::LogFlags::NET,
                         "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to "
                         "complete\n",
                         node.GetId());
            }
            return;
        }
        RemoveBlockRequest(hash, node.GetId());
        m_block_sources.emplace(hash, std::make_pair(node.GetId(), false));
    }
    ProcessBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
}

void PeerManagerImpl::ProcessBlockTxnMessage(CNode& node, Peer& peer, DataStream& payload)
{
    if (LoadingBlocks(m_chainman.m_blockman)) {
        LogDebug(VLLog::LogFlags::NET, "Unexpected blocktxn message received from peer %d\n", node.GetId());
        return;
    }
    BlockTransactions txns;
    payload >> txns;
    ProcessCompactBlockTxns(node, peer, txns);
}

void PeerManagerImpl::AddExtraTxn(const CTransactionRef& tx, size_t usage)
{
    const size_t slots = m_opts.max_extra_txs;
    if (slots == 0) return;
    if (m_extra_txns.empty()) {
        m_extra_txns.resize(slots);
        m_extra_txns_usage.resize(slots);
    }
    // Each slot remembers the usage it added, so that the total never drifts from what the ring
    // holds.
    const size_t slot = m_extra_txns_next;
    m_extra_txns_bytes -= m_extra_txns_usage[slot];
    m_extra_txns[slot] = tx;
    m_extra_txns_usage[slot] = usage;
    m_extra_txns_bytes += usage;
    while (true) {
        m_extra_txns_next = (m_extra_txns_next + 1) % slots;
        if (m_extra_txns_bytes <= m_opts.max_extra_txn_bytes) break;
        // Over the byte budget: empty slots ahead of the cursor until it fits.
        m_extra_txns_bytes -= m_extra_txns_usage[m_extra_txns_next];
        m_extra_txns_usage[m_extra_txns_next] = 0;
        m_extra_txns[m_extra_txns_next].reset();
    }
}

size_t PeerManagerImpl::ExtraTxnCount() const
{
    return std::count_if(m_extra_txns.begin(), m_extra_txns.end(), [](const CTransactionRef& tx) { return tx != nullptr; });
}

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock)
{
    const auto cmpctblock = std::make_shared<const CBlockHeaderAndShortTxIDs>(*pblock, FastRandomContext{}.rand64());

    LOCK(cs_main);
    if (pindex->nHeight <= m_highest_fast_announce) return;
    m_highest_fast_announce = pindex->nHeight;
    if (pindex->nHeight < m_chainparams.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT)) return;

    const uint256 hash = GetBlockIdentity(*pblock);
    // Serialized once, and only if some peer gets it.
    std::optional<CSerializedNetMsg> message;

    auto txs = std::make_unique<std::map<uint256, CTransactionRef>>();
    for (const CTransactionRef& tx : pblock->vtx) {
        txs->emplace(tx->GetHash().ToUint256(), tx);
        txs->emplace(tx->GetWitnessId().ToUint256(), tx);
    }
    {
        LOCK(m_recent_block_mutex);
        m_recent_block_hash = hash;
        m_recent_block = pblock;
        m_recent_compact_block = cmpctblock;
        m_recent_block_txs = std::move(txs);
    }

    m_connman.ForEachNode([&](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (node->GetCommonVersion() < CMPCT_ANNOUNCE_MIN_VERSION || node->m_disconnect) return;
        ProcessBlockAvailability(node->GetId());
        NodeSyncState* state = State(node->GetId());
        if (!state || !state->m_requested_hb_cmpct) return;
        if (PeerHasHeader(*state, pindex) || !PeerHasHeader(*state, pindex->pprev)) return;
        LogDebug(VLLog::LogFlags::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
                 hash.ToString(), node->GetId());
        if (!message) message = CompactBlockMessage(*cmpctblock);
        m_connman.PushMessage(node, message->Copy());
        state->m_best_header_sent = pindex;
    });
}

bool PeerManagerImpl::PushCompactBlockAnnouncement(CNode& node, const CBlockIndex& index)
{
    std::optional<CSerializedNetMsg> message;
    {
        LOCK(m_recent_block_mutex);
        if (m_recent_block_hash == index.GetBlockHash()) message = CompactBlockMessage(*m_recent_compact_block);
    }
    if (!message) {
        CBlock block;
        const FlatFilePos pos = WITH_LOCK(cs_main, return FlatFilePos(index.nFile, index.nDataPos));
        if (ReadBlockToServe(index, pos, block) != ServedRead::READ) {
            // Pruned or damaged since the announcement was queued (a damaged record is dropped,
            // never announced): the peer will ask by other means.
            LogError("Cannot load block %s from disk to announce it, %s\n", index.GetBlockHash().ToString(),
                     node.DisconnectMessage(g_log_ips));
            return false;
        }
        message = CompactBlockMessage(CBlockHeaderAndShortTxIDs{block, m_rng.rand64()});
    }
    m_connman.PushMessage(&node, std::move(*message));
    return true;
}

void PeerManagerImpl::PushCompactBlock(CNode& node, const CBlock& block)
{
    std::optional<CSerializedNetMsg> message;
    {
        LOCK(m_recent_block_mutex);
        if (m_recent_compact_block && m_recent_block_hash == GetBlockIdentity(block)) {
            message = CompactBlockMessage(*m_recent_compact_block);
        }
    }
    if (!message) message = CompactBlockMessage(CBlockHeaderAndShortTxIDs{block, m_rng.rand64()});
    m_connman.PushMessage(&node, std::move(*message));
}

void PeerManagerImpl::ProcessGetBlockTxnMessage(CNode& node, Peer& peer, DataStream& payload)
{
    BlockTxnRequest req;
    payload >> req;

    std::shared_ptr<const CBlock> recent;
    {
        LOCK(m_recent_block_mutex);
        if (m_recent_block_hash == req.m_block_hash) recent = m_recent_block;
    }
    if (recent) {
        AnswerBlockTxnRequest(node, peer, *recent, req);
        return;
    }

    const CBlockIndex* entry{nullptr};
    std::optional<FlatFilePos> pos;
    {
        LOCK(cs_main);
        entry = m_chainman.m_blockman.LookupBlockIndex(req.m_block_hash);
        if (!entry || !(entry->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(VLLog::LogFlags::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", node.GetId());
            return;
        }
        if (entry->nHeight >= m_chainman.ActiveChain().Height() - BLOCKTXN_SERVE_DEPTH) {
            pos = FlatFilePos{entry->nFile, entry->nDataPos};
        }
    }
    if (pos) {
        CBlock block;
        const ServedRead read = ReadBlockToServe(*entry, *pos, block);
        if (read == ServedRead::PRUNED) {
            // Pruning may have removed the block since the look-up: a peer can bring that about,
            // so it ends this connection, never the node.
            LogDebug(VLLog::LogFlags::NET, "Block was pruned before it could be read, %s\n",
                     node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return;
        }
        if (read == ServedRead::DROPPED) {
            // None of a damaged record is served: the peer asks another for the block.
            LogDebug(VLLog::LogFlags::NET, "Block %s has no readable data here; notfound to peer=%d\n",
                     req.m_block_hash.ToString(), node.GetId());
            Push(node, "notfound", std::vector<CInv>{CInv{INV_BLOCK | INV_WITNESS_FLAG, req.m_block_hash}});
            return;
        }
        AnswerBlockTxnRequest(node, peer, block, req);
        return;
    }

    LogDebug(VLLog::LogFlags::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", node.GetId(),
             BLOCKTXN_SERVE_DEPTH);
    LOCK(peer.m_getdata_requests_mutex);
    peer.m_getdata_requests.push_back(CInv{INV_BLOCK | INV_WITNESS_FLAG, req.m_block_hash});
}

void PeerManagerImpl::AnswerBlockTxnRequest(CNode& node, Peer& peer, const CBlock& block, const BlockTxnRequest& req)
{
    BlockTransactions resp{req};
    for (size_t i = 0; i < req.m_indexes.size(); ++i) {
        if (req.m_indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        resp.m_txs[i] = block.vtx[req.m_indexes[i]];
    }
    Push(node, "blocktxn", resp);
}
