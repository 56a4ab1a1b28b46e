#include <http/httpserver.h>

#include <consensus/weight_limit.h>
#include <node/ui_interface.h>
#include <test/util/http_client.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using test::BuildRequest;
using test::RoundTrip;

namespace {

// A gate a handler blocks on until the test opens it, so the test controls what is in flight.
class Gate
{
public:
    void WaitOpen()
    {
        std::unique_lock lock{m_mutex};
        ++m_waiting;
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return m_open; });
    }
    void WaitForWaiters(int n)
    {
        std::unique_lock lock{m_mutex};
        m_cond.wait(lock, [&] { return m_waiting >= n; });
    }
    void Open()
    {
        std::lock_guard lock{m_mutex};
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_waiting{0};
    bool m_open{false};
};

// Registers test handlers for the lifetime of one test and removes them afterwards.
class HandlerScope
{
public:
    ~HandlerScope()
    {
        for (const auto& [prefix, exact] : m_registered) UnregisterHTTPHandler(prefix, exact);
    }
    void Add(const std::string& prefix, bool exact, HTTPRequestHandler handler)
    {
        RegisterHTTPHandler(prefix, exact, handler);
        m_registered.emplace_back(prefix, exact);
    }

private:
    std::vector<std::pair<std::string, bool>> m_registered;
};

HTTPRequestHandler Echo(const std::string& tag)
{
    return [tag](HTTPRequest* req, const std::string& path) {
        req->WriteReply(200, tag + "|" + path + "|" + RequestMethodString(req->GetRequestMethod()));
        return true;
    };
}

// Whether the server has closed the connection within `wait` (its reply, if any, read and dropped).
bool ClosedByServer(int fd, std::chrono::milliseconds wait)
{
    const auto deadline{std::chrono::steady_clock::now() + wait};
    while (true) {
        const auto left{
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n{::recv(fd, buf, sizeof(buf), 0)};
        if (n <= 0) return true;
    }
}

// Sets the server's connection share for one test.
class ConnectionShare
{
public:
    explicit ConnectionShare(size_t n) { SetHTTPConnectionShare(n); }
    ~ConnectionShare() { SetHTTPConnectionShare(0); }
};

} // namespace

TEST(HttpServer, DispatchTable)
{
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/", true, Echo("root"));
    handlers.Add("/wallet/", false, Echo("wallet"));
    handlers.Add("/a/", false, Echo("a"));
    handlers.Add("/a/b", false, Echo("ab")); // shadowed by the earlier, shorter prefix

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"GET", "/", 200, "root||GET"},
        {"POST", "/wallet/w1", 200, "wallet|w1|POST"},
        {"PUT", "/wallet/", 200, "wallet||PUT"},
        {"HEAD", "/a/x", 200, "a|x|HEAD"},
        {"GET", "/a/b/c?x=1", 200, "a|b/c?x=1|GET"},
        {"GET", "/wallet", 404, ""},
        {"GET", "/nothing", 404, ""},
        {"DELETE", "/", 405, ""},
    };
    for (const Case& c : cases) {
        const test::HttpReply reply{RoundTrip(server.port(), BuildRequest(c.method, c.target, ""))};
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
}

TEST(HttpServer, FaultyHandlersAreAnsweredAndWorkerSurvives)
{
    test::TestHttpServer server{{{"-rpcthreads", {"1"}}}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/throw", true, [](HTTPRequest*, const std::string&) -> bool { throw std::runtime_error("handler broke"); });
    handlers.Add("/throw-after-reply", true, [](HTTPRequest* req, const std::string&) -> bool {
        req->WriteReply(202, "done");
        throw std::runtime_error("late");
    });
    handlers.Add("/silent", true, [](HTTPRequest* req, const std::string&) {
        req->WriteHeader("X-Seen", "yes");
        return false;
    });
    handlers.Add("/ok", true, Echo("ok"));

    test::HttpReply reply{RoundTrip(server.port(), BuildRequest("GET", "/throw", ""))};
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "handler broke");
    EXPECT_EQ(reply.headers["content-type"], "text/plain");
    reply = RoundTrip(server.port(), BuildRequest("GET", "/throw-after-reply", ""));
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "done");
    reply = RoundTrip(server.port(), BuildRequest("GET", "/silent", ""));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Unhandled request");
    EXPECT_EQ(reply.headers["x-seen"], "yes");
    // The single worker is still there.
    reply = RoundTrip(server.port(), BuildRequest("GET", "/ok", ""));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok||GET");
}

TEST(HttpServer, FullWorkQueueRefusesAtOnce)
{
    test::TestHttpServer server{{{"-rpcthreads", {"1"}}, {"-rpcworkqueue", {"1"}}}};
    ASSERT_TRUE(server.ok());
    Gate gate;
    HandlerScope handlers;
    handlers.Add("/block", true, [&](HTTPRequest* req, const std::string&) {
        gate.WaitOpen();
        req->WriteReply(200, "released");
        return true;
    });
    auto first{std::async(std::launch::async, [&] { return RoundTrip(server.port(), BuildRequest("GET", "/block", "")); })};
    gate.WaitForWaiters(1);
    // The worker is busy: of two more requests one is queued and the other refused, whichever
    // the event thread sees second.
    auto second{std::async(std::launch::async, [&] { return RoundTrip(server.port(), BuildRequest("GET", "/block", "")); })};
    auto third{std::async(std::launch::async, [&] { return RoundTrip(server.port(), BuildRequest("GET", "/block", "")); })};
    std::future<test::HttpReply>* refused{nullptr};
    std::future<test::HttpReply>* queued{nullptr};
    while (!refused) {
        if (second.wait_for(std::chrono::milliseconds{5}) == std::future_status::ready) {
            refused = &second;
            queued = &third;
        } else if (third.wait_for(std::chrono::milliseconds{5}) == std::future_status::ready) {
            refused = &third;
            queued = &second;
        }
    }
    const test::HttpReply rejected{refused->get()};
    EXPECT_EQ(rejected.status, 503);
    EXPECT_EQ(rejected.body, "Work queue depth exceeded");
    gate.Open();
    EXPECT_EQ(first.get().body, "released");
    EXPECT_EQ(queued->get().body, "released");
}

TEST(HttpServer, ConcurrentKeepAliveRepliesReachTheirOwnRequests)
{
    // Replies from many workers are sent by the event thread in batches; none may go to the
    // wrong connection or be lost.
    test::TestHttpServer server{{{"-rpcthreads", {"4"}}}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/echo", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, req->ReadBody());
        return true;
    });
    constexpr int CLIENTS{8};
    constexpr int REQUESTS{200};
    std::vector<std::future<int>> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.push_back(std::async(std::launch::async, [&, c] {
            const int fd{test::ConnectLoopback(server.port())};
            if (fd < 0) return -1;
            int matched{0};
            for (int r = 0; r < REQUESTS; ++r) {
                const std::string body{"client " + std::to_string(c) + " request " + std::to_string(r)};
                const std::string request{"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
                if (!test::SendAll(fd, request)) break;
                const test::HttpReply reply{test::ReadReply(fd)};
                if (reply.status != 200 || reply.body != body) break;
                ++matched;
            }
            ::close(fd);
            return matched;
        }));
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), REQUESTS);
}

TEST(HttpServer, OversizedHeadersAndBodyRefusedServerStaysUp)
{
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/", true, Echo("root"));

    const test::HttpReply big_headers{RoundTrip(server.port(), BuildRequest("GET", "/", "", {"X-Filler: " + std::string(9000, 'a')}))};
    EXPECT_NE(big_headers.status, 200);

    // The whole oversized body is sent, as a client does: the refusal must reach it, as a
    // JSON-RPC error that names the limit, not as a connection cut off under its writes.
    const std::optional<int64_t> limit{CurrentMaxRequestBodySize()};
    ASSERT_TRUE(limit);
    const test::HttpReply big_body{RoundTrip(server.port(), BuildRequest("POST", "/", std::string(*limit + 1, '{')))};
    EXPECT_EQ(big_body.status, 413);
    EXPECT_EQ(big_body.headers.at("content-type"), "application/json");
    EXPECT_NE(big_body.body.find(R"("code":-32600)"), std::string::npos) << big_body.body;
    EXPECT_NE(big_body.body.find("limit of " + std::to_string(*limit) + " bytes"), std::string::npos) << big_body.body;
    const test::HttpReply at_limit{RoundTrip(server.port(), BuildRequest("POST", "/", std::string(*limit, 'x')))};
    EXPECT_EQ(at_limit.status, 200);

    const test::HttpReply after{RoundTrip(server.port(), BuildRequest("POST", "/", std::string(1000, 'x')))};
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "root||POST");
}

TEST(HttpServer, SlowClientClosedAfterTimeout)
{
    test::TestHttpServer server{{{"-rpcservertimeout", {"1"}}}};
    ASSERT_TRUE(server.ok());
    const int fd{test::ConnectLoopback(server.port())};
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n")); // never finished
    char c;
    ssize_t n;
    do {
        n = ::recv(fd, &c, 1, 0);
    } while (n > 0);
    EXPECT_EQ(n, 0); // closed by the server, not by us
    ::close(fd);
}

// A request that trickles keeps the idle time-out from ever firing; the header deadline closes it.
TEST(HttpServer, TricklingRequestClosedAtTheHeaderDeadline)
{
    test::TestHttpServer server{{{"-rpcservertimeout", {"2"}}}};
    ASSERT_TRUE(server.ok());
    const int fd{test::ConnectLoopback(server.port())};
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET / HTTP/1.1\r\n"));
    const auto started{std::chrono::steady_clock::now()};
    bool closed{false};
    while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds{10}) {
        closed = ClosedByServer(fd, std::chrono::milliseconds{500}) || !test::SendAll(fd, "X");
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{5});
    ::close(fd);
}

// With the share full, each newcomer takes the place of the longest-waiting unfinished request;
// a request sent whole is answered even while others keep flooding.
TEST(HttpServer, FullShareDisplacesTheOldestUnfinishedRequest)
{
    ConnectionShare share{4};
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/", true, Echo("root"));

    std::vector<int> partial;
    for (int i{0}; i < 4; ++i) {
        partial.push_back(test::ConnectLoopback(server.port()));
        ASSERT_GE(partial.back(), 0);
        ASSERT_TRUE(test::SendAll(partial.back(), "POST / HTTP/1.1\r\nHost: x\r\n"));
        // Accepted in this order: the server sees them one by one.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    const test::HttpReply whole{RoundTrip(server.port(), BuildRequest("POST", "/", "hi"))};
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(ClosedByServer(partial[0], std::chrono::seconds{2}));
    for (size_t i{1}; i < partial.size(); ++i)
        EXPECT_FALSE(ClosedByServer(partial[i], std::chrono::milliseconds{50})) << i;

    // A flood of newcomers displaces the rest, and the whole request still gets through.
    std::vector<int> flood;
    for (int i{0}; i < 16; ++i) {
        flood.push_back(test::ConnectLoopback(server.port()));
        ASSERT_GE(flood.back(), 0);
    }
    EXPECT_EQ(RoundTrip(server.port(), BuildRequest("POST", "/", "again")).status, 200);
    for (size_t i{1}; i < partial.size(); ++i) EXPECT_TRUE(ClosedByServer(partial[i], std::chrono::seconds{2})) << i;
    for (const int fd : partial) ::close(fd);
    for (const int fd : flood) ::close(fd);
}

TEST(HttpServer, ClientGoneBeforeReplyIsHarmless)
{
    test::TestHttpServer server{{{"-rpcthreads", {"1"}}}};
    ASSERT_TRUE(server.ok());
    Gate gate;
    HandlerScope handlers;
    handlers.Add("/block", true, [&](HTTPRequest* req, const std::string&) {
        gate.WaitOpen();
        req->WriteHeader("X-Late", "1");
        req->WriteReply(200, "late");
        return true;
    });
    handlers.Add("/ok", true, Echo("ok"));
    const int fd{test::ConnectLoopback(server.port())};
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, BuildRequest("GET", "/block", "")));
    gate.WaitForWaiters(1);
    ::close(fd);
    // Let the event thread see the close before the reply is written.
    const test::HttpReply probe{RoundTrip(server.port(), BuildRequest("GET", "/nothing", ""))};
    EXPECT_EQ(probe.status, 404);
    gate.Open();
    EXPECT_EQ(RoundTrip(server.port(), BuildRequest("GET", "/ok", "")).status, 200);
}

TEST(HttpServer, DelayedReplyFreesTheWorker)
{
    test::TestHttpServer server{{{"-rpcthreads", {"1"}}}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/slow", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReplyAfter(401, "later", std::chrono::seconds{1});
        return false;
    });
    handlers.Add("/ok", true, Echo("ok"));
    const int fd{test::ConnectLoopback(server.port())};
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, BuildRequest("GET", "/slow", "")));
    // With one worker, this is answered before the delayed reply only if that reply does not
    // hold the worker.
    EXPECT_EQ(RoundTrip(server.port(), BuildRequest("GET", "/ok", "")).status, 200);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1);
    const test::HttpReply slow{test::ReadReply(fd)};
    EXPECT_EQ(slow.status, 401);
    EXPECT_EQ(slow.body, "later");
    ::close(fd);
}

TEST(HttpServer, InterruptedServerRejects)
{
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    HandlerScope handlers;
    handlers.Add("/", true, Echo("root"));
    InterruptHTTPServer();
    EXPECT_EQ(RoundTrip(server.port(), BuildRequest("GET", "/", "")).status, 503);
}

TEST(HttpServerConfig, BadBindAndAllowOptionsFailCleanly)
{
    util::SignalInterrupt interrupt;
    struct Case {
        std::map<std::string, std::vector<std::string>> options;
        //! The error box shown, or "" when the failure is only logged.
        std::string shown;
    };
    const std::vector<Case> cases{
        {{{"-rpcallowip", {"1.2.3.4/33"}}, {"-rpcbind", {"127.0.0.1"}}, {"-rpcport", {"0"}}},
         "Invalid -rpcallowip subnet specification: 1.2.3.4/33. Valid values are a single IP (e.g. 1.2.3.4), a "
         "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all "
         "ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0."},
        {{{"-rpcallowip", {"127.0.0.1"}}, {"-rpcbind", {"127.0.0.1:99999"}}, {"-rpcport", {"0"}}}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> boxes;
        const boost::signals2::scoped_connection box = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [&boxes](const bilingual_str& message, const std::string& caption, unsigned int) {
                boxes.push_back(caption + "|" + message.original + "|" + message.translated);
                return false;
            });
        test::ForceOptions(c.options);
        EXPECT_FALSE(InitHTTPServer(interrupt));
        EXPECT_EQ(GetHTTPEventBase(), nullptr);
        StopHTTPServer();
        test::ClearForcedOptions();
        // Untranslated, with an empty caption.
        EXPECT_EQ(boxes, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{"|" + c.shown + "|" + c.shown});
    }
}

TEST(HttpServerConfig, BindNeedsBothOptions)
{
    // -rpcbind counts only together with -rpcallowip; otherwise the loopback defaults are bound
    // (both, or 127.0.0.1 alone on a host without IPv6), never the requested wildcard.
    util::SignalInterrupt interrupt;
    const std::string allowip_alone{"Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"};
    const std::vector<std::map<std::string, std::vector<std::string>>> cases{
        {{"-rpcport", {"0"}}},
        {{"-rpcport", {"0"}}, {"-rpcallowip", {"10.0.0.0/8"}}},
        {{"-rpcport", {"0"}}, {"-rpcbind", {"0.0.0.0", "127.0.0.1:1"}}},
    };
    for (const auto& options : cases) {
        const test::LogCapture log;
        test::ForceOptions(options);
        ASSERT_TRUE(InitHTTPServer(interrupt));
        const size_t bound{GetHTTPBoundPorts().size()};
        EXPECT_TRUE(bound == 1 || bound == 2) << bound;
        StopHTTPServer();
        test::ClearForcedOptions();
        // Only -rpcallowip without -rpcbind earns the warning.
        EXPECT_EQ(log.Text().find(allowip_alone) != std::string::npos, options.count("-rpcallowip") == 1) << log.Text();
    }
    test::ForceOptions({{"-rpcport", {"0"}}, {"-rpcallowip", {"127.0.0.1"}}, {"-rpcbind", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}}});
    ASSERT_TRUE(InitHTTPServer(interrupt));
    EXPECT_EQ(GetHTTPBoundPorts().size(), 3U);
    StopHTTPServer();
    test::ClearForcedOptions();
}

TEST(HttpServerConfig, PartialBindReleasesEverything)
{
    // Occupy a port, then ask for a free one plus the occupied one.
    test::TestHttpServer holder{{}};
    ASSERT_TRUE(holder.ok());
    const uint16_t busy{holder.port()};
    holder.Stop();
    const int blocker{::socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_GE(blocker, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(busy);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    util::SignalInterrupt interrupt;
    test::ForceOptions({{"-rpcallowip", {"127.0.0.1"}}, {"-rpcbind", {"127.0.0.1", "127.0.0.1:" + std::to_string(busy)}}, {"-rpcport", {"0"}}});
    EXPECT_FALSE(InitHTTPServer(interrupt));
    EXPECT_TRUE(GetHTTPBoundPorts().empty());
    StopHTTPServer();
    test::ClearForcedOptions();
    ::close(blocker);
}

TEST(HttpUri, QueryParameters)
{
    const std::string uri{"/rest/mempool/contents.json?verbose=false&mempool_sequence=true"};
    EXPECT_EQ(GetUriQueryParameter(uri, "verbose"), "false");
    EXPECT_EQ(GetUriQueryParameter(uri, "count"), std::nullopt);
    EXPECT_EQ(GetUriQueryParameter("/x?a=1&a=2", "a"), "1");
    EXPECT_EQ(GetUriQueryParameter("/x", "a"), std::nullopt);
    EXPECT_THROW(GetUriQueryParameter("/x?a=1 2", "a"), std::runtime_error);
    EXPECT_EQ(RequestMethodString(HTTPRequest::UNKNOWN), "unknown");
}

namespace {

// An item that records its number when run and, when given a gate, waits on it first.
class RecordingItem final : public HTTPClosure
{
public:
    RecordingItem(int number, std::vector<int>& log, std::mutex& mutex, Gate* gate = nullptr)
        : m_number{number}, m_log{log}, m_mutex{mutex}, m_gate{gate} {}
    void operator()() override
    {
        if (m_gate) m_gate->WaitOpen();
        if (m_number < 0) throw std::runtime_error("item failed");
        std::lock_guard lock{m_mutex};
        m_log.push_back(m_number);
    }

private:
    int m_number;
    std::vector<int>& m_log;
    std::mutex& m_mutex;
    Gate* m_gate;
};

// Workers over a queue; items may be held on the fixture's gate, which Stop opens first, so a
// failed assertion cannot leave a worker waiting forever.
struct QueueFixture {
    Gate gate;
    WorkQueue<HTTPClosure> queue;
    std::vector<std::thread> workers;
    std::vector<int> log;
    std::mutex mutex;

    QueueFixture(size_t depth, int threads) : queue{depth}
    {
        for (int i = 0; i < threads; ++i) workers.emplace_back([this] { queue.Run(); });
    }
    ~QueueFixture() { Stop(); }
    bool Add(int number, bool held = false)
    {
        std::unique_ptr<HTTPClosure> item{std::make_unique<RecordingItem>(number, log, mutex, held ? &gate : nullptr)};
        return queue.Enqueue(item);
    }
    void Stop()
    {
        gate.Open();
        queue.Interrupt();
        for (std::thread& t : workers) t.join();
        workers.clear();
    }
};

} // namespace

TEST(HttpWorkQueue, OnlyItemsWaitingForABusyWorkerCountTowardsTheDepth)
{
    QueueFixture f{/*depth=*/1, /*threads=*/3};
    // Each held item is taken by a worker before the next is added: three run at a depth of one.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.Add(100 + i, /*held=*/true));
        f.gate.WaitForWaiters(i + 1);
    }
    // With every worker busy, one item waits and the next is refused, staying with its owner.
    EXPECT_TRUE(f.Add(1));
    std::unique_ptr<HTTPClosure> refused{std::make_unique<RecordingItem>(2, f.log, f.mutex)};
    EXPECT_FALSE(f.queue.Enqueue(refused));
    EXPECT_TRUE(refused);
    f.Stop();
    // Completion order across workers is free; the single-worker case below checks the order.
    std::sort(f.log.begin(), f.log.end());
    EXPECT_EQ(f.log, (std::vector<int>{1, 100, 101, 102}));
}

TEST(HttpWorkQueue, OneWorkerRunsInOrderSurvivesAThrowingItemAndDrainsOnInterrupt)
{
    QueueFixture f{/*depth=*/8, /*threads=*/1};
    ASSERT_TRUE(f.Add(0, /*held=*/true));
    f.gate.WaitForWaiters(1);
    for (int i : {1, -1, 2, 3}) ASSERT_TRUE(f.Add(i));
    // Interrupted with four items waiting: they still run, then the worker returns.
    f.queue.Interrupt();
    std::unique_ptr<HTTPClosure> late{std::make_unique<RecordingItem>(9, f.log, f.mutex)};
    EXPECT_FALSE(f.queue.Enqueue(late));
    EXPECT_TRUE(late);
    f.Stop();
    EXPECT_EQ(f.log, (std::vector<int>{0, 1, 2, 3}));
}

TEST(HttpWorkQueue, InterruptReleasesIdleWorkers)
{
    QueueFixture f{/*depth=*/1, /*threads=*/4};
    ASSERT_TRUE(f.Add(1));
    // Joins only if every idle worker is woken and returns.
    f.Stop();
    EXPECT_EQ(f.log, std::vector<int>{1});
}
