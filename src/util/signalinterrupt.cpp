#include <util/signalinterrupt.h>

#include <cerrno>
#include <ios>

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr char TOKEN{'x'};
} // namespace

namespace util {

SignalInterrupt::SignalInterrupt()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::ios_base::failure("Could not create TokenPipe");
    m_read_fd = fds[0];
    m_write_fd = fds[1];
}

SignalInterrupt::~SignalInterrupt()
{
    close(m_write_fd);
    close(m_read_fd);
}

bool SignalInterrupt::operator()() noexcept
{
    if (m_flag.exchange(true, std::memory_order_acq_rel)) return true;
    ssize_t ret;
    do {
        ret = write(m_write_fd, &TOKEN, 1);
    } while (ret < 0 && errno == EINTR);
    return ret == 1;
}

bool SignalInterrupt::ReadToken() noexcept
{
    char token;
    ssize_t ret;
    do {
        ret = read(m_read_fd, &token, 1);
    } while (ret < 0 && errno == EINTR);
    return ret == 1 && token == TOKEN;
}

bool SignalInterrupt::Reset() noexcept
{
    if (!m_flag.load(std::memory_order_acquire)) return true;
    // The token is written right after the flag is set, so it is at most a write away; the read
    // blocks only for that instant.
    if (!ReadToken()) return false;
    m_flag.store(false, std::memory_order_release);
    return true;
}

bool SignalInterrupt::wait() noexcept
{
    if (!ReadToken()) return false;
    // Put the token back: the request stays pending for other waiters and for Reset.
    ssize_t ret;
    do {
        ret = write(m_write_fd, &TOKEN, 1);
    } while (ret < 0 && errno == EINTR);
    return ret == 1;
}

} // namespace util
