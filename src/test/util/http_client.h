#ifndef HALMIRET_TEST_UTIL_HTTP_CLIENT_H
#define HALMIRET_TEST_UTIL_HTTP_CLIENT_H

// Header-only: only the tests that include it need the HTTP server libraries.
// A minimal HTTP/1.1 client over a plain loopback socket, and a fixture that runs the node's
// HTTP server on 127.0.0.1 with an ephemeral port and chosen options. The client sends raw
// bytes so tests can also send malformed or oversized requests. Not thread-safe per object;
// separate clients may run on separate threads. One server per process at a time.

#include <common/args.h>
#include <common/settings.h>
#include <http/httpserver.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test {

struct HttpReply {
    int status{0};                             //!< 0 when no status line arrived
    std::map<std::string, std::string> headers; //!< names in lower case
    std::string body;
};

/** Opens a connection to 127.0.0.1:port; -1 on failure. */
int ConnectLoopback(uint16_t port);
/** Writes the whole text; false when the peer is gone. */
bool SendAll(int fd, const std::string& data);
/** Reads one reply (Content-Length or until close); status 0 when the connection closed first. */
HttpReply ReadReply(int fd);
/** One request on a fresh connection, closed afterwards. */
HttpReply RoundTrip(uint16_t port, const std::string& raw_request);
/** A complete request text with Content-Length and "Connection: close". */
std::string BuildRequest(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::string>& extra_headers = {});
/** "Authorization: Basic ..." for user:password. */
std::string BasicAuthHeader(const std::string& user_password);

/**
 * Sets the given options (a name maps to its list of values, each forced), then initialises and
 * starts the HTTP server bound to 127.0.0.1 on an ephemeral port. The destructor interrupts,
 * stops and clears the forced options again.
 */
class TestHttpServer
{
public:
    explicit TestHttpServer(const std::map<std::string, std::vector<std::string>>& options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    bool ok() const { return m_ok; }
    uint16_t port() const { return m_port; }
    util::SignalInterrupt& interrupt() { return m_interrupt; }
    /** Interrupts and stops now; the destructor then does nothing more. */
    void Stop();

private:
    util::SignalInterrupt m_interrupt;
    bool m_ok{false};
    bool m_stopped{false};
    uint16_t m_port{0};
};

/** Forces the options (each name to its list of values); ClearForcedOptions undoes it. */
void ForceOptions(const std::map<std::string, std::vector<std::string>>& options);
void ClearForcedOptions();

// ---- Definitions (header-only, so that builds without the HTTP server never link them) ----


inline int ConnectLoopback(uint16_t port)
{
    const int fd{::socket(AF_INET, SOCK_STREAM, 0)};
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& data)
{
    size_t done{0};
    while (done < data.size()) {
        const ssize_t n{::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)};
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline HttpReply ReadReply(int fd)
{
    HttpReply reply;
    std::string buf;
    char chunk[4096];
    size_t header_end{std::string::npos};
    size_t content_length{std::string::npos};
    while (true) {
        if (header_end == std::string::npos) {
            header_end = buf.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const std::string head{buf.substr(0, header_end)};
                size_t pos{head.find("\r\n")};
                const std::string status_line{head.substr(0, pos)};
                if (status_line.size() >= 12) reply.status = std::atoi(status_line.substr(9, 3).c_str());
                while (pos != std::string::npos) {
                    const size_t next{head.find("\r\n", pos + 2)};
                    const std::string line{head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2)};
                    const size_t colon{line.find(':')};
                    if (colon != std::string::npos) {
                        std::string name{line.substr(0, colon)};
                        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        std::string value{line.substr(colon + 1)};
                        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                        reply.headers[name] = value;
                    }
                    pos = next;
                }
                if (auto it{reply.headers.find("content-length")}; it != reply.headers.end()) {
                    content_length = std::stoul(it->second);
                }
            }
        }
        if (header_end != std::string::npos && content_length != std::string::npos &&
            buf.size() >= header_end + 4 + content_length) {
            reply.body = buf.substr(header_end + 4, content_length);
            return reply;
        }
        const ssize_t n{::recv(fd, chunk, sizeof(chunk), 0)};
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    if (header_end == std::string::npos) return HttpReply{};
    reply.body = buf.substr(header_end + 4);
    return reply;
}

inline HttpReply RoundTrip(uint16_t port, const std::string& raw_request)
{
    const int fd{ConnectLoopback(port)};
    if (fd < 0) return {};
    HttpReply reply;
    if (SendAll(fd, raw_request)) reply = ReadReply(fd);
    ::close(fd);
    return reply;
}

inline std::string BuildRequest(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::string>& extra_headers)
{
    std::string text{method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"};
    for (const std::string& h : extra_headers) text += h + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

inline std::string BasicAuthHeader(const std::string& user_password)
{
    return "Authorization: Basic " + Base64Encode(user_password);
}

inline void ForceOptions(const std::map<std::string, std::vector<std::string>>& options)
{
    for (const auto& [name, values] : options) {
        if (values.size() == 1) {
            g_args.ForceSetValue(name, values[0]);
        } else {
            common::SettingsValue list{UniValue::VARR};
            for (const std::string& v : values) list.Append(UniValue{v});
            g_args.ForceSetValue(name, list);
        }
    }
}

inline void ClearForcedOptions()
{
    g_args.WithSettingsLocked([](common::Settings& s) { s.forced_settings.clear(); });
}

inline TestHttpServer::TestHttpServer(const std::map<std::string, std::vector<std::string>>& options)
{
    std::map<std::string, std::vector<std::string>> all{
        {"-rpcbind", {"127.0.0.1"}}, {"-rpcallowip", {"127.0.0.1"}}, {"-rpcport", {"0"}}};
    for (const auto& [name, values] : options) all[name] = values;
    ForceOptions(all);
    m_ok = InitHTTPServer(m_interrupt);
    if (!m_ok) return;
    StartHTTPServer();
    const std::vector<uint16_t> ports{GetHTTPBoundPorts()};
    m_ok = !ports.empty();
    if (m_ok) m_port = ports.front();
}

inline void TestHttpServer::Stop()
{
    if (m_stopped) return;
    m_stopped = true;
    InterruptHTTPServer();
    StopHTTPServer();
    ClearForcedOptions();
}

inline TestHttpServer::~TestHttpServer() { Stop(); }

} // namespace test

#endif // HALMIRET_TEST_UTIL_HTTP_CLIENT_H
