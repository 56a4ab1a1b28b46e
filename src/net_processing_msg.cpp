// The receive half of a peer's turn: the processing loop and the dispatch of one message by type,
// behind the version and verack gates.

#include <net_processing_impl.h>

#include <util/logging.h>
#include <util/strencodings.h>
#include <util/streams.h>

#include <exception>
#include <typeinfo>

// Runs one receive turn for a peer and reports whether another turn is wanted. Work left from
// earlier turns goes first: queued getdata requests, then one orphan. Only when neither holds up
// the turn is a single message polled, optionally captured, and handed to ProcessMessage, which
// picks a handler by type. The handshake state in node decides which types get through. Handlers
// can leave requests in the peer's getdata queue, so that queue is looked at both before polling
// and after dispatch.
bool PeerManagerImpl::ProcessMessages(CNode* node, std::atomic<bool>& interrupt)
{
    const PeerRef peer = GetPeerRef(node->GetId());
    if (!peer) return false;
    // Nothing a peer sends on an outbound connection is looked at before our "version" went out.
    if (!node->IsInbound() && !peer->m_outbound_version_sent) return false;
    {
        LOCK(peer->m_getdata_requests_mutex);
        if (!peer->m_getdata_requests.empty()) ProcessGetData(*node, *peer, interrupt);
    }
    // Orphans whose parents arrived go before new messages, one per turn.
    const bool processed_orphan = ProcessOrphanTx(*peer);
    // Tested before the orphan result, so a peer marked for disconnection gets no further turn
    // even when an orphan was just processed.
    if (node->m_disconnect) return false;
    if (processed_orphan) return true;
    {
        // Requests are answered in the order received, and no new message is read while older
        // ones wait, which also bounds the queue.
        LOCK(peer->m_getdata_requests_mutex);
        if (!peer->m_getdata_requests.empty()) return true;
    }
    // Checked before polling, so while sending is paused the next message stays in the queue
    // instead of being taken out and lost.
    if (node->m_pause_send) return false;

    auto polled = node->PollMessage();
    if (!polled) return false;
    CNetMessage& msg = polled->first;
    bool more = polled->second;
    // Whichever way processing ends, the payload's storage goes back to the transport: a block's
    // buffer is then reused for the next one instead of being wiped and unmapped here.
    struct Recycle {
        CNode& node;
        CNetMessage& msg;
        // Declared after polled and so destroyed before it: the message is still alive when it is
        // moved out. Until then the catch blocks below can still read its type and size.
        ~Recycle() { node.RecycleMessage(std::move(msg)); }
    } recycle{*node, msg};

    // Capture comes before dispatch because handlers consume the payload as they read it.
    if (m_capture_incoming) {
        // A failed capture write (a full disk, say) must not end message processing.
        try {
            g_message_capture_hook(node->m_addr, msg.m_type,
                                   Span<const unsigned char>{reinterpret_cast<const unsigned char*>(msg.m_payload.data()),
                                                             msg.m_payload.size()},
                                   /*is_incoming=*/true);
        } catch (const std::exception& e) {
            // The flag belongs to the manager, so one failed write ends incoming capture for all
            // peers, not just this one.
            m_capture_incoming = false;
            LogError("Message capture failed, turning it off: %s\n", e.what());
        }
    }

    // Blocks connect beside the reception of the next ones; anything else the peer sends is
    // answered only once the blocks it sent before are connected, as if they were already.
    if (msg.m_type != "block") m_block_activation.WaitFor(node->GetId());
    // An exception from a handler, such as a failed payload read, costs the peer this message
    // only; the catch blocks log it and do not mark the node for disconnection.
    try {
        ProcessMessage(*node, msg.m_type, msg.m_payload, msg.m_time, interrupt);
        if (interrupt) return false;
    } catch (const std::exception& e) {
        std::string type_name = typeid(e).name();
        // A leading '*' is a marker some compilers put before a type name, not part of it: "*X" is
        // logged as "X".
        if (!type_name.empty() && type_name[0] == '*') type_name.erase(0, 1);
        LogDebug(VLLog::LogFlags::NET, "%s(%s, %llu bytes): Exception '%s' (%s) caught\n", "ProcessMessages",
                 SanitizeText(msg.m_type), msg.m_payload_size, e.what(), type_name);
        // Still the value PollMessage gave, since the two checks for remaining work below are
        // skipped.
        return more;
    } catch (...) {
        LogDebug(VLLog::LogFlags::NET, "%s(%s, %llu bytes): Unknown exception caught\n", "ProcessMessages",
                 SanitizeText(msg.m_type), msg.m_payload_size);
        return more;
    }
    {
        LOCK(peer->m_getdata_requests_mutex);
        // With no message waiting but one request still queued, more goes from false to true;
        // otherwise that request would not be reported as work.
        if (!peer->m_getdata_requests.empty()) more = true;
    }
    {
        // Taken in a block of its own, so this mutex is never nested inside the getdata one here.
        LOCK(m_tx_download_mutex);
        if (m_txdownloadman.HaveMoreWork(peer->m_id)) more = true;
    }
    return more;
}

// The order of the branches is the rule: those above the m_handshake_complete gate are reachable
// before verack, those below it are not, so moving a branch across changes when its message is
// accepted.
void PeerManagerImpl::ProcessMessage(CNode& node, const std::string& msg_type, DataStream& payload,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    LogDebug(VLLog::LogFlags::NET, "received: %s (%u bytes) peer=%d\n", SanitizeText(msg_type), payload.size(),
             node.GetId());
    const PeerRef peer = GetPeerRef(node.GetId());
    if (!peer) return;

    if (msg_type == "version") {
        // A non-zero m_version stands for a version already taken; a repeat is ignored and the
        // connection kept.
        if (node.m_version != 0) {
            LogDebug(VLLog::LogFlags::NET, "redundant version message from peer=%d\n", node.GetId());
            return;
        }
        ProcessVersion(node, *peer, payload);
        return;
    }
    if (node.m_version == 0) {
        LogDebug(VLLog::LogFlags::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 SanitizeText(msg_type), node.GetId());
        return;
    }

    // Has to stay above the handshake gate, which would otherwise drop the very message that is
    // due before completion.
    if (msg_type == "verack") {
        ProcessVerack(node, *peer);
        return;
    }
    if (msg_type == "sendheaders") {
        peer->m_prefers_headers = true;
        return;
    }
    if (msg_type == "sendcmpct") {
        bool high_bandwidth{false};
        uint64_t version{0};
        payload >> high_bandwidth >> version;
        // Any other version leaves the state untouched, so an earlier announcement of the
        // supported one stands.
        if (version != CMPCTBLOCKS_VERSION) return;
        LOCK(cs_main);
        NodeSyncState* state = State(node.GetId());
        if (state) {
            state->m_provides_cmpct = true;
            // The last message wins: true followed by false ends as false, while m_provides_cmpct
            // stays set.
            state->m_requested_hb_cmpct = high_bandwidth;
        }
        node.m_bip152_hb_from = high_bandwidth;
        return;
    }
    if (msg_type == "wtxidrelay") {
        if (node.m_handshake_complete) {
            LogDebug(VLLog::LogFlags::NET, "wtxidrelay received after verack, %s\n", node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        } else if (node.GetCommonVersion() >= WTXID_RELAY_VERSION) {
            // exchange returns the old value, so a peer is counted once: the first message sees
            // false and increments, a second sees true and is only logged.
            if (!peer->m_wtxid_relay.exchange(true)) {
                ++m_wtxid_relay_peers;
            } else {
                LogDebug(VLLog::LogFlags::NET, "ignoring duplicate wtxidrelay from peer=%d\n", node.GetId());
            }
        } else {
            LogDebug(VLLog::LogFlags::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                     node.GetCommonVersion(), node.GetId());
        }
        return;
    }
    if (msg_type == "sendaddrv2") {
        if (node.m_handshake_complete) {
            LogDebug(VLLog::LogFlags::NET, "sendaddrv2 received after verack, %s\n", node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        } else {
            // Repeats need no check, as they set the same flag again and no counter depends on it.
            peer->m_wants_addrv2 = true;
        }
        return;
    }
    // No handshake test is made here, so any rule on timing has to be in the handler.
    if (msg_type == "sendtxrcncl") {
        ProcessSendTxRcncl(node, *peer, payload);
        return;
    }

    // Everything below may rely on a finished handshake. Earlier messages are dropped, not kept
    // for later, and the peer stays connected.
    if (!node.m_handshake_complete) {
        LogDebug(VLLog::LogFlags::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n",
                 SanitizeText(msg_type), node.GetId());
        return;
    }

    // Both types share a handler, which gets msg_type to tell the two encodings apart.
    if (msg_type == "addr" || msg_type == "addrv2") {
        ProcessAddrMessage(node, *peer, msg_type, payload, interrupt);
        return;
    }
    if (msg_type == "getaddr") {
        ProcessGetAddr(node, *peer);
        return;
    }
    if (msg_type == "getheaders") {
        ProcessGetHeaders(node, *peer, payload);
        return;
    }
    if (msg_type == "headers") {
        ProcessHeaders(node, *peer, payload);
        return;
    }
    if (msg_type == "ping") {
        ProcessPing(node, payload);
        return;
    }
    // The reception time is passed on so that the measured round trip leaves out time spent queued
    // or waiting for block activation.
    if (msg_type == "pong") {
        ProcessPong(node, *peer, payload, time_received);
        return;
    }
    if (msg_type == "getdata") {
        ProcessGetDataMessage(node, *peer, payload, interrupt);
        return;
    }
    if (msg_type == "getblocks") {
        ProcessGetBlocks(node, *peer, payload);
        return;
    }
    // The one type for which ProcessMessages does not wait on the peer's earlier blocks.
    if (msg_type == "block") {
        ProcessBlockMessage(node, *peer, payload);
        return;
    }
    if (msg_type == "getcfilters") {
        ProcessGetCFilters(node, *peer, payload);
        return;
    }
    if (msg_type == "getcfheaders") {
        ProcessGetCFHeaders(node, *peer, payload);
        return;
    }
    if (msg_type == "getcfcheckpt") {
        ProcessGetCFCheckPt(node, *peer, payload);
        return;
    }
    if (msg_type == "inv") {
        ProcessInv(node, *peer, payload, interrupt);
        return;
    }
    if (msg_type == "tx") {
        ProcessTx(node, *peer, payload);
        return;
    }
    if (msg_type == "notfound") {
        ProcessNotFound(node, payload);
        return;
    }
    if (msg_type == "mempool") {
        ProcessMempool(node, *peer);
        return;
    }
    if (msg_type == "filterload") {
        ProcessFilterLoad(node, *peer, payload);
        return;
    }
    if (msg_type == "filteradd") {
        ProcessFilterAdd(node, *peer, payload);
        return;
    }
    if (msg_type == "filterclear") {
        ProcessFilterClear(node, *peer);
        return;
    }
    if (msg_type == "feefilter") {
        ProcessFeeFilter(node, *peer, payload);
        return;
    }
    if (msg_type == "getblocktxn") {
        ProcessGetBlockTxnMessage(node, *peer, payload);
        return;
    }
    // Unlike "block", this and "blocktxn" are dispatched only after the wait for the peer's
    // earlier blocks.
    if (msg_type == "cmpctblock") {
        ProcessCompactBlockMessage(node, *peer, payload);
        return;
    }
    if (msg_type == "blocktxn") {
        ProcessBlockTxnMessage(node, *peer, payload);
        return;
    }
    // Unknown types are logged and otherwise ignored, so a peer that speaks newer messages stays
    // connected.
    LogDebug(VLLog::LogFlags::NET, "Unknown command \"%s\" from peer=%d\n", SanitizeText(msg_type), node.GetId());
}
