/*
 * Runs the system calls of one owned socket descriptor; -1 in m_socket means that nothing is
 * owned. The wait methods translate Sock event bits to poll flags and back through the helpers at
 * the top. SendAll builds on Send and Wait: it hands over what the kernel accepts, checks the
 * deadline and the interrupt, then waits for room.
 */
#include <util/sock.h>

#include <util/fs_helpers.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The four listed errors may clear up by themselves, so SendAll retries after them.
bool IOErrorIsPermanent(int err) { return err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != EINPROGRESS; }

short PollEvents(Sock::Event requested)
{
    short events = 0;
    if (requested & Sock::RECV) events |= POLLIN;
    if (requested & Sock::SEND) events |= POLLOUT;
    return events;
}

Sock::Event OccurredEvents(short revents)
{
    Sock::Event occurred = 0;
    if (revents & POLLIN) occurred |= Sock::RECV;
    if (revents & POLLOUT) occurred |= Sock::SEND;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) occurred |= Sock::ERR;
    return occurred;
}

int PollTimeout(std::chrono::milliseconds timeout)
{
    // poll takes an int and treats a negative time-out as infinite, so -5 ms becomes 0 (return at
    // once) and huge values stop at 0x7fffffff.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7fffffff));
}

} // namespace

std::string SocketErrorString(int err) { return SystemErrorString(err); }

Sock::Sock(int s) : m_socket{s} {}

Sock::~Sock()
{
    if (m_socket >= 0) close(m_socket);
}

// The -1 left behind keeps the source's destructor from closing the descriptor that now belongs
// here.
Sock::Sock(Sock&& other) noexcept : m_socket{std::exchange(other.m_socket, -1)} {}

Sock& Sock::operator=(Sock&& other) noexcept
{
    // Without this check a self-move would close the descriptor and keep its dead number.
    if (this != &other) {
        if (m_socket >= 0) close(m_socket);
        m_socket = std::exchange(other.m_socket, -1);
    }
    return *this;
}

// With MSG_NOSIGNAL a closed peer yields EPIPE instead of a SIGPIPE that could end the process.
ssize_t Sock::Send(const void* data, size_t len, int flags) const { return send(m_socket, data, len, flags | MSG_NOSIGNAL); }

ssize_t Sock::Recv(void* buf, size_t len, int flags) const { return recv(m_socket, buf, len, flags); }

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const { return connect(m_socket, addr, addr_len); }

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const { return bind(m_socket, addr, addr_len); }

int Sock::Listen(int backlog) const { return listen(m_socket, backlog); }

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    const int s = accept4(m_socket, addr, addr_len, SOCK_CLOEXEC);
    if (s < 0) return nullptr;
    return std::make_unique<Sock>(s);
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const { return getsockname(m_socket, name, name_len); }

bool Sock::MakeNonBlocking() const
{
    const int flags = fcntl(m_socket, F_GETFL, 0);
    if (flags == -1) return false;
    return fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::FitsInSelect() const { return true; }

bool Sock::Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    pollfd fd{m_socket, PollEvents(requested), 0};
    // A signal that interrupts the wait also returns false, and *occurred then keeps its old
    // value.
    if (poll(&fd, 1, PollTimeout(timeout)) == -1) return false;
    if (occurred) *occurred = OccurredEvents(fd.revents);
    return true;
}

bool Sock::WaitForMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    std::vector<pollfd> fds;
    fds.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) fds.push_back({sock->m_socket, PollEvents(events.requested), 0});
    if (poll(fds.data(), fds.size(), PollTimeout(timeout)) == -1) return false;
    size_t i = 0;
    // Results are matched by position: the map is not changed between the loops, so both visit it
    // in the same order.
    for (auto& [sock, events] : events_per_sock) events.occurred = OccurredEvents(fds[i++].revents);
    return true;
}

void Sock::SendAll(Span<const unsigned char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    constexpr std::chrono::milliseconds MAX_WAIT_FOR_IO{1000};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t sent = 0;
    while (sent < data.size()) {
        // Never block inside send: a blocking socket would otherwise hide the time-out and the
        // interrupt until the peer reads everything.
        const ssize_t ret = Send(data.data() + sent, data.size() - sent, MSG_DONTWAIT);
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            // Leaving before the deadline check lets a send that completes late still succeed.
            if (sent == data.size()) break;
        } else if (ret < 0) {
            const int err = errno;
            if (IOErrorIsPermanent(err)) throw std::runtime_error(tinyformat::format("send(): %s", SocketErrorString(err)));
        }
        const auto now = std::chrono::steady_clock::now();
        // Checked after the send attempt, so even a zero time-out gets one try.
        if (now >= deadline) {
            throw std::runtime_error(tinyformat::format("Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(tinyformat::format("Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        // Rounds up because 0.4 ms left would otherwise become 0 and make the loop spin. With 2500
        // ms left, the wait is 1000 ms. Its result is ignored, as the next Send shows the socket's
        // state.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)Wait(std::min(left, MAX_WAIT_FOR_IO), SEND);
    }
}
