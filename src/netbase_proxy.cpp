// Outgoing sockets: the proxy table, the socket factory, direct connects and the SOCKS5 client.

#include <netbase.h>

#include <util/check.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/tinyformat.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

SockFactoryFn g_create_sock{CreateSockOS};
int g_connect_timeout{DEFAULT_CONNECT_TIMEOUT};
std::chrono::milliseconds g_proxy_recv_timeout{20000};
CThreadInterrupt g_proxy_interrupt;

namespace {

Mutex g_proxy_mutex;
std::array<Proxy, NET_MAX> g_proxy_table GUARDED_BY(g_proxy_mutex);
Proxy g_name_proxy GUARDED_BY(g_proxy_mutex);

void CheckNetwork(enum Network net)
{
    if (!(net >= 0 && net < NET_MAX)) ReportAssertionFailure(__FILE__, __LINE__, __func__, "net >= 0 && net < NET_MAX");
}

} // namespace

// ---- The proxy table

bool SetProxy(enum Network net, const Proxy& proxy)
{
    CheckNetwork(net);
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_proxy_table[net] = proxy;
    return true;
}

bool GetProxy(enum Network net, Proxy& proxy_out)
{
    CheckNetwork(net);
    LOCK(g_proxy_mutex);
    if (!g_proxy_table[net].IsValid()) return false;
    proxy_out = g_proxy_table[net];
    return true;
}

bool IsConfiguredProxy(const CNetAddr& addr)
{
    LOCK(g_proxy_mutex);
    for (const Proxy& proxy : g_proxy_table) {
        if (addr == static_cast<const CNetAddr&>(proxy.m_endpoint)) return true;
    }
    return false;
}

bool SetProxyForNames(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_name_proxy = proxy;
    return true;
}

bool GetProxyForNames(Proxy& proxy_out)
{
    LOCK(g_proxy_mutex);
    if (!g_name_proxy.IsValid()) return false;
    proxy_out = g_name_proxy;
    return true;
}

bool HasProxyForNames()
{
    LOCK(g_proxy_mutex);
    return g_name_proxy.IsValid();
}

void ResetProxies()
{
    LOCK(g_proxy_mutex);
    g_proxy_table.fill(Proxy{});
    g_name_proxy = Proxy{};
}

// ---- Sockets

std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    if (domain == AF_UNSPEC) return nullptr;
    const int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return nullptr;
    auto sock = std::make_unique<Sock>(fd);
    if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) return sock;

    if (!sock->FitsInSelect()) {
        LogInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    if (!sock->MakeNonBlocking()) {
        LogInfo("Error setting socket to non-blocking: %s\n", SocketErrorString(errno));
        return nullptr;
    }
    if (domain != AF_UNIX && protocol == IPPROTO_TCP) {
        const int on = 1;
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            LogDebug(VLLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len, const std::string& dest_str,
                     bool manual_connection)
{
    if (sock.Connect(sockaddr, len) == 0) return true;
    const int err = errno;
    if (err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK && err != EINVAL) {
        LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, SocketErrorString(err));
        return false;
    }
    Sock::Event occurred = 0;
    if (!sock.Wait(std::chrono::milliseconds{g_connect_timeout}, Sock::RECV | Sock::SEND, &occurred)) {
        LogInfo("wait for connect to %s failed: %s\n", dest_str, SocketErrorString(errno));
        return false;
    }
    if (occurred == 0) {
        LogDebug(VLLog::NET, "connection attempt to %s timed out\n", dest_str);
        return false;
    }
    int sock_err = 0;
    socklen_t sock_err_len = sizeof(sock_err);
    if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &sock_err, &sock_err_len) != 0) {
        LogInfo("getsockopt() for %s failed: %s\n", dest_str, SocketErrorString(errno));
        return false;
    }
    if (sock_err != 0) {
        LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str, SocketErrorString(sock_err));
        return false;
    }
    return true;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    auto sock = g_create_sock(dest.GetSockAddrFamily(), SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        LogPrintLevel_(VLLog::NET, VLLog::Level::ERROR, true, "Cannot create a socket for connecting to %s\n",
                       dest.ToStringAddrPort());
        return nullptr;
    }
    sockaddr_storage storage;
    socklen_t len = sizeof(storage);
    if (!dest.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", dest.ToStringAddrPort());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&storage), len, dest.ToStringAddrPort(), manual_connection)) {
        return nullptr;
    }
    return sock;
}

std::unique_ptr<Sock> Proxy::Connect() const
{
    if (!IsValid()) return nullptr;
    if (!m_is_unix) return ConnectDirectly(m_endpoint, /*manual_connection=*/true);

    auto sock = g_create_sock(AF_UNIX, SOCK_STREAM, 0);
    if (!sock) {
        LogPrintLevel_(VLLog::NET, VLLog::Level::ERROR, true, "Cannot create a socket for connecting to %s\n", m_unix_path);
        return nullptr;
    }
    const std::string path = m_unix_path.substr(UNIX_SOCKET_PREFIX.size());
    sockaddr_un addr;
    static_assert(sizeof(addr.sun_path) == MAX_UNIX_PATH_LENGTH + 1);
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), MAX_UNIX_PATH_LENGTH));
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), path, /*manual_connection=*/true)) {
        return nullptr;
    }
    return sock;
}

// ---- SOCKS5

namespace {

constexpr uint8_t SOCKS5_VERSION{0x05};
constexpr uint8_t METHOD_NOAUTH{0x00};
constexpr uint8_t METHOD_USER_PASS{0x02};
constexpr uint8_t USER_PASS_VERSION{0x01};
constexpr uint8_t CMD_CONNECT{0x01};
constexpr uint8_t ATYP_IPV4{0x01};
constexpr uint8_t ATYP_DOMAINNAME{0x03};
constexpr uint8_t ATYP_IPV6{0x04};
constexpr size_t MAX_SOCKS5_FIELD{255};

/** The isolation credential of the next connection: a per-process random prefix and a counter. */
std::string NextIsolationCredential()
{
    static std::once_flag once;
    static std::string prefix;
    static std::atomic<uint64_t> counter{0};
    std::call_once(once, [] {
        unsigned char bytes[8];
        FillRandomBytes(bytes);
        prefix = HexStr(bytes) + "-";
    });
    return prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

} // namespace

std::string Socks5ReplyText(uint8_t code)
{
    switch (code) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    default: return tinyformat::format("unknown (0x%02x)", code);
    }
}

ReceiveOutcome InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock)
{
    using Clock = std::chrono::steady_clock;
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
    const auto deadline = now + timeout;
    if (len == 0) return ReceiveOutcome::OK;
    while (now < deadline) {
        const ssize_t ret = sock.Recv(data, len, 0);
        if (ret > 0) {
            if (g_proxy_interrupt) return ReceiveOutcome::INTERRUPTED;
            now = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
            if (static_cast<size_t>(ret) >= len) return ReceiveOutcome::OK;
            data += ret;
            len -= static_cast<size_t>(ret);
            continue;
        }
        if (ret == 0) return ReceiveOutcome::CLOSED;
        const int err = errno;
        // A signal landing in the call is no fault of the proxy: simply try again.
        if (err == EINTR) {
            now = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
            continue;
        }
        if (err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK && err != EINVAL) {
            return ReceiveOutcome::NETWORK_FAILURE;
        }
        const auto wait = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), MAX_WAIT_FOR_IO);
        if (!sock.Wait(wait, Sock::RECV)) return ReceiveOutcome::NETWORK_FAILURE;
        if (g_proxy_interrupt) return ReceiveOutcome::INTERRUPTED;
        now = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
    }
    return ReceiveOutcome::TIMED_OUT;
}

bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    try {
        LogDebug(VLLog::NET, "SOCKS5 connecting %s\n", dest);
        if (dest.size() > MAX_SOCKS5_FIELD) {
            LogError("Hostname too long\n");
            return false;
        }

        std::vector<uint8_t> greeting{SOCKS5_VERSION};
        if (auth) {
            greeting.insert(greeting.end(), {0x02, METHOD_NOAUTH, METHOD_USER_PASS});
        } else {
            greeting.insert(greeting.end(), {0x01, METHOD_NOAUTH});
        }
        sock.SendAll(greeting, g_proxy_recv_timeout, g_proxy_interrupt);

        uint8_t method_reply[2];
        if (InterruptibleRecv(method_reply, sizeof(method_reply), g_proxy_recv_timeout, sock) != ReceiveOutcome::OK) {
            LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest, port);
            return false;
        }
        if (method_reply[0] != SOCKS5_VERSION) {
            LogError("Proxy failed to initialize\n");
            return false;
        }
        if (method_reply[1] == METHOD_USER_PASS && auth) {
            if (auth->username.size() > MAX_SOCKS5_FIELD || auth->password.size() > MAX_SOCKS5_FIELD) {
                LogError("Proxy username or password too long\n");
                return false;
            }
            LogDebug(VLLog::PROXY, "SOCKS5 sending username/password authentication\n");
            std::vector<uint8_t> request{USER_PASS_VERSION, static_cast<uint8_t>(auth->username.size())};
            request.insert(request.end(), auth->username.begin(), auth->username.end());
            request.push_back(static_cast<uint8_t>(auth->password.size()));
            request.insert(request.end(), auth->password.begin(), auth->password.end());
            sock.SendAll(request, g_proxy_recv_timeout, g_proxy_interrupt);
            uint8_t auth_reply[2];
            if (InterruptibleRecv(auth_reply, sizeof(auth_reply), g_proxy_recv_timeout, sock) != ReceiveOutcome::OK) {
                LogError("Error reading proxy authentication response\n");
                return false;
            }
            if (auth_reply[0] != 0x01 || auth_reply[1] != 0x00) {
                LogError("Proxy authentication unsuccessful\n");
                return false;
            }
        } else if (method_reply[1] != METHOD_NOAUTH) {
            LogError("Proxy requested wrong authentication method %02x\n", method_reply[1]);
            return false;
        }

        std::vector<uint8_t> request{SOCKS5_VERSION, CMD_CONNECT, 0x00, ATYP_DOMAINNAME, static_cast<uint8_t>(dest.size())};
        request.insert(request.end(), dest.begin(), dest.end());
        request.push_back(static_cast<uint8_t>(port >> 8));
        request.push_back(static_cast<uint8_t>(port & 0xFF));
        sock.SendAll(request, g_proxy_recv_timeout, g_proxy_interrupt);

        uint8_t reply[4];
        const ReceiveOutcome outcome = InterruptibleRecv(reply, sizeof(reply), g_proxy_recv_timeout, sock);
        if (outcome != ReceiveOutcome::OK) {
            if (outcome != ReceiveOutcome::TIMED_OUT) LogError("Error while reading proxy response\n");
            return false;
        }
        if (reply[0] != SOCKS5_VERSION) {
            LogError("Proxy failed to accept request\n");
            return false;
        }
        if (reply[1] != 0x00) {
            LogDebug(VLLog::NET, "Socks5() connect to %s:%d failed: %s\n", dest, port, Socks5ReplyText(reply[1]));
            return false;
        }
        if (reply[2] != 0x00) {
            LogError("Error: malformed proxy response\n");
            return false;
        }

        uint8_t bound[256];
        size_t bound_len;
        switch (reply[3]) {
        case ATYP_IPV4: bound_len = 4; break;
        case ATYP_IPV6: bound_len = 16; break;
        case ATYP_DOMAINNAME: {
            uint8_t name_len;
            if (InterruptibleRecv(&name_len, 1, g_proxy_recv_timeout, sock) != ReceiveOutcome::OK) {
                LogError("Error reading from proxy\n");
                return false;
            }
            bound_len = name_len;
            break;
        }
        default:
            LogError("Error: malformed proxy response\n");
            return false;
        }
        if (InterruptibleRecv(bound, bound_len, g_proxy_recv_timeout, sock) != ReceiveOutcome::OK) {
            LogError("Error reading from proxy\n");
            return false;
        }
        if (InterruptibleRecv(bound, 2, g_proxy_recv_timeout, sock) != ReceiveOutcome::OK) {
            LogError("Error reading from proxy\n");
            return false;
        }
        LogDebug(VLLog::NET, "SOCKS5 connected %s\n", dest);
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}

std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& dest, uint16_t port, bool& proxy_failed)
{
    std::unique_ptr<Sock> sock = proxy.Connect();
    if (!sock) {
        proxy_failed = true;
        return nullptr;
    }
    bool ok;
    if (proxy.m_random_credentials) {
        ProxyCredentials creds;
        creds.username = creds.password = NextIsolationCredential();
        ok = Socks5(dest, port, &creds, *sock);
    } else {
        ok = Socks5(dest, port, nullptr, *sock);
    }
    if (!ok) return nullptr; // the socket closes as it goes
    return sock;
}
