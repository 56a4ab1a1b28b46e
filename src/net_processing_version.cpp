// The version handshake: our "version", the peer's "version" and "verack", and whether the peer
// is kept at all.

#include <net_processing_impl.h>

#include <addrman.h>
#include <netbase.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

namespace {
int64_t NowSeconds() { return GetTimeSeconds(); }

/** Connection types that are made to fetch blocks or addresses, and so must offer the services we
 *  want. */
bool ExpectServicesFromConn(const CNode& node)
{
    // Manual and feeler connections are not in this list, so ProcessVersion does not drop them for
    // offering too few services.
    return node.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY ||
           node.m_conn_type == ConnectionType::BLOCK_RELAY_ONLY || node.m_conn_type == ConnectionType::ADDR_FETCH;
}

// Returns a log fragment that brings its own leading comma, or an empty string when the lookup
// gives 0, so callers can append it without a test.
std::string MappedAsSuffix(const CConnman& connman, const CNode& node)
{
    const uint32_t as = connman.GetMappedAS(node.m_addr);
    return as != 0 ? tinyformat::format(", mapped_as=%d", as) : std::string{};
}
} // namespace

// Builds our "version" from the connection and the peer record. For an inbound peer ProcessVersion
// calls this after the nonce check, so a connection to ourselves is dropped before it is answered.
void PeerManagerImpl::PushNodeVersion(CNode& node, const Peer& peer)
{
    const uint64_t services = peer.m_our_services;
    const int64_t time = NowSeconds();
    // The nonce lets a node recognise its own connection when it arrives back as an inbound one;
    // see CheckIncomingNonce in ProcessVersion.
    const uint64_t nonce = node.GetLocalNonce();
    const int height = m_best_height;
    // An address that cannot be routed, belongs to one of our proxies or does not fit the older
    // address format (a Tor v3 address, for instance) is replaced by an empty service, because
    // this message has only the old fixed-size field.
    const bool usable = node.m_addr.IsRoutable() && !IsConfiguredProxy(node.m_addr) && node.m_addr.IsAddrV1Compatible();
    const CService their_addr = usable ? CService{node.m_addr} : CService{};
    const uint64_t their_services = node.m_addr.m_services;
    // False asks the peer not to announce transactions. ProcessSendTxRcncl repeats the
    // RejectIncomingTxs test and disconnects a peer that answers with reconciliation all the same.
    const bool tx_relay = !RejectIncomingTxs(node);
    const CService none;
    // The order and types of these arguments are the wire layout, so neither can change freely.
    // The second LegacyService stays empty: we do not tell the peer our own address there, and
    // ProcessVersion skips the same field on receipt.
    Push(node, "version", PROTOCOL_VERSION, services, time, their_services, LegacyService{their_addr}, services,
         LegacyService{none}, nonce, g_user_agent, height, tx_relay);
    if (g_log_ips) {
        LogDebug(VLLog::LogFlags::NET, "send version message: version %d, blocks=%d, them=%s, txrelay=%d, peer=%d\n",
                 PROTOCOL_VERSION, height, their_addr.ToStringAddrPort(), tx_relay, node.GetId());
    } else {
        LogDebug(VLLog::LogFlags::NET, "send version message: version %d, blocks=%d, txrelay=%d, peer=%d\n",
                 PROTOCOL_VERSION, height, tx_relay, node.GetId());
    }
}

// Turns on address relay for a connection and tells whether it is allowed at all. exchange() hands
// back the old value, so a second call still returns true but leaves the existing filter and its
// contents alone.
bool PeerManagerImpl::EnableAddressRelay(const CNode& node, Peer& peer)
{
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY_ONLY) return false;
    if (!peer.m_addr_relay_enabled.exchange(true)) {
        // Addresses the peer already knows (it sent them, or we did) are not sent to it again.
        peer.m_addr_known = std::make_unique<CRollingBloomFilter>(5000, 0.001);
    }
    return true;
}

// Works in a fixed order: checks that may end the connection, our own "version" for an inbound
// peer, the feature messages, "verack", then address and time bookkeeping. An early return leaves
// the later state, such as m_their_services, unset.
void PeerManagerImpl::ProcessVersion(CNode& node, Peer& peer, DataStream& payload)
{
    int32_t version{0};
    uint64_t services_bits{0};
    int64_t peer_time{0};
    uint64_t believed_services{0};
    CService addr_me;
    // Everything up to addr_me is read unconditionally, so a payload too short for it makes the
    // stream throw. The fields after it are optional.
    payload >> version >> services_bits >> peer_time >> believed_services;
    {
        // The message is older than "sendaddrv2", so the address is read in the V1 form whatever
        // the peer may support later.
        ParamsStream ps{payload, CNetAddr::V1};
        addr_me.Unserialize(ps);
    }
    const auto services = static_cast<ServiceFlags>(services_bits);

    if (!node.IsInbound()) {
        // Recorded before the checks below, so a peer that is about to be dropped still leaves its
        // current services in the address book.
        m_addrman.SetServices(node.m_addr, services);
        if (ExpectServicesFromConn(node) && !HasAllDesirableServiceFlags(services)) {
            LogDebug(VLLog::LogFlags::NET, "peer does not offer the expected services (%08x offered, %08x expected), %s\n",
                     services_bits, static_cast<uint64_t>(GetDesirableServiceFlags(services)),
                     node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return;
        }
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        LogDebug(VLLog::LogFlags::NET, "peer using obsolete version %i, %s\n", version, node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }

    // These defaults stand for fields an older peer leaves out. A message that ends after addr_me
    // gives nonce 1, an empty user agent, height -1 and relay true.
    uint64_t nonce{1};
    std::string user_agent;
    int32_t starting_height{-1};
    bool relay{true};
    if (!payload.empty()) {
        // The 26 bytes are 8 of services, 16 of address and 2 of port.
        payload.ignore(26); // the sender's services and address again: not used
        payload >> nonce;
    }
    if (!payload.empty()) {
        // The length limit applies while reading, before the text is cleaned. Only the cleaned
        // text is stored and logged.
        payload >> Using<LimitedStringFormatter<MAX_SUBVERSION_LENGTH>>(user_agent);
        user_agent = SanitizeText(user_agent, SAFE_CHARS_PRINTABLE);
    }
    if (!payload.empty()) payload >> starting_height;
    if (!payload.empty()) payload >> relay;

    // The side that opens a connection speaks first, so our own "version" is still owed only to
    // inbound peers.
    if (node.IsInbound()) {
        if (!m_connman.CheckIncomingNonce(nonce)) {
            LogInfo("connected to self at %s, disconnecting\n", node.m_addr.ToStringAddrPort());
            node.m_disconnect = true;
            return;
        }
        if (addr_me.IsRoutable()) MarkLocalAddressSeen(addr_me);
        PushNodeVersion(node, peer);
    }

    // The lower of the two versions governs the connection, and ProcessVerack reads it back
    // through GetCommonVersion(). m_version keeps the number the peer announced.
    node.SetCommonVersion(std::min<int32_t>(version, PROTOCOL_VERSION));
    {
        LOCK(node.m_user_agent_mutex);
        node.m_user_agent = user_agent;
    }
    node.m_version = version;

    // Both messages belong between "version" and "verack", so they must stay ahead of the "verack"
    // pushed further down.
    if (version >= WTXID_RELAY_VERSION) {
        Push(node, "wtxidrelay");
        Push(node, "sendaddrv2");
    }
    node.m_has_wanted_services = HasAllDesirableServiceFlags(services);

    // Automatic outbound peers without BLAKE2B run older consensus rules: a few are kept as
    // stale outbound peers, the rest are dropped (the connection manager logs which).
    if (node.IsOutboundOrBlockRelayConn() && !(services & NODE_BLAKE2B)) {
        // On false the peer is not kept, and returning here means it gets no "verack". On true the
        // handshake goes on, but CountFullOutboundPeers leaves stale peers out of its count.
        if (!m_connman.DemoteToStaleOutbound(node, m_opts.max_stale_outbound)) return;
    }

    peer.m_their_services = services;
    node.SetAddrLocal(addr_me);
    peer.m_starting_height = starting_height;

    // With NODE_BLOOM on offer, a peer that sent relay=false may still ask for transactions later
    // by loading a filter, so it needs the state too. Without either, no state is made here, which
    // is why users of GetTxRelay() test for null.
    if (node.m_conn_type != ConnectionType::FEELER && node.m_conn_type != ConnectionType::BLOCK_RELAY_ONLY &&
        (relay || (peer.m_our_services & NODE_BLOOM))) {
        TxRelayState* tx_relay = peer.SetTxRelay();
        {
            LOCK(tx_relay->m_filter_mutex);
            tx_relay->m_wants_tx_relay = relay;
        }
        if (relay) node.m_relays_txs = true;
    }

    if (m_txreconciliation && version >= WTXID_RELAY_VERSION && node.m_conn_type != ConnectionType::ADDR_FETCH &&
        !m_opts.ignore_incoming_txs) {
        // Reconciliation is offered only to a peer that wants our transactions.
        bool relays{false};
        if (TxRelayState* tx_relay = peer.GetTxRelay()) {
            LOCK(tx_relay->m_filter_mutex);
            relays = tx_relay->m_wants_tx_relay;
        }
        if (relays) {
            // Pre-registration has to come before the peer's own "sendtxrcncl": RegisterPeer,
            // called in ProcessSendTxRcncl, reports NOT_FOUND for a peer that was not offered
            // reconciliation.
            const uint64_t recon_salt = m_txreconciliation->PreRegisterPeer(node.GetId());
            Push(node, "sendtxrcncl", TXRECONCILIATION_VERSION, recon_salt);
        }
    }

    Push(node, "verack");

    {
        LOCK(cs_main);
        NodeSyncState* state = State(node.GetId());
        // A manual peer with NODE_NETWORK_LIMITED is preferred; an inbound peer with NODE_NETWORK
        // is not, unless it has the NO_BAN permission. A peer that serves no blocks is not
        // preferred in either direction.
        const bool preferred = ((!node.IsInbound() && node.m_conn_type != ConnectionType::ADDR_FETCH) ||
                                (node.IsInbound() && NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::NO_BAN))) &&
                               (services & (NODE_NETWORK | NODE_NETWORK_LIMITED));
        if (state) {
            state->m_preferred_download = preferred;
            // The bool adds 0 or 1. The counter changes together with the flag in the peer's
            // state, under cs_main, so the two agree.
            m_num_preferred_download_peers += preferred;
        }
    }

    if (!node.IsInbound()) {
        // Block-relay-only connections get false here and are not asked for addresses. The extra
        // tokens make room for the large reply that our own "getaddr" invites, which address rate
        // limiting would otherwise cut short.
        if (EnableAddressRelay(node, peer)) {
            Push(node, "getaddr");
            peer.m_getaddr_sent = true;
            peer.m_addr_token_bucket += GETADDR_TOKEN_GRANT;
        }
        // Reached only once the version and service checks have passed. A feeler gets here too,
        // before it is closed at the end.
        m_addrman.Good(node.m_addr, NodeSeconds{std::chrono::seconds{NowSeconds()}});
    }

    LogDebug(VLLog::LogFlags::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s%s\n",
             SanitizeText(user_agent, SAFE_CHARS_DEFAULT, /*escape=*/true), version, starting_height,
             addr_me.ToStringAddrPort(), relay, node.GetId(), g_log_ips ? "," : "", node.PeerAddrLogSuffix(g_log_ips),
             MappedAsSuffix(m_connman, node));

    // A negative time is raised to 0 first, as subtracting the clock from a value near the int64_t
    // minimum would overflow. A peer at 1010 against our 1000 gives +10 seconds, so a positive
    // offset means its clock is ahead.
    peer.m_time_offset = std::chrono::seconds{std::max<int64_t>(peer_time, 0) - NowSeconds()};
    if (!node.IsInbound()) {
        // Only peers we chose are sampled: inbound ones could be many of one attacker's.
        m_outbound_time_offsets.Add(peer.m_time_offset);
        m_outbound_time_offsets.WarnIfOutOfSync();
    }

    // Peers up to FINAL_ALERT_MAX_VERSION expected the final alert of the retired alert system;
    // it needs a signature by a key this network never had, and old peers manage without it.

    if (node.m_conn_type == ConnectionType::FEELER) {
        // By now the address book has been told that the address works, so the connection has done
        // its job.
        LogDebug(VLLog::LogFlags::NET, "feeler connection completed, %s\n", node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
    }
}

// Finishes the handshake. The completion flag is set last, so code that tests it finds
// reconciliation and transaction download already settled for this peer.
void PeerManagerImpl::ProcessVerack(CNode& node, Peer& peer)
{
    // Without this return a repeated "verack" would register the peer for transaction download a
    // second time.
    if (node.m_handshake_complete) {
        LogDebug(VLLog::LogFlags::NET, "ignoring redundant verack message from peer=%d\n", node.GetId());
        return;
    }
    // Inbound peers are logged only with NET debugging on, since remote hosts decide how many of
    // those lines there are.
    if (!node.IsInbound() || LogAcceptCategory(VLLog::LogFlags::NET, VLLog::Level::DEBUG)) {
        LogInfo("New %s %s peer connected: version: %d, blocks=%d, peer=%d%s%s%s\n",
                ConnectionTypeAsString(node.m_conn_type),
                TransportTypeAsString(node.m_transport->QueryInfo().protocol_type), node.m_version.load(),
                peer.m_starting_height.load(), node.GetId(), g_log_ips ? "," : "", node.PeerAddrLogSuffix(g_log_ips),
                MappedAsSuffix(m_connman, node));
    }
    if (node.GetCommonVersion() >= SHORT_IDS_BLOCKS_VERSION) {
        // We offer compact blocks but do not ask for unannounced ones here.
        Push(node, "sendcmpct", /*high_bandwidth=*/false, CMPCTBLOCKS_VERSION);
    }
    if (m_txreconciliation && (!peer.m_wtxid_relay || !m_txreconciliation->IsPeerRegistered(node.GetId()))) {
        // An offer not taken up before "verack", or a peer without wtxid relay, ends
        // reconciliation for the connection.
        m_txreconciliation->ForgetPeer(node.GetId());
    }
    {
        // cs_main is taken before m_tx_download_mutex; taking the two in the opposite order
        // elsewhere could deadlock. A missing sync state simply counts as not preferred.
        LOCK(cs_main);
        const NodeSyncState* state = State(node.GetId());
        LOCK(m_tx_download_mutex);
        m_txdownloadman.ConnectedPeer(node.GetId(),
                                      node::TxDownloadConnectionInfo{
                                          .m_preferred = state && state->m_preferred_download,
                                          .m_relay_permissions = NetPermissions::HasFlag(node.m_permission_flags,
                                                                                         NetPermissionFlags::RELAY),
                                          .m_wtxid_relay = peer.m_wtxid_relay,
                                      });
    }
    node.m_handshake_complete = true;
}

// Takes the peer's answer to our reconciliation offer. It counts only between "version" and
// "verack": ProcessVersion stores the relay flag and pre-registers the peer, and ProcessVerack
// forgets a peer that is still unregistered.
void PeerManagerImpl::ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& payload)
{
    if (!m_txreconciliation) {
        // Declined without holding it against the peer.
        LogDebug(VLLog::LogFlags::NET,
                 "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                 node.GetId());
        return;
    }
    if (node.m_handshake_complete) {
        LogDebug(VLLog::LogFlags::NET, "sendtxrcncl received after verack, %s\n", node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    if (RejectIncomingTxs(node)) {
        LogDebug(VLLog::LogFlags::NET, "sendtxrcncl received to which we indicated no tx relay, %s\n",
                 node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    bool relays{false};
    // A peer without a TxRelayState is treated like one that refused transactions.
    if (TxRelayState* tx_relay = peer.GetTxRelay()) {
        LOCK(tx_relay->m_filter_mutex);
        relays = tx_relay->m_wants_tx_relay;
    }
    if (!relays) {
        LogDebug(VLLog::LogFlags::NET, "sendtxrcncl received which indicated no tx relay to us, %s\n",
                 node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }

    uint32_t peer_recon_version{0};
    uint64_t remote_salt{0};
    payload >> peer_recon_version >> remote_salt;
    switch (m_txreconciliation->RegisterPeer(node.GetId(), node.IsInbound(), peer_recon_version, remote_salt)) {
    case ReconciliationRegisterResult::SUCCESS:
        break;
    case ReconciliationRegisterResult::NOT_FOUND:
        // We never offered reconciliation to this peer: nothing to agree on.
        LogDebug(VLLog::LogFlags::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", node.GetId());
        break;
    // A second "sendtxrcncl" from a peer whose first one succeeded ends here.
    case ReconciliationRegisterResult::ALREADY_REGISTERED:
        LogDebug(VLLog::LogFlags::NET,
                 "txreconciliation protocol violation (sendtxrcncl received from already registered peer), %s\n",
                 node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        break;
    case ReconciliationRegisterResult::PROTOCOL_VIOLATION:
        LogDebug(VLLog::LogFlags::NET, "txreconciliation protocol violation, %s\n", node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        break;
    }
}
