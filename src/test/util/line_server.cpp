/*
 * Serves scripted TCP connections on loopback and relays bytes between sockets. The constructor
 * listens before it starts the accept thread, which gives each connection a handler thread and
 * records both under m_mutex. Stop ends the accept thread first, so the lists no longer grow when
 * it shuts the connections down and joins the handlers. Each connection keeps bytes received past
 * a line in its own buffer, and RelayBytes can be given such bytes to send first.
 */
#include <test/util/line_server.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

LineConnection::~LineConnection()
{
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<std::string> LineConnection::ReadLine(std::chrono::milliseconds timeout)
{
    // Fixed once, so a peer that trickles bytes without a newline cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the socket is read: when "A\r\nB\n" arrives at once, this
        // call returns "A" and the next returns "B" without receiving.
        const size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        // Zero is an orderly close, negative an error; an unfinished line stays in m_buffer.
        if (n <= 0) {
            m_closed = true;
            return std::nullopt;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

bool LineConnection::Send(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A send may take only part of the text; MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE.
        const ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void LineConnection::Shutdown() { ::shutdown(m_fd, SHUT_RDWR); }

std::string LineConnection::TakeBuffered() { return std::exchange(m_buffer, {}); }

LineServer::LineServer(Handler handler) : m_handler{std::move(handler)}
{
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one, which getsockname then writes back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen_fd, 16) != 0 || ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error{std::string{"LineServer: "} + std::strerror(errno)};
    }
    m_address = CService{addr};
    m_accept_thread = std::thread{[this] { AcceptLoop(); }};
}

void LineServer::AcceptLoop()
{
    while (!m_stopping) {
        pollfd pfd{m_listen_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_accepted;
        auto conn = std::make_shared<LineConnection>(fd);
        LOCK(m_mutex);
        // A connection accepted while stopping gets no handler; dropping its last reference closes
        // the descriptor.
        if (m_stopping) return;
        m_connections.push_back(conn);
        m_threads.emplace_back([this, conn] {
            m_handler(*conn);
            // m_connections still holds the descriptor open, so only this shutdown tells the peer
            // that the handler has finished.
            conn->Shutdown();
        });
    }
}

void LineServer::Stop()
{
    // Only the first call does the work, so the destructor may follow an explicit Stop.
    if (m_stopping.exchange(true)) return;
    // Wakes the accept loop's wait at once rather than at its next poll time-out.
    ::shutdown(m_listen_fd, SHUT_RDWR);
    if (m_accept_thread.joinable()) m_accept_thread.join();
    std::vector<std::thread> threads;
    {
        LOCK(m_mutex);
        for (const auto& conn : m_connections) conn->Shutdown();
        threads = std::move(m_threads);
    }
    for (std::thread& t : threads) t.join();
    ::close(m_listen_fd);
}

void RelayBytes(int fd_a, int fd_b, const std::string& pending_a_to_b, const std::string& pending_b_to_a)
{
    auto send_all = [](int fd, const char* data, size_t len) {
        for (size_t done = 0; done < len;) {
            const ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    if (!send_all(fd_b, pending_a_to_b.data(), pending_a_to_b.size())) return;
    if (!send_all(fd_a, pending_b_to_a.data(), pending_b_to_a.size())) return;
    for (;;) {
        pollfd pfds[2]{{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
        if (::poll(pfds, 2, 1000) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors pass too, and recv then reports them.
            if (pfds[i].revents == 0) continue;
            char buf[16384];
            const ssize_t n = ::recv(pfds[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || !send_all(pfds[1 - i].fd, buf, static_cast<size_t>(n))) {
                ::shutdown(fd_a, SHUT_RDWR);
                ::shutdown(fd_b, SHUT_RDWR);
                return;
            }
        }
    }
}

} // namespace test
