// Misbehaviour and its sanctions: a protocol violation marks the peer, and its next send round
// disconnects it and discourages its address; an invalid block or header disconnects only the
// automatic outbound peer that sent it, and never discourages.

#include <net_processing_impl.h>

#include <banman.h>
#include <util/check.h>
#include <util/logging.h>

namespace {
void HandleDoSPunishment(CConnman& connman, NodeId nodeid, int score, const char* what)
{
    const std::string text = tinyformat::format("peer=%d got DoS score %d on invalid %s", nodeid, score, what);
    connman.ForNode(nodeid, [&](CNode* node) {
        if (NetPermissions::HasFlag(node->m_permission_flags, NetPermissionFlags::NO_BAN) || !node->PunishInvalidBlocks()) {
            LogDebug(VLLog::LogFlags::NET, "%s; tolerating\n", text);
        } else {
            LogDebug(VLLog::LogFlags::NET, "%s; simply disconnecting\n", text);
            node->m_disconnect = true;
        }
        return true;
    });
}
} // namespace

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    LOCK(peer.m_misbehavior_mutex);
    peer.m_should_discourage = true;
    LogDebug(VLLog::LogFlags::NET, "Misbehaving: peer=%d%s\n", peer.m_id, message.empty() ? "" : ": " + message);
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId peer_id)
{
    const PeerRef peer = GetPeerRef(peer_id);
    Assert(peer != nullptr);
    Misbehaving(*peer, "");
}

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& node, Peer& peer)
{
    {
        // Consumed before the exemptions: an exempt peer is warned about once per offence.
        LOCK(peer.m_misbehavior_mutex);
        if (!peer.m_should_discourage) return false;
        peer.m_should_discourage = false;
    }
    if (NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::NO_BAN)) {
        LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (node.m_conn_type == ConnectionType::MANUAL) {
        LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    if (node.m_addr.IsLocal()) {
        // Discouraging a local address would hit every peer that reaches us through it.
        LogDebug(VLLog::LogFlags::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                 node.m_inbound_onion ? "inbound onion" : "local", peer.m_id);
        node.m_disconnect = true;
        return true;
    }
    LogDebug(VLLog::LogFlags::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    if (m_banman) m_banman->Discourage(node.m_addr);
    m_connman.DisconnectNode(static_cast<const CNetAddr&>(node.m_addr));
    return true;
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state,
                                              bool via_compact_block, const std::string& message)
{
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_INVALID_HEADER:
    case BlockValidationResult::BLOCK_MISSING_PREV:
    case BlockValidationResult::BLOCK_INVALID_PREV:
    case BlockValidationResult::BLOCK_CHECKPOINT:
        HandleDoSPunishment(m_connman, nodeid, 100, "block header");
        return;
    case BlockValidationResult::BLOCK_CONSENSUS:
    case BlockValidationResult::BLOCK_CACHED_INVALID:
    case BlockValidationResult::BLOCK_MUTATED:
        // A compact block may be rebuilt wrongly from our own pool; the sender is not to blame.
        if (!via_compact_block) {
            HandleDoSPunishment(m_connman, nodeid, 100, "block");
            return;
        }
        break;
    case BlockValidationResult::BLOCK_RESULT_UNSET:
    case BlockValidationResult::BLOCK_TIME_FUTURE:
    case BlockValidationResult::BLOCK_HEADER_LOW_WORK:
        break;
    }
    if (!message.empty()) LogDebug(VLLog::LogFlags::NET, "peer=%d: %s\n", nodeid, message);
}
