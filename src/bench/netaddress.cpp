// Address text, subnet parsing and a whole SOCKS5 connect against a loopback server.

#include <netaddress.h>
#include <netbase.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tries the text as IPv4 first and as IPv6 otherwise. The text must be a valid address of one of
// the two families, because the result of the second parse is not looked at.
CNetAddr Numeric(const char* text)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, text, &v4) == 1) return CNetAddr{v4};
    inet_pton(AF_INET6, text, &v6);
    return CNetAddr{v6};
}

void NetAddrToString(benchmark::State& state)
{
    CNetAddr onion;
    onion.SetSpecialName("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion");
    const std::vector<CNetAddr> addrs{Numeric("192.0.2.1"), Numeric("2001:db8:85a3::8a2e:370:7334"), Numeric("::1"), onion};
    for (auto _ : state) {
        for (const CNetAddr& a : addrs) {
            std::string s = a.ToStringAddr();
            benchmark::DoNotOptimize(s.data());
        }
    }
    // One round formats all four addresses, so the rate is per address: 1,000 rounds count as
    // 4,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addrs.size()));
}

void LookupSubNetBench(benchmark::State& state)
{
    // One text for each form: a prefix length, a dotted netmask, a bare address without a mask and
    // an IPv6 prefix.
    const std::vector<std::string> texts{"10.0.0.0/8", "192.168.1.0/255.255.255.0", "1.2.3.4", "2001:db8::/32"};
    for (auto _ : state) {
        for (const std::string& t : texts) {
            CSubNet s = LookupSubNet(t);
            benchmark::DoNotOptimize(&s);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

// Takes exactly `n` bytes off the socket and throws them away, at most 512 at a time. It returns
// false if the peer closes or an error comes first; with `n` zero it succeeds without reading.
bool ReadN(int fd, size_t n)
{
    char buf[512];
    while (n > 0) {
        const ssize_t r = recv(fd, buf, std::min(n, sizeof(buf)), 0);
        if (r <= 0) return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

/** Accepts connections on 127.0.0.1 and answers each handshake with success, until stopped. */
void ServeSocks5(int listen_fd, const std::atomic<bool>& stop)
{
    static const char METHOD[] = {0x05, 0x00};
    static const char REPLY[] = {0x05, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x20, 0x0d};
    while (!stop) {
        pollfd p{listen_fd, POLLIN, 0};
        // The wait ends after 50 ms without a connection, so that `stop` is looked at again. A
        // plain blocking accept would leave the join in Socks5Connect waiting for ever.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        unsigned char head[5];
        // The steps follow the order of the SOCKS5 exchange, and the first that fails leads
        // straight to the close. The greeting is taken as three bytes. The fifth byte of the
        // request is the length of the host name, which two port bytes follow: for "peer.example"
        // that is 12, so 14 more bytes are read.
        if (ReadN(fd, 3) && send(fd, METHOD, sizeof(METHOD), MSG_NOSIGNAL) == 2 && recv(fd, head, 5, MSG_WAITALL) == 5 &&
            ReadN(fd, head[4] + 2u) && send(fd, REPLY, sizeof(REPLY), MSG_NOSIGNAL) == sizeof(REPLY)) {
            char c;
            // Keeps the connection open until the client ends it. Connections are served one at a
            // time, so the next is accepted only after that.
            while (recv(fd, &c, 1, 0) > 0) {
            }
        }
        close(fd);
    }
}

void Socks5Connect(benchmark::State& state)
{
    const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in `addr` is still zero at the bind, so the system picks a free one; getsockname
    // writes it back into `addr`, from which the proxy address is made below.
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd, 16) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("cannot listen on loopback");
        close(listen_fd);
        return;
    }
    // A connection manager of an earlier benchmark leaves the proxy interrupt set when it stops,
    // as a node's does; a starting one clears it.
    g_proxy_interrupt.Reset();
    std::atomic<bool> stop{false};
    // The socket is already listening here, so a connection made before the thread first polls
    // waits in the backlog.
    std::thread server{ServeSocks5, listen_fd, std::cref(stop)};
    const Proxy proxy{CService{addr}};
    for (auto _ : state) {
        bool failed = false;
        auto sock = ConnectViaProxy(proxy, "peer.example", 8333, failed);
        if (!sock) {
            state.SkipWithError("handshake failed");
            // Leaves only the loop, not the function, because the server thread must still be
            // stopped and joined.
            break;
        }
    }
    // The order matters: the thread uses `listen_fd` until it has seen the flag, so the descriptor
    // may be closed only after the join.
    stop = true;
    server.join();
    close(listen_fd);
}

} // namespace

BENCHMARK(NetAddrToString)->Name("NetAddr/ToString");
BENCHMARK(LookupSubNetBench)->Name("LookupSubNet");
BENCHMARK(Socks5Connect)->Name("Socks5/connect")->Unit(benchmark::kMicrosecond);
