// The initial header sync of the send round: from which peers headers are asked for while our
// best header is old (one at a time), and the deadline that drops a sync peer that does not
// deliver.

#include <net_processing_impl.h>

#include <kernel/chainparams.h>

#include <util/logging.h>
#include <util/time.h>

#include <limits>

namespace {
using namespace std::chrono_literals;

//! The best header counts as recent when it is younger than this.
constexpr auto RECENT_HEADER_AGE{24h};
constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_BASE{15min};
//! Extra deadline per header expected, in microseconds.
constexpr int64_t HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER_US{1000};
constexpr std::chrono::microseconds TIMEOUT_DROPPED{std::numeric_limits<int64_t>::max()};

bool ServesBlocks(const Peer& peer)
{
    return (peer.m_their_services.load() & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0;
}
} // namespace

bool PeerManagerImpl::MaybeStartHeadersSync(CNode& node, Peer& peer, NodeSyncState& state,
                                            std::chrono::microseconds now)
{
    if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveChain().Tip();
    const CBlockIndex* best = m_chainman.m_best_header;

    bool sync_from_peer{false};
    if (state.m_preferred_download) {
        sync_from_peer = true;
    } else if (ServesBlocks(peer) && node.m_conn_type != ConnectionType::ADDR_FETCH) {
        // Without preferred peers, or with nothing being downloaded, any peer that serves blocks
        // will do.
        sync_from_peer = m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty();
    }
    if (!best) return sync_from_peer;

    const auto best_time = std::chrono::seconds{best->nTime};
    const bool best_recent = best_time > std::chrono::duration_cast<std::chrono::seconds>(now) - RECENT_HEADER_AGE;
    if (!state.m_sync_started && ServesBlocks(peer) && !m_chainman.m_blockman.LoadingBlocks() &&
        ((m_num_sync_started == 0 && sync_from_peer) || best_recent)) {
        // Ask from the parent, so that a peer already at our best header answers with that one.
        const CBlockIndex* start = best->pprev ? best->pprev : best;
        if (MaybeRequestHeaders(node, LocatorForIndex(start), peer)) {
            LogDebug(VLLog::LogFlags::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight,
                     peer.m_id, peer.m_starting_height.load());
            state.m_sync_started = true;
            const int64_t behind = std::chrono::duration_cast<std::chrono::seconds>(now).count() - best_time.count();
            peer.m_headers_sync_timeout = now + HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                          std::chrono::microseconds{behind * HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER_US /
                                                                    m_chainparams.GetConsensus().nTargetBlockSpacing};
            ++m_num_sync_started;
        }
    }
    return sync_from_peer;
}

bool PeerManagerImpl::CheckHeadersSyncTimeout(CNode& node, Peer& peer, NodeSyncState& state,
                                              std::chrono::microseconds now)
{
    if (!state.m_sync_started || peer.m_headers_sync_timeout == TIMEOUT_DROPPED) return false;
    const CBlockIndex* best = m_chainman.m_best_header;
    if (best && std::chrono::seconds{best->nTime} > std::chrono::duration_cast<std::chrono::seconds>(now) - RECENT_HEADER_AGE) {
        // Caught up: the deadline has done its work.
        peer.m_headers_sync_timeout = TIMEOUT_DROPPED;
        return false;
    }
    // Only dropped when another preferred peer can take over: the only one we have is better
    // slow than gone.
    if (now > peer.m_headers_sync_timeout && m_num_sync_started == 1 &&
        m_num_preferred_download_peers - static_cast<int>(state.m_preferred_download) >= 1) {
        if (!NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::NO_BAN)) {
            LogInfo("Timeout downloading headers, %s\n", node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return true;
        }
        LogInfo("Timeout downloading headers from noban peer, not %s\n", node.DisconnectMessage(g_log_ips));
        state.m_sync_started = false;
        --m_num_sync_started;
        peer.m_headers_sync_timeout = 0us;
    }
    return false;
}
