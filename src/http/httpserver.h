#ifndef HALMIRET_HTTP_HTTPSERVER_H
#define HALMIRET_HTTP_HTTPSERVER_H

// The node's HTTP server on libevent: one event thread ("http") owns every libevent object,
// accepts connections, parses requests and sends replies; requests that pass the early checks
// (allow list, method, handler lookup) are queued on a bounded work queue and run by worker
// threads ("httpworker.N"). A handler answers through HTTPRequest::WriteReply, which prepares the
// reply on the calling thread and hands the send to the event thread, which sends the replies
// handed over since its last turn together (a delayed reply through an HTTPEvent of its own).
//
// Ownership: a request reaching a handler is owned by its work item; destroying it without a
// reply answers 500. The server globals live from InitHTTPServer to StopHTTPServer.
// Thread safety: registration may run on any thread (a mutex guards the list); WriteReply on any
// thread, once per request; Init/Start/Interrupt/Stop on the start-up and shutdown threads.
// Failure: start-up functions log the reason and return false. An exception escaping a handler
// is caught by the worker: 500 with its text when nothing was replied, and the worker lives on.

#include <netaddress.h>
#include <util/logging.h>
#include <util/sync.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct event;
struct event_base;
struct evhttp;
struct evhttp_request;
struct evhttp_connection;
struct timeval;

namespace util {
class SignalInterrupt;
} // namespace util

/** The HTTP status codes the server and its handlers answer with. */
namespace http_status {
inline constexpr int OK{200};
inline constexpr int NO_CONTENT{204};
inline constexpr int BAD_REQUEST{400};
inline constexpr int UNAUTHORIZED{401};
inline constexpr int FORBIDDEN{403};
inline constexpr int NOT_FOUND{404};
inline constexpr int BAD_METHOD{405};
inline constexpr int INTERNAL_SERVER_ERROR{500};
inline constexpr int SERVICE_UNAVAILABLE{503};
} // namespace http_status

/** Fixed size of the request header block the server accepts. */
inline constexpr int MAX_HEADERS_SIZE{8192};
inline constexpr int DEFAULT_HTTP_THREADS{16};
inline constexpr int DEFAULT_HTTP_WORKQUEUE{64};
inline constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};

/** One request in flight, answered exactly once. */
class HTTPRequest
{
public:
    enum RequestMethod { UNKNOWN = 0, GET = 1, POST = 2, HEAD = 3, PUT = 4 };

    HTTPRequest(evhttp_request* req, const util::SignalInterrupt& interrupt, bool reply_sent = false);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    RequestMethod GetRequestMethod() const;
    std::string GetURI() const;
    CService GetPeer() const;
    /** The whole body, drained: a second call returns the empty string. */
    std::string ReadBody();
    /** The first header of that name, compared without regard to ASCII case. */
    std::pair<bool, std::string> GetHeader(const std::string& name) const;
    std::optional<std::string> GetQueryParameter(const std::string& key) const;
    void WriteHeader(const std::string& name, const std::string& value);
    /**
     * Appends to the body of the reply not yet written; WriteReply sends it followed by its own
     * body. For replies built piece by piece: each piece joins the send buffer as it is made, so
     * the whole body is never held twice. Large pieces are kept without a copy.
     */
    void AppendReplyBody(std::string text);
    /** The size of what AppendReplyBody has gathered so far. */
    size_t AppendedReplyBodySize() const;
    /** Drops what AppendReplyBody gathered, e.g. to answer with an error instead. */
    void DiscardAppendedReplyBody();
    /** Answers the request; at most once. */
    void WriteReply(int status, std::span<const std::byte> body = {});
    void WriteReply(int status, std::string_view body) { WriteReply(status, std::as_bytes(std::span{body.data(), body.size()})); }
    /**
     * As WriteReply, but the send happens on the event thread after `delay`; the calling thread
     * is free at once. Used to slow down failed logins without holding a worker.
     */
    void WriteReplyAfter(int status, std::string_view body, std::chrono::microseconds delay);
    bool ReplySent() const { return replySent; }

private:
    void WriteReplyImpl(int status, std::span<const std::byte> body, const timeval* delay);

    evhttp_request* req;
    const util::SignalInterrupt& m_interrupt;
    bool replySent;
    //! Taken on the event thread at construction; the all-zero service when unknown.
    CService m_peer;
};

/** "unknown", "GET", "POST", "HEAD" or "PUT". */
std::string RequestMethodString(HTTPRequest::RequestMethod method);

/** The first value of `key` in the URI's query; throws std::runtime_error for an unparsable URI. */
std::optional<std::string> GetUriQueryParameter(std::string_view uri, const std::string& key);

/** Runs a function on the event thread, at once or after a delay; safe to trigger from any thread. */
class HTTPEvent
{
public:
    /** With delete_when_triggered the event owns itself once triggered and frees itself after running. */
    HTTPEvent(event_base* base, bool delete_when_triggered, std::function<void()> handler);
    ~HTTPEvent();
    HTTPEvent(const HTTPEvent&) = delete;
    HTTPEvent& operator=(const HTTPEvent&) = delete;
    /** Null: activate now; otherwise fire once after the delay. */
    void trigger(const timeval* delay);

    bool deleteWhenTriggered;
    std::function<void()> handler;

private:
    event* ev;
};

/** Handler for a path or prefix: the request and the URI behind the matched prefix. */
using HTTPRequestHandler = std::function<bool(HTTPRequest* req, const std::string& path)>;

void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler);
void UnregisterHTTPHandler(const std::string& prefix, bool exact_match);

/** A queued unit of work. */
class HTTPClosure
{
public:
    virtual void operator()() = 0;
    virtual ~HTTPClosure() = default;
};

/**
 * A bounded FIFO run by a fixed set of workers; overload shows as refusal, never growth. An item
 * arriving while a worker is idle is handed to that worker directly and wakes only it, so the
 * woken worker never competes with the others, or with the enqueuing thread, for the shared lock.
 * Items wait in the queue only while every worker is busy; the depth bounds those.
 */
template <typename WorkItem>
class WorkQueue
{
public:
    explicit WorkQueue(size_t max_depth) : m_max_depth{max_depth} {}

    /** Takes ownership only when it returns true. */
    [[nodiscard]] bool Enqueue(std::unique_ptr<WorkItem>& item)
    {
        Idle* idle{nullptr};
        {
            LOCK(m_mutex);
            if (!m_running) return false;
            if (!m_idle.empty()) {
                idle = m_idle.back();
                m_idle.pop_back();
                idle->item = std::move(item);
            } else if (m_queue.size() < m_max_depth) {
                m_queue.emplace_back(std::move(item));
            } else {
                return false;
            }
        }
        if (idle) idle->wake.release();
        return true;
    }

    /** A worker's loop: after Interrupt, finishes what is queued and returns. */
    void Run()
    {
        Idle self;
        while (true) {
            std::unique_ptr<WorkItem> item;
            {
                LOCK(m_mutex);
                if (!m_queue.empty()) {
                    item = std::move(m_queue.front());
                    m_queue.pop_front();
                } else if (!m_running) {
                    return;
                } else {
                    m_idle.push_back(&self);
                }
            }
            if (!item) {
                // Woken with an item, or without one by Interrupt. A worker is idle only while
                // the queue is empty, so returning then leaves nothing behind.
                self.wake.acquire();
                item = std::move(self.item);
                if (!item) return;
            }
            // The last line of defence: an item that lets an exception escape must not end the
            // worker (and with it every later request). HTTP work items answer the client themselves.
            try {
                (*item)();
            } catch (const std::exception& e) {
                LogWarning("Exception in HTTP work item: %s", e.what());
            } catch (...) {
                LogWarning("Unknown exception in HTTP work item");
            }
        }
    }

    void Interrupt()
    {
        LOCK(m_mutex);
        m_running = false;
        for (Idle* idle : m_idle) idle->wake.release();
        m_idle.clear();
    }

private:
    struct Idle {
        std::binary_semaphore wake{0};
        std::unique_ptr<WorkItem> item;
    };

    Mutex m_mutex;
    std::deque<std::unique_ptr<WorkItem>> m_queue GUARDED_BY(m_mutex);
    //! Waiting workers, the most recently idle last: it is handed the next item while its caches
    //! are still warm. A worker's Idle is its own again once it is woken.
    std::vector<Idle*> m_idle GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex){true};
    const size_t m_max_depth;
};

/** The work item of one dispatched request. */
class HTTPWorkItem final : public HTTPClosure
{
public:
    HTTPWorkItem(std::unique_ptr<HTTPRequest> req, std::string path, HTTPRequestHandler func)
        : req{std::move(req)}, path{std::move(path)}, func{std::move(func)} {}
    /** Runs the handler; an escaping exception becomes 500 with its text when nothing was replied. */
    void operator()() override;

    std::unique_ptr<HTTPRequest> req;

private:
    std::string path;
    HTTPRequestHandler func;
};

/** Counts per connection the requests whose replies are not yet completely sent. */
class HTTPConnectionTracker
{
public:
    void AddRequest(evhttp_request* req);
    void RemoveRequest(evhttp_request* req);
    void RemoveConnection(evhttp_connection* conn);
    size_t ActiveConnectionCount();
    void WaitUntilNoConnections();

private:
    Mutex m_mutex;
    std::condition_variable m_cond;
    std::unordered_map<const evhttp_connection*, uint64_t> m_tracker GUARDED_BY(m_mutex);
};

/** The most connections the server holds at once, its share of the descriptors; 0 (the default)
 *  for no cap. Read by InitHTTPServer. */
void SetHTTPConnectionShare(size_t max_connections);
[[nodiscard]] bool InitHTTPServer(const util::SignalInterrupt& interrupt);
void StartHTTPServer();
void InterruptHTTPServer();
void StopHTTPServer();

/** Re-applies the body limit on the event thread when the block-weight limit has changed. */
void RefreshHTTPMaxBodySize();
/** Applies CurrentMaxRequestBodySize (consensus/weight_limit.h) to `http`. */
[[nodiscard]] bool ApplyHTTPMaxBodySize(evhttp* http);
void SetLibeventDebugLogging(bool enable);
event_base* GetHTTPEventBase();
/** Local ports bound by the server, in binding order (port 0 in -rpcport binds an ephemeral one). */
std::vector<uint16_t> GetHTTPBoundPorts();

#endif // HALMIRET_HTTP_HTTPSERVER_H
