/*
 * Runs the HTTP server on libevent: one event thread owns the sockets and evhttp's state, and
 * worker threads run the handlers. An accepted connection enters through NewConnectionBufferEvent
 * and is completed by AdoptConnections, with a policy object deciding which connections have to
 * go. A complete request reaches http_request_cb, which wraps it, finds a handler by URI and
 * queues it for a worker. The reply travels back through g_pending_replies or a delayed event, so
 * that evhttp sends it on the event thread. The calls have to come in the order InitHTTPServer,
 * StartHTTPServer, InterruptHTTPServer, StopHTTPServer.
 */
#include <http/httpserver.h>

#include <common/args.h>
#include <common/chainparamsbase.h>
#include <common/messages.h>
#include <consensus/weight_limit.h>
#include <http/httpconnpolicy.h>
#include <netbase.h>
#include <node/ui_interface.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Entries are tried in the order of registration and the first match wins. With exact_match the
// URI, query string included, has to equal the prefix; otherwise it has to begin with it, and the
// handler gets the remainder: "/wallet/w1" under "/wallet/" passes "w1".
struct HTTPHandlerEntry {
    std::string prefix;
    bool exact_match;
    HTTPRequestHandler handler;
};

// Filled by InitHTTPAllowList before the event thread starts and only read after that, so it has
// no lock.
std::vector<CSubNet> g_http_allow_subnets;
event_base* g_event_base{nullptr};
// Set near the end of a successful InitHTTPServer and cleared when the server is freed. Null
// therefore means there is no server to act on, which RefreshHTTPMaxBodySize and
// InterruptHTTPServer test for.
evhttp* g_event_http{nullptr};
// The listeners. The shutdown thread removes them while a listener callback may switch them.
Mutex g_listeners_mutex;
std::vector<evhttp_bound_socket*> g_http_bound_sockets GUARDED_BY(g_listeners_mutex);
// The workers hold a plain pointer to the queue, so it must not be reset before they have been
// joined.
std::unique_ptr<WorkQueue<HTTPClosure>> g_work_queue;
std::thread g_http_thread;
std::vector<std::thread> g_http_worker_threads;
// The block weight limit for which a body limit was last applied or queued; it lets
// RefreshHTTPMaxBodySize drop calls that change nothing.
std::atomic<uint64_t> g_http_body_limit_seen{0};
// Set by InterruptHTTPServer; the request callback reads it on the event thread, which keeps the
// switch to rejection free of a race on evhttp's callback slot.
std::atomic<bool> g_http_interrupted{false};

Mutex g_http_handlers_mutex;
std::list<HTTPHandlerEntry> g_http_handlers GUARDED_BY(g_http_handlers_mutex);

// Knows the connections that have a request in progress, not all open ones. StopHTTPServer waits
// for it to become empty before evhttp is freed.
HTTPConnectionTracker g_http_connections;

// Replies prepared on worker threads wait here for the event thread, which sends them all from
// one event: under load many replies share one activation, instead of each paying for an event
// of its own and a turn at the event base's lock.
struct PendingReply {
    // Not owned. The HTTPRequest gives up its own pointer once the reply is listed, which leaves
    // the request to the event thread alone.
    evhttp_request* req;
    int status;
};
Mutex g_pending_replies_mutex;
std::vector<PendingReply> g_pending_replies GUARDED_BY(g_pending_replies_mutex);
event* g_reply_event{nullptr};

// Releases 2.1.6 to 2.1.8 read the next pipelined request while a reply is pending; reading is
// paused until the reply has been sent.
bool LibeventNeedsReadPause()
{
    // The number has one byte each for major, minor and patch level and a last one for the release
    // status. 2.1.7 is 0x020107xx and lies inside the range; the FF bounds take in every status of
    // 2.1.5 on the lower side and of 2.1.8 on the upper.
    const uint32_t v{event_get_version_number()};
    return v > 0x020105FF && v <= 0x020108FF;
}

bool IsClientAllowed(const CNetAddr& addr)
{
    // An address that is not valid is refused before the list is looked at, even if a subnet there
    // covers everyone.
    if (!addr.IsValid()) return false;
    for (const CSubNet& subnet : g_http_allow_subnets) {
        if (subnet.Match(addr)) return true;
    }
    return false;
}

bool InitHTTPAllowList()
{
    g_http_allow_subnets.clear();
    if (auto local4{LookupHostAddress("127.0.0.1", false)}) g_http_allow_subnets.emplace_back(*local4, 8);
    if (auto local6{LookupHostAddress("::1", false)}) g_http_allow_subnets.emplace_back(*local6);
    for (const std::string& text : g_args.GetArgValues("-rpcallowip")) {
        const CSubNet subnet{LookupSubNet(text)};
        // One malformed value stops the start instead of being skipped, so the server does not run
        // with a list other than the one asked for.
        if (!subnet.IsValid()) {
            const std::string msg{tinyformat::format(
                "Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.",
                text)};
            ShowInitError(Untranslated(msg));
            return false;
        }
        g_http_allow_subnets.push_back(subnet);
    }
    std::string allowed;
    for (const CSubNet& subnet : g_http_allow_subnets) allowed += subnet.ToString() + " ";
    LogDebug(VLLog::HTTP, "Allowing HTTP connections from: %s\n", allowed);
    return true;
}

// ---- Admission and pace ------------------------------------------------------------------------
// Event thread only, apart from the listener list, which the shutdown thread also clears.

using ConnId = HTTPConnectionPolicy::Id;

//! What a request body has to keep up per server time-out once its headers are in.
constexpr uint64_t MIN_BODY_BYTES_PER_TIMEOUT{64 << 10};
//! How long accepting pauses after accept() failed, e.g. for want of descriptors.
constexpr timeval ACCEPT_BACKOFF{0, 500'000};
//! How often the pace of waiting connections is checked.
constexpr timeval PACE_CHECK_INTERVAL{1, 0};

// Looked up by id and not by pointer, because an address may be used again for a new connection
// while a queued id still means the old one.
struct TrackedConnection {
    bufferevent* bev;
    //! Known once the connection is set up (see AdoptConnections).
    evhttp_connection* evcon{nullptr};
    //! evhttp's own error reply is (to be) replaced by the JSON-RPC one; once per connection,
    //! which closes after it.
    bool rewritten{false};
};

// Decides which connections to displace, which are too slow and when the share is full; the
// callbacks here carry that out. It is empty before InitHTTPServer and after StopHTTPServer, so
// the callbacks test for it first.
std::optional<HTTPConnectionPolicy> g_conn_policy;
// 0 stands for no limit: InitHTTPServer turns it into the largest size_t. It is read there once,
// so it has to be set before that call.
size_t g_http_connection_share{0};
std::unordered_map<ConnId, TrackedConnection> g_conns;
// The way back from evhttp's callbacks, which know the connection and not the id. A connection
// gets its entry in AdoptConnections.
std::unordered_map<const evhttp_connection*, ConnId> g_conn_ids;
// Accepted connections whose set-up by evhttp has not been looked at yet. Each one stands for an
// extra reference on its buffer event, which AdoptConnections or FreeConnectionEvents gives back.
std::vector<ConnId> g_unadopted;
std::vector<ConnId> g_rewrites;
// Incremented before use, so the first id is 1. Ids are not handed out twice, and they travel
// through libevent's void* arguments as integers.
ConnId g_next_conn_id{0};
event* g_adopt_event{nullptr};
event* g_rewrite_event{nullptr};
event* g_pace_event{nullptr};
event* g_accept_resume_event{nullptr};
//! Accepting pauses while every connection of the share is busy, and for a moment after accept()
//! failed; the failure is logged once until an accept succeeds again.
bool g_accept_saturated{false};
bool g_accept_backoff{false};
bool g_accept_error_logged{false};

HTTPConnectionPolicy::Clock::time_point Now() { return HTTPConnectionPolicy::Clock::now(); }

// Brings the listeners in line with both reasons for a pause at once: they run only while neither
// flag is set, so the end of one pause does not cut the other short. Callers change their flag
// first and then call this.
void UpdateAccepting()
{
    const bool enable{!g_accept_saturated && !g_accept_backoff};
    // Held by the shutdown thread while it removes the listeners, which waits for a running
    // listener callback (this may be one) to end: then there is nothing left to switch anyway.
    TRY_LOCK(g_listeners_mutex, lock);
    if (!lock) return;
    for (evhttp_bound_socket* bound : g_http_bound_sockets) {
        evconnlistener* listener{evhttp_bound_socket_get_listener(bound)};
        if (enable) {
            evconnlistener_enable(listener);
        } else {
            evconnlistener_disable(listener);
        }
    }
}

// The counterpart of the pause in NewConnectionBufferEvent, called after a connection has closed
// or gone back to waiting. Without it, accepting would stay off once the share had been full of
// busy connections.
void ResumeIfRoom()
{
    if (g_accept_saturated && g_conn_policy && !g_conn_policy->Saturated()) {
        g_accept_saturated = false;
        UpdateAccepting();
    }
}

/** The connection a buffer event belongs to, or null when it is gone or not yet set up. */
evhttp_connection* ConnectionOf(bufferevent* bev)
{
    // evhttp installs its buffer-event callbacks with the connection as their argument, and a
    // freed buffer event has none.
    bufferevent_data_cb read_cb{nullptr};
    bufferevent_data_cb write_cb{nullptr};
    bufferevent_event_cb event_cb{nullptr};
    void* arg{nullptr};
    bufferevent_getcb(bev, &read_cb, &write_cb, &event_cb, &arg);
    auto* evcon{static_cast<evhttp_connection*>(arg)};
    if (!evcon || evhttp_connection_get_bufferevent(evcon) != bev) return nullptr;
    return evcon;
}

/** Calls `f` with each piece of `length` bytes of `buf` from `offset` on, without copying. */
template <typename F>
void ForEachPiece(evbuffer* buf, size_t offset, size_t length, F f)
{
    if (length == 0) return;
    evbuffer_ptr pos;
    if (evbuffer_ptr_set(buf, &pos, offset, EVBUFFER_PTR_SET) != 0) return;
    // The first peek only counts the pieces and the second fills them in. The last piece may reach
    // beyond the wanted range, hence the cut to `length`: 10 bytes over pieces of 6 and 8 are
    // passed on as 6 and 4.
    const int n{evbuffer_peek(buf, static_cast<ev_ssize_t>(length), &pos, nullptr, 0)};
    if (n <= 0) return;
    std::vector<evbuffer_iovec> pieces(static_cast<size_t>(n));
    evbuffer_peek(buf, static_cast<ev_ssize_t>(length), &pos, pieces.data(), n);
    for (const evbuffer_iovec& piece : pieces) {
        const size_t take{std::min(piece.iov_len, length)};
        f(std::span{static_cast<const std::byte*>(piece.iov_base), take});
        length -= take;
        if (length == 0) break;
    }
}

// An id that is already gone is ignored, so callers may work through a list while earlier closings
// remove entries. After the free, `it` must not be used, because the close callback erases the
// entry.
void CloseConnection(ConnId id, const char* why)
{
    auto it{g_conns.find(id)};
    if (it == g_conns.end()) return;
    LogDebug(VLLog::HTTP, "Closing HTTP connection: %s\n", why);
    // Done here and not left to the close callback, which is not in place yet for a connection
    // that has not been adopted. The callback removes the id again for the others.
    if (g_conn_policy) g_conn_policy->Remove(id);
    evhttp_connection* evcon{it->second.evcon ? it->second.evcon : ConnectionOf(it->second.bev)};
    // Frees the descriptor at once; the close callback forgets the connection. One not yet set up
    // is forgotten when AdoptConnections finds it gone.
    if (evcon) evhttp_connection_free(evcon);
}

// evhttp calls this on the event thread when a connection goes away. The tracker is told before
// the lookup that may return early; otherwise a connection without an id could stay counted and
// StopHTTPServer would wait for it.
void ConnectionClosedCb(evhttp_connection* conn, void*)
{
    g_http_connections.RemoveConnection(conn);
    auto it{g_conn_ids.find(conn)};
    if (it == g_conn_ids.end()) return;
    const ConnId id{it->second};
    g_conn_ids.erase(it);
    g_conns.erase(id);
    if (g_conn_policy) g_conn_policy->Remove(id);
    ResumeIfRoom();
}

// Shows the policy each new stretch of input as it arrives. New bytes sit at the end of the
// buffer: with 500 bytes held and 120 just added, reading starts at offset 380.
void ConnectionInputCb(evbuffer* buf, const evbuffer_cb_info* info, void* arg)
{
    if (info->n_added == 0 || !g_conn_policy) return;
    const ConnId id{reinterpret_cast<uintptr_t>(arg)};
    const size_t length{evbuffer_get_length(buf)};
    const size_t added{std::min(info->n_added, length)};
    const auto now{Now()};
    ForEachPiece(buf, length - added, added,
                 [&](std::span<const std::byte> bytes) { g_conn_policy->Received(id, bytes, now); });
}

// Copies the head of the buffer and removes nothing, so the data still goes out or gets parsed as
// before. A buffer shorter than the prefix is no match.
bool StartsWith(evbuffer* buf, std::string_view prefix)
{
    if (evbuffer_get_length(buf) < prefix.size()) return false;
    std::string head(prefix.size(), '\0');
    return evbuffer_copyout(buf, head.data(), head.size()) == static_cast<ev_ssize_t>(head.size()) && head == prefix;
}

void ConnectionOutputCb(evbuffer* buf, const evbuffer_cb_info* info, void* arg)
{
    if (info->n_added == 0 || !g_conn_policy) return;
    const ConnId id{reinterpret_cast<uintptr_t>(arg)};
    // Output on a connection no handler answers is evhttp's own error reply. Its 413 goes out
    // once the whole reply has been queued, replaced by one the JSON-RPC client can read.
    if (g_conn_policy->Busy(id) || !(StartsWith(buf, "HTTP/1.1 413 ") || StartsWith(buf, "HTTP/1.0 413 "))) return;
    // evhttp may queue its reply in several pieces, and the replacement starts with the same
    // status line, so this callback can see a 413 repeatedly. The flag lets the connection be
    // queued for rewriting only once.
    auto it{g_conns.find(id)};
    if (it == g_conns.end() || it->second.rewritten) return;
    it->second.rewritten = true;
    g_rewrites.push_back(id);
    event_active(g_rewrite_event, 0, 0);
}

// Builds a complete HTTP response, status line included, since it goes straight into the output
// buffer past evhttp. The message is placed in the JSON without escaping, so it has to stay free
// of quotes and backslashes. The id is null because the call itself was never parsed.
std::string TooLargeReply(bool headers)
{
    const std::string message{
        headers ? tinyformat::format("Request headers exceed the server's limit of %d bytes", MAX_HEADERS_SIZE)
                : tinyformat::format("Request body exceeds the server's limit of %d bytes",
                                     CurrentMaxRequestBodySize().value_or(0))};
    const std::string body{R"({"jsonrpc":"2.0","error":{"code":-32600,"message":")" + message +
                           R"("},"id":null})"
                           "\n"};
    return tinyformat::format(
        "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: %d\r\n\r\n%s",
        body.size(), body);
}

void RewriteTooLargeReplies(evutil_socket_t, short, void*)
{
    // Taken over by swap, so that the shared list is empty and ready for new ids while these are
    // worked through. A connection may have closed since it was queued; it is then skipped.
    std::vector<ConnId> ids;
    ids.swap(g_rewrites);
    for (const ConnId id : ids) {
        auto it{g_conns.find(id)};
        if (it == g_conns.end()) continue;
        evbuffer* out{bufferevent_get_output(it->second.bev)};
        // Still whole: the socket is written only after this turn of the loop.
        if (!StartsWith(out, "HTTP/1.1 413 ") && !StartsWith(out, "HTTP/1.0 413 ")) continue;
        // evhttp answers 413 for both limits. Headers that were never completed mean that the
        // header limit was the one exceeded.
        const std::string reply{TooLargeReply(!g_conn_policy || !g_conn_policy->HeadersDone(id))};
        evbuffer_drain(out, evbuffer_get_length(out));
        evbuffer_add(out, reply.data(), reply.size());
    }
}

// Called by evhttp for each accepted connection before it sets the connection up: counting it
// here, inside the accept loop, keeps a burst of connections within the share.
bufferevent* NewConnectionBufferEvent(event_base* base, void*)
{
    // Made without a socket (-1), which evhttp puts in afterwards. BEV_OPT_CLOSE_ON_FREE ties the
    // descriptor to the buffer event, so freeing the connection also closes it.
    bufferevent* bev{bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE)};
    if (!bev || !g_conn_policy) return bev;
    // Accepting works again, so the next failure is worth a log line of its own.
    g_accept_error_logged = false;
    const ConnId id{++g_next_conn_id};
    bufferevent_incref(bev); // until AdoptConnections has seen whether the set-up succeeded
    g_conns.emplace(id, TrackedConnection{bev});
    g_unadopted.push_back(id);
    evbuffer_add_cb(bufferevent_get_input(bev), ConnectionInputCb, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    evbuffer_add_cb(bufferevent_get_output(bev), ConnectionOutputCb,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    // Admit counts the new connection and names those that have to make room for it. They are
    // closed right here, before the accept loop takes the next one.
    for (const ConnId old : g_conn_policy->Admit(id, Now())) CloseConnection(old, "displaced by a new connection");
    // Tested against the flag so that the listeners are switched only when the state changes, not
    // for each connection accepted in the same burst.
    if (g_conn_policy->Saturated() && !g_accept_saturated) {
        g_accept_saturated = true;
        UpdateAccepting();
    }
    // Adoption has to wait for a later event: evhttp has not attached its connection object to
    // this buffer event yet, so ConnectionOf would find nothing.
    event_active(g_adopt_event, 0, 0);
    return bev;
}

// Runs after evhttp has finished with the connections of the last accept round. The reference
// taken in NewConnectionBufferEvent keeps `bev` valid even if the set-up failed or the connection
// was closed meanwhile; in that case the id is forgotten here, as no close callback was installed
// to do it.
void AdoptConnections(evutil_socket_t, short, void*)
{
    std::vector<ConnId> ids;
    ids.swap(g_unadopted);
    for (const ConnId id : ids) {
        auto it{g_conns.find(id)};
        if (it == g_conns.end()) continue;
        bufferevent* bev{it->second.bev};
        if (evhttp_connection * evcon{ConnectionOf(bev)}) {
            it->second.evcon = evcon;
            g_conn_ids[evcon] = id;
            evhttp_connection_set_closecb(evcon, ConnectionClosedCb, nullptr);
        } else {
            g_conns.erase(it);
            if (g_conn_policy) g_conn_policy->Remove(id);
        }
        // Gives back the reference taken at creation. It may be the last one, so `bev` is not used
        // after this.
        bufferevent_decref(bev);
    }
    ResumeIfRoom();
}

// Runs once per PACE_CHECK_INTERVAL, so a connection that falls behind may live on for about a
// second before it is closed.
void CheckPace(evutil_socket_t, short, void*)
{
    if (!g_conn_policy) return;
    for (const ConnId id : g_conn_policy->BelowPace(Now())) CloseConnection(id, "request too slow");
}

void ResumeAccepting(evutil_socket_t, short, void*)
{
    // Ends only the pause after a failed accept(). If the share is full of busy connections,
    // UpdateAccepting keeps the listeners off.
    g_accept_backoff = false;
    UpdateAccepting();
}

// Replaces the listeners' own error handling, on the event thread. It pauses accepting for
// ACCEPT_BACKOFF and, when descriptors have run out, closes one waiting connection so that there
// is one free for the next try.
void AcceptErrorCb(evconnlistener*, void*)
{
    // Read before anything else, as logging or closing a connection could overwrite it.
    const int err{EVUTIL_SOCKET_ERROR()};
    if (!g_accept_error_logged) {
        LogWarning("Error from accept() call: %s; pausing new RPC connections", evutil_socket_error_to_string(err));
        g_accept_error_logged = true;
    }
    // Out of descriptors: the connection that has waited longest gives its one back now.
    if ((err == EMFILE || err == ENFILE) && g_conn_policy) {
        for (const ConnId id : g_conn_policy->OldestWaiting(1)) CloseConnection(id, "out of descriptors");
    }
    // Retrying at once would fail again at once, round after round.
    g_accept_backoff = true;
    UpdateAccepting();
    evtimer_add(g_accept_resume_event, &ACCEPT_BACKOFF);
}

/** Once the event thread is gone (or never ran). */
void FreeConnectionEvents()
{
    for (event** ev : {&g_adopt_event, &g_rewrite_event, &g_pace_event, &g_accept_resume_event}) {
        if (*ev) event_free(*ev);
        *ev = nullptr;
    }
    // AdoptConnections will not run any more, so the references it would have given back are
    // released here.
    for (const ConnId id : g_unadopted) {
        if (auto it{g_conns.find(id)}; it != g_conns.end()) bufferevent_decref(it->second.bev);
    }
    g_unadopted.clear();
    g_rewrites.clear();
    g_conns.clear();
    g_conn_ids.clear();
}

/** On the event thread: closes every waiting connection; how many went. */
size_t ShedWaitingConnections()
{
    if (!g_conn_policy) return 0;
    // Count() covers all connections and so is at least the number of waiting ones, which makes
    // this ask for every waiting connection. The ids are gathered first because CloseConnection
    // changes the policy as it goes.
    const std::vector<ConnId> ids{g_conn_policy->OldestWaiting(g_conn_policy->Count())};
    for (const ConnId id : ids) CloseConnection(id, "descriptors needed elsewhere");
    if (!ids.empty()) LogInfo("Closed %d waiting RPC connections to free descriptors\n", ids.size());
    return ids.size();
}

// Connection state has no lock and belongs to the event thread, so the work is sent there and the
// caller waits for the result. True means that at least one connection was closed; a time-out
// counts as false.
bool ShedConnectionsFromOtherThread(event_base* base, std::thread::id event_thread)
{
    // On the event thread itself, waiting for an event would block the very loop that has to run
    // it, so the work is done directly.
    if (std::this_thread::get_id() == event_thread) return ShedWaitingConnections() > 0;
    // Shared by the caller and the event: after the five seconds the caller may be gone while the
    // event still has to set the value. The event gets its own shared_ptr on the heap because
    // libevent passes only a void*.
    auto done{std::make_shared<std::promise<size_t>>()};
    std::future<size_t> shed{done->get_future()};
    auto* arg{new std::shared_ptr<std::promise<size_t>>{done}};
    const auto run{[](evutil_socket_t, short, void* p) {
        std::unique_ptr<std::shared_ptr<std::promise<size_t>>> owned{
            static_cast<std::shared_ptr<std::promise<size_t>>*>(p)};
        (*owned)->set_value(ShedWaitingConnections());
    }};
    if (event_base_once(base, -1, EV_TIMEOUT, run, arg, nullptr) != 0) {
        // The event was not queued, so its callback will never take ownership of the argument.
        delete arg;
        return false;
    }
    return shed.wait_for(std::chrono::seconds{5}) == std::future_status::ready && shed.get() > 0;
}

void http_reject_request_cb(evhttp_request* req, void*)
{
    LogDebug(VLLog::HTTP, "Rejecting request while shutting down\n");
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
}

// evhttp calls this once the reply has been written. It ends the count begun by AddRequest and
// puts the connection back among the waiting ones. If the connection is already gone,
// ConnectionClosedCb has done that work.
void RemoveRequestCb(evhttp_request* req, void*)
{
    g_http_connections.RemoveRequest(req);
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    if (!conn || !g_conn_policy) return;
    auto it{g_conn_ids.find(conn)};
    if (it == g_conn_ids.end()) return;
    // The reply is out: the connection waits for its next request, of which some bytes may be in.
    evbuffer* in{bufferevent_get_input(evhttp_connection_get_bufferevent(conn))};
    const auto now{Now()};
    bool first{true};
    // The first piece goes along with ReplyDone, which opens the record of the next request, and
    // further pieces follow as ordinary input. With an empty buffer the lambda never runs, `first`
    // stays true and ReplyDone is called below without any bytes.
    ForEachPiece(in, 0, evbuffer_get_length(in), [&](std::span<const std::byte> bytes) {
        if (first) g_conn_policy->ReplyDone(it->second, bytes, now);
        if (!first) g_conn_policy->Received(it->second, bytes, now);
        first = false;
    });
    if (first) g_conn_policy->ReplyDone(it->second, {}, now);
    ResumeIfRoom();
}

// Takes each complete request on the event thread and either answers it here or queues it for a
// worker. From AddRequest until RemoveRequestCb the request holds up StopHTTPServer, so each path
// has to end in a reply.
void http_request_cb(evhttp_request* req, void* arg)
{
    // Comes before AddRequest, so that requests arriving during shutdown are turned away without
    // adding to the connections StopHTTPServer waits for.
    if (g_http_interrupted.load()) {
        http_reject_request_cb(req, nullptr);
        return;
    }
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    g_http_connections.AddRequest(req);
    evhttp_request_set_on_complete_cb(req, RemoveRequestCb, nullptr);
    // Also covers a connection without an adopted id: the tracker still has to hear of its
    // closing.
    evhttp_connection_set_closecb(conn, ConnectionClosedCb, nullptr);
    // The connection counts as busy from here until ReplyDone. ConnectionOutputCb relies on this
    // to tell a handler's reply from an error reply of evhttp itself.
    if (auto it{g_conn_ids.find(conn)}; it != g_conn_ids.end() && g_conn_policy)
        g_conn_policy->RequestComplete(it->second);
    // SendReplyNow switches reading on again. The early refusals below are sent through it too, so
    // they do not leave the connection paused.
    if (LibeventNeedsReadPause() && conn) {
        if (bufferevent* bev{evhttp_connection_get_bufferevent(conn)}) bufferevent_disable(bev, EV_READ);
    }
    auto hreq{std::make_unique<HTTPRequest>(req, *static_cast<const util::SignalInterrupt*>(arg))};

    if (!IsClientAllowed(hreq->GetPeer())) {
        LogDebug(VLLog::HTTP, "HTTP request from %s rejected: Client network is not allowed RPC access\n", hreq->GetPeer().ToStringAddrPort());
        hreq->WriteReply(http_status::FORBIDDEN);
        return;
    }
    if (hreq->GetRequestMethod() == HTTPRequest::UNKNOWN) {
        LogDebug(VLLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n", hreq->GetPeer().ToStringAddrPort());
        hreq->WriteReply(http_status::BAD_METHOD);
        return;
    }
    LogDebug(VLLog::HTTP, "Received a %s request for %s from %s\n", RequestMethodString(hreq->GetRequestMethod()),
             SanitizeText(hreq->GetURI(), SAFE_CHARS_URI).substr(0, 100), hreq->GetPeer().ToStringAddrPort());

    const std::string uri{hreq->GetURI()};
    // Held for the lookup and the queueing, while the handler itself runs later on a worker
    // without this lock.
    LOCK(g_http_handlers_mutex);
    for (const HTTPHandlerEntry& entry : g_http_handlers) {
        const bool match{entry.exact_match ? uri == entry.prefix : uri.starts_with(entry.prefix)};
        if (!match) continue;
        std::unique_ptr<HTTPClosure> item{std::make_unique<HTTPWorkItem>(std::move(hreq), uri.substr(entry.prefix.size()), entry.handler)};
        Assert(g_work_queue);
        // On refusal `item` still owns the request, so the 503 is written through it; hreq was
        // moved from above and is empty by now.
        if (!g_work_queue->Enqueue(item)) {
            LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting");
            static_cast<HTTPWorkItem&>(*item).req->WriteReply(http_status::SERVICE_UNAVAILABLE, "Work queue depth exceeded");
        }
        return;
    }
    hreq->WriteReply(http_status::NOT_FOUND);
}

// On the event thread.
void SendReplyNow(evhttp_request* req, int status)
{
    // The send may free the request (its connection being gone), so the buffer event is taken
    // first.
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    bufferevent* bev{LibeventNeedsReadPause() && conn ? evhttp_connection_get_bufferevent(conn) : nullptr};
    evhttp_send_reply(req, status, nullptr, nullptr);
    if (bev) bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void SendPendingReplies(evutil_socket_t, short, void*)
{
    // Swapped back and forth with the shared list, so that neither reallocates once warm.
    static std::vector<PendingReply> batch;
    // Emptied before the swap, or the replies sent last time would go back into the shared list
    // and be sent again.
    batch.clear();
    {
        LOCK(g_pending_replies_mutex);
        batch.swap(g_pending_replies);
    }
    // Sent without the lock, so workers can list more replies meanwhile. The first of those finds
    // the list empty and activates the event again, so none is left behind.
    for (const PendingReply& reply : batch) SendReplyNow(reply.req, reply.status);
}

// The flag is read after the handler has run, so a handler must not destroy its own HTTPEvent.
// One-shot events made with new are deleted here; others belong to whoever made them.
void HTTPEventCallback(evutil_socket_t, short, void* data)
{
    auto* self{static_cast<HTTPEvent*>(data)};
    self->handler();
    if (self->deleteWhenTriggered) delete self;
}

void libevent_log_cb(int severity, const char* msg)
{
    VLLog::Level level;
    switch (severity) {
    case EVENT_LOG_DEBUG: level = VLLog::Level::DEBUG; break;
    case EVENT_LOG_MSG: level = VLLog::Level::INFO; break;
    case EVENT_LOG_WARN: level = VLLog::Level::WARNING; break;
    default: level = VLLog::Level::ERROR; break;
    }
    // Asked before formatting, so that disabled libevent messages cost little.
    if (LoggerInstance().ShouldLog(VLLog::LIBEVENT, level)) {
        LogPrintLevel_(VLLog::LIBEVENT, level, level != VLLog::Level::DEBUG, "%s\n", msg);
    }
}

void ThreadHTTP(event_base* base)
{
    util::RenameThread("http");
    LogDebug(VLLog::HTTP, "Entering http event loop\n");
    // Returns when the loop has no events left; nothing here breaks it off. StopHTTPServer
    // therefore has to remove the listeners, the timers and evhttp itself before it can join this
    // thread.
    event_base_dispatch(base);
    LogDebug(VLLog::HTTP, "Exited http event loop\n");
}

void HTTPWorkerThread(WorkQueue<HTTPClosure>* queue, int worker_num)
{
    util::RenameThread(tinyformat::format("httpworker.%i", worker_num));
    // Returns after the queue has been interrupted, which is why StopHTTPServer can join the
    // workers only after InterruptHTTPServer.
    queue->Run();
}

// Creates, configures and binds a listening socket and hands it to evhttp. Until evhttp accepts
// it, the descriptor is closed here on each failure. A null result may come with
// interface_unavailable set, which means the address family or address is missing on this host;
// otherwise the caller looks at errno.
evhttp_bound_socket* my_bind_socket_with_handle(evhttp* http, const char* address, uint16_t port, bool& interface_unavailable)
{
    evutil_addrinfo* result{nullptr};
    evutil_socket_t fd;
    // A null address with a port asks for the wildcard address through the passive flag. With
    // neither address nor port, a plain IPv4 socket is made and not bound, and the system picks a
    // port when it starts to listen.
    if (address || port != 0) {
        evutil_addrinfo hints{};
        hints.ai_flags = EVUTIL_AI_PASSIVE | EVUTIL_AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        const std::string service{tinyformat::format("%d", port)};
        const int err{evutil_getaddrinfo(address, service.c_str(), &hints, &result)};
        if (err != 0) {
            if (err == EVUTIL_EAI_SYSTEM) {
                LogInfo("libevent: getaddrinfo\n");
            } else if (err == EAI_ADDRFAMILY || err == EVUTIL_EAI_SOCKTYPE || err == EVUTIL_EAI_FAMILY) {
                interface_unavailable = true;
            } else if (err == EVUTIL_EAI_NODATA) {
                LogInfo("evutil_getaddrinfo doesn't support IPv6; cannot bind %s:%d\n", address ? address : "", port);
                interface_unavailable = true;
            } else {
                LogInfo("libevent: getaddrinfo: %s\n", evutil_gai_strerror(err));
            }
            return nullptr;
        }
        if (!result) return nullptr;
        // Only the first address found is used, so a host name with several addresses gets one
        // listener.
        fd = ::socket(result->ai_family, SOCK_STREAM, 0);
        if (fd < 0) {
            evutil_freeaddrinfo(result);
            return nullptr;
        }
        // Lets a restarted node bind its port again while connections of the previous run are
        // still in TIME_WAIT.
        evutil_make_listen_socket_reuseable(fd);
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            LogInfo("libevent: socket: %s\n", std::strerror(errno));
            return nullptr;
        }
    }
    const int one{1};
    bool ok{::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0 && evutil_make_socket_nonblocking(fd) == 0 &&
            evutil_make_socket_closeonexec(fd) == 0};
    if (ok && result) ok = ::bind(fd, result->ai_addr, result->ai_addrlen) == 0;
    // While the listeners are paused, new clients wait in this kernel queue of about 128 entries
    // instead of being refused at once.
    if (ok && ::listen(fd, 128) != 0) {
        LogInfo("libevent: %s: listen\n", "my_bind_socket_with_handle");
        ok = false;
    }
    if (!ok) {
        // close() and the freeing may change errno, which the caller still needs for its message
        // and for its choice between ignoring and failing.
        const int saved{errno};
        ::close(fd);
        if (result) evutil_freeaddrinfo(result);
        errno = saved;
        return nullptr;
    }
    if (result) evutil_freeaddrinfo(result);
    evhttp_bound_socket* handle{evhttp_accept_socket_with_handle(http, fd)};
    if (!handle) {
        ::close(fd);
        return nullptr;
    }
    LogDebug(VLLog::LIBEVENT, "libevent: Bound to port %d - Awaiting connections ... \n", port);
    return handle;
}

bool HTTPBindAddresses(evhttp* http)
{
    const std::optional<int64_t> port_arg{g_args.GetOptionalIntArg("-rpcport")};
    const uint16_t port{static_cast<uint16_t>(port_arg ? *port_arg : BaseParams().RPCPort())};
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    const bool have_allowip{!g_args.GetArgValues("-rpcallowip").empty()};
    const std::vector<std::string> binds{g_args.GetArgValues("-rpcbind")};
    const bool defaults{!have_allowip || binds.empty()};
    if (defaults) {
        endpoints.emplace_back("::1", port);
        endpoints.emplace_back("127.0.0.1", port);
        if (have_allowip) LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
        if (!binds.empty()) {
            ShowInitWarning(TranslateLiteral("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect\n"));
        }
    } else {
        for (const std::string& value : binds) {
            // Starts as the general RPC port, so that a -rpcbind value without a port of its own
            // keeps it.
            uint16_t bind_port{port};
            std::string host;
            if (!SplitHostAndPort(value, bind_port, host)) {
                LogError("%s\n", InvalidPortError("-rpcbind", value).original);
                return false;
            }
            endpoints.emplace_back(host, bind_port);
        }
    }
    int failures{0};
    for (const auto& [host, ep_port] : endpoints) {
        LogInfo("Binding RPC on address %s port %i\n", host, ep_port);
        bool unavailable{false};
        // An empty host becomes a null address, which binds to all interfaces.
        evhttp_bound_socket* bound{my_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), ep_port, unavailable)};
        if (bound) {
            const std::optional<CNetAddr> addr{LookupHostAddress(host, false)};
            if (host.empty() || (addr && addr->IsBindAny())) {
                LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet");
            }
            const int one{1};
            // Set on the listener because accepted sockets inherit it on Linux; it keeps small
            // replies from being held back to be merged with later data.
            if (::setsockopt(evhttp_bound_socket_get_fd(bound), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
                LogInfo("WARNING: Unable to set TCP_NODELAY on RPC server socket, continuing anyway\n");
            }
            WITH_LOCK(g_listeners_mutex, g_http_bound_sockets.push_back(bound));
        } else {
            // Taken at once, before the log calls can change it.
            const int err{errno};
            // Leniency holds for the default addresses only: a host without IPv6 may lack ::1 and
            // still serve 127.0.0.1. An address the user asked for has to bind.
            if (defaults && (err == EOPNOTSUPP || err == EADDRNOTAVAIL || err == ENOENT || unavailable)) {
                LogInfo("Binding RPC on address %s port %i failed, error ignored because interface was unavailable.\n", host, ep_port);
            } else {
                LogWarning("Binding RPC on address %s port %i failed (Error: %s).", host, ep_port, std::strerror(err));
                ++failures;
            }
        }
    }
    // All or nothing: one counted failure also removes the listeners that did bind, since the
    // caller is about to free evhttp.
    if (failures > 0) {
        LOCK(g_listeners_mutex);
        for (evhttp_bound_socket* bound : g_http_bound_sockets) evhttp_del_accept_socket(http, bound);
        g_http_bound_sockets.clear();
        return false;
    }
    return true;
}

} // namespace

// ---- HTTPRequest ------------------------------------------------------------------------------

HTTPRequest::HTTPRequest(evhttp_request* req_in, const util::SignalInterrupt& interrupt, bool reply_sent)
    : req{req_in}, m_interrupt{interrupt}, replySent{reply_sent}
{
    // The peer is read here, on the event thread: a worker must not touch the connection, which
    // the event thread frees when the client goes away.
    if (evhttp_connection* conn{req ? evhttp_request_get_connection(req) : nullptr}) {
        char* address{nullptr};
        uint16_t port{0};
        evhttp_connection_get_peer(conn, &address, &port);
        if (address) m_peer = MaybeFlipToCJDNS(LookupNumericService(address, port));
    }
}

// Makes sure that a request dropped without an answer, such as by a handler that just returns,
// still gets a 500. Without it the client would wait, and the connection would stay in the tracker
// and hold up StopHTTPServer.
HTTPRequest::~HTTPRequest()
{
    if (!replySent) {
        LogWarning("Unhandled HTTP request");
        WriteReply(http_status::INTERNAL_SERVER_ERROR, "Unhandled request");
    }
}

HTTPRequest::RequestMethod HTTPRequest::GetRequestMethod() const
{
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: return GET;
    case EVHTTP_REQ_POST: return POST;
    case EVHTTP_REQ_HEAD: return HEAD;
    case EVHTTP_REQ_PUT: return PUT;
    default: return UNKNOWN;
    }
}

std::string HTTPRequest::GetURI() const
{
    const char* uri{evhttp_request_get_uri(req)};
    return uri ? uri : "";
}

CService HTTPRequest::GetPeer() const { return m_peer; }

// Takes the body out of the request, so a second call returns an empty string. evbuffer_pullup
// first joins the pieces into one stretch of memory, which lets the string be built with a single
// copy.
std::string HTTPRequest::ReadBody()
{
    evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (!buf) return {};
    const size_t size{evbuffer_get_length(buf)};
    const unsigned char* data{evbuffer_pullup(buf, size)};
    if (!data) return {};
    std::string body(reinterpret_cast<const char*>(data), size);
    evbuffer_drain(buf, size);
    return body;
}

std::pair<bool, std::string> HTTPRequest::GetHeader(const std::string& name) const
{
    const evkeyvalq* headers{evhttp_request_get_input_headers(req)};
    Assert(headers);
    // evhttp_find_header compares names without regard to case.
    const char* value{evhttp_find_header(headers, name.c_str())};
    // The flag tells a missing header from one with an empty value; the string is empty in both
    // cases.
    if (!value) return {false, ""};
    return {true, value};
}

std::optional<std::string> HTTPRequest::GetQueryParameter(const std::string& key) const
{
    return GetUriQueryParameter(GetURI(), key);
}

// Adds a header line and does not replace an earlier one of the same name. It has to come before
// WriteReply, which gives up `req`.
void HTTPRequest::WriteHeader(const std::string& name, const std::string& value)
{
    evkeyvalq* headers{evhttp_request_get_output_headers(req)};
    Assert(headers);
    evhttp_add_header(headers, name.c_str(), value.c_str());
}

// Gathers body text before the reply is sent. The thread that holds this HTTPRequest is alone with
// the output buffer until WriteReply hands the request to the event thread.
void HTTPRequest::AppendReplyBody(std::string text)
{
    Assert(!replySent && req);
    evbuffer* evb{evhttp_request_get_output_buffer(req)};
    Assert(evb);
    // Below this a copy into the buffer's own chunks costs less than a chunk of its own.
    constexpr size_t BY_REFERENCE{64 << 10};
    if (text.size() < BY_REFERENCE) {
        evbuffer_add(evb, text.data(), text.size());
        return;
    }
    // The buffer keeps a pointer into this string until the bytes have been sent, so the string
    // lives on the heap and free_text deletes it. shrink_to_fit has to come first because it may
    // move the characters. If the reference cannot be added, the text is copied and the string
    // freed here.
    auto* owned{new std::string{std::move(text)}};
    owned->shrink_to_fit();
    const auto free_text{[](const void*, size_t, void* extra) { delete static_cast<std::string*>(extra); }};
    if (evbuffer_add_reference(evb, owned->data(), owned->size(), free_text, owned) != 0) {
        evbuffer_add(evb, owned->data(), owned->size());
        delete owned;
    }
}

size_t HTTPRequest::AppendedReplyBodySize() const
{
    Assert(!replySent && req);
    return evbuffer_get_length(Assert(evhttp_request_get_output_buffer(req)));
}

// Drops the body text only; headers already added with WriteHeader stay.
void HTTPRequest::DiscardAppendedReplyBody()
{
    Assert(!replySent && req);
    evbuffer* evb{Assert(evhttp_request_get_output_buffer(req))};
    evbuffer_drain(evb, evbuffer_get_length(evb));
}

void HTTPRequest::WriteReply(int status, std::span<const std::byte> body) { WriteReplyImpl(status, body, nullptr); }

void HTTPRequest::WriteReplyAfter(int status, std::string_view body, std::chrono::microseconds delay)
{
    timeval tv{};
    // A delay of 250 ms arrives as 250000 microseconds and gives tv_sec 0 and tv_usec 250000.
    tv.tv_sec = delay.count() / 1000000;
    tv.tv_usec = delay.count() % 1000000;
    WriteReplyImpl(status, std::as_bytes(std::span{body.data(), body.size()}), &tv);
}

// Adds `body` to whatever was appended before and passes the request to the event thread, at once
// through the shared list or later through an event of its own. Only one reply per request is
// possible; afterwards the methods that use `req` must not be called.
void HTTPRequest::WriteReplyImpl(int status, std::span<const std::byte> body, const timeval* delay)
{
    Assert(!replySent && req);
    // During shutdown the client is told not to keep the connection open, so that it ends with
    // this reply.
    if (m_interrupt) WriteHeader("Connection", "close");
    evbuffer* evb{evhttp_request_get_output_buffer(req)};
    Assert(evb);
    evbuffer_add(evb, body.data(), body.size());
    if (delay) {
        // The send may run long after this object is gone, so the lambda holds copies and not
        // `this`. The event is made to delete itself after it has fired.
        evhttp_request* req_copy{req};
        auto* ev{new HTTPEvent(g_event_base, true, [req_copy, status] { SendReplyNow(req_copy, status); })};
        ev->trigger(delay);
    } else {
        bool first{false};
        {
            // Testing and adding under one lock keeps step with the swap in SendPendingReplies: a
            // reply is either taken by that swap or finds the list empty and activates the event.
            // Three replies listed before the event runs cost one activation.
            LOCK(g_pending_replies_mutex);
            first = g_pending_replies.empty();
            g_pending_replies.push_back({req, status});
        }
        // Later replies join the list the event thread is about to take.
        if (first) event_active(Assert(g_reply_event), 0, 0);
    }
    // The event thread may already have sent the reply and freed the request, so from here on the
    // pointer is only cleared, never followed.
    replySent = true;
    req = nullptr;
}

std::string RequestMethodString(HTTPRequest::RequestMethod method)
{
    switch (method) {
    case HTTPRequest::UNKNOWN: return "unknown";
    case HTTPRequest::GET: return "GET";
    case HTTPRequest::POST: return "POST";
    case HTTPRequest::HEAD: return "HEAD";
    case HTTPRequest::PUT: return "PUT";
    }
    Assert(false);
    return "";
}

// Returns the first value for `key`, or nothing when the URI has no query or lacks the key. A URI
// that cannot be parsed throws; thrown from within a handler, that ends as a 500 in HTTPWorkItem.
std::optional<std::string> GetUriQueryParameter(std::string_view uri, const std::string& key)
{
    const std::string text{uri};
    evhttp_uri* parsed{evhttp_uri_parse(text.c_str())};
    if (!parsed) throw std::runtime_error("URI parsing failed, it likely contained RFC 3986 invalid characters");
    std::optional<std::string> result;
    if (const char* query{evhttp_uri_get_query(parsed)}) {
        evkeyvalq params{};
        evhttp_parse_query_str(query, &params);
        // Walks libevent's linked list by its fields. Unlike header names, keys are compared with
        // regard to case.
        for (const evkeyval* kv{params.tqh_first}; kv; kv = kv->next.tqe_next) {
            if (kv->key == key) {
                result = kv->value;
                break;
            }
        }
        evhttp_clear_headers(&params);
    }
    evhttp_uri_free(parsed);
    return result;
}

// ---- HTTPEvent --------------------------------------------------------------------------------

HTTPEvent::HTTPEvent(event_base* base, bool delete_when_triggered, std::function<void()> handler_in)
    : deleteWhenTriggered{delete_when_triggered}, handler{std::move(handler_in)}
{
    // Has no descriptor and no flags, so it fires only through trigger(). libevent keeps `this` as
    // the argument, so the object has to stay at its address for as long as the event exists.
    ev = event_new(base, -1, 0, HTTPEventCallback, this);
    Assert(ev);
}

// event_free also takes a pending event out of the loop, so a handler that has not fired yet will
// not run afterwards.
HTTPEvent::~HTTPEvent() { event_free(ev); }

// Without a delay the handler still runs on the event thread and not inside this call. Other
// threads may call this because InitHTTPServer turns on libevent's locking.
void HTTPEvent::trigger(const timeval* delay)
{
    if (delay == nullptr) {
        event_active(ev, 0, 0);
    } else {
        evtimer_add(ev, delay);
    }
}

// ---- Dispatch ---------------------------------------------------------------------------------

void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler)
{
    LogDebug(VLLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match ? 1 : 0);
    LOCK(g_http_handlers_mutex);
    // Added at the end, so where two prefixes match the same URI, the one registered earlier gets
    // the request.
    g_http_handlers.push_back(HTTPHandlerEntry{prefix, exact_match, handler});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exact_match)
{
    LOCK(g_http_handlers_mutex);
    for (auto it{g_http_handlers.begin()}; it != g_http_handlers.end(); ++it) {
        // Both prefix and flag have to match, and one entry is removed per call. A pair that was
        // never registered is ignored.
        if (it->prefix == prefix && it->exact_match == exact_match) {
            LogDebug(VLLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match ? 1 : 0);
            g_http_handlers.erase(it);
            return;
        }
    }
}

void HTTPWorkItem::operator()()
{
    try {
        func(req.get(), path);
    } catch (const std::exception& e) {
        // Contained here so that one faulty handler costs one 500, not the worker thread.
        LogWarning("Unhandled exception in HTTP handler: %s", e.what());
        // The handler may have thrown after it replied, and a second WriteReply would fail its
        // assertion.
        if (!req->ReplySent()) {
            req->WriteHeader("Content-Type", "text/plain");
            req->WriteReply(http_status::INTERNAL_SERVER_ERROR, e.what());
        }
    } catch (...) {
        LogWarning("Unhandled exception in HTTP handler: %s", "unknown exception");
        if (!req->ReplySent()) {
            req->WriteHeader("Content-Type", "text/plain");
            req->WriteReply(http_status::INTERNAL_SERVER_ERROR, "unknown exception");
        }
    }
}

// ---- Connection tracker -----------------------------------------------------------------------

void HTTPConnectionTracker::AddRequest(evhttp_request* req)
{
    const evhttp_connection* conn{evhttp_request_get_connection(Assert(req))};
    Assert(conn);
    LOCK(m_mutex);
    // operator[] starts a new connection at zero, so its first request makes the count 1.
    ++m_tracker[conn];
}

void HTTPConnectionTracker::RemoveRequest(evhttp_request* req)
{
    const evhttp_connection* conn{evhttp_request_get_connection(Assert(req))};
    if (!conn) return; // already dropped by RemoveConnection when the client went away
    LOCK(m_mutex);
    auto it{m_tracker.find(conn)};
    if (it != m_tracker.end() && it->second > 0) {
        // The connection leaves the map with its last request. Waiters are woken only when the
        // whole map is empty, which is the one condition they wait for.
        if (--it->second == 0) {
            m_tracker.erase(it);
            if (m_tracker.empty()) m_cond.notify_all();
        }
    }
}

void HTTPConnectionTracker::RemoveConnection(evhttp_connection* conn)
{
    Assert(conn);
    LOCK(m_mutex);
    // Drops the connection whatever its count. Requests of it that a worker still holds find no
    // connection in RemoveRequest later and are not counted twice.
    if (m_tracker.erase(conn) > 0 && m_tracker.empty()) m_cond.notify_all();
}

size_t HTTPConnectionTracker::ActiveConnectionCount()
{
    LOCK(m_mutex);
    return m_tracker.size();
}

void HTTPConnectionTracker::WaitUntilNoConnections()
{
    WAIT_LOCK(m_mutex, lock);
    // There is no time limit: the wait ends only if the event thread goes on completing requests
    // or closing connections.
    m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_tracker.empty(); });
}

// ---- Server life ------------------------------------------------------------------------------

bool ApplyHTTPMaxBodySize(evhttp* http)
{
    if (!http) return false;
    const std::optional<int64_t> limit{CurrentMaxRequestBodySize()};
    if (!limit) {
        LogError("%s", "math exceeds bounds, block cannot be validated, it may be time to fork");
        return false;
    }
    // evhttp reads this setting without a lock, so this has to run on the event thread, or before
    // that thread has started.
    evhttp_set_max_body_size(http, *limit);
    return true;
}

// May be called from a thread other than the event thread; the change itself is sent there as a
// one-shot event.
void RefreshHTTPMaxBodySize()
{
    if (!g_event_http || !g_event_base) return;
    const uint64_t limit{CurrentBlockWeightLimit()};
    // exchange stores and compares in one step, so two callers with the same new limit queue one
    // event between them.
    if (g_http_body_limit_seen.exchange(limit) == limit) return;
    auto* ev{new HTTPEvent(g_event_base, true, [] {
        // A limit out of bounds is logged; the one applied before stays.
        if (g_event_http) (void)ApplyHTTPMaxBodySize(g_event_http);
    })};
    ev->trigger(nullptr);
}

void SetLibeventDebugLogging(bool enable)
{
    event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE);
}

void SetHTTPConnectionShare(size_t max_connections) { g_http_connection_share = max_connections; }

// Builds the whole server without starting a thread. A false return has freed what was made; only
// a missing event base throws. Clients may already connect once the sockets listen, but nothing is
// accepted before StartHTTPServer runs the loop.
bool InitHTTPServer(const util::SignalInterrupt& interrupt)
{
    if (!InitHTTPAllowList()) return false;

    event_set_log_callback(libevent_log_cb);
    SetLibeventDebugLogging(LoggerInstance().CategoryEnabled(VLLog::LIBEVENT));
    // Has to come before event_base_new, since a base gets its locks only if threading was set up
    // by then. Workers activate events on this base from their own threads.
    evthread_use_pthreads();

    event_base* base{event_base_new()};
    if (!base) throw std::runtime_error("cannot create event_base");
    evhttp* http{evhttp_new(base)};
    if (!http) {
        LogError("Couldn't create evhttp. Exiting.");
        event_base_free(base);
        return false;
    }
    const int64_t timeout{g_args.GetIntValue("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT)};
    evhttp_set_timeout(http, static_cast<int>(timeout));
    evhttp_set_max_headers_size(http, MAX_HEADERS_SIZE);
    // A request over the body limit is read to its end and discarded, so that its sender is able
    // to read the refusal instead of meeting a closed connection.
    evhttp_set_flags(http, EVHTTP_SERVER_LINGERING_CLOSE);
    const size_t max_connections{g_http_connection_share > 0 ? g_http_connection_share
                                                             : std::numeric_limits<size_t>::max()};
    g_conn_policy.emplace(HTTPConnectionPolicy::Limits{
        .max_connections = max_connections,
        .timeout = std::chrono::seconds{std::clamp<int64_t>(timeout, 0, std::numeric_limits<int32_t>::max())},
        .min_body_bytes = MIN_BODY_BYTES_PER_TIMEOUT,
    });
    LogDebug(VLLog::HTTP, "Allowing at most %d HTTP connections\n", max_connections);
    evhttp_set_bevcb(http, NewConnectionBufferEvent, nullptr);
    if (!ApplyHTTPMaxBodySize(http)) {
        g_conn_policy.reset();
        evhttp_free(http);
        event_base_free(base);
        return false;
    }
    // Records the limit just applied, so that the first new block with the same limit does not
    // queue a needless update.
    g_http_body_limit_seen = CurrentBlockWeightLimit();
    // The cast is needed only to pass through evhttp's void* argument; http_request_cb turns it
    // back into a const reference. `interrupt` has to outlive the server, as requests keep
    // referring to it.
    evhttp_set_gencb(http, http_request_cb, const_cast<util::SignalInterrupt*>(&interrupt));
    // The server has to be reachable by the send events before any reply can be written.
    g_event_base = base;
    g_reply_event = Assert(event_new(base, -1, 0, SendPendingReplies, nullptr));
    g_adopt_event = Assert(event_new(base, -1, 0, AdoptConnections, nullptr));
    g_rewrite_event = Assert(event_new(base, -1, 0, RewriteTooLargeReplies, nullptr));
    // The only one of these that repeats by itself. The others run when the code that needs them
    // activates or arms them.
    g_pace_event = Assert(event_new(base, -1, EV_PERSIST, CheckPace, nullptr));
    g_accept_resume_event = Assert(event_new(base, -1, 0, ResumeAccepting, nullptr));
    if (!HTTPBindAddresses(http)) {
        LogError("Unable to bind all endpoints for RPC server");
        // The listeners are already gone, as HTTPBindAddresses removes them on failure. Events
        // have to be freed before the base they belong to.
        FreeConnectionEvents();
        g_conn_policy.reset();
        event_free(g_reply_event);
        g_reply_event = nullptr;
        g_event_base = nullptr;
        evhttp_free(http);
        event_base_free(base);
        return false;
    }
    {
        LOCK(g_listeners_mutex);
        for (evhttp_bound_socket* bound : g_http_bound_sockets) {
            evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bound), AcceptErrorCb);
        }
    }
    // This pending timer also keeps the event loop running while there is nothing else to wait
    // for, so the shutdown has to delete it.
    event_add(g_pace_event, &PACE_CHECK_INTERVAL);
    LogDebug(VLLog::HTTP, "Initialized HTTP server\n");
    // At least 1: with -rpcworkqueue=0 the server would otherwise have no room for any request.
    const int64_t depth{std::max<int64_t>(g_args.GetIntValue("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), 1)};
    LogDebug(VLLog::HTTP, "creating work queue of depth %d\n", depth);
    g_work_queue = std::make_unique<WorkQueue<HTTPClosure>>(static_cast<size_t>(depth));
    g_http_interrupted = false;
    g_event_http = http;
    return true;
}

// Needs a successful InitHTTPServer, whose event base and queue the threads use. -rpcthreads below
// 1 still gives one worker, as queued requests would never be answered without any.
void StartHTTPServer()
{
    const int64_t threads_arg{g_args.GetIntValue("-rpcthreads", DEFAULT_HTTP_THREADS)};
    const int n{static_cast<int>(std::clamp<int64_t>(threads_arg, 1, std::numeric_limits<int32_t>::max()))};
    LogInfo("Starting HTTP server with %d worker threads\n", n);
    g_http_thread = std::thread(ThreadHTTP, g_event_base);
    for (int i{0}; i < n; ++i) g_http_worker_threads.emplace_back(HTTPWorkerThread, g_work_queue.get(), i);
    // Set after the thread exists, because its id is captured: the handler has to know whether it
    // is being called on the event thread itself.
    SetDescriptorReliefHandler([base = g_event_base, event_thread = g_http_thread.get_id()] {
        return ShedConnectionsFromOtherThread(base, event_thread);
    });
}

// Makes new requests get a 503 and lets the workers leave their queue. The event thread keeps
// running, so replies of calls in progress still go out.
void InterruptHTTPServer()
{
    LogDebug(VLLog::HTTP, "Interrupting HTTP server\n");
    if (g_event_http) g_http_interrupted = true;
    if (g_work_queue) g_work_queue->Interrupt();
}

void StopHTTPServer()
{
    LogDebug(VLLog::HTTP, "Stopping HTTP server\n");
    // Removed first, so that no other thread sends work to an event loop that is about to end.
    SetDescriptorReliefHandler({});
    if (g_work_queue) {
        LogDebug(VLLog::HTTP, "Waiting for HTTP worker threads to exit\n");
        // The workers go while the event thread is still there to send their last replies.
        for (std::thread& t : g_http_worker_threads) t.join();
        g_http_worker_threads.clear();
    }
    if (g_event_http) {
        // With the listeners gone no new connection comes in, so the wait below is for existing
        // ones only.
        LOCK(g_listeners_mutex);
        for (evhttp_bound_socket* bound : g_http_bound_sockets) evhttp_del_accept_socket(g_event_http, bound);
        g_http_bound_sockets.clear();
    }
    if (const size_t n{g_http_connections.ActiveConnectionCount()}; n != 0) {
        LogDebug(VLLog::HTTP, "Waiting for %d connections to stop HTTP server\n", n);
    }
    // Without an event thread nobody would ever complete the tracked requests.
    if (g_http_thread.joinable()) g_http_connections.WaitUntilNoConnections();
    if (g_event_http) {
        if (g_http_thread.joinable()) {
            // Connections belong to the event thread, so evhttp is freed there. With the timers
            // and evhttp gone the loop has nothing left to wait for and ends, which lets the join
            // below return.
            event_base_once(
                g_event_base, -1, EV_TIMEOUT,
                [](evutil_socket_t, short, void*) {
                    // The timers would keep the loop alive.
                    event_del(g_pace_event);
                    event_del(g_accept_resume_event);
                    evhttp_free(g_event_http);
                    g_event_http = nullptr;
                },
                nullptr, nullptr);
        } else {
            evhttp_free(g_event_http);
            g_event_http = nullptr;
        }
    }
    if (g_event_base) {
        LogDebug(VLLog::HTTP, "Waiting for HTTP event thread to exit\n");
        if (g_http_thread.joinable()) g_http_thread.join();
        // Every tracked request has completed, so nothing can be left to send; entries of
        // requests that evhttp is about to free must not outlive them in any case.
        {
            LOCK(g_pending_replies_mutex);
            g_pending_replies.clear();
        }
        event_free(g_reply_event);
        g_reply_event = nullptr;
        FreeConnectionEvents();
        // The loop may have run out of events (listeners gone, no connection) before the free
        // was queued; the event thread is gone now, so the free is safe here.
        if (g_event_http) {
            evhttp_free(g_event_http);
            g_event_http = nullptr;
        }
        event_base_free(g_event_base);
        g_event_base = nullptr;
    }
    g_work_queue.reset();
    g_http_interrupted = false;
    // This and the flags below return to their starting values, so that a later InitHTTPServer
    // does not begin with accepting marked as paused.
    g_conn_policy.reset();
    g_accept_saturated = false;
    g_accept_backoff = false;
    LogDebug(VLLog::HTTP, "Stopped HTTP server\n");
}

event_base* GetHTTPEventBase() { return g_event_base; }

// Asks the system for each port instead of repeating the options, so a listener that was opened on
// port 0 reports the port it was really given.
std::vector<uint16_t> GetHTTPBoundPorts()
{
    std::vector<uint16_t> ports;
    LOCK(g_listeners_mutex);
    for (evhttp_bound_socket* bound : g_http_bound_sockets) {
        sockaddr_storage ss{};
        socklen_t len{sizeof(ss)};
        if (::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        // Ports in socket addresses are in network byte order and are turned round before they are
        // returned.
        if (ss.ss_family == AF_INET) ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
        if (ss.ss_family == AF_INET6) ports.push_back(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    }
    return ports;
}
