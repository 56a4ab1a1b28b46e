#ifndef HALMIRET_BENCH_HTTP_BENCH_UTIL_H
#define HALMIRET_BENCH_HTTP_BENCH_UTIL_H

// Loopback HTTP pieces the serving benchmarks share: a bare libevent server (the ceiling the
// node's server is held against), a scanner that tells when a reply has arrived whole, and a
// closed-loop load of keep-alive connections that records every request's latency.
//
// Only the standard library, POSIX sockets and libevent are used here, so that a stand-alone
// program can wrap the bare server for an outside load generator. The load and the scanner are
// used by one thread at a time; EchoServer answers on its own event thread.

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_http {

using Clock = std::chrono::steady_clock;

/** Opens a TCP connection to 127.0.0.1:port with Nagle off; throws when it cannot. */
inline int ConnectLoopback(uint16_t port)
{
    const int fd{::socket(AF_INET, SOCK_STREAM, 0)};
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the bench server");
    }
    const int one{1};
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

/** Writes the whole text; throws when the peer is gone. */
inline void SendAll(int fd, const std::string& data)
{
    size_t done{0};
    while (done < data.size()) {
        const ssize_t n{::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)};
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

/** Follows one reply as its bytes arrive; only the head is kept, the body is counted. Replies
 *  of libevent carry a Content-Length, which the scanner relies on. */
struct ReplyScanner {
    std::string head;
    size_t body_size{0};
    size_t body_seen{0};
    int status{0};
    bool have_head{false};
    bool done{false};

    /** True once the whole reply has arrived. */
    bool Feed(const char* data, size_t size)
    {
        if (!have_head) {
            head.append(data, size);
            const size_t end{head.find("\r\n\r\n")};
            if (end == std::string::npos) return false;
            status = head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
            const size_t length{head.find("Content-Length: ")};
            body_size = length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 16, nullptr, 10);
            body_seen = head.size() - end - 4;
            have_head = true;
        } else {
            body_seen += size;
        }
        done = body_seen >= body_size;
        return done;
    }

    void Reset()
    {
        head.clear();
        body_size = body_seen = 0;
        status = 0;
        have_head = done = false;
    }
};

/** A POST of `body` to `target` as a client keeping the connection alive sends it. */
inline std::string PostRequest(const std::string& target, const std::string& body, const std::vector<std::string>& headers = {})
{
    std::string text{"POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"};
    for (const std::string& h : headers) text += h + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/** The bare baseline: evhttp on its own event thread, no work queue, no authentication. Every
 *  request is answered 200 with `body`, or with its own body when none is given. The caller has
 *  made libevent thread-aware (evthread_use_pthreads) before constructing one. */
class EchoServer
{
public:
    explicit EchoServer(std::optional<std::string> body = std::nullopt, uint16_t port = 0) : m_body{std::move(body)}
    {
        m_base = event_base_new();
        m_http = evhttp_new(m_base);
        if (!m_base || !m_http) throw std::runtime_error("echo server could not be created");
        evhttp_set_gencb(m_http, &EchoServer::Answer, this);
        evhttp_bound_socket* bound{evhttp_bind_socket_with_handle(m_http, "127.0.0.1", port)};
        if (!bound) throw std::runtime_error("echo server did not bind");
        sockaddr_in addr{};
        socklen_t len{sizeof(addr)};
        ::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread{[this] { event_base_dispatch(m_base); }};
    }
    ~EchoServer()
    {
        event_base_loopbreak(m_base);
        m_thread.join();
        evhttp_free(m_http);
        event_base_free(m_base);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    uint16_t Port() const { return m_port; }

private:
    static void Answer(evhttp_request* req, void* self)
    {
        const std::optional<std::string>& body{static_cast<EchoServer*>(self)->m_body};
        evbuffer* out{evhttp_request_get_output_buffer(req)};
        if (body) {
            evbuffer_add(out, body->data(), body->size());
        } else {
            evbuffer_add_buffer(out, evhttp_request_get_input_buffer(req));
        }
        evhttp_send_reply(req, 200, "OK", nullptr);
    }

    std::optional<std::string> m_body;
    event_base* m_base{nullptr};
    evhttp* m_http{nullptr};
    uint16_t m_port{0};
    std::thread m_thread;
};

/** Replies and their latencies over one or more windows of load. */
struct LoadStats {
    uint64_t replies{0};
    Clock::duration elapsed{};
    std::vector<Clock::duration> latencies;

    void Add(const LoadStats& other)
    {
        replies += other.replies;
        elapsed += other.elapsed;
        latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    }
    double PerSecond() const
    {
        const double seconds{std::chrono::duration<double>(elapsed).count()};
        return seconds > 0 ? static_cast<double>(replies) / seconds : 0;
    }
    /** The latency below which the fraction `q` of the requests stayed, in milliseconds. */
    double QuantileMs(double q)
    {
        if (latencies.empty()) return 0;
        const size_t k{std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())))};
        std::nth_element(latencies.begin(), latencies.begin() + static_cast<ptrdiff_t>(k), latencies.end());
        return std::chrono::duration<double, std::milli>(latencies[k]).count();
    }
    double MaxMs() const
    {
        if (latencies.empty()) return 0;
        return std::chrono::duration<double, std::milli>(*std::max_element(latencies.begin(), latencies.end())).count();
    }
};

/**
 * `connections` keep-alive connections, each with exactly one request outstanding: a reply is
 * answered at once with the next request (a closed loop, as a load generator runs it). The
 * connections are split over `threads` client threads, each polling its own. Every reply must
 * carry `expected_status`; anything else, or a closed connection, throws from Run.
 */
class KeepAliveLoad
{
public:
    KeepAliveLoad(uint16_t port, std::string request, size_t connections, size_t threads, int expected_status)
        : m_request{std::move(request)}, m_threads{std::max<size_t>(1, std::min(threads, connections))}, m_expected{expected_status}
    {
        for (size_t i = 0; i < connections; ++i) m_fds.push_back(ConnectLoopback(port));
    }
    ~KeepAliveLoad()
    {
        for (int fd : m_fds) ::close(fd);
    }
    KeepAliveLoad(const KeepAliveLoad&) = delete;
    KeepAliveLoad& operator=(const KeepAliveLoad&) = delete;

    /** Keeps every connection busy until `window` has passed or `budget` requests were sent,
     *  then waits for the outstanding replies. */
    LoadStats Run(Clock::duration window, uint64_t budget = std::numeric_limits<uint64_t>::max())
    {
        std::atomic<uint64_t> sent{0};
        std::vector<LoadStats> parts(m_threads);
        std::vector<std::exception_ptr> errors(m_threads);
        const Clock::time_point start{Clock::now()};
        const Clock::time_point deadline{start + window};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < m_threads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    std::vector<int> mine;
                    for (size_t i = t; i < m_fds.size(); i += m_threads) mine.push_back(m_fds[i]);
                    parts[t] = Drive(mine, deadline, budget, sent);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (const std::exception_ptr& e : errors) {
            if (e) std::rethrow_exception(e);
        }
        LoadStats total;
        for (const LoadStats& part : parts) total.Add(part);
        total.elapsed = Clock::now() - start;
        return total;
    }

private:
    LoadStats Drive(const std::vector<int>& fds, Clock::time_point deadline, uint64_t budget, std::atomic<uint64_t>& sent) const
    {
        struct Slot {
            ReplyScanner reply;
            Clock::time_point sent_at;
            bool busy{false};
        };
        LoadStats stats;
        std::vector<Slot> slots(fds.size());
        std::vector<pollfd> polls(fds.size());
        std::vector<char> buffer(64 << 10);
        const auto send_next{[&](size_t i) {
            if (Clock::now() >= deadline || sent.fetch_add(1, std::memory_order_relaxed) >= budget) return false;
            slots[i].reply.Reset();
            slots[i].sent_at = Clock::now();
            SendAll(fds[i], m_request);
            slots[i].busy = true;
            return true;
        }};
        size_t busy{0};
        for (size_t i = 0; i < fds.size(); ++i) busy += send_next(i);
        while (busy > 0) {
            for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], static_cast<short>(slots[i].busy ? POLLIN : 0), 0};
            if (::poll(polls.data(), polls.size(), 10'000) <= 0) throw std::runtime_error("no reply within 10 s");
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n{::recv(fds[i], buffer.data(), buffer.size(), 0)};
                if (n <= 0) throw std::runtime_error("the server closed a connection");
                if (!slots[i].reply.Feed(buffer.data(), static_cast<size_t>(n))) continue;
                stats.latencies.push_back(Clock::now() - slots[i].sent_at);
                ++stats.replies;
                if (slots[i].reply.status != m_expected) throw std::runtime_error("status " + std::to_string(slots[i].reply.status));
                slots[i].busy = false;
                --busy;
                if (send_next(i)) ++busy;
            }
        }
        return stats;
    }

    std::string m_request;
    size_t m_threads;
    int m_expected;
    std::vector<int> m_fds;
};

/** The CPU time this process has used so far, all threads together. */
inline std::chrono::microseconds ProcessCpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto total{[](const timeval& tv) { return std::chrono::seconds{tv.tv_sec} + std::chrono::microseconds{tv.tv_usec}; }};
    return total(usage.ru_utime) + total(usage.ru_stime);
}

/** The resident set of this process in bytes, from /proc; 0 when unreadable. */
inline uint64_t ResidentBytes()
{
    std::ifstream statm{"/proc/self/statm"};
    uint64_t size{0}, resident{0};
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace bench_http

#endif // HALMIRET_BENCH_HTTP_BENCH_UTIL_H
