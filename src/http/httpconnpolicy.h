#ifndef HALMIRET_HTTP_HTTPCONNPOLICY_H
#define HALMIRET_HTTP_HTTPCONNPOLICY_H

// The HTTP server's admission and pace rules, kept apart from libevent so that they can be
// reasoned about and tested on their own.
//
// The server holds at most `max_connections` connections, its share of the process's descriptors.
// A connection is either waiting (for its next request: nothing sent yet, or a request part-way
// through) or busy (a whole request has arrived and is being answered). When the share is full, a
// new connection takes the place of the waiting connection that has waited longest, which is
// closed at once; busy connections are never displaced, so a client that sends its request whole
// is always served. When every connection is busy, the server stops accepting until one ends.
//
// Pace: from its first byte a request must deliver its header block within `timeout`; after that
// the body must keep up at least `min_body_bytes` per `timeout`, after a grace of one `timeout`.
// A waiting connection below either pace is closed, however slowly it trickles. A connection that
// sends nothing at all is left to the server's idle time-out.
//
// Thread safety: none; the server uses it from its event thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class HTTPConnectionPolicy
{
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    struct Limits {
        size_t max_connections;
        std::chrono::seconds timeout;
        uint64_t min_body_bytes;
    };

    explicit HTTPConnectionPolicy(const Limits& limits);

    /**
     * Records a new connection and returns the waiting connections to close to make room for it,
     * oldest first (at most one unless the share was lowered). With the share full of busy
     * connections nothing is returned and Full() stays true: the caller then stops accepting.
     */
    [[nodiscard]] std::vector<Id> Admit(Id id, Clock::time_point now);
    /** Bytes that arrived on a connection, in order. Unknown ids are ignored. */
    void Received(Id id, std::span<const std::byte> bytes, Clock::time_point now);
    /** A whole request has arrived: the connection is busy until ReplyDone. */
    void RequestComplete(Id id);
    /**
     * The reply has been sent and the connection waits for its next request; `buffered` holds
     * bytes of that request that arrived meanwhile.
     */
    void ReplyDone(Id id, std::span<const std::byte> buffered, Clock::time_point now);
    void Remove(Id id);
    /** The waiting connections below pace at `now`, to be closed. */
    [[nodiscard]] std::vector<Id> BelowPace(Clock::time_point now) const;
    /** The longest-waiting `count` connections (fewer if not so many wait), for shedding. */
    [[nodiscard]] std::vector<Id> OldestWaiting(size_t count) const;

    size_t Count() const { return m_connections.size(); }
    bool Full() const { return m_connections.size() >= m_limits.max_connections; }
    /** Full with no waiting connection to displace: a new one would exceed the share. */
    bool Saturated() const { return Full() && m_waiting.empty(); }
    bool Busy(Id id) const;
    /** Whether the current request's header block has arrived. */
    bool HeadersDone(Id id) const;

private:
    struct Connection {
        bool busy{false};
        std::optional<Clock::time_point> first_byte;
        std::optional<Clock::time_point> headers_done;
        uint64_t body_bytes{0};
        //! Bytes of the current line so far, capped at 1: an empty line ends the header block.
        uint8_t line_length{0};
        bool seen_line{false};
        std::list<Id>::iterator waiting_pos;
    };

    void StartWaiting(Id id, Connection& conn, std::span<const std::byte> buffered, Clock::time_point now);
    static void Scan(Connection& conn, std::span<const std::byte> bytes, Clock::time_point now);

    const Limits m_limits;
    std::unordered_map<Id, Connection> m_connections;
    //! Waiting connections, the one waiting longest first.
    std::list<Id> m_waiting;
};

#endif // HALMIRET_HTTP_HTTPCONNPOLICY_H
