// Stale outbound peers: automatic outbound peers on older consensus rules that the node keeps,
// within limits, outside its outbound targets while it keeps looking for current peers.

#include <net.h>

#include <util/logging.h>

bool CConnman::DemoteToStaleOutbound(CNode& node, unsigned int max_stale)
{
    Assert(!node.m_is_stale_outbound);
    LOCK(m_nodes_mutex);
    if (node.m_disconnect) return false;

    unsigned int stale{0};
    int occupied{0};
    int same_type{0};
    for (const CNode* other : m_nodes) {
        if (other->m_disconnect) continue;
        if (other->m_is_stale_outbound) {
            ++stale;
            ++occupied;
        } else if (other->IsInbound()) {
            ++occupied;
        }
        if (other->m_conn_type == node.m_conn_type) ++same_type;
    }

    const int target = node.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY ? m_max_outbound_full_relay
                                                                               : m_max_outbound_block_relay;
    if (stale >= max_stale) {
        LogDebug(VLLog::LogFlags::NET, "peer lacks NODE_BLAKE2B and already have %u stale outbound peers (limit %u), %s\n",
                 stale, max_stale, node.DisconnectMessage(g_log_ips));
    } else if (target < same_type) {
        LogDebug(VLLog::LogFlags::NET, "peer lacks NODE_BLAKE2B and the outbound target is already full (%d/%d), %s\n",
                 same_type - 1, target, node.DisconnectMessage(g_log_ips));
    } else if (m_max_inbound <= occupied) {
        LogDebug(VLLog::LogFlags::NET, "peer lacks NODE_BLAKE2B and no room within -maxconnections, %s\n",
                 node.DisconnectMessage(g_log_ips));
    } else {
        node.m_is_stale_outbound.exchange(true);
        // The slot goes back at once so that "opencon" can look for a current peer meanwhile.
        node.m_outbound_grant.Release();
        if (node.IsManualOrFullOutboundConn()) --m_outbound_per_network[node.m_addr.GetNetwork()];
        ++stale;
        LogDebug(VLLog::LogFlags::NET, "connected to stale outbound peer (%u/%u), %s\n", stale, max_stale,
                 ConnectionTypeAsString(node.m_conn_type));
        return true;
    }
    node.m_disconnect.exchange(true);
    return false;
}
