// The "net" thread: one pass waits on every socket, writes queued bytes, reads into the
// transports, applies the inactivity timeouts and accepts; disconnected peers are removed and
// destroyed once nobody holds them. Also the sending path every thread uses, PushMessage.

#include <net.h>

#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace {
// Each pass takes a referenced snapshot of the peers, asks their transports which events matter,
// waits, and then moves bytes between sockets and transports. PushMessage, called from other
// threads, feeds the same per-peer send queue, so SocketSendData runs under m_send_mutex from
// either side, and m_sock_mutex is taken inside it to reach the socket. Bytes waiting in the queue
// and in the transport together decide m_pause_send, whose start time InactivityCheck reads later.
// Failures mark a peer or close its socket. DisconnectNodes, at the start of the next pass, takes
// it off the list and deletes it when its reference count allows.
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

// Errors after which the connection is kept and the operation is tried again on a later pass. Both
// the receive and the send path close the socket on anything else.
bool IsTransientSocketError(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE || err == EINPROGRESS;
}
} // namespace

CConnman::NodeListSnapshot::NodeListSnapshot(CConnman& connman, bool shuffle)
{
    {
        LOCK(connman.m_nodes_mutex);
        m_nodes_copy = connman.m_nodes;
        // The references are taken under the same lock as the copy. Otherwise DisconnectNodes
        // could remove and delete a peer between the two steps, leaving a dangling pointer in the
        // copy.
        for (CNode* node : m_nodes_copy) node->AddRef();
    }
    // Shuffling touches only the private copy, so the node list is not locked for it.
    if (shuffle) {
        FastRandomContext rng;
        std::shuffle(m_nodes_copy.begin(), m_nodes_copy.end(), rng);
    }
}

CConnman::NodeListSnapshot::~NodeListSnapshot()
{
    for (CNode* node : m_nodes_copy) node->Release();
}

void CConnman::ThreadNetSockets()
{
    g_socket_thread.AssertRole(*this);
    while (!m_interrupt_net) {
        // Runs between passes, when the last pass's snapshot has given back its references, so a
        // closed peer is not kept alive by this thread itself. It also comes before the count is
        // reported, which then excludes the peers just removed.
        DisconnectNodes();
        ReportPeerCount();
        RunSocketPass();
    }
}

void CConnman::ReportPeerCount()
{
    unsigned int count;
    {
        LOCK(m_nodes_mutex);
        count = static_cast<unsigned int>(m_nodes.size());
    }
    // Only a changed total is reported: if one peer leaves and another joins between two passes,
    // the count stays equal and no notification goes out.
    if (count == m_last_peer_count) return;
    m_last_peer_count = count;
    // Called after m_nodes_mutex is released, so a listener that asks for the node list does not
    // deadlock.
    if (m_client_interface) m_client_interface->NotifyNumConnectionsChanged(static_cast<int>(count));
}

void CConnman::RunSocketPass()
{
    Sock::EventsPerSock events;
    {
        // The snapshot must live from collecting the sockets until they have been handled, because
        // both steps use the same raw node pointers.
        const NodeListSnapshot snapshot{*this, /*shuffle=*/false};
        events = CollectWaitSockets(snapshot.Nodes());
        // WaitForMany is called on whichever socket comes first, but the map it gets holds them
        // all. With no sockets, or when the wait fails, the interruptible sleep keeps the loop
        // from spinning.
        if (events.empty() || !events.begin()->first->WaitForMany(SELECT_TIMEOUT, events)) {
            m_interrupt_net.SleepFor(SELECT_TIMEOUT);
        }
        if (m_wake_recv) {
            const auto it = events.find(m_wake_recv);
            if (it != events.end() && (it->second.occurred & Sock::RECV)) {
                // Every wake-up so far is served by this pass: take them all.
                unsigned char drain[64];
                // A short read or an error means the socket is empty. With 150 wake-up bytes
                // queued the reads return 64, 64 and 22, and the 22 ends the loop. With exactly
                // 128, a third read fails without blocking and ends it.
                while (m_wake_recv->Recv(drain, sizeof(drain), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(drain))) {
                }
            }
        }
        SocketHandlerConnected(snapshot.Nodes(), events);
    }
    AcceptOnReadySockets(events);
}

Sock::EventsPerSock CConnman::CollectWaitSockets(const std::vector<CNode*>& nodes)
{
    Sock::EventsPerSock events;
    for (const ListenSocket& ls : m_listen_sockets) events.emplace(ls.m_socket, Sock::Events{Sock::RECV});
    if (m_wake_recv) events.emplace(m_wake_recv, Sock::Events{Sock::RECV});
    for (CNode* node : nodes) {
        // Marked before the pause is read, so that a message handler lifting the pause after
        // this read finds the mark and wakes the wait (WakeForResumedReading).
        node->m_recv_unwatched = true;
        const bool select_recv = !node->m_pause_recv;
        if (select_recv) node->m_recv_unwatched = false;
        bool select_send;
        {
            LOCK(node->m_send_mutex);
            // The transport reports more only once its handshake is done. Messages queued before
            // that do not request SEND, since a writable socket would then end each wait at once
            // with nothing to write.
            const auto out = node->m_transport->PeekBytesToSend(!node->m_send_queue.empty());
            select_send = !out.bytes.empty() || out.more;
        }
        // A paused peer with nothing to send is left out of the wait, but SocketHandlerConnected
        // still visits it for the inactivity check.
        if (!select_recv && !select_send) continue;
        LOCK(node->m_sock_mutex);
        if (!node->m_sock) continue;
        const Sock::Event requested = (select_send ? Sock::SEND : 0) | (select_recv ? Sock::RECV : 0);
        events.emplace(node->m_sock, Sock::Events{requested});
    }
    return events;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
{
    const auto now = NowMicros();
    for (CNode* node : nodes) {
        // Checked per peer, so that shutdown does not wait for the whole list to be served.
        if (m_interrupt_net) return;
        bool recv_set{false}, send_set{false}, err_set{false};
        {
            LOCK(node->m_sock_mutex);
            if (!node->m_sock) continue;
            const auto it = events.find(node->m_sock);
            if (it != events.end()) {
                recv_set = it->second.occurred & Sock::RECV;
                send_set = it->second.occurred & Sock::SEND;
                err_set = it->second.occurred & Sock::ERR;
            }
        }
        if (send_set) {
            std::pair<uint64_t, bool> sent;
            bool resumed{false};
            {
                LOCK(node->m_send_mutex);
                // Remembered before sending because SocketSendData recomputes the flag. Only a
                // change from paused to not paused needs the message handler woken.
                const bool was_paused = node->m_pause_send;
                sent = SocketSendData(*node);
                resumed = was_paused && !node->m_pause_send;
            }
            // The message handler stopped serving this peer (its getdata queue) while the send
            // buffer was full, and nothing else would wake it before its idle timeout.
            if (resumed) WakeMessageHandler();
            if (sent.first > 0) {
                RecordBytesSent(sent.first);
                // A peer slow to receive is not made to deliver more while our answers back up.
                if (sent.second) recv_set = false;
            }
        }
        // An error event also leads to a read, even for a peer whose receiving is paused: the
        // result of Recv tells a closed connection from a failed one.
        if (recv_set || err_set) {
            if (m_recv_buffer.empty()) m_recv_buffer.resize(RECV_BUFFER_SIZE);
            ssize_t n;
            int err{0};
            {
                LOCK(node->m_sock_mutex);
                // The lock was released after the events were looked up, so another thread may
                // have closed the socket since.
                if (!node->m_sock) continue;
                n = node->m_sock->Recv(m_recv_buffer.data(), m_recv_buffer.size(), MSG_DONTWAIT);
                // Saved at once, because later calls such as logging may overwrite errno. It is
                // looked at only when n is negative.
                err = errno;
            }
            if (n > 0) {
                bool complete{false};
                if (!node->ReceiveMsgBytes(Span<const uint8_t>{m_recv_buffer.data(), static_cast<size_t>(n)},
                                           complete)) {
                    LogDebug(VLLog::LogFlags::NET, "receiving message bytes failed, %s\n",
                             node->DisconnectMessage(g_log_ips));
                    node->CloseSocketDisconnect();
                }
                RecordBytesRecv(static_cast<uint64_t>(n));
                if (complete) {
                    node->MarkReceivedForProcessing();
                    WakeMessageHandler();
                }
            } else if (n == 0) {
                // Logged only if nothing had marked the peer yet, so an intended disconnect is not
                // reported as the peer closing.
                if (!node->m_disconnect) {
                    LogDebug(VLLog::LogFlags::NET, "socket closed, %s\n", node->DisconnectMessage(g_log_ips));
                }
                node->CloseSocketDisconnect();
            } else if (!IsTransientSocketError(err)) {
                if (!node->m_disconnect) {
                    LogDebug(VLLog::LogFlags::NET, "socket recv error, %s: %s\n", node->DisconnectMessage(g_log_ips),
                             SocketErrorString(err));
                }
                node->CloseSocketDisconnect();
            }
        }
        // Evaluated whether or not the socket had events, since a silent peer produces none. It
        // only sets the mark; DisconnectNodes closes the socket on the next pass.
        if (InactivityCheck(*node, now)) node->m_disconnect = true;
    }
}

void CConnman::WakeSocketHandler()
{
    if (!m_wake_send) return;
    const unsigned char byte{0};
    // A full pair already holds an unserved wake-up: nothing is lost when this one fails.
    (void)m_wake_send->Send(&byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool CConnman::SocketWakePendingForTest() const
{
    // A zero timeout polls without reading, so the pending wake-up byte stays for the real pass.
    Sock::Event occurred{0};
    return m_wake_recv && m_wake_recv->Wait(std::chrono::milliseconds{0}, Sock::RECV, &occurred) &&
           (occurred & Sock::RECV);
}

void CConnman::AcceptOnReadySockets(const Sock::EventsPerSock& events)
{
    for (const ListenSocket& ls : m_listen_sockets) {
        if (m_interrupt_net) return;
        const auto it = events.find(ls.m_socket);
        if (it != events.end() && (it->second.occurred & Sock::RECV)) AcceptConnection(ls);
    }
}

// Moves messages from the queue into the transport and writes its bytes until nothing is left or
// the socket takes no more. The caller holds m_send_mutex. Returns the bytes written and whether
// some remain. With one queued message on an established peer, the first round encrypts and sends
// it, and the second finds no bytes and returns {n, false}.
std::pair<uint64_t, bool> CConnman::SocketSendData(CNode& node)
{
    auto it = node.m_send_queue.begin();
    uint64_t total_sent{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            // Read before QueueMessage, which releases the message's data on success; measured
            // afterwards, the amount subtracted would be too small.
            const uint64_t memusage = it->GetMemoryUsage();
            // Refused while earlier bytes are unsent or the handshake is unfinished. The message
            // then stays at the front, and the loop goes on with the bytes the transport already
            // has.
            if (node.m_transport->QueueMessage(*it)) {
                node.m_send_memusage -= memusage;
                // Entries are only stepped over here and erased together at the end, which keeps
                // the iterator valid throughout the loop.
                ++it;
            } else if (node.m_transport->IsOversizedMessage(*it)) {
                LogDebug(VLLog::LogFlags::NET, "dropping oversized %s (%u bytes) for peer=%d\n", SanitizeText(it->m_type),
                         it->data.size(), node.GetId());
                node.m_send_memusage -= memusage;
                ++it;
            }
        }
        const auto out = node.m_transport->PeekBytesToSend(it != node.m_send_queue.end());
        if (out.bytes.empty()) break;
        ssize_t n;
        int err{0};
        {
            LOCK(node.m_sock_mutex);
            if (!node.m_sock) {
                data_left = true;
                break;
            }
            int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
            // Tells the kernel that more data follows directly, so it can fill packets instead of
            // sending a short one.
            if (out.more) flags |= MSG_MORE;
            n = node.m_sock->Send(out.bytes.data(), out.bytes.size(), flags);
            err = errno;
        }
        if (n > 0) {
            const size_t offered = out.bytes.size();
            node.m_last_send = std::chrono::seconds{GetTimeSeconds()};
            node.m_bytes_sent += static_cast<uint64_t>(n);
            // The type text belongs to the transport's send state: use it before marking.
            if (!out.message_type.empty()) node.mapSendBytesPerMsgType[out.message_type] += static_cast<uint64_t>(n);
            node.m_transport->MarkBytesSent(static_cast<size_t>(n));
            total_sent += static_cast<uint64_t>(n);
            // If 1000 bytes were offered and 600 taken, the other 400 stay in the transport, and
            // the next call resumes from there.
            if (static_cast<size_t>(n) < offered) {
                data_left = true;
                break;
            }
        } else {
            data_left = true;
            if (n < 0 && !IsTransientSocketError(err)) {
                LogDebug(VLLog::LogFlags::NET, "socket send error, %s: %s\n", node.DisconnectMessage(g_log_ips),
                         SocketErrorString(err));
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    // Encrypting a message moves its cost from the queue to the transport, so both are added;
    // counting the queue alone would lift the pause while a large block is still unsent.
    const bool over = node.m_send_memusage + node.m_transport->SendMemoryUsage() > m_send_buffer_max;
    // Set only when the pause begins. Renewing it on each call would keep InactivityCheck from
    // ever seeing a long pause.
    if (over && !node.m_pause_send) node.m_send_pause_start = NowMicros();
    node.m_pause_send = over;
    // PushMessage adds exactly what is subtracted above, so an empty queue must cost zero.
    // Changing a message's size while it is queued would break this.
    if (it == node.m_send_queue.end()) assert(node.m_send_memusage == 0);
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {total_sent, data_left};
}

void CConnman::CaptureOutgoing(const CNode& node, const CSerializedNetMsg& msg)
{
    // Capture is a debugging aid: a failed write (a full disk, say) must not take the sending
    // thread down, so it turns capture off instead.
    try {
        g_message_capture_hook(node.m_addr, msg.m_type, msg.data, /*is_incoming=*/false);
    } catch (const std::exception& e) {
        m_capture_messages = false;
        LogError("Message capture failed, turning it off: %s\n", e.what());
    }
}

// Takes over the message and queues it even above the limit; the pause flag is the only sign of a
// full buffer. With a limit of 1000 and 900 in use, a message of 200 sets the pause and is still
// queued. If the socket takes everything at once, SocketSendData clears the flag again before this
// returns.
void CConnman::PushMessage(CNode* node, CSerializedNetMsg&& msg)
{
    LogDebug(VLLog::LogFlags::NET, "sending %s (%d bytes) peer=%d\n", msg.m_type, msg.data.size(), node->GetId());
    if (m_capture_messages) CaptureOutgoing(*node, msg);
    uint64_t bytes_sent{0};
    bool data_left{false};
    {
        LOCK(node->m_send_mutex);
        const auto out = node->m_transport->PeekBytesToSend(/*have_next_message=*/true);
        // Evaluated before the new message is added. If anything was already waiting, that goes
        // first and the "net" thread carries on with it.
        const bool queue_was_empty = out.bytes.empty() && node->m_send_queue.empty();
        const bool more = out.more;
        // Counted before the message is moved into the queue, as its size can no longer be relied
        // on afterwards.
        node->m_send_memusage += msg.GetMemoryUsage();
        if (node->m_send_memusage + node->m_transport->SendMemoryUsage() > m_send_buffer_max && !node->m_pause_send) {
            node->m_send_pause_start = NowMicros();
            node->m_pause_send = true;
        }
        node->m_send_queue.push_back(std::move(msg));
        // Write at once rather than waiting up to one socket wait for the "net" thread.
        if (queue_was_empty && more) std::tie(bytes_sent, data_left) = SocketSendData(*node);
    }
    if (bytes_sent) RecordBytesSent(bytes_sent);
    // The rest of a message the socket did not take at once (a block, say) goes out when the
    // socket can take more: the "net" thread's wait must watch it for that now, not from its next
    // pass, up to one socket wait later.
    if (data_left) WakeSocketHandler();
}

void CConnman::DisconnectNodes()
{
    {
        LOCK(m_nodes_mutex);
        if (!m_network_active) {
            for (CNode* node : m_nodes) {
                if (!node->m_disconnect) {
                    LogDebug(VLLog::LogFlags::NET, "Network not active, %s\n", node->DisconnectMessage(g_log_ips));
                    node->m_disconnect = true;
                }
            }
        }
        // The loop erases from m_nodes, so it walks a copy.
        const std::vector<CNode*> nodes_copy = m_nodes;
        for (CNode* node : nodes_copy) {
            if (!node->m_disconnect) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), node), m_nodes.end());
            node->m_outbound_grant.Release();
            node->CloseSocketDisconnect();
            // A stale peer left the per-network counts when it was demoted.
            if (node->IsManualOrFullOutboundConn() && !node->m_is_stale_outbound) {
                --m_outbound_per_network[node->m_addr.GetNetwork()];
            }
            // The peer is off the list now, so no new snapshot can reference it. It waits in
            // m_disconnected_nodes until those already holding it let go.
            node->Release();
            m_disconnected_nodes.push_back(node);
        }
    }
    for (auto it = m_disconnected_nodes.begin(); it != m_disconnected_nodes.end();) {
        if ((*it)->GetRefCount() <= 0) {
            CNode* node = *it;
            it = m_disconnected_nodes.erase(it);
            DeleteNode(node);
        } else {
            ++it;
        }
    }
}

void CConnman::DeleteNode(CNode* node)
{
    assert(node);
    // The message processor drops its state for the peer while the node still exists.
    m_msgproc->FinalizeNode(*node);
    delete node;
}

bool CConnman::InactivityChecksDue(const CNode& node, std::chrono::microseconds now) const
{
    return node.m_connected + m_peer_connect_timeout < now;
}

bool CConnman::InactivityCheck(const CNode& node, std::chrono::microseconds now) const
{
    const auto last_send = node.m_last_send.load();
    const auto last_recv = node.m_last_recv.load();
    if (!InactivityChecksDue(node, now)) return false;
    // Zero means nothing was ever transferred. This must come before the timeouts below, which
    // would otherwise measure from the epoch and log an absurd duration.
    if (last_recv.count() == 0 || last_send.count() == 0) {
        LogDebug(VLLog::LogFlags::NET, "socket no message in first %i seconds%s, %s\n", m_peer_connect_timeout.count(),
                 std::string{last_recv.count() == 0 ? ", never received from peer" : ""} +
                     (last_send.count() == 0 ? ", never sent to peer" : ""),
                 node.DisconnectMessage(g_log_ips));
        return true;
    }
    if (now > last_send + TIMEOUT_INTERVAL) {
        LogDebug(VLLog::LogFlags::NET, "socket sending timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_send).count(),
                 node.DisconnectMessage(g_log_ips));
        return true;
    }
    if (now > last_recv + TIMEOUT_INTERVAL) {
        LogDebug(VLLog::LogFlags::NET, "socket receive timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_recv).count(),
                 node.DisconnectMessage(g_log_ips));
        return true;
    }
    // A peer that accepts a few bytes now and then keeps m_last_send fresh and passes the check
    // above, so a lasting full buffer is timed separately.
    if (node.m_pause_send && now > node.m_send_pause_start.load() + TIMEOUT_INTERVAL) {
        LogDebug(VLLog::LogFlags::NET, "send buffer full for %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - node.m_send_pause_start.load()).count(),
                 node.DisconnectMessage(g_log_ips));
        return true;
    }
    if (!node.m_handshake_complete) {
        // The transport stops reporting DETECTING once the peer's version packet has been
        // decrypted, so this tells which of the two handshakes stalled.
        if (node.m_transport->QueryInfo().protocol_type == TransportProtocolType::DETECTING) {
            LogDebug(VLLog::LogFlags::NET, "V2 handshake timeout, %s\n", node.DisconnectMessage(g_log_ips));
        } else {
            LogDebug(VLLog::LogFlags::NET, "version handshake timeout, %s\n", node.DisconnectMessage(g_log_ips));
        }
        return true;
    }
    return false;
}

void CConnman::ThreadAcceptI2P()
{
    using namespace std::chrono_literals;
    static constexpr auto START_ERROR_WAIT{1s};
    static constexpr auto MAX_ERROR_WAIT{300s};
    auto error_wait = START_ERROR_WAIT;
    bool advertising{false};
    // Declared outside the loop so that the address from an earlier Listen is still at hand for
    // RemoveLocal when a later one fails.
    i2p::Connection conn;
    while (!m_interrupt_net) {
        if (!m_i2p_listen_session->Listen(conn)) {
            if (advertising && conn.me.IsValid()) {
                RemoveLocal(conn.me);
                advertising = false;
            }
            m_interrupt_net.SleepFor(error_wait);
            // The wait grows by one second per failure: 1, 2, 3 and so on up to 300, where it
            // stays.
            if (error_wait < MAX_ERROR_WAIT) error_wait += 1s;
            continue;
        }
        if (!advertising) {
            AddLocal(conn.me, LOCAL_ADDR_MANUAL);
            advertising = true;
        }
        if (!m_i2p_listen_session->Accept(conn)) {
            m_interrupt_net.SleepFor(error_wait);
            if (error_wait < MAX_ERROR_WAIT) error_wait += 1s;
            continue;
        }
        CreateNodeFromAcceptedSocket(std::move(conn.sock), NetPermissionFlags::NONE, conn.me, conn.peer);
        // Reset only after an accepted connection. A Listen that succeeds before a failing Accept
        // does not shorten the wait.
        error_wait = START_ERROR_WAIT;
    }
}
