// The peer manager's construction, the lifecycle of a peer's records, the statistics and the small
// queries.

#include <net_processing_impl.h>

#include <addrman.h>
#include <kernel/chainparams.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <validation.h>

namespace {
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

/** The smallest fee rate the fee filter announces. */
CFeeRate FeeFilterFloor(const CTxMemPool& pool)
{
    // The floor takes one of two values: an incremental rate of 1000 or more gives 1000, and 999
    // gives 100.
    return CFeeRate{pool.CopyOptions().incremental_relay_feerate.GetFeePerK() >= 1000 ? 1000 : 100};
}
} // namespace

std::unique_ptr<PeerManager> PeerManager::make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                               ChainstateManager& chainman, CTxMemPool& pool,
                                               node::Warnings& warnings, Options opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}

PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                 CTxMemPool& pool, node::Warnings& warnings, Options opts)
    : m_rng{opts.deterministic_rng},
      m_fee_filter_quantizer{FeeFilterFloor(pool), m_rng},
      m_chainparams{chainman.GetParams()},
      m_connman{connman},
      m_addrman{addrman},
      m_banman{banman},
      m_chainman{chainman},
      m_mempool{pool},
      m_warnings{warnings},
      m_opts{opts}
{
    // The tracker exists only when the option is on; otherwise the pointer stays null and must be
    // tested before use, as FinalizeNode does.
    if (m_opts.reconcile_txs) m_txreconciliation = std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION);
}

PeerManagerImpl::~PeerManagerImpl() { ThreadRole::ForgetOwner(*this); }

// Returns a shared reference, so the Peer stays alive for the caller after the mutex is released,
// even if FinalizeNode removes it from the map meanwhile. An unknown id gives null.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    LOCK(m_peer_mutex);
    const auto it = m_peer_map.find(id);
    return it == m_peer_map.end() ? nullptr : it->second;
}

// The result points into m_node_states and dies when FinalizeNode erases the id, so hold cs_main
// for as long as it is used. An unknown id gives null.
NodeSyncState* PeerManagerImpl::State(NodeId id)
{
    const auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

const NodeSyncState* PeerManagerImpl::State(NodeId id) const
{
    const auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

bool PeerManagerImpl::RejectIncomingTxs(const CNode& node) const
{
    // The connection type decides first: on feeler and block-relay-only connections even the relay
    // permission does not let transactions in.
    if (node.m_conn_type == ConnectionType::FEELER || node.m_conn_type == ConnectionType::BLOCK_RELAY_ONLY) return true;
    // FORCE_RELAY contains the RELAY bit, so peers with either permission are exempt from the
    // ignore option.
    return m_opts.ignore_incoming_txs && !NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::RELAY);
}

// The locks are taken one after another, never nested. The Peer is published last, so a thread
// that finds it through GetPeerRef knows that the node state was created before it.
void PeerManagerImpl::InitializeNode(const CNode& node, ServiceFlags our_services)
{
    const NodeId id = node.GetId();
    {
        LOCK(cs_main);
        m_node_states.try_emplace(id);
    }
    {
        LOCK(m_tx_download_mutex);
        m_txdownloadman.CheckIsEmpty(id);
    }
    // The permissions widen a local copy, so the extra service bits apply to this peer alone.
    uint64_t services = our_services;
    if (NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::BLOOM_FILTER)) services |= NODE_BLOOM;
    if (NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::BLOCK_FILTERS)) {
        services |= NODE_COMPACT_FILTERS;
    }
    auto peer = std::make_shared<Peer>(id, static_cast<ServiceFlags>(services), node.IsInbound(), NowMicros());
    LOCK(m_peer_mutex);
    m_peer_map.try_emplace(id, std::move(peer));
}

// Undoes InitializeNode and must run once for each initialized id, since a missing record trips an
// Assert. cs_main is held while the counters and both maps change, so that they stay consistent
// for other holders of that lock.
void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId id = node.GetId();
    {
        LOCK(cs_main);
        PeerRef peer;
        {
            LOCK(m_peer_mutex);
            const auto it = m_peer_map.find(id);
            if (it != m_peer_map.end()) {
                // The reference is moved out so that m_peer_mutex is held only briefly, while the
                // Peer can still be read for the counter below.
                peer = std::move(it->second);
                m_peer_map.erase(it);
            }
        }
        Assert(peer != nullptr);
        if (peer->m_wtxid_relay) {
            --m_wtxid_relay_peers;
            Assert(m_wtxid_relay_peers >= 0);
        }
        peer.reset();
        {
            LOCK(m_tx_download_mutex);
            m_txdownloadman.DisconnectedPeer(id);
        }

        NodeSyncState* state = State(id);
        Assert(state != nullptr);
        if (state->m_sync_started) --m_num_sync_started;
        for (const QueuedBlock& entry : state->m_blocks_in_flight) {
            // Several peers may have the same block in flight, so only entries of this peer go: if
            // peers 3 and 7 both requested it, finalizing 3 keeps the entry of 7. Continuing from
            // the iterator erase() returns avoids using an invalidated one.
            const auto [first, last] = mapBlocksInFlight.equal_range(entry.m_block->GetBlockHash());
            for (auto it = first; it != last;) {
                it = it->second.first == id ? mapBlocksInFlight.erase(it) : std::next(it);
            }
        }
        std::erase_if(m_dropped_requests, [&](const auto& request) { return request.second.peer == id; });
        m_num_preferred_download_peers -= state->m_preferred_download;
        // This counts peers, not blocks: a peer with five blocks in flight subtracts 1. The loop
        // above erased from the shared map only, so the peer's own list still tells whether it was
        // counted. The state must therefore be read before it is erased below.
        m_peers_downloading_from -= !state->m_blocks_in_flight.empty();
        Assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protect;
        Assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        m_node_states.erase(id);
        if (m_node_states.empty()) {
            // With no peer left, every count must have come back to zero.
            Assert(mapBlocksInFlight.empty());
            Assert(m_num_preferred_download_peers == 0);
            Assert(m_peers_downloading_from == 0);
            Assert(m_outbound_peers_with_protect_from_disconnect == 0);
            Assert(m_wtxid_relay_peers == 0);
            LOCK(m_tx_download_mutex);
            m_txdownloadman.CheckIsEmpty();
        }
    }
    if (m_txreconciliation) m_txreconciliation->ForgetPeer(id);
    ErasePresyncStats(id);
    // Address times can reach other nodes through address gossip, so block-relay-only connections
    // are left out to avoid revealing them. Inbound peers and unfinished handshakes do not refresh
    // an address either.
    if (node.m_handshake_complete && !node.IsInbound() && node.m_conn_type != ConnectionType::BLOCK_RELAY_ONLY) {
        m_addrman.Connected(node.m_addr, NodeSeconds{std::chrono::seconds{GetTimeSeconds()}});
    }
    LogDebug(VLLog::LogFlags::NET, "Cleared nodestate for peer=%d\n", id);
}

// Collects from two records under separate locks, so the peer may be finalized in between. On
// false, `stats` may be partly filled and must be ignored.
bool PeerManagerImpl::GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const
{
    {
        LOCK(cs_main);
        const NodeSyncState* state = State(nodeid);
        if (!state) return false;
        // A height of -1 means that no such block is known yet, as 0 would be the genesis block.
        stats.m_sync_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.m_common_height = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        stats.vHeightInFlight.clear();
        for (const QueuedBlock& queued : state->m_blocks_in_flight) {
            if (queued.m_block) stats.vHeightInFlight.push_back(queued.m_block->nHeight);
        }
        stats.m_last_block_announcement = state->m_last_block_announcement;
    }
    const PeerRef peer = GetPeerRef(nodeid);
    if (!peer) return false;
    stats.their_services = peer->m_their_services;
    stats.m_starting_height = peer->m_starting_height;
    // The start time is loaded once so that the test and the subtraction use the same value. A
    // wait of zero is reported unless both a nonce and a start time are set.
    const auto ping_start = peer->m_ping_start.load();
    stats.m_ping_wait = peer->m_ping_nonce_sent != 0 && ping_start.count() != 0 ? NowMicros() - ping_start
                                                                               : std::chrono::microseconds{0};
    if (TxRelayState* tx_relay = peer->GetTxRelay()) {
        {
            LOCK(tx_relay->m_filter_mutex);
            stats.m_relay_txs = tx_relay->m_wants_tx_relay;
        }
        stats.m_fee_filter_received = tx_relay->m_peer_fee_filter;
    } else {
        stats.m_relay_txs = false;
        stats.m_fee_filter_received = 0;
    }
    stats.m_addr_processed = peer->m_addr_processed;
    stats.m_addr_rate_limited = peer->m_addr_rate_limited;
    stats.m_addr_relay_enabled = peer->m_addr_relay_enabled;
    {
        LOCK(peer->m_headers_sync_mutex);
        // Written only while a headers sync is running; otherwise the field keeps the value the
        // caller passed in.
        if (peer->m_headers_sync) stats.presync_height = peer->m_headers_sync->PresyncHeight();
    }
    stats.time_offset = peer->m_time_offset;
    {
        LOCK(peer->m_misbehavior_mutex);
        // The score has just two values, as the peer record holds a yes/no mark and no running
        // total.
        stats.m_misbehavior_score = peer->m_should_discourage ? 100 : 0;
    }
    return true;
}

PeerManagerInfo PeerManagerImpl::GetInfo() const
{
    return PeerManagerInfo{.median_outbound_time_offset = m_outbound_time_offsets.Median(),
                           .ignores_incoming_txs = m_opts.ignore_incoming_txs};
}

// The two values are stored separately, so a concurrent reader may see the new height with the old
// time.
void PeerManagerImpl::SetBestBlock(int height, std::chrono::seconds time)
{
    m_best_height.exchange(height);
    m_best_block_time.exchange(time);
}

ServiceFlags PeerManagerImpl::GetDesirableServiceFlags(ServiceFlags services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        // A pruned peer serves the recent blocks we lack only while our tip is recent.
        const int64_t age = GetTimeSeconds() - m_best_block_time.load().count();
        // Integer division gives the tip's age in whole block intervals. With a spacing of 600
        // seconds, an age of 86399 gives 143 and passes, while 86400 gives 144 and a full
        // NODE_NETWORK peer is wanted.
        if (age / m_chainparams.GetConsensus().nTargetBlockSpacing < 144) {
            return static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS);
        }
    }
    return static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::HasAllDesirableServiceFlags(ServiceFlags services) const
{
    // The wanted set depends on the peer's own flags: one offering only NODE_NETWORK_LIMITED and
    // NODE_WITNESS passes while our tip is recent and fails once it is old.
    const ServiceFlags wanted = GetDesirableServiceFlags(services);
    return (services & wanted) == wanted;
}

int PeerManagerImpl::GetNumPeersDownloadingFrom() const { return m_peers_downloading_from; }
