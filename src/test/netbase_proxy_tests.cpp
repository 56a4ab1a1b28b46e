// Outgoing connections: the proxy table, the socket factory, direct connects on loopback, and the
// SOCKS5 client against a scripted server written here that records every byte it receives.
//
// The handshake's outcome is reported in log lines, so the cases that check texts run the client
// in a child process whose logger writes to a file of the test's own; the server stays in this
// process. Children are forked before they start any thread.

#include <netbase.h>

#include <test/util/child_log.h>
#include <test/util/tempdir.h>
#include <util/check.h>
#include <util/logging.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- The scripted SOCKS5 server

/** What the server reads before sending a step's reply; messages are read by their structure. */
enum class Expect { GREETING, AUTH, CONNECT };

struct Step {
    Expect expect;
    std::string reply;
    bool close_after{false}; //!< hang up once the reply is sent
};

/** Reads exactly n bytes within 10 s; false on close, error or time-out. */
bool ReadExact(int fd, size_t n, std::string& out)
{
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char buf[1024];
        const ssize_t r = recv(fd, buf, std::min(n, sizeof(buf)), 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<size_t>(r));
        n -= static_cast<size_t>(r);
    }
    return true;
}

/** Reads a length byte, then that many bytes. */
bool ReadCounted(int fd, std::string& out)
{
    if (!ReadExact(fd, 1, out)) return false;
    return ReadExact(fd, static_cast<uint8_t>(out.back()), out);
}

/** Serves one connection with the script; returns every byte received until the client closed. */
std::string ServeScript(int fd, const std::vector<Step>& steps)
{
    std::string received;
    for (const Step& step : steps) {
        bool ok = false;
        switch (step.expect) {
        case Expect::GREETING: ok = ReadExact(fd, 1, received) && ReadCounted(fd, received); break;
        case Expect::AUTH: ok = ReadExact(fd, 1, received) && ReadCounted(fd, received) && ReadCounted(fd, received); break;
        case Expect::CONNECT: ok = ReadExact(fd, 4, received) && ReadCounted(fd, received) && ReadExact(fd, 2, received); break;
        }
        if (!ok) return received;
        if (!step.reply.empty() && send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL) < 0) return received;
        if (step.close_after) {
            shutdown(fd, SHUT_RDWR);
            return received;
        }
    }
    while (ReadExact(fd, 1, received)) {
    }
    return received;
}

/** A listening socket (TCP on 127.0.0.1 or a Unix path) whose thread serves `connections`
 *  connections in turn, each with the same script. With `start` false the socket listens (and
 *  queues connections) but the thread waits for Start(): a child forked meanwhile inherits no
 *  running thread. */
class ScriptedProxy
{
public:
    ScriptedProxy(std::vector<Step> steps, int connections, const std::string& unix_path = "", bool start = true)
        : m_steps{std::move(steps)}, m_connections{connections}
    {
        if (unix_path.empty()) {
            m_listen_fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            socklen_t len = sizeof(addr);
            EXPECT_EQ(getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
            m_endpoint = CService{addr};
        } else {
            m_listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, unix_path.data(), unix_path.size());
            EXPECT_EQ(bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
        }
        EXPECT_EQ(listen(m_listen_fd, 8), 0);
        if (start) Start();
    }
    void Start()
    {
        m_thread = std::thread([this, connections = m_connections] {
            for (int i = 0; i < connections; ++i) {
                pollfd p{m_listen_fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) return;
                const int fd = accept(m_listen_fd, nullptr, nullptr);
                if (fd < 0) return;
                m_received.push_back(ServeScript(fd, m_steps));
                close(fd);
            }
        });
    }
    ~ScriptedProxy()
    {
        Join();
        close(m_listen_fd);
    }
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    /** Bytes received on each connection; call after Join. */
    const std::vector<std::string>& Received() const { return m_received; }
    const CService& Endpoint() const { return m_endpoint; }

private:
    std::vector<Step> m_steps;
    int m_connections;
    int m_listen_fd{-1};
    CService m_endpoint;
    std::thread m_thread;
    std::vector<std::string> m_received;
};

// ---- Running the client in a child with its own log file

struct HandshakeResult {
    bool success{false};
    std::string log;
    std::string received; //!< every byte the server got
};

/** Runs Socks5 in a child over a socketpair against the script served here. */
HandshakeResult RunHandshake(const std::vector<Step>& steps, const std::string& dest, uint16_t port,
                             const ProxyCredentials* creds, std::chrono::milliseconds recv_timeout = 10s,
                             bool interrupt_after_start = false)
{
    test::TempDir dir;
    const fs::path log_path = dir / "child.log";
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        test::StartChildLogger(log_path);
        g_proxy_recv_timeout = recv_timeout;
        Sock sock{fds[1]};
        if (!sock.MakeNonBlocking()) _exit(4); // as every socket of the node is
        std::thread interrupter;
        if (interrupt_after_start) {
            interrupter = std::thread([] {
                std::this_thread::sleep_for(100ms);
                g_proxy_interrupt();
            });
        }
        const bool ok = Socks5(dest, port, creds, sock);
        if (interrupter.joinable()) interrupter.join();
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    // The server thread starts after the fork, so the child never inherits it.
    HandshakeResult result;
    std::thread server([&] { result.received = ServeScript(fds[0], steps); });
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    server.join();
    close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "the child could not start its logger";
    result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.log = test::ReadTextFile(log_path);
    return result;
}

const std::string METHOD_NONE{"\x05\x00", 2};
const std::string METHOD_USERPASS{"\x05\x02", 2};
const std::string AUTH_OK{"\x01\x00", 2};
const std::string REPLY_OK_V4{"\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10};

std::string ConnectRequest(const std::string& dest, uint16_t port)
{
    std::string r{"\x05\x01\x00\x03", 4};
    r += static_cast<char>(dest.size());
    r += dest;
    r += static_cast<char>(port >> 8);
    r += static_cast<char>(port & 0xFF);
    return r;
}

} // namespace

TEST(Socks5, ConnectByNameIsByteExact)
{
    const auto r = RunHandshake({{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, REPLY_OK_V4}}, "example.com", 4660, nullptr);
    EXPECT_TRUE(r.success) << r.log;
    EXPECT_EQ(r.received, std::string("\x05\x01\x00", 3) + ConnectRequest("example.com", 4660));
    EXPECT_THAT(r.log, HasSubstr("[net] SOCKS5 connecting example.com\n"));
    EXPECT_THAT(r.log, HasSubstr("[net] SOCKS5 connected example.com\n"));

    // Numeric destinations travel as their text too; 255 bytes is the longest name.
    const std::string longest(255, 'n');
    const auto l = RunHandshake({{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, REPLY_OK_V4}}, longest, 1, nullptr);
    EXPECT_TRUE(l.success) << l.log;
    EXPECT_EQ(l.received, std::string("\x05\x01\x00", 3) + ConnectRequest(longest, 1));

    const auto too_long = RunHandshake({{Expect::GREETING, METHOD_NONE}}, std::string(256, 'n'), 1, nullptr);
    EXPECT_FALSE(too_long.success);
    EXPECT_EQ(too_long.received, ""); // refused before anything is sent
    EXPECT_THAT(too_long.log, HasSubstr("[error] Hostname too long\n"));
}

TEST(Socks5, MethodAndAuthenticationCases)
{
    const ProxyCredentials creds{"user", "pass"};
    const ProxyCredentials long_user{std::string(256, 'u'), "p"};
    const ProxyCredentials longest{std::string(255, 'u'), std::string(255, 'p')};
    struct Case {
        std::string name;
        std::vector<Step> steps;
        const ProxyCredentials* creds;
        bool success;
        std::string log; // expected line ("" to check only the outcome)
    };
    const std::vector<Case> cases{
        {"no method reply", {{Expect::GREETING, ""}}, nullptr, false,
         "Socks5() connect to dest.example:4660 failed: InterruptibleRecv() timeout or other failure\n"},
        {"wrong version", {{Expect::GREETING, "\x04\x00"s}}, nullptr, false, "[error] Proxy failed to initialize\n"},
        {"password method not offered", {{Expect::GREETING, METHOD_USERPASS}}, nullptr, false,
         "[error] Proxy requested wrong authentication method 02\n"},
        {"no acceptable method", {{Expect::GREETING, "\x05\xff"s}}, &creds, false,
         "[error] Proxy requested wrong authentication method ff\n"},
        {"no authentication chosen with credentials offered", {{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, REPLY_OK_V4}}, &creds, true, ""},
        {"password accepted", {{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, AUTH_OK}, {Expect::CONNECT, REPLY_OK_V4}}, &creds, true,
         "[proxy] SOCKS5 sending username/password authentication\n"},
        {"longest credentials", {{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, AUTH_OK}, {Expect::CONNECT, REPLY_OK_V4}}, &longest, true, ""},
        {"password refused", {{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, "\x01\x01"s}}, &creds, false,
         "[error] Proxy authentication unsuccessful\n"},
        {"wrong auth version", {{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, "\x05\x00"s}}, &creds, false,
         "[error] Proxy authentication unsuccessful\n"},
        {"no auth reply", {{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, ""}}, &creds, false,
         "[error] Error reading proxy authentication response\n"},
        {"user name too long", {{Expect::GREETING, METHOD_USERPASS}}, &long_user, false,
         "[error] Proxy username or password too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A proxy that stops answering would otherwise hold each case for the full time-out.
        const auto r = RunHandshake(c.steps, "dest.example", 4660, c.creds, 500ms);
        EXPECT_EQ(r.success, c.success) << r.log;
        if (!c.log.empty()) {
            EXPECT_THAT(r.log, HasSubstr(c.log));
        }
        const std::string greeting = c.creds ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        EXPECT_EQ(r.received.substr(0, greeting.size()), greeting);
    }

    // The credential message itself, and nothing after the greeting when the user name is too long.
    const auto auth = RunHandshake({{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, AUTH_OK}, {Expect::CONNECT, REPLY_OK_V4}},
                                   "d", 1, &creds);
    EXPECT_EQ(auth.received, std::string("\x05\x02\x00\x02\x01\x04user\x04pass", 15) + ConnectRequest("d", 1));
    const auto refused = RunHandshake({{Expect::GREETING, METHOD_USERPASS}}, "d", 1, &long_user);
    EXPECT_EQ(refused.received, std::string("\x05\x02\x00\x02", 4));
}

TEST(Socks5, ReplyCases)
{
    struct Case {
        std::string reply;
        bool success;
        std::string log;
    };
    const std::vector<Case> cases{
        {"\x05\x04\x00\x01"s, false, "[net] Socks5() connect to dest.example:4660 failed: host unreachable\n"},
        {"\x05\x09\x00\x01"s, false, "[net] Socks5() connect to dest.example:4660 failed: unknown (0x09)\n"},
        {"\x05\xf6\x00\x01"s, false, "[net] Socks5() connect to dest.example:4660 failed: onion service invalid address\n"},
        {"\x05\x01\x00\x01"s, false, "failed: general failure\n"},
        {"\x05\xf7\x00\x01"s, false, "failed: onion service introduction timed out\n"},
        {"\x04\x00\x00\x01"s, false, "[error] Proxy failed to accept request\n"},
        {"\x05\x00\x01\x01"s, false, "[error] Error: malformed proxy response\n"},
        {"\x05\x00\x00\x02"s, false, "[error] Error: malformed proxy response\n"},
        {"\x05\x00\x00\x03\x00\x12\x34"s, true, "SOCKS5 connected dest.example\n"},
        {"\x05\x00\x00\x03\x03www\x12\x34"s, true, "SOCKS5 connected dest.example\n"},
        {"\x05\x00\x00\x04"s + std::string(16, '\1') + "\x12\x34", true, "SOCKS5 connected dest.example\n"},
        {"\x05\x00\x00\x03"s, false, "[error] Error reading from proxy\n"},       // no length byte
        {"\x05\x00\x00\x03\x05ww"s, false, "[error] Error reading from proxy\n"}, // short name
        {"\x05\x00\x00\x01\x01\x02"s, false, "[error] Error reading from proxy\n"},
        {"\x05\x00\x00\x01\x01\x02\x03\x04\x12"s, false, "[error] Error reading from proxy\n"}, // half a port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        const auto r = RunHandshake({{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, c.reply}}, "dest.example", 4660, nullptr, 500ms);
        EXPECT_EQ(r.success, c.success) << r.log;
        EXPECT_THAT(r.log, HasSubstr(c.log));
        if (c.success) {
            EXPECT_THAT(r.log, Not(HasSubstr("[error]")));
        }
    }

    // Half a reply and then a hang-up is an error; silence until the time-out is not.
    const auto hangup = RunHandshake({{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, "\x05\x00"s, true}}, "dest.example", 4660, nullptr);
    EXPECT_FALSE(hangup.success);
    EXPECT_THAT(hangup.log, HasSubstr("[error] Error while reading proxy response\n"));
    const auto half = RunHandshake({{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, "\x05\x00"s}}, "dest.example", 4660, nullptr, 200ms);
    EXPECT_FALSE(half.success);
    EXPECT_THAT(half.log, Not(HasSubstr("[error]")));

    const auto silent = RunHandshake({{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, ""}}, "dest.example", 4660, nullptr, 200ms);
    EXPECT_FALSE(silent.success);
    EXPECT_THAT(silent.log, Not(HasSubstr("[error]")));
    EXPECT_THAT(silent.log, Not(HasSubstr("SOCKS5 connected")));
}

TEST(Socks5, InterruptEndsAStalledHandshake)
{
    // The time-out is far beyond the test's patience: only the interrupt can end the wait.
    const auto r = RunHandshake({{Expect::GREETING, ""}}, "dest.example", 4660, nullptr, 600s, /*interrupt_after_start=*/true);
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.log, HasSubstr("Socks5() connect to dest.example:4660 failed: InterruptibleRecv() timeout or other failure\n"));
}

TEST(Socks5, IsolationCredentialsAndProxyFailure)
{
    test::TempDir dir;
    const std::string path = fs::PathToString(dir / "proxy.sock");
    const std::vector<Step> steps{{Expect::GREETING, METHOD_USERPASS}, {Expect::AUTH, AUTH_OK}, {Expect::CONNECT, REPLY_OK_V4}};
    ScriptedProxy proxy{steps, 2, path, /*start=*/false};
    const auto client = [&] {
        const Proxy p{"unix:" + path, /*random_credentials=*/true};
        bool failed = false;
        // The server serves one connection at a time, so each is closed before the next.
        const bool first = ConnectViaProxy(p, "first.example", 1, failed) != nullptr;
        const bool second = ConnectViaProxy(p, "second.example", 2, failed) != nullptr;
        return first && second && !failed;
    };
    const test::ChildOutcome child = test::RunInChild(dir.path(), client, [&] { proxy.Start(); });
    proxy.Join();
    EXPECT_TRUE(child.success) << child.log;
    ASSERT_EQ(proxy.Received().size(), 2u);
    std::vector<std::string> users;
    for (const std::string& got : proxy.Received()) {
        ASSERT_GT(got.size(), 6u);
        const size_t ulen = static_cast<uint8_t>(got[5]);
        const std::string user = got.substr(6, ulen);
        const size_t plen = static_cast<uint8_t>(got[6 + ulen]);
        EXPECT_EQ(got.substr(7 + ulen, plen), user); // password equals user name
        users.push_back(user);
    }
    ASSERT_EQ(users[0].size(), 18u);
    const std::string prefix = users[0].substr(0, 17);
    EXPECT_EQ(prefix.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_EQ(prefix[16], '-');
    EXPECT_EQ(users[0], prefix + "0");
    EXPECT_EQ(users[1], prefix + "1");

    // A proxy that cannot be reached is the proxy's failure; a refused destination is not.
    bool failed = false;
    EXPECT_EQ(ConnectViaProxy(Proxy{"unix:" + fs::PathToString(dir / "absent.sock")}, "x.example", 1, failed), nullptr);
    EXPECT_TRUE(failed);
    ScriptedProxy refusing{{{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, "\x05\x05\x00\x01"s}}, 1};
    failed = false;
    EXPECT_EQ(ConnectViaProxy(Proxy{refusing.Endpoint()}, "x.example", 1, failed), nullptr);
    EXPECT_FALSE(failed);
    refusing.Join();
    ASSERT_EQ(refusing.Received().size(), 1u);
    EXPECT_EQ(refusing.Received()[0], std::string("\x05\x01\x00", 3) + ConnectRequest("x.example", 1));
}

TEST(Socks5, UnixProxyWithTheLongestPath)
{
    test::TempDir dir;
    std::string path = fs::PathToString(dir.path()) + "/";
    ASSERT_LT(path.size(), MAX_UNIX_PATH_LENGTH);
    path += std::string(MAX_UNIX_PATH_LENGTH - path.size(), 's');
    ASSERT_EQ(path.size(), 107u);
    ScriptedProxy proxy{{{Expect::GREETING, METHOD_NONE}, {Expect::CONNECT, REPLY_OK_V4}}, 1, path};
    bool failed = false;
    const auto sock = ConnectViaProxy(Proxy{"unix:" + path}, "peer.example", 8333, failed);
    EXPECT_NE(sock, nullptr);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(Proxy{"unix:" + path + "s"}.IsValid());
    EXPECT_FALSE(SetProxy(NET_ONION, Proxy{"unix:" + path + "s"}));
}

TEST(InterruptibleRecv, Outcomes)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Sock ours{fds[0]};
    Sock theirs{fds[1]};
    ASSERT_TRUE(ours.MakeNonBlocking());
    uint8_t buf[4];

    EXPECT_EQ(InterruptibleRecv(buf, 0, 1ms, ours), ReceiveOutcome::OK);
    EXPECT_EQ(InterruptibleRecv(buf, 4, 20ms, ours), ReceiveOutcome::TIMED_OUT);
    ASSERT_EQ(theirs.Send("ab", 2, 0), 2);
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        theirs.Send("cd", 2, 0);
    });
    EXPECT_EQ(InterruptibleRecv(buf, 4, 10s, ours), ReceiveOutcome::OK); // two pieces make one read
    later.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");

    // Only the interrupt can end this wait before the test times out.
    std::thread interrupter([] {
        std::this_thread::sleep_for(50ms);
        g_proxy_interrupt();
    });
    EXPECT_EQ(InterruptibleRecv(buf, 4, 600s, ours), ReceiveOutcome::INTERRUPTED);
    interrupter.join();
    g_proxy_interrupt.Reset();

    shutdown(theirs.Get(), SHUT_WR);
    EXPECT_EQ(InterruptibleRecv(buf, 4, 10s, ours), ReceiveOutcome::CLOSED);
}

namespace {
/** A socket whose receives fail with chosen errors before delivering data. */
class ScriptedRecvSock : public Sock
{
public:
    explicit ScriptedRecvSock(std::vector<int> errors) : Sock{-1}, m_errors{std::move(errors)} {}
    ssize_t Recv(void* buf, size_t len, int) const override
    {
        if (m_next < m_errors.size()) {
            errno = m_errors[m_next++];
            return -1;
        }
        std::memset(buf, 'x', len);
        return static_cast<ssize_t>(len);
    }
    bool Wait(std::chrono::milliseconds, Event, Event* occurred) const override
    {
        if (occurred) *occurred = RECV;
        return true;
    }

private:
    std::vector<int> m_errors;
    mutable size_t m_next{0};
};
} // namespace

TEST(InterruptibleRecv, SignalsAreRetriedAndRealErrorsReported)
{
    uint8_t buf[8];
    EXPECT_EQ(InterruptibleRecv(buf, 8, 10s, ScriptedRecvSock{{EINTR, EINTR, EAGAIN}}), ReceiveOutcome::OK);
    EXPECT_EQ(InterruptibleRecv(buf, 8, 10s, ScriptedRecvSock{{ECONNRESET}}), ReceiveOutcome::NETWORK_FAILURE);
}

TEST(ProxyTable, SetGetAndReset)
{
    ResetProxies();
    const Proxy tcp{CService{CNetAddr{in_addr{htonl(0x7f000001)}}, 9050}, true};
    Proxy out{CService{CNetAddr{in_addr{htonl(0x01020304)}}, 1}};
    const Proxy before = out;

    EXPECT_FALSE(GetProxy(NET_ONION, out));
    EXPECT_EQ(out.m_endpoint, before.m_endpoint); // untouched
    EXPECT_TRUE(SetProxy(NET_ONION, tcp));
    EXPECT_FALSE(SetProxy(NET_ONION, Proxy{}));      // invalid: keeps the entry
    EXPECT_FALSE(SetProxy(NET_ONION, Proxy{"tcp:x"})); // not a Unix socket name
    ASSERT_TRUE(GetProxy(NET_ONION, out));
    EXPECT_EQ(out.m_endpoint, tcp.m_endpoint);
    EXPECT_TRUE(out.m_random_credentials);
    EXPECT_EQ(out.ToString(), "127.0.0.1:9050");
    EXPECT_FALSE(GetProxy(NET_IPV4, out));
    EXPECT_TRUE(IsConfiguredProxy(CNetAddr{in_addr{htonl(0x7f000001)}}));
    EXPECT_FALSE(IsConfiguredProxy(CNetAddr{in_addr{htonl(0x7f000002)}}));

    EXPECT_FALSE(HasProxyForNames());
    EXPECT_TRUE(SetNameProxy(Proxy{"unix:/run/tor/socks"}));
    EXPECT_TRUE(HasProxyForNames());
    ASSERT_TRUE(GetProxyForNames(out));
    EXPECT_TRUE(out.m_is_unix);
    EXPECT_EQ(out.ToString(), "unix:/run/tor/socks");

    ResetProxies();
    EXPECT_FALSE(GetProxy(NET_ONION, out));
    EXPECT_FALSE(HasProxyForNames());

    AssertionsThrowForTesting throws;
    try {
        SetProxy(NET_MAX, tcp);
        ADD_FAILURE() << "no assertion";
    } catch (const NonFatalCheckError& e) {
        EXPECT_THAT(e.what(), HasSubstr("net >= 0 && net < NET_MAX"));
    }
    EXPECT_THROW(GetProxy(static_cast<Network>(-1), out), NonFatalCheckError);
}

TEST(OutgoingSockets, FactoryAndDirectConnects)
{
    // Sockets come non-blocking, with Nagle's algorithm off for TCP.
    const auto tcp = CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(tcp, nullptr);
    EXPECT_TRUE(fcntl(tcp->Get(), F_GETFL) & O_NONBLOCK);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(tcp->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(CreateSockOS(AF_UNSPEC, SOCK_STREAM, 0), nullptr);

    ScriptedProxy listener{{}, 1};
    EXPECT_NE(ConnectDirectly(listener.Endpoint(), /*manual_connection=*/false), nullptr);
    listener.Join();

    // A port nobody listens on (bound, never listened, released): connect is refused.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t addr_len = sizeof(addr);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &addr_len), 0);
    close(probe);
    EXPECT_EQ(ConnectDirectly(CService{addr}, true), nullptr);

    // Every socket comes from the factory, which sees the destination's family.
    std::vector<int> domains;
    g_create_sock = [&](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        domains.push_back(domain);
        EXPECT_EQ(type, SOCK_STREAM);
        EXPECT_EQ(protocol, IPPROTO_TCP);
        return nullptr;
    };
    EXPECT_EQ(ConnectDirectly(listener.Endpoint(), false), nullptr);
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecialName("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"));
    EXPECT_EQ(ConnectDirectly(CService{onion, 1}, false), nullptr);
    g_create_sock = CreateSockOS;
    EXPECT_EQ(domains, (std::vector<int>{AF_INET, AF_UNSPEC}));
}
