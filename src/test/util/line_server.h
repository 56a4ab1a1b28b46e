#ifndef HALMIRET_TEST_UTIL_LINE_SERVER_H
#define HALMIRET_TEST_UTIL_LINE_SERVER_H

// A scripted server on 127.0.0.1 for line protocols (the SAM bridge, the Tor control port).
// Each accepted connection runs the handler on a thread of its own with blocking I/O; the
// server's destructor (or Stop) shuts every connection down and joins the threads, so a handler
// blocked in a read returns with an empty result.

#include <netaddress.h>
#include <util/sync.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test {

class LineConnection
{
public:
    explicit LineConnection(int fd) : m_fd{fd} {}
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    /** One line without its "\n" (and without a "\r" before it); none on close or time-out
     *  (Closed() tells which). */
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds{10});
    /** Sends all of `text`; false on failure. */
    bool Send(const std::string& text);
    /** Stops both directions; a read on another thread then ends. */
    void Shutdown();
    int Fd() const { return m_fd; }
    bool Closed() const { return m_closed; }
    /** Bytes read past the last line; the start of a stream. Taken by the caller. */
    std::string TakeBuffered();

private:
    int m_fd;
    std::string m_buffer;
    bool m_closed{false};
};

class LineServer
{
public:
    using Handler = std::function<void(LineConnection&)>;

    explicit LineServer(Handler handler);
    ~LineServer() { Stop(); }
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    /** 127.0.0.1 and the port the server listens on. */
    CService Address() const { return m_address; }
    /** Connections accepted so far. */
    int Accepted() const { return m_accepted.load(); }
    void Stop();

private:
    void AcceptLoop();

    Handler m_handler;
    int m_listen_fd{-1};
    CService m_address;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    Mutex m_mutex;
    std::vector<std::shared_ptr<LineConnection>> m_connections GUARDED_BY(m_mutex);
    std::vector<std::thread> m_threads GUARDED_BY(m_mutex);
    std::thread m_accept_thread;
};

/** Copies bytes both ways between two descriptors until either side closes. */
void RelayBytes(int fd_a, int fd_b, const std::string& pending_a_to_b = {}, const std::string& pending_b_to_a = {});

} // namespace test

#endif // HALMIRET_TEST_UTIL_LINE_SERVER_H
