// Announcing new tips: the hashes of newly connected blocks are queued for every peer when the
// tip moves, and each peer's send round turns its queue into "headers", a compact block or an
// "inv", in the form the peer asked for.

#include <net_processing_impl.h>

#include <util/check.h>
#include <util/logging.h>
#include <validation.h>

#include <algorithm>

namespace {
/** Most hashes queued per tip change; a longer queue is never announced by headers. */
constexpr size_t MAX_BLOCKS_TO_ANNOUNCE{8};
/** Most entries of one "inv" message. */
constexpr size_t MAX_INV_SZ{50'000};
/** Room reserved in a round's inventory list at least. */
constexpr size_t INVENTORY_RESERVE{70};
} // namespace

bool PeerManagerImpl::PeerHasHeader(const NodeSyncState& state, const CBlockIndex* block)
{
    if (state.m_best_known_block && block == state.m_best_known_block->GetAncestor(block->nHeight)) return true;
    if (state.m_best_header_sent && block == state.m_best_header_sent->GetAncestor(block->nHeight)) return true;
    return false;
}

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    SetBestBlock(new_tip->nHeight, std::chrono::seconds{new_tip->nTime});
    // During initial download peers do not want our blocks announced.
    if (initial_download) return;

    std::vector<uint256> hashes;
    for (const CBlockIndex* entry = new_tip; entry && entry != fork; entry = entry->pprev) {
        hashes.push_back(entry->GetBlockHash());
        if (hashes.size() == MAX_BLOCKS_TO_ANNOUNCE) break;
    }
    {
        LOCK(m_peer_mutex);
        for (auto& [id, peer] : m_peer_map) {
            LOCK(peer->m_block_inv_mutex);
            peer->m_blocks_for_headers_relay.insert(peer->m_blocks_for_headers_relay.end(), hashes.rbegin(),
                                                    hashes.rend());
        }
    }
    m_connman.WakeMessageHandler();
}

void PeerManagerImpl::UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds)
{
    LOCK(cs_main);
    if (NodeSyncState* state = State(node)) state->m_last_block_announcement = time_in_seconds;
}

void PeerManagerImpl::PushHeaders(CNode& node, const std::vector<CBlockHeader>& headers)
{
    CSerializedNetMsg msg;
    msg.m_type = "headers";
    VectorWriter writer{msg.data, 0};
    WriteCompactSize(writer, headers.size());
    for (const CBlockHeader& header : headers) {
        writer << header;
        // Each header travels as a block without transactions.
        WriteCompactSize(writer, 0);
    }
    m_connman.PushMessage(&node, std::move(msg));
}

void PeerManagerImpl::MaybeSendBlockAnnouncements(CNode& node, Peer& peer)
{
    NodeSyncState* state = State(node.GetId());
    if (!state) return;
    const CChain& active = m_chainman.ActiveChain();
    LOCK(peer.m_block_inv_mutex);
    std::vector<uint256>& queue = peer.m_blocks_for_headers_relay;

    bool fall_back = (!peer.m_prefers_headers && (!state->m_requested_hb_cmpct || queue.size() > 1)) ||
                     queue.size() > MAX_BLOCKS_TO_ANNOUNCE;
    ProcessBlockAvailability(node.GetId());

    std::vector<CBlockHeader> headers;
    const CBlockIndex* best{nullptr};
    if (!fall_back) {
        bool found{false};
        for (const uint256& hash : queue) {
            const CBlockIndex* entry = Assert(m_chainman.m_blockman.LookupBlockIndex(hash));
            if (!active.Contains(entry)) {
                fall_back = true;
                break;
            }
            if (best && entry->pprev != best) {
                // The queue does not form one chain.
                fall_back = true;
                break;
            }
            best = entry;
            if (found) {
                headers.push_back(entry->GetBlockHeader());
            } else if (PeerHasHeader(*state, entry)) {
                continue;
            } else if (!entry->pprev || PeerHasHeader(*state, entry->pprev)) {
                found = true;
                headers.push_back(entry->GetBlockHeader());
            } else {
                // Nothing of the queue would connect at the peer.
                fall_back = true;
                break;
            }
        }
    }
    if (!fall_back && !headers.empty()) {
        if (headers.size() == 1 && state->m_requested_hb_cmpct) {
            LogDebug(VLLog::LogFlags::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages",
                     best->GetBlockHash().ToString(), node.GetId());
            PushCompactBlockAnnouncement(node, *best);
            state->m_best_header_sent = best;
        } else if (peer.m_prefers_headers) {
            if (headers.size() > 1) {
                LogDebug(VLLog::LogFlags::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages",
                         headers.size(), GetBlockIdentity(headers.front()).ToString(),
                         GetBlockIdentity(headers.back()).ToString(), node.GetId());
            } else {
                LogDebug(VLLog::LogFlags::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                         GetBlockIdentity(headers.front()).ToString(), node.GetId());
            }
            PushHeaders(node, headers);
            state->m_best_header_sent = best;
        } else {
            fall_back = true;
        }
    }
    if (fall_back && !queue.empty()) {
        // Only the newest block is announced: the peer fetches what leads to it by itself.
        const uint256& hash = queue.back();
        const CBlockIndex* entry = Assert(m_chainman.m_blockman.LookupBlockIndex(hash));
        if (!active.Contains(entry)) {
            LogDebug(VLLog::LogFlags::NET, "Announcing block %s not on main chain (tip=%s)\n", hash.ToString(),
                     active.Tip()->GetBlockHash().ToString());
        }
        if (!PeerHasHeader(*state, entry)) {
            peer.m_blocks_for_inv_relay.push_back(hash);
            LogDebug(VLLog::LogFlags::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", node.GetId(),
                     hash.ToString());
        }
    }
    queue.clear();
}

void PeerManagerImpl::QueueBlockInventory(CNode& node, Peer& peer, std::vector<CInv>& inv)
{
    LOCK(peer.m_block_inv_mutex);
    inv.reserve(std::max(peer.m_blocks_for_inv_relay.size(), INVENTORY_RESERVE));
    for (const uint256& hash : peer.m_blocks_for_inv_relay) {
        inv.emplace_back(INV_BLOCK, hash);
        if (inv.size() == MAX_INV_SZ) {
            Push(node, "inv", inv);
            inv.clear();
        }
    }
    peer.m_blocks_for_inv_relay.clear();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd)
{
    // The activation under way connected it: a copy still queued need not wait its turn.
    m_block_activation.Connected(new_tip.GetBlockHash());
    // A new tip may make a recently rejected transaction valid: forget the rejections.
    if (is_ibd) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman.ActiveTipChange();
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/)
{
    // Transactions of the disconnected block are no longer confirmed.
    LOCK(m_tx_download_mutex);
    m_txdownloadman.BlockDisconnected();
}
