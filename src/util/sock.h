#ifndef HALMIRET_UTIL_SOCK_H
#define HALMIRET_UTIL_SOCK_H

// An owned socket descriptor. The object closes the descriptor when destroyed and is move-only.
// Operations are virtual so that tests can substitute a mock for the network code's sockets.
// Each one returns what its system call returns (0 or a count on success, -1 with errno set on
// failure) unless its comment says otherwise. Waiting uses poll(2), so there is no descriptor
// limit. A Sock may be used by several threads only as its system calls allow (one reader and
// one writer, say); the object has no state of its own beyond the descriptor.

#include <util/span.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

/** "<system text> (<err>)", or "Unknown error (<err>)". */
std::string SocketErrorString(int err);

class Sock
{
public:
    using Event = uint8_t;
    static constexpr Event RECV{1}; //!< readable, or the peer closed
    static constexpr Event SEND{2}; //!< writable
    static constexpr Event ERR{4};  //!< error or hang-up (always reported when it happens)

    struct Events {
        explicit Events(Event req) : requested{req} {}
        Event requested;
        Event occurred{0};
    };
    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const { return s ? std::hash<int>{}(s->m_socket) : 0; }
    };
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& a, const std::shared_ptr<const Sock>& b) const
        {
            return a && b ? a->m_socket == b->m_socket : a == b;
        }
    };
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    /** Takes ownership of `s`. */
    explicit Sock(int s);
    virtual ~Sock();
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    Sock(Sock&& other) noexcept;
    Sock& operator=(Sock&& other) noexcept;

    /** The descriptor, still owned by this object. */
    int Get() const { return m_socket; }

    virtual ssize_t Send(const void* data, size_t len, int flags) const;
    virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Listen(int backlog) const;
    /** The accepted connection (close-on-exec), or null with errno set. */
    virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    /** Sets O_NONBLOCK; false on failure. */
    [[nodiscard]] virtual bool MakeNonBlocking() const;
    /** Whether the descriptor can be waited on: always, since waiting uses poll. */
    virtual bool FitsInSelect() const;

    /** Waits up to `timeout` for the `requested` events. False when poll fails; otherwise true,
     *  with the events that occurred (0 on time-out) in `*occurred` when given. */
    virtual bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const;

    /** Waits on several sockets at once (this one need not be among them); fills `occurred` of
     *  every entry. False when poll fails. */
    virtual bool WaitForMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /**
     * Sends all of `data`, waiting for writability at most 1000 ms at a time so that `interrupt`
     * is noticed. Throws std::runtime_error "send(): <error>" on a socket error, "Send
     * interrupted (sent only X of Y bytes before that)" when `interrupt` is set, or "Send timeout
     * (sent only X of Y bytes before that)" when `timeout` passes first.
     */
    virtual void SendAll(Span<const unsigned char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;
    void SendAll(const std::string& data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
    {
        SendAll(MakeUCharSpan(data), timeout, interrupt);
    }

protected:
    int m_socket;
};

#endif
