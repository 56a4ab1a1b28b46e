#ifndef HALMIRET_NETBASE_H
#define HALMIRET_NETBASE_H

// Turning text into addresses, and opening outgoing connections.
//
// Name resolution: onion and I2P names are recognised first; every other name goes to the one
// replaceable resolver g_name_resolver, which may use DNS only when the caller allows it (and
// accepts numeric addresses only otherwise). Answers of the internal network are dropped. Texts
// with a NUL byte never reach the resolver. Subnet text is parsed without DNS.
//
// Connections: sockets come from the replaceable factory g_create_sock, ready for non-blocking
// use. A direct connect waits at most g_connect_timeout; a SOCKS5 handshake (RFC 1928 with the
// RFC 1929 user-name/password method, destinations always sent as names) waits at most
// g_proxy_recv_timeout per send and per receive, and ends within about a second once
// g_proxy_interrupt is set. Every failure is a null socket or false, logged; nothing throws to
// callers, and a failed connection's socket is closed before returning.
//
// Thread safety: every function may be called from any thread. The proxy table and the
// reachable-network set have mutexes of their own, held only around their data. g_name_resolver,
// g_name_lookup, g_create_sock, g_connect_timeout and g_proxy_recv_timeout are set at start-up
// (or by a test) before other threads use them, and only read afterwards.

#include <netaddress.h>
#include <util/logging.h>
#include <util/sock.h>
#include <util/sync.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// ---- Network names and the reachable set

/** "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal" or "not_publicly_routable". Precondition:
 *  a value below NET_MAX. */
std::string GetNetworkName(enum Network net);
/** The network of a name (any letter case; "tor" is a deprecated name of onion), NET_UNROUTABLE
 *  for anything else. */
enum Network ParseNetwork(std::string_view name);
/** The names of NET_IPV4 to NET_CJDNS, then "not_publicly_routable" when asked. */
std::vector<std::string> ListNetworkNames(bool append_unroutable = false);
inline std::vector<std::string> GetNetworkNames(bool append_unroutable = false) { return ListNetworkNames(append_unroutable); }
bool IsIPNetwork(enum Network net);

/** A set of networks with its own mutex. */
class ReachableNetworks
{
public:
    ReachableNetworks() { Reset(); }

    void Add(Network net);
    void Remove(Network net);
    void RemoveAll();
    /** Back to the initial state: every network from NET_UNROUTABLE to NET_INTERNAL. */
    void Reset();
    bool Contains(Network net) const;
    bool Contains(const CNetAddr& addr) const { return Contains(addr.GetNetwork()); }
    /** A copy of the whole set. */
    std::unordered_set<Network> All() const;

private:
    mutable Mutex m_mutex;
    std::unordered_set<Network> m_reachable GUARDED_BY(m_mutex);
};

/** The networks the node may connect to and advertise on. */
extern ReachableNetworks g_reachable_networks;

// ---- Name resolution

/** A resolver: the name and whether DNS may be used; the addresses found (none on failure). */
using NameResolverFn = std::function<std::vector<CNetAddr>(const std::string&, bool)>;

/** getaddrinfo for stream sockets: AI_ADDRCONFIG with lookups, AI_NUMERICHOST without. */
std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup);

/** The resolver every lookup made for the node goes through; WrappedGetAddrInfo at start. */
extern NameResolverFn g_name_resolver;
/** Whether callers may allow DNS (-dns). */
extern bool g_name_lookup;
/** Puts WrappedGetAddrInfo back as g_name_resolver (for tests that replaced it). */
void ResetNameResolver();

/** The step the lookups share: special names, else the resolver's answers without internal
 *  ones, at most max_results of them (0: no limit). Empty for a name with a NUL byte. */
std::vector<CNetAddr> ResolveHostAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                           NameResolverFn resolver);
/** As ResolveHostAddresses, also refusing "" and removing one pair of brackets. */
std::vector<CNetAddr> LookupHostAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                          NameResolverFn resolver = g_name_resolver);
std::optional<CNetAddr> LookupHostAddress(const std::string& name, bool allow_lookup,
                                          NameResolverFn resolver = g_name_resolver);
/** "host", "host:port", "[v6]:port" or a bare IPv6 address; the default port when none is given
 *  or the port part is not a 16-bit number (then the whole text is the host). */
std::vector<CService> LookupServices(const std::string& name, uint16_t default_port, bool allow_lookup,
                                     unsigned int max_results, NameResolverFn resolver = g_name_resolver);
std::optional<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup,
                                      NameResolverFn resolver = g_name_resolver);
/** LookupService without DNS; the all-zero service ("::", port 0) on failure. */
CService LookupNumericService(const std::string& name, uint16_t default_port = 0,
                              NameResolverFn resolver = g_name_resolver);
/** "addr", "addr/bits" or "addr/netmask", without DNS; the invalid subnet on failure. */
CSubNet LookupSubNet(const std::string& subnet_text);

/** A copy in which an IPv6 address in fc00::/8 becomes CJDNS while CJDNS is reachable. */
CService RelabelAsCJDNS(const CService& service);
inline CService MaybeFlipToCJDNS(const CService& service) { return RelabelAsCJDNS(service); }

/** Ports of well-known services that automatic outbound connections avoid. */
bool IsAvoidedPort(uint16_t port);
inline bool IsBadPort(uint16_t port) { return IsAvoidedPort(port); }

/** Marks a Unix-domain socket path in proxy values. */
inline constexpr std::string_view UNIX_SOCKET_PREFIX{"unix:"};
/** The longest path after the prefix: a 108-byte path field less its terminating NUL. */
inline constexpr size_t MAX_UNIX_PATH_LENGTH{107};
/** "unix:" (case-sensitive) followed by a path of at most MAX_UNIX_PATH_LENGTH bytes. */
bool IsUnixSocketName(std::string_view name);
inline bool IsUnixSocketPath(std::string_view name) { return IsUnixSocketName(name); }

// ---- Sockets and proxies

/** Creates a socket (domain, type, protocol), or null. */
using SockFactoryFn = std::function<std::unique_ptr<Sock>(int, int, int)>;

/** socket(2) made non-blocking, with TCP_NODELAY for TCP; null for AF_UNSPEC or on failure. */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);

/** The factory through which the node creates all its sockets; CreateSockOS at start. */
extern SockFactoryFn g_create_sock;

inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Limit on one direct connect, in milliseconds (-timeout; a value below 1 means the default). */
extern int g_connect_timeout;
/** Limit on each SOCKS5 send and receive. */
extern std::chrono::milliseconds g_proxy_recv_timeout;
/** Set when the connection manager shuts down; ends SOCKS5 waits. The connection manager must
 *  Reset() it when it starts, or a node started again in the same process could never use a
 *  proxy. */
extern CThreadInterrupt g_proxy_interrupt;

/** A SOCKS5 proxy reached over TCP or a Unix-domain socket. */
class Proxy
{
public:
    Proxy() = default;
    explicit Proxy(const CService& endpoint, bool random_credentials = false)
        : m_endpoint{endpoint}, m_random_credentials{random_credentials} {}
    /** `unix_path` is the full "unix:"-prefixed name. */
    explicit Proxy(std::string unix_path, bool random_credentials = false)
        : m_unix_path{std::move(unix_path)}, m_is_unix{true}, m_random_credentials{random_credentials} {}

    bool IsValid() const { return m_is_unix ? IsUnixSocketName(m_unix_path) : m_endpoint.IsValid(); }
    /** The Unix path, or the endpoint's "addr:port". */
    std::string ToString() const { return m_is_unix ? m_unix_path : m_endpoint.ToStringAddrPort(); }
    /** A socket connected to the proxy, or null (an invalid proxy gives null silently). */
    std::unique_ptr<Sock> Connect() const;

    CService m_endpoint;
    std::string m_unix_path;
    bool m_is_unix{false};
    bool m_random_credentials{false};
};

/** Stores the proxy of a network; false (entry unchanged) for an invalid proxy. Precondition:
 *  net below NET_MAX. */
bool SetProxy(enum Network net, const Proxy& proxy);
/** Copies out the network's proxy and returns true when it is valid; false, output untouched,
 *  otherwise. */
bool GetProxy(enum Network net, Proxy& proxy_out);
/** True when some proxy-table entry's endpoint address equals addr. */
bool IsConfiguredProxy(const CNetAddr& addr);
bool SetProxyForNames(const Proxy& proxy);
inline bool SetNameProxy(const Proxy& proxy) { return SetProxyForNames(proxy); }
bool GetProxyForNames(Proxy& proxy_out);
bool HasProxyForNames();
/** Clears the proxy table and the name proxy (for tests and repeated start-ups). */
void ResetProxies();

/** Connects an already created socket, waiting up to g_connect_timeout for completion. */
[[nodiscard]] bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len,
                                   const std::string& dest_str, bool manual_connection);
/** A TCP connection to `dest`, or null. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);

/** RFC 1929 credentials. */
struct ProxyCredentials {
    std::string username;
    std::string password;
};

/** Connects to the proxy and runs the handshake for dest:port. `proxy_failed` becomes true only
 *  when the proxy itself cannot be reached; callers initialise it to false. */
std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& dest, uint16_t port, bool& proxy_failed);

/** The SOCKS5 client handshake on a connected socket; true when the proxy reports success. */
[[nodiscard]] bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);

/** The text of a SOCKS5 reply code. */
std::string Socks5ReplyText(uint8_t code);

// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] ReceiveOutcome {
    OK = 0,
    TIMED_OUT = 1,
    CLOSED = 2,
    NETWORK_FAILURE = 3,
    INTERRUPTED = 4,
};
// clang-format on

/** The longest single wait of a proxy receive, so an interrupt is seen within about a second. */
inline constexpr std::chrono::milliseconds MAX_WAIT_FOR_IO{1000};

/** Receives exactly `len` bytes within `timeout`, stopping early on close, error or interrupt. */
ReceiveOutcome InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock);

/** Logs a failed connect: info level (rate-limited) for manual connections, "net" debug otherwise. */
template <typename... Args>
void LogConnectFailure(bool manual_connection, std::string_view fmt, const Args&... args)
{
    const std::string text = VLLog::detail::FormatLogMessage(fmt, args...);
    if (manual_connection) {
        LogInfo("%s\n", text);
    } else {
        LogDebug(VLLog::NET, "%s\n", text);
    }
}

#endif // HALMIRET_NETBASE_H
