/*
 * Decides which HTTP connections must go, while the closing itself is left to the caller. Each
 * connection has an entry in m_connections, and its id is in m_waiting exactly while it is not
 * busy, in the order in which waiting began. Admit starts a connection as waiting, RequestComplete
 * takes it off the list, and ReplyDone puts it back at the end with fresh counters. Received feeds
 * Scan, which notes the times and byte counts that BelowPace later judges.
 */
#include <http/httpconnpolicy.h>

#include <algorithm>

HTTPConnectionPolicy::HTTPConnectionPolicy(const Limits& limits) : m_limits{limits} {}

std::vector<HTTPConnectionPolicy::Id> HTTPConnectionPolicy::Admit(Id id, Clock::time_point now)
{
    std::vector<Id> displaced;
    // Displaced ids are removed here already, so a later Remove for them does nothing. If all are
    // busy the loop ends at once and the new connection is still recorded, beyond the limit.
    while (m_connections.size() >= m_limits.max_connections && !m_waiting.empty()) {
        // Copied, since Remove erases the list node that front() refers to.
        const Id oldest{m_waiting.front()};
        displaced.push_back(oldest);
        Remove(oldest);
    }
    auto [it, inserted]{m_connections.try_emplace(id)};
    if (inserted) StartWaiting(id, it->second, {}, now);
    return displaced;
}

void HTTPConnectionPolicy::StartWaiting(Id id, Connection& conn, std::span<const std::byte> buffered,
                                        Clock::time_point now)
{
    conn.busy = false;
    conn.first_byte.reset();
    conn.headers_done.reset();
    conn.body_bytes = 0;
    conn.line_length = 0;
    conn.seen_line = false;
    // The stored position lets a connection leave the middle of the list without a search; list
    // iterators survive other insertions and removals.
    conn.waiting_pos = m_waiting.insert(m_waiting.end(), id);
    Scan(conn, buffered, now);
}

void HTTPConnectionPolicy::Scan(Connection& conn, std::span<const std::byte> bytes, Clock::time_point now)
{
    if (bytes.empty() || conn.busy) return;
    if (!conn.first_byte) conn.first_byte = now;
    size_t i{0};
    for (; i < bytes.size() && !conn.headers_done; ++i) {
        const auto c{static_cast<char>(bytes[i])};
        // In "GET / HTTP/1.1", CRLF, CRLF, the first LF ends a line with content and sets
        // seen_line; the second finds an empty line and ends the headers. Blank lines before the
        // request line do not.
        if (c == '\n') {
            // Line ends are LF with an optional CR before it, as the request parser reads them.
            if (conn.line_length == 0 && conn.seen_line) conn.headers_done = now;
            if (conn.line_length != 0) conn.seen_line = true;
            conn.line_length = 0;
        } else if (c != '\r') {
            conn.line_length = 1;
        }
    }
    // i stands just past the header block, so the rest is body. While the headers are unfinished,
    // nothing is added.
    conn.body_bytes += bytes.size() - i;
}

void HTTPConnectionPolicy::Received(Id id, std::span<const std::byte> bytes, Clock::time_point now)
{
    auto it{m_connections.find(id)};
    if (it != m_connections.end()) Scan(it->second, bytes, now);
}

void HTTPConnectionPolicy::RequestComplete(Id id)
{
    auto it{m_connections.find(id)};
    if (it == m_connections.end() || it->second.busy) return;
    it->second.busy = true;
    // waiting_pos is invalid from here until StartWaiting sets it again; the busy flag keeps
    // Remove from using it.
    m_waiting.erase(it->second.waiting_pos);
}

void HTTPConnectionPolicy::ReplyDone(Id id, std::span<const std::byte> buffered, Clock::time_point now)
{
    auto it{m_connections.find(id)};
    if (it == m_connections.end() || !it->second.busy) return;
    StartWaiting(id, it->second, buffered, now);
}

void HTTPConnectionPolicy::Remove(Id id)
{
    auto it{m_connections.find(id)};
    if (it == m_connections.end()) return;
    if (!it->second.busy) m_waiting.erase(it->second.waiting_pos);
    m_connections.erase(it);
}

std::vector<HTTPConnectionPolicy::Id> HTTPConnectionPolicy::BelowPace(Clock::time_point now) const
{
    std::vector<Id> slow;
    const auto timeout{std::chrono::duration_cast<Clock::duration>(m_limits.timeout)};
    // Without a time-out there is no pace to keep.
    if (timeout <= Clock::duration::zero()) return slow;
    for (const Id id : m_waiting) {
        const Connection& conn{m_connections.at(id)};
        if (!conn.first_byte) continue;
        if (!conn.headers_done) {
            if (now - *conn.first_byte > timeout) slow.push_back(id);
            continue;
        }
        // After one time-out of grace the body owes min_body_bytes for each further time-out.
        const auto late{now - *conn.headers_done - timeout};
        if (late <= Clock::duration::zero()) continue;
        // With a timeout of 30 seconds and a minimum of 1000 bytes, 75 seconds after the headers
        // late is 45 seconds and 1500 bytes are owed.
        const double owed{static_cast<double>(m_limits.min_body_bytes) * static_cast<double>(late.count()) /
                          static_cast<double>(timeout.count())};
        if (static_cast<double>(conn.body_bytes) < owed) slow.push_back(id);
    }
    return slow;
}

std::vector<HTTPConnectionPolicy::Id> HTTPConnectionPolicy::OldestWaiting(size_t count) const
{
    std::vector<Id> oldest;
    for (auto it{m_waiting.begin()}; it != m_waiting.end() && oldest.size() < count; ++it) oldest.push_back(*it);
    return oldest;
}

bool HTTPConnectionPolicy::Busy(Id id) const
{
    auto it{m_connections.find(id)};
    return it != m_connections.end() && it->second.busy;
}

bool HTTPConnectionPolicy::HeadersDone(Id id) const
{
    auto it{m_connections.find(id)};
    return it != m_connections.end() && it->second.headers_done.has_value();
}
