// The peer connection object: receiving into the processing queue with its flood pause,
// statistics, and message capture files.

#include <net.h>

#include <common/args.h>
#include <util/endian.h>
#include <util/fs.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/time.h>

#include <cassert>
#include <cstdio>
#include <ios>

uint64_t NetMessageMemoryUsage(const CNetMessage& msg) noexcept
{
    // A type text that fits the string object's own buffer needs no heap block.
    const bool type_on_heap = msg.m_type.capacity() > std::string{}.capacity();
    return 88 + (type_on_heap ? transport_detail::HeapBlockSize(msg.m_type.capacity()) : 0) +
           msg.m_payload.MemoryUsage();
}

CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
             uint64_t local_nonce, const CService& addr_bind, const std::string& addr_name,
             ConnectionType conn_type_in, bool inbound_onion, uint64_t network_key, CNodeOptions&& options)
    : m_transport{options.transport ? std::move(options.transport)
                                    : std::make_unique<V2Transport>(id, conn_type_in != ConnectionType::INBOUND)},
      m_permission_flags{options.permission_flags},
      m_sock{std::move(sock)},
      m_connected{GetTimeSeconds()},
      m_addr{addr},
      m_addr_bind{addr_bind},
      m_addr_name{addr_name.empty() ? addr.ToStringAddrPort() : addr_name},
      m_destination{addr_name},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{options.prefer_evict},
      m_forced_inbound{options.forced_inbound},
      m_keyed_net_group{keyed_net_group},
      m_network_key{network_key},
      m_conn_type{conn_type_in},
      m_id{id},
      m_local_nonce{local_nonce},
      m_recv_flood_size{options.recv_flood_size},
      m_i2p_session{std::move(options.i2p_session)}
{
    if (inbound_onion) assert(conn_type_in == ConnectionType::INBOUND);
    for (const std::string_view type : KNOWN_MESSAGE_TYPES) mapRecvBytesPerMsgType.emplace(type, 0);
    mapRecvBytesPerMsgType.emplace(OTHER_MESSAGE_TYPE, 0);
    if (g_log_ips) {
        LogDebug(VLLog::LogFlags::NET, "Added connection to %s peer=%d\n", m_addr_name, m_id);
    } else {
        LogDebug(VLLog::LogFlags::NET, "Added connection peer=%d\n", m_id);
    }
}

bool CNode::ReceiveMsgBytes(Span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    const auto time = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
    LOCK(m_recv_mutex);
    m_last_recv = std::chrono::duration_cast<std::chrono::seconds>(time);
    m_bytes_recv += msg_bytes.size();
    while (!msg_bytes.empty()) {
        if (!m_transport->AcceptBytes(msg_bytes)) return false;
        if (!m_transport->HasCompleteMessage()) continue;
        bool reject{false};
        CNetMessage msg = m_transport->GetReceivedMessage(time, reject);
        const std::string other{OTHER_MESSAGE_TYPE};
        if (reject) {
            mapRecvBytesPerMsgType[other] += msg.m_wire_size;
            continue;
        }
        // The map holds a fixed set of entries, so unknown types cannot grow it.
        auto it = mapRecvBytesPerMsgType.find(msg.m_type);
        if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find(other);
        it->second += msg.m_wire_size;
        m_recv_queue.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

void CNode::MarkReceivedForProcessing()
{
    uint64_t size_added{0};
    for (const CNetMessage& msg : m_recv_queue) size_added += NetMessageMemoryUsage(msg);
    LOCK(m_process_queue_mutex);
    m_process_queue.splice(m_process_queue.end(), m_recv_queue);
    m_process_queue_memory += size_added;
    m_pause_recv = m_process_queue_memory > m_recv_flood_size;
}

std::optional<std::pair<CNetMessage, bool>> CNode::PollMessage()
{
    LOCK(m_process_queue_mutex);
    if (m_process_queue.empty()) return std::nullopt;
    std::list<CNetMessage> msgs;
    msgs.splice(msgs.begin(), m_process_queue, m_process_queue.begin());
    m_process_queue_memory -= NetMessageMemoryUsage(msgs.front());
    m_pause_recv = m_process_queue_memory > m_recv_flood_size;
    return std::make_pair(std::move(msgs.front()), !m_process_queue.empty());
}

void CNode::CloseSocketDisconnect()
{
    m_disconnect = true;
    LOCK(m_sock_mutex);
    if (m_sock) {
        LogDebug(VLLog::LogFlags::NET, "Resetting socket for peer=%d%s", m_id, PeerAddrLogSuffix(g_log_ips));
        m_sock.reset();
    }
    m_i2p_session.reset();
}

int CNode::GetRefCount() const
{
    assert(nRefCount >= 0);
    return nRefCount;
}

bool CNode::IsManualOrFullOutboundConn() const
{
    switch (m_conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::FEELER:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::MANUAL:
        return true;
    }
    assert(false);
}

bool CNode::PunishInvalidBlocks() const
{
    switch (m_conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
        return true;
    }
    assert(false);
}

void CNode::SetAddrLocal(const CService& addr_local)
{
    LOCK(m_addr_local_mutex);
    m_addr_local = addr_local;
}

CService CNode::GetAddrLocal() const
{
    LOCK(m_addr_local_mutex);
    return m_addr_local;
}

Network CNode::ConnectedNetwork() const
{
    return m_inbound_onion ? NET_ONION : m_addr.GetNetworkClass();
}

std::string CNode::PeerAddrLogSuffix(bool log_ips) const
{
    return log_ips ? tinyformat::format(" peeraddr=%s", m_addr.ToStringAddrPort()) : std::string{};
}

std::string CNode::DisconnectMessage(bool log_ips) const
{
    return tinyformat::format("disconnecting peer=%d%s", m_id, PeerAddrLogSuffix(log_ips));
}

void CNode::FillStats(CNodeStats& stats)
{
    stats.m_node_id = m_id;
    stats.m_last_send = m_last_send;
    stats.m_last_recv = m_last_recv;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected = m_connected;
    stats.m_addr_name = m_addr_name;
    stats.m_version = m_version;
    {
        LOCK(m_user_agent_mutex);
        stats.m_user_agent = m_user_agent;
    }
    stats.m_inbound = IsInbound();
    stats.m_bip152_hb_to = m_bip152_hb_to;
    stats.m_bip152_hb_from = m_bip152_hb_from;
    {
        LOCK(m_send_mutex);
        stats.m_bytes_sent = m_bytes_sent;
        stats.m_bytes_sent_per_type = mapSendBytesPerMsgType;
    }
    {
        LOCK(m_recv_mutex);
        stats.m_bytes_recv = m_bytes_recv;
        stats.m_bytes_recv_per_type = mapRecvBytesPerMsgType;
        const TransportInfo info = m_transport->QueryInfo();
        stats.m_transport_type = info.protocol_type;
        stats.m_session_id = info.session ? HexStr(*info.session) : std::string{};
    }
    stats.m_permission_flags = m_permission_flags;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    const CService addr_local = GetAddrLocal();
    stats.m_addr_local = addr_local.IsValid() ? addr_local.ToStringAddrPort() : std::string{};
    stats.m_addr = m_addr;
    stats.m_addr_bind = m_addr_bind;
    stats.m_network = ConnectedNetwork();
    stats.m_conn_type = m_conn_type;
    stats.m_forced_inbound = m_forced_inbound;
    stats.m_cpu_time = m_cpu_time;
}

void AppendMessageCapture(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data,
                          bool is_incoming)
{
    const int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()).count();
    std::string peer_dir = addr.ToStringAddrPort();
    std::replace(peer_dir.begin(), peer_dir.end(), ':', '_');
    const fs::path dir = g_args.ResolveDataDir(/*net_specific=*/true) / "message_capture" / fs::PathFromString(peer_dir);
    fs::create_directories(dir);
    const fs::path path = dir / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat");

    unsigned char header[24]{};
    WriteLE64(header, static_cast<uint64_t>(now_us));
    std::copy_n(msg_type.begin(), std::min<size_t>(msg_type.size(), 12), header + 8);
    WriteLE32(header + 20, static_cast<uint32_t>(data.size()));

    FILE* file = fsbridge::fopen(path, "ab");
    if (!file) throw std::ios_base::failure(tinyformat::format("Error opening %s for append", fs::PathToString(path)));
    const bool written = std::fwrite(header, 1, sizeof(header), file) == sizeof(header) &&
                         (data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size());
    if (std::fclose(file) != 0 || !written) {
        throw std::ios_base::failure(
            tinyformat::format("Error closing %s after write, file contents are likely incomplete", fs::PathToString(path)));
    }
}

std::function<void(const CAddress&, const std::string&, Span<const unsigned char>, bool)> g_message_capture_hook{
    AppendMessageCapture};
