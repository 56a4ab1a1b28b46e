// The connection manager's life cycle: options, start and stop, binding listening sockets,
// admitting inbound connections, and disconnect requests.

#include <net.h>

#include <addrdb.h>
#include <banman.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/thread.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>

namespace {
// A null ui makes this a no-op, so the error paths in BindAndAdvertise and Start call it without
// checking whether an interface was configured.
void ShowError(NodeUiSignals* ui, const bilingual_str& message)
{
    if (ui) ui->ThreadSafeMessageBox(message, "", NodeUiSignals::MSG_ERROR);
}
} // namespace

// Asks the kernel through getsockname instead of trusting the configured address. On an accepted
// socket this gives the local address the peer reached, and on a listening socket the address
// really bound. If the call fails, a default-constructed CService is returned after a warning, so
// callers get a value in every case.
CService GetBindAddress(const Sock& sock)
{
    CService addr_bind;
    sockaddr_storage sockaddr_bind{};
    socklen_t sockaddr_bind_len = sizeof(sockaddr_bind);
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&sockaddr_bind), &sockaddr_bind_len) == 0) {
        // A family other than IPv4 and IPv6 leaves the address invalid, which callers read as unknown.
        (void)addr_bind.SetSockAddr(reinterpret_cast<const sockaddr*>(&sockaddr_bind), sockaddr_bind_len);
    } else {
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::WARNING, true, "getsockname failed\n");
    }
    return addr_bind;
}

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active)
    : m_addrman{addrman}, m_netgroupman{netgroupman}, m_params{params}, m_seed0{seed0}, m_seed1{seed1}
{
    // Default options go in first so that the limits and pointers are set before SetNetworkActive
    // reads m_client_interface, and so that a manager destroyed without a Start has defined
    // settings.
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
    int fds[2];
    // Both ends are non-blocking, so neither a wake-up write nor draining the receiving end can
    // stall a thread. On failure both pointers stay as they were and construction goes on.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
        m_wake_recv = std::make_shared<Sock>(fds[0]);
        m_wake_send = std::make_unique<Sock>(fds[1]);
    } else {
        LogWarning("No wake-up socket for the network thread (%s); a peer whose reading was paused resumes "
                   "only after the next wait times out\n", SocketErrorString(errno));
    }
}

// The order matters: Interrupt makes the threads leave their loops, StopThreads waits for them,
// and StopNodes then frees nodes and sockets that those threads would otherwise still be using. It
// also covers a manager that was not started, because the three steps check for threads,
// semaphores and state that do not exist.
CConnman::~CConnman()
{
    Interrupt();
    StopThreads();
    StopNodes();
    ThreadRole::ForgetOwner(*this);
}

// Runs once from the constructor with defaults and again from Start with the real options. Start
// holds m_msgproc_mutex during the call, so m_added_nodes_mutex is taken inside it; code that took
// the two in the opposite order could deadlock.
void CConnman::ApplyOptions(const Options& options)
{
    m_local_services = options.m_local_services;
    const int n = options.m_max_automatic_connections;
    m_max_automatic_connections = n;
    // Full-relay slots are served first, block-relay slots get what is left, feelers are added on
    // top, and inbound takes the rest. With caps of 8 and 2 and one feeler, for example, n = 125
    // gives 8 + 2 + 1 = 11 outbound and 114 inbound, while n = 9 gives 8 + 1 + 1 = 10 outbound
    // and, as 9 - 10 is negative, 0 inbound.
    m_max_outbound_full_relay = std::min(MAX_OUTBOUND_FULL_RELAY_CONNECTIONS, n);
    m_max_outbound_block_relay = std::min(MAX_BLOCK_RELAY_ONLY_CONNECTIONS, n - m_max_outbound_full_relay);
    m_max_automatic_outbound = m_max_outbound_full_relay + m_max_outbound_block_relay + m_max_feelers;
    m_max_inbound = std::max(0, n - m_max_automatic_outbound);

    m_use_addrman_outgoing = options.m_use_addrman_outgoing;
    m_client_interface = options.m_client_interface;
    m_msgproc = options.m_msgproc;
    m_banman = options.m_banman;
    m_send_buffer_max = options.m_send_buffer_max;
    m_recv_flood_size = options.m_recv_flood_size;
    m_peer_connect_timeout = std::chrono::seconds{options.m_peer_connect_timeout};
    SetMaxOutboundTarget(options.m_max_upload_target);
    m_whitelist_incoming = options.m_whitelist_incoming;
    m_whitelist_outgoing = options.m_whitelist_outgoing;
    {
        LOCK(m_added_nodes_mutex);
        for (const std::string& host : options.m_added_nodes) {
            m_added_node_entries.push_back(AddedNodeParams{host, SupportsEncryptedTransport(GetLocalServices())});
        }
    }
    m_binds = options.m_binds;
    m_onion_binds = options.m_onion_binds;
    m_listen_onion = options.m_listen_onion;
    m_whitelist_forcerelay = options.m_whitelist_forcerelay;
    m_whitelist_relay = options.m_whitelist_relay;
    m_capture_messages = options.m_capture_messages;
    m_v2_only_clearnet = options.m_v2_only_clearnet;
}

// Brings the manager up in dependency order: options and semaphores, listening sockets, saved
// peers, then threads and periodic tasks. False means start-up failed, and what was already set up
// then stays in place until Interrupt, StopThreads and StopNodes take it down. A shutdown that
// came first yields true, so the caller does not report it as an error.
bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    // A manager started after another stopped in the same process must be able to use proxies.
    g_proxy_interrupt.Reset();
    {
        LOCK(m_msgproc_mutex);
        // An interrupt that came first (a shutdown requested while start-up still ran) stands:
        // threads started now would run with nobody left to stop them.
        if (m_interrupt_msgproc) {
            LogInfo("Network threads not started: a shutdown was requested\n");
            return true;
        }
        // Set before anything below can fail, so that Interrupt also cuts proxy waits short for a
        // manager whose Start returned false halfway.
        m_started = true;
        // The options and the slot semaphores under the same lock as the interrupt's reading
        // of them: a shutdown requested while start-up runs interrupts from another thread.
        ApplyOptions(options);
        // The smaller of the two limits wins because feelers can push the outbound total past the
        // overall limit: with a total of 10 and an overall limit of 9, 9 slots are created. An
        // existing semaphore is kept, so its slot count is not reset.
        if (!m_outbound_semaphore) {
            m_outbound_semaphore =
                std::make_unique<CountingSemaphore>(std::min(m_max_automatic_outbound, m_max_automatic_connections));
        }
        if (!m_addnode_semaphore) m_addnode_semaphore = std::make_unique<CountingSemaphore>(m_max_added_nodes);
    }
    // -listen=0: no listening socket at all, not even the configured ones.
    if (g_listen_enabled && !BindConfiguredAddresses(options)) {
        ShowError(m_client_interface, TranslateLiteral("Failed to listen on any port. Use -listen=0 if you want this."));
        return false;
    }
    Proxy i2p_sam;
    // Both a configured I2P proxy and the accept option are needed. Whether this session exists
    // later decides if the accepting thread is started, and the session gets a pointer to
    // m_interrupt_net so that Interrupt can reach it.
    if (GetProxy(NET_I2P, i2p_sam) && options.m_i2p_accept_incoming) {
        m_i2p_listen_session = std::make_unique<i2p::sam::Session>(g_args.ResolveDataDir(/*net_specific=*/true) / "i2p_private_key",
                                                                   i2p_sam, &m_interrupt_net);
    }
    m_seed_nodes = options.m_seed_nodes;
    if (!m_seed_nodes.empty()) {
        // Restarts do not always ask the same seed node first.
        FastRandomContext rng;
        std::shuffle(m_seed_nodes.begin(), m_seed_nodes.end(), rng);
    }
    if (m_use_addrman_outgoing) {
        m_anchors = ReadAnchors(g_args.ResolveDataDir(/*net_specific=*/true) / "anchors.dat");
        if (m_anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchors.size());
    }
    if (m_client_interface) m_client_interface->InitMessage(TranslateLiteral("Starting network threads…").translated);
    // From here on StopNodes will write the address and anchor files. Setting it only after the
    // anchors were read keeps an earlier failure, such as a failed bind, from overwriting them
    // with an empty list.
    m_addresses_initialized = true;

    // CreateNodeFromAcceptedSocket uses m_msgproc without a null check, so it has to be set before
    // the network thread can accept a peer.
    assert(m_msgproc);
    {
        // Cleared under the mutex before the message thread exists, so that thread does not begin
        // with a wake-up left from earlier.
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = false;
    }

    m_thread_net = std::thread(&util::RunNamedThread, "net", [this] { ThreadNetSockets(); });
    if (g_args.GetBoolValue("-dnsseed", true)) {
        m_thread_dnsseed = std::thread(&util::RunNamedThread, "dnsseed", [this] { ThreadDNSAddressSeed(); });
    } else {
        LogInfo("DNS seeding disabled\n");
    }
    m_thread_addcon = std::thread(&util::RunNamedThread, "addcon", [this] { ThreadAddedNodes(); });
    // The network and added-node threads, and possibly the DNS seed thread, are already running at
    // this point. A caller that gets false here must still interrupt and join them, as the
    // destructor does.
    if (options.m_use_addrman_outgoing && !options.m_specified_outgoing.empty()) {
        ShowError(m_client_interface, TranslateLiteral("Cannot provide specific connections and have addrman find "
                                                       "outgoing connections at the same time."));
        return false;
    }
    // With neither the address manager nor specified peers there is nothing for this thread to
    // dial, so it is not created; StopThreads copes through its joinable check.
    if (m_use_addrman_outgoing || !options.m_specified_outgoing.empty()) {
        // The list of peers is copied into the closure because the thread can outlive the caller's
        // options object. The seed nodes are read from the member, which was filled and shuffled
        // above.
        m_thread_opencon = std::thread(&util::RunNamedThread, "opencon",
                                       [this, connect = options.m_specified_outgoing] {
                                           ThreadOpenConnections(connect, m_seed_nodes);
                                       });
    }
    m_thread_msghand = std::thread(&util::RunNamedThread, "msghand", [this] { ThreadMessageHandler(); });
    if (m_i2p_listen_session) {
        m_thread_i2paccept = std::thread(&util::RunNamedThread, "i2paccept", [this] { ThreadAcceptI2P(); });
    }
    // This task and the ASMap one below capture this, and nothing here cancels them, so the
    // scheduler must stop running them before the manager is destroyed.
    scheduler.scheduleEvery([this] { DumpAddresses(); }, DUMP_PEERS_INTERVAL);

    if (m_netgroupman.UsesAsmap()) {
        // Called once with an empty list at start-up; the scheduled task then supplies a fresh,
        // unfiltered IPv4 and IPv6 sample each time.
        m_netgroupman.ASMapHealthCheck({});
        scheduler.scheduleEvery(
            [this] {
                std::vector<CNetAddr> addrs;
                for (const Network net : {NET_IPV4, NET_IPV6}) {
                    for (const CAddress& a : GetAddressSample(0, 0, net, /*filtered=*/false)) addrs.push_back(a);
                }
                m_netgroupman.ASMapHealthCheck(addrs);
            },
            ASMAP_HEALTH_CHECK_INTERVAL);
    }
    return true;
}

// Signals every kind of wait but joins nothing, so it can be called from another thread while
// Start is still running. If it gets m_msgproc_mutex first, Start sees the flag and creates no
// threads. StopThreads must follow to wait for the threads that exist.
void CConnman::Interrupt()
{
    bool started;
    CountingSemaphore* outbound_slots;
    CountingSemaphore* addnode_slots;
    int outbound_count;
    int addnode_count;
    {
        // Flag, limits and semaphore pointers are read together under the lock that Start holds
        // while setting them, so the counts match the semaphores. The raw pointers are used after
        // the lock is released, so StopNodes, which destroys the semaphores, must not run at the
        // same time.
        LOCK(m_msgproc_mutex);
        m_interrupt_msgproc = true;
        started = m_started;
        outbound_slots = m_outbound_semaphore.get();
        addnode_slots = m_addnode_semaphore.get();
        outbound_count = m_max_automatic_outbound;
        addnode_count = m_max_added_nodes;
    }
    // The flag was set under the mutex, so a thread that checks it under that mutex before waiting
    // either sees it or is already waiting when this notification arrives.
    m_msgproc_cond.notify_all();
    m_interrupt_net();
    // Only a manager that started owns the process's proxy waits: a manager that was merely
    // made and destroyed must not leave every later SOCKS5 connection failing.
    if (started) g_proxy_interrupt();
    // Threads waiting for a slot wake, see the interrupt and leave.
    if (outbound_slots) outbound_slots->post(outbound_count);
    if (addnode_slots) addnode_slots->post(addnode_count);
}

// Blocks until the threads return, so Interrupt has to come first or a looping thread would keep
// this waiting. The joinable checks cover threads that Start chose not to create and make a second
// call harmless, since a joined thread is no longer joinable.
void CConnman::StopThreads()
{
    if (m_thread_i2paccept.joinable()) m_thread_i2paccept.join();
    if (m_thread_msghand.joinable()) m_thread_msghand.join();
    if (m_thread_opencon.joinable()) m_thread_opencon.join();
    if (m_thread_addcon.joinable()) m_thread_addcon.join();
    if (m_thread_dnsseed.joinable()) m_thread_dnsseed.join();
    if (m_thread_net.joinable()) m_thread_net.join();
}

// Must run after StopThreads: it deletes nodes and clears socket state without waiting for anyone
// who might still hold them. A second call finds empty containers and a cleared flag, and does
// nothing more.
void CConnman::StopNodes()
{
    // Anchors come only from a stop that follows a successful start, so a node that never ran
    // does not replace the anchors of the last one that did.
    if (m_addresses_initialized) {
        DumpAddresses();
        m_addresses_initialized = false;
        if (m_use_addrman_outgoing) {
            // The anchors have to be collected while the block-relay-only peers are still in the
            // node list, that is, before the swap below empties it.
            std::vector<CAddress> anchors = BlockRelayOnlyPeerAddresses();
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            DumpAnchors(g_args.ResolveDataDir(/*net_specific=*/true) / "anchors.dat", anchors);
        }
    }
    std::vector<CNode*> nodes;
    {
        // Taking the whole list out in one step keeps the lock short, and the closing and deleting
        // below run without m_nodes_mutex held.
        LOCK(m_nodes_mutex);
        nodes.swap(m_nodes);
    }
    for (CNode* node : nodes) {
        LogDebug(VLLog::LogFlags::NET, "Stopping node, %s", node->DisconnectMessage(g_log_ips));
        node->CloseSocketDisconnect();
        DeleteNode(node);
    }
    // The socket thread is joined (or never ran): its state is this thread's now.
    g_socket_thread.AssertRole(*this);
    for (CNode* node : m_disconnected_nodes) DeleteNode(node);
    m_disconnected_nodes.clear();
    m_listen_sockets.clear();
    m_outbound_semaphore.reset();
    m_addnode_semaphore.reset();
}

// Creates, binds and listens on one TCP socket and, only if all of that worked, adds it to
// m_listen_sockets together with the permissions its peers will inherit. On an early return the
// unique_ptr releases the socket. A failed socket option is not fatal but still fills error, so
// callers must go by the return value and not by whether error is empty.
bool CConnman::BindListenPort(const CService& addr_bind, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    if (!addr_bind.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        error.original = error.translated =
            tinyformat::format("Bind address family for %s not supported", addr_bind.ToStringAddrPort());
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "%s\n", error.original);
        return false;
    }
    std::unique_ptr<Sock> sock = g_create_sock(sockaddr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        error.original = error.translated = tinyformat::format(
            "Couldn't open socket for incoming connections (socket returned error %s)", SocketErrorString(errno));
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "%s\n", error.original);
        return false;
    }
    // A port still in TIME_WAIT after a restart can be bound again.
    const int one = 1;
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        error.original = error.translated =
            tinyformat::format("Error setting SO_REUSEADDR on socket: %s, continuing anyway", SocketErrorString(errno));
        LogInfo("%s\n", error.original);
    }
    // Without this an IPv6 wildcard socket may also claim IPv4 on the same port, and the separate
    // IPv4 wildcard bind in BindConfiguredAddresses could then fail as already in use.
    if (addr_bind.IsIPv6() && sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        error.original = error.translated =
            tinyformat::format("Error setting IPV6_V6ONLY on socket: %s, continuing anyway", SocketErrorString(errno));
        LogInfo("%s\n", error.original);
    }
    if (sock->Bind(reinterpret_cast<struct sockaddr*>(&sockaddr), len) != 0) {
        // Saved at once because building the message below may make calls that overwrite errno.
        const int err = errno;
        if (err == EADDRINUSE) {
            error = tinyformat::FormatBilingual(TranslateLiteral("Unable to bind to %s on this computer. %s is probably already running."),
                                                addr_bind.ToStringAddrPort(), NET_PRODUCT_NAME);
        } else {
            error = tinyformat::FormatBilingual(TranslateLiteral("Unable to bind to %s on this computer (bind returned error %s)"),
                                                addr_bind.ToStringAddrPort(), SocketErrorString(err));
        }
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "%s\n", error.original);
        return false;
    }
    LogInfo("Bound to %s\n", addr_bind.ToStringAddrPort());
    if (sock->Listen(LISTEN_BACKLOG) != 0) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Listening for incoming connections failed (listen returned error %s)"),
                                            SocketErrorString(errno));
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "%s\n", error.original);
        return false;
    }
    m_listen_sockets.push_back(ListenSocket{std::shared_ptr<Sock>(std::move(sock)), permissions});
    return true;
}

// Joins binding with two independent side effects chosen by flags: showing a failure to the user
// and announcing the address. The relabelled address is used for both, so what is announced
// matches what was bound.
bool CConnman::BindAndAdvertise(const CService& addr_in, unsigned int flags, NetPermissionFlags permissions)
{
    const CService addr = RelabelAsCJDNS(addr_in);
    bilingual_str error;
    if (!BindListenPort(addr, error, permissions)) {
        if (flags & BF_REPORT_ERROR) ShowError(m_client_interface, error);
        return false;
    }
    // A whitebind with NO_BAN is for trusted local peers, not an address to announce.
    if (addr.IsRoutable() && g_discover_enabled && !(flags & BF_DONT_ADVERTISE) &&
        !NetPermissions::HasFlag(permissions, NetPermissionFlags::NO_BAN)) {
        AddLocal(addr, LOCAL_ADDR_BOUND);
    }
    return true;
}

// Binds the explicit addresses first and stops at the first failure, since the user asked for each
// of them by name. Sockets bound before that failure remain in m_listen_sockets until StopNodes
// clears them. Onion binds are not advertised under their local address.
bool CConnman::BindConfiguredAddresses(const Options& options)
{
    for (const CService& addr : options.m_binds) {
        if (!BindAndAdvertise(addr, BF_REPORT_ERROR, NetPermissionFlags::NONE)) return false;
    }
    for (const WhitebindEntry& entry : options.m_white_binds) {
        if (!BindAndAdvertise(entry.m_service, BF_REPORT_ERROR, entry.m_flags)) return false;
    }
    for (const CService& addr : options.m_onion_binds) {
        if (!BindAndAdvertise(addr, BF_REPORT_ERROR | BF_DONT_ADVERTISE, NetPermissionFlags::NONE)) return false;
    }
    if (!options.m_bind_on_any) return true;

    // An explicit -port wins over the chain's default; the fallback further down compares against
    // that same default.
    const uint16_t port = static_cast<uint16_t>(g_args.GetOptionalIntArg("-port").value_or(m_params.GetDefaultPort()));
    auto bind_any = [&](uint16_t p) {
        struct in6_addr any6 = IN6ADDR_ANY_INIT;
        struct in_addr any4{};
        any4.s_addr = htonl(INADDR_ANY);
        // The host may lack IPv6, so only the IPv4 wildcard decides.
        (void)BindAndAdvertise(CService{any6, p}, BF_NONE, NetPermissionFlags::NONE);
        return BindAndAdvertise(CService{any4, p}, BF_REPORT_ERROR, NetPermissionFlags::NONE);
    };
    if (bind_any(port)) return true;
    const uint16_t default_port = m_params.GetDefaultPort();
    if (port != default_port && m_client_interface) {
        const bilingual_str question = tinyformat::FormatBilingual(
            TranslateLiteral("Do you want to use the standard network port for %s (port %s) instead?"), NET_PRODUCT_NAME,
            default_port);
        const std::string noninteractive =
            tinyformat::FormatBilingual(TranslateLiteral("Listen on port %s failed."), port).translated;
        if (m_client_interface->ThreadSafeQuestion(question, noninteractive, "", MSGBOX_QUESTION_STYLE)) {
            // Stored before the retry so that later readers of -port see the port now being tried.
            g_args.ForceSetValue("-port", static_cast<int64_t>(default_port));
            return bind_any(default_port);
        }
    }
    return true;
}

// Returns one entry per listening socket, in binding order. Because the kernel is asked, a socket
// bound to port 0 shows the port it was actually given; a failed lookup yields an invalid address
// and not a missing entry.
std::vector<CService> CConnman::GetListenAddresses() const
{
    std::vector<CService> out;
    for (const ListenSocket& ls : m_listen_sockets) out.push_back(GetBindAddress(*ls.m_socket));
    return out;
}

// Takes one pending connection per call. EAGAIN merely means that none was waiting, so it is not
// logged. If the peer's family is unknown, addr stays default-constructed and the connection still
// goes on to the admission checks.
void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    std::unique_ptr<Sock> sock = listen_socket.m_socket->Accept(reinterpret_cast<struct sockaddr*>(&sockaddr), &len);
    if (!sock) {
        const int err = errno;
        if (err != EAGAIN) LogInfo("socket error accept failed: %s\n", SocketErrorString(err));
        return;
    }
    CService addr;
    if (!addr.SetSockAddr(reinterpret_cast<const struct sockaddr*>(&sockaddr), len)) {
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::WARNING, true, "Unknown socket family\n");
    } else {
        addr = RelabelAsCJDNS(addr);
    }
    const CService addr_bind = RelabelAsCJDNS(GetBindAddress(*sock));
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.m_permissions, addr_bind, addr);
}

// Runs the admission checks and, if they pass, turns the socket into a registered node. The socket
// is moved from only when the CNode is built; on an early return the caller's unique_ptr still
// owns it and releases it when it goes out of scope.
void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                            const CService& addr_bind, const CService& addr)
{
    // Dedicated onion binds settle the question when there are any: the peer is an onion peer
    // exactly when it arrived at one of them. Otherwise the first normal bind can serve as the
    // onion target.
    bool inbound_onion;
    if (!m_onion_binds.empty()) {
        inbound_onion = std::find(m_onion_binds.begin(), m_onion_binds.end(), addr_bind) != m_onion_binds.end();
    } else {
        inbound_onion = m_listen_onion && !m_binds.empty() && addr_bind == m_binds.front() &&
                        (!addr_bind.IsBindAny() || addr.IsLocal());
    }
    // An onion peer connects through a local proxy, so addr is the proxy's address and not the
    // peer's. Passing no address keeps a whitelist entry for localhost from covering everyone who
    // comes in over onion.
    ApplyWhitelistPermissions(permissions, inbound_onion ? std::nullopt : std::optional<CNetAddr>{addr},
                              m_whitelist_incoming);

    // Counted in a scope of its own because AttemptToEvictConnection takes m_nodes_mutex itself.
    // Nodes already marked for disconnection still count here until they leave m_nodes.
    int inbound_load{0};
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            if (node->IsInbound() || node->m_is_stale_outbound) ++inbound_load;
        }
    }
    if (!m_network_active) {
        LogDebug(VLLog::LogFlags::NET, "connection from %s dropped: not accepting new connections\n",
                 addr.ToStringAddrPort());
        return;
    }
    if (!sock->FitsInSelect()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", addr.ToStringAddrPort());
        return;
    }
    const int one = 1;
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        LogDebug(VLLog::LogFlags::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n",
                 addr.ToStringAddrPort());
    }
    const bool noban = NetPermissions::HasFlag(permissions, NetPermissionFlags::NO_BAN);
    bool discouraged{false};
    if (m_banman) {
        if (!noban && m_banman->IsBanned(addr)) {
            LogDebug(VLLog::LogFlags::NET, "connection from %s dropped (banned)\n", addr.ToStringAddrPort());
            return;
        }
        // Discouraged peers are turned away only when they would take the last slot or find none:
        // with m_max_inbound at 114, from 113 existing connections on. Below that they are
        // admitted, but with prefer_evict set, which makes SelectNodeToEvict choose among such
        // peers first.
        discouraged = m_banman->IsDiscouraged(addr);
        if (!noban && inbound_load + 1 >= m_max_inbound && discouraged) {
            LogDebug(VLLog::LogFlags::NET, "connection from %s dropped (discouraged)\n", addr.ToStringAddrPort());
            return;
        }
    }
    bool forced_inbound{false};
    if (inbound_load >= m_max_inbound) {
        // Eviction only marks the victim for disconnection, so the node list can briefly hold one
        // more peer than the limit. FORCE_INBOUND lets a random inbound peer without NO_BAN be
        // chosen when the protection rules leave no candidate.
        if (!AttemptToEvictConnection(NetPermissions::HasFlag(permissions, NetPermissionFlags::FORCE_INBOUND))) {
            LogDebug(VLLog::LogFlags::NET, "failed to find an eviction candidate - connection dropped (full)\n");
            return;
        }
        forced_inbound = true;
    }

    const NodeId id = NextNodeId();
    const uint64_t nonce = GetDeterministicRandomizer(RANDOMIZER_ID_LOCALNONCE).Write(static_cast<uint64_t>(id)).Finalize();
    const ServiceFlags local_services = GetLocalServices();
    const std::vector<unsigned char> bind_bytes = addr_bind.GetAddrBytes();
    // Peers of one network class that reach the same local address and port share this key. An
    // onion peer is hashed as NET_ONION because its visible address would give the class of the
    // proxy.
    const uint64_t network_key = GetDeterministicRandomizer(RANDOMIZER_ID_NETWORKKEY)
                                     .Write(static_cast<uint64_t>(inbound_onion ? NET_ONION : addr.GetNetworkClass()))
                                     .WriteBytes(bind_bytes)
                                     .Write(static_cast<uint64_t>(addr_bind.GetPort()))
                                     .Finalize();
    CNode* node = new CNode(id, std::shared_ptr<Sock>(std::move(sock)),
                            CAddress{addr, NODE_NONE, NodeSeconds{std::chrono::seconds{100000000}}}, KeyedNetGroup(addr),
                            nonce, addr_bind, "", ConnectionType::INBOUND, inbound_onion, network_key,
                            CNodeOptions{.permission_flags = permissions,
                                         .prefer_evict = discouraged,
                                         .forced_inbound = forced_inbound,
                                         .recv_flood_size = m_recv_flood_size,
                                         .use_encrypted_transport = true});
    node->AddRef();
    // Registration comes before the node enters the list. AddToNodeList makes it visible to the
    // other threads and wakes them, so the message processor must already know it by then.
    m_msgproc->RegisterNode(*node, local_services);
    AddToNodeList(node);
    LogDebug(VLLog::LogFlags::NET, "connection from %s accepted\n", addr.ToStringAddrPort());
    AddEventEntropy(static_cast<uint32_t>(id));
}

// Skips the admission checks and RegisterNode; the caller must have prepared the node. The
// reference is taken just as for an accepted connection.
void CConnman::AddNodeForTest(CNode* node)
{
    node->AddRef();
    AddToNodeList(node);
}

void CConnman::AddToNodeList(CNode* node)
{
    {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(node);
        // Counted under the same lock as the insertion, so the per-network totals agree with the
        // list for anyone holding m_nodes_mutex. Inbound and block-relay-only peers are left out.
        if (node->IsManualOrFullOutboundConn()) ++m_outbound_per_network[node->m_addr.GetNetwork()];
    }
    // Both threads are woken after the lock is released, so they do not wake only to wait for
    // m_nodes_mutex.
    WakeSocketHandler();
    WakeMessageHandler();
}

// Adds the flags of every matching range to those the listening socket already gave, so
// overlapping entries accumulate. Without an address the ranges are skipped, but an IMPLICIT flag
// from the socket is still expanded.
void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, std::optional<CNetAddr> addr,
                                         const std::vector<WhitelistEntry>& ranges) const
{
    if (addr) {
        for (const WhitelistEntry& entry : ranges) {
            if (entry.m_subnet.Match(*addr)) NetPermissions::AddFlag(flags, entry.m_flags);
        }
    }
    // IMPLICIT stands for a default set and is replaced by it here, so it does not reach the node.
    // With relay on and forcerelay off, for example, the result gains RELAY, NO_BAN, MEMPOOL and
    // ADDR.
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::IMPLICIT)) {
        NetPermissions::ClearFlag(flags, NetPermissionFlags::IMPLICIT);
        if (m_whitelist_forcerelay) NetPermissions::AddFlag(flags, NetPermissionFlags::FORCE_RELAY);
        if (m_whitelist_relay) NetPermissions::AddFlag(flags, NetPermissionFlags::RELAY);
        NetPermissions::AddFlag(flags, NetPermissionFlags::NO_BAN | NetPermissionFlags::MEMPOOL |
                                           NetPermissionFlags::ADDR);
    }
}

// Observers are notified only on a real change. Switching off makes CreateNodeFromAcceptedSocket
// drop new connections, but this method does not disconnect existing peers itself.
void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", "SetNetworkActive", active ? "true" : "false");
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_client_interface) m_client_interface->NotifyNetworkActiveChanged(active);
}

// Equal groups give equal values within one manager, which is what eviction needs to group and
// order peers. The seeded hash keeps that order unpredictable to anyone who does not know the
// seeds.
uint64_t CConnman::KeyedNetGroup(const CNetAddr& address) const
{
    const std::vector<unsigned char> group = m_netgroupman.GetGroup(address);
    return GetDeterministicRandomizer(RANDOMIZER_ID_NETGROUP).WriteBytes(group).Finalize();
}

// Compares the stored name exactly, without resolving or normalising it. The pointer carries no
// extra reference, so it may be used only while m_nodes_mutex keeps the node in the list, as
// DisconnectNode does.
CNode* CConnman::FindNodeByAddrName(const std::string& addr_name)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->m_addr_name == addr_name) return node;
    }
    return nullptr;
}

// Only sets a flag: the node stays in m_nodes with its socket open when this returns. True means a
// node with this id was found, even if it was already marked.
bool CConnman::DisconnectNode(NodeId id)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->GetId() == id) {
            LogDebug(VLLog::LogFlags::NET, "disconnect by id, %s", node->DisconnectMessage(g_log_ips));
            node->m_disconnect = true;
            return true;
        }
    }
    return false;
}

// Unlike the lookups by id and by name, this goes through the whole list and marks every match,
// since one subnet can cover several peers.
bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected{false};
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (subnet.Match(node->m_addr)) {
            LogDebug(VLLog::LogFlags::NET, "disconnect by subnet%s match, %s",
                     g_log_ips ? "=" + subnet.ToString() : std::string{}, node->DisconnectMessage(g_log_ips));
            node->m_disconnect = true;
            disconnected = true;
        }
    }
    return disconnected;
}

// A subnet built from a single address matches that address whatever the port, so several
// connections from one host are all marked.
bool CConnman::DisconnectNode(const CNetAddr& addr) { return DisconnectNode(CSubNet{addr}); }

bool CConnman::DisconnectNode(const std::string& addr_name)
{
    LOCK(m_nodes_mutex);
    CNode* node = FindNodeByAddrName(addr_name);
    if (!node) return false;
    LogDebug(VLLog::LogFlags::NET, "disconnect by address%s match, %s", g_log_ips ? "=" + addr_name : std::string{},
             node->DisconnectMessage(g_log_ips));
    node->m_disconnect = true;
    return true;
}
