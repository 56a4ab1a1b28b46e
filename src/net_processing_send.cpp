// The send half of a peer's turn, in its fixed order, and the keepalive pings.

#include <net_processing_impl.h>

#include <util/logging.h>
#include <util/random.h>
#include <util/time.h>
#include <validation.h>

namespace {
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}
} // namespace

bool PeerManagerImpl::SendMessages(CNode* node)
{
    const PeerRef peer = GetPeerRef(node->GetId());
    if (!peer) return false;

    // Before the handshake test, so that misbehaviour is acted on even in the handshake.
    if (MaybeDiscourageAndDisconnect(*node, *peer)) return true;

    if (!node->IsInbound() && !peer->m_outbound_version_sent) {
        PushNodeVersion(*node, *peer);
        peer->m_outbound_version_sent = true;
    }
    if (!node->m_handshake_complete || node->m_disconnect) return true;

    const std::chrono::microseconds now = NowMicros();

    if (node->m_conn_type == ConnectionType::ADDR_FETCH &&
        now - std::chrono::seconds{node->m_connected} > MAX_ADDR_FETCH_TIME) {
        LogDebug(VLLog::LogFlags::NET, "addrfetch connection timeout, %s\n", node->DisconnectMessage(g_log_ips));
        node->m_disconnect = true;
        return true;
    }

    MaybeSendPing(*node, *peer, now);
    if (node->m_disconnect) return true;

    MaybeSendAddr(*node, *peer, now);

    MaybeRequestHeaderAnnouncements(*node, *peer);

    {
        // A block connecting on the activation thread holds cs_main through its script checks.
        // This part of the round can wait for a later one, so the message handler goes on to
        // receive the next block meanwhile; after MAX_CHAIN_ROUND_DELAY a round waits for the lock.
        TRY_LOCK(cs_main, chain_lock);
        if (!chain_lock) {
            if (m_block_activation.Busy() && now - peer->m_last_chain_round < MAX_CHAIN_ROUND_DELAY) {
                MaybeSendFeeFilter(*node, *peer, now);
                return true;
            }
            chain_lock.lock();
        }
        peer->m_last_chain_round = now;
        NodeSyncState* state = State(node->GetId());
        if (!state) return true;
        const bool sync_from_peer = MaybeStartHeadersSync(*node, *peer, *state, now);

        MaybeSendBlockAnnouncements(*node, *peer);

        std::vector<CInv> inv;
        QueueBlockInventory(*node, *peer, inv);
        SendTxAnnouncements(*node, *peer, inv, now);
        if (!inv.empty()) Push(*node, "inv", inv);

        if (MaybeDisconnectSlowDownload(*node, now)) return true;
        if (CheckHeadersSyncTimeout(*node, *peer, *state, now)) return true;

        ConsiderEviction(*node, *peer, std::chrono::seconds{GetTimeSeconds()});

        std::vector<CInv> getdata;
        RequestBlocks(*node, *peer, sync_from_peer, now, getdata);
        SendTxRequests(*node, *peer, getdata, now);
        if (!getdata.empty()) Push(*node, "getdata", getdata);
    }

    MaybeSendFeeFilter(*node, *peer, now);
    return true;
}

void PeerManagerImpl::MaybeRequestHeaderAnnouncements(CNode& node, Peer& peer)
{
    if (peer.m_sent_sendheaders || node.GetCommonVersion() < SENDHEADERS_VERSION) return;
    LOCK(cs_main);
    const NodeSyncState* state = State(node.GetId());
    // Not before the peer has shown a chain with more than the minimum work: before that its
    // announcements would be of headers we do not want yet.
    if (state && state->m_best_known_block &&
        state->m_best_known_block->nChainWork.Compare(m_chainman.MinimumChainWork()) > 0) {
        Push(node, "sendheaders");
        peer.m_sent_sendheaders = true;
    }
}

void PeerManagerImpl::MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    const uint64_t outstanding = peer.m_ping_nonce_sent;
    if (m_connman.InactivityChecksDue(node, std::chrono::duration_cast<std::chrono::seconds>(now)) && outstanding != 0 &&
        now > peer.m_ping_start.load() + TIMEOUT_PING) {
        LogDebug(VLLog::LogFlags::NET, "ping timeout: %fs, %s", 0.000001 * (now - peer.m_ping_start.load()).count(),
                 node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    const bool due = peer.m_ping_queued || (outstanding == 0 && now > peer.m_ping_start.load() + PING_INTERVAL);
    if (!due) return;
    uint64_t nonce{0};
    while (nonce == 0) nonce = FastRandomContext{}.rand64();
    peer.m_ping_queued = false;
    peer.m_ping_start = now;
    if (node.GetCommonVersion() > BIP0031_VERSION) {
        peer.m_ping_nonce_sent = nonce;
        Push(node, "ping", nonce);
    } else {
        // Old peers take a ping without a nonce and never answer it.
        peer.m_ping_nonce_sent = 0;
        Push(node, "ping");
    }
}

void PeerManagerImpl::SendPings()
{
    LOCK(m_peer_mutex);
    for (auto& [id, peer] : m_peer_map) peer->m_ping_queued = true;
}

void PeerManagerImpl::ProcessPing(CNode& node, DataStream& payload)
{
    if (node.GetCommonVersion() <= BIP0031_VERSION) return;
    uint64_t nonce{0};
    payload >> nonce;
    Push(node, "pong", nonce);
}

void PeerManagerImpl::ProcessPong(CNode& node, Peer& peer, DataStream& payload, std::chrono::microseconds time_received)
{
    const size_t available = payload.size();
    bool finished{false};
    std::string problem;
    uint64_t nonce{0};
    if (available >= sizeof(nonce)) {
        payload >> nonce;
        const uint64_t expected = peer.m_ping_nonce_sent;
        if (expected != 0) {
            if (nonce == expected) {
                finished = true;
                const auto ping_time = time_received - peer.m_ping_start.load();
                if (ping_time.count() >= 0) {
                    node.RecordPingTime(ping_time);
                } else {
                    problem = "Timing mishap";
                }
            } else {
                problem = "Nonce mismatch";
                if (nonce == 0) {
                    // A zero nonce is a peer's way of cancelling a ping it cannot answer.
                    finished = true;
                    problem = "Nonce zero";
                }
            }
        } else {
            problem = "Unsolicited pong without ping";
        }
    } else {
        finished = true;
        problem = "Short payload";
    }
    if (!problem.empty()) {
        LogDebug(VLLog::LogFlags::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", node.GetId(), problem,
                 peer.m_ping_nonce_sent.load(), nonce, available);
    }
    if (finished) peer.m_ping_nonce_sent = 0;
}
