// JSON-RPC over the node's HTTP server on loopback, held against a bare libevent server in the
// same run: 16 keep-alive connections in a closed loop send "uptime" or "getblockcount" (and the
// same request to the bare server, which echoes the body), reporting requests per second and
// the latency quantiles. Two overload cases beside them: with one worker and a work queue of one,
// both held by requests that wait, every further request must be refused with 503 quickly and
// without memory growing; and a stream of 100 wrong passwords a second, each answered 401 after
// the login pause, must barely slow the good clients. Batches last: ten cheap calls per request
// under the same load, and one batch of 10,000 block answers whose peak memory is held against
// the size of its reply.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/http_bench_util.h>
#include <bench/wallet_rpc_bench.h>
#include <http/httprpc.h>
#include <http/httpserver.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <test/util/http_client.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <validation.h>

#include <benchmark/benchmark.h>
#include <event2/thread.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bench_http::Clock;
using bench_http::KeepAliveLoad;
using bench_http::LoadStats;
using namespace std::chrono_literals;

constexpr size_t CONNECTIONS{16};
// Two client threads of eight connections each, as `wrk -t2 -c16` would drive them.
constexpr size_t CLIENT_THREADS{2};
constexpr auto WINDOW{250ms};
constexpr auto WARM_UP{100ms};
const uint64_t REJECTS{bench::Scaled<uint64_t>(10'000, 200)};
// Every refusal logs a warning; before logging starts (as here) the lines fill the logger's
// early buffer up to its cap, which these refusals reach first, so that the figure is the
// server's memory and not that buffer's. A node writes the lines to its log file instead.
const uint64_t REJECTS_WARM_UP{bench::Scaled<uint64_t>(20'000, 400)};
constexpr int BAD_LOGINS_PER_SECOND{100};
// The pause before a failed login is answered.
constexpr auto FAILED_LOGIN_PAUSE{250ms};

const std::string USER{"bench"};
const std::string PASSWORD{"b3nch-pa55word"};

std::string RpcRequest(const std::string& method, const std::string& password = PASSWORD)
{
    return bench_http::PostRequest("/", R"({"jsonrpc":"2.0","method":")" + method + R"(","id":1})",
                                   {"Authorization: Basic " + Base64Encode(USER + ":" + password)});
}

// Requests per second of the bare server in this run, so that the node's figures can be given
// as a share of it; zero until the echo benchmark has run.
double g_echo_per_second{0};

/** A chain state at the genesis block behind the node's HTTP server with the JSON-RPC endpoint
 *  and the chain commands, logging in as USER with PASSWORD. */
class HttpBenchNode
{
public:
    explicit HttpBenchNode(std::map<std::string, std::vector<std::string>> options)
        : m_params{MakeRegTestParams({})}, m_dir{UniqueTempPath("halmiret_bench_http_")}
    {
        static const bool registered{(RegisterBlockchainRpcCommands(g_rpc_table), true)};
        (void)registered;
        fs::create_directories(m_dir / "blocks");
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt, ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        {
            LOCK(::cs_main);
            StartChainAtGenesis(*m_node.chainman, nullptr);
        }
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        ResetRPCAuthenticationForTesting();
        options.emplace("-rpcuser", std::vector{USER});
        options.emplace("-rpcpassword", std::vector{PASSWORD});
        m_server.emplace(options);
        if (!m_server->ok() || !StartHTTPRPC(std::any{&m_node})) throw std::runtime_error("HTTP RPC server did not start");
    }
    ~HttpBenchNode()
    {
        InterruptHTTPServer();
        StopHTTPRPC();
        // Timers made through this server's timer service live on its event loop: they go
        // before it does, as at the node's shutdown, or a later timer call frees them on a
        // loop that is gone.
        ClearRpcTimers();
        m_server.reset();
        ResetRPCAuthenticationForTesting();
        m_node.chainman.reset();
        fs::remove_all(m_dir);
    }
    HttpBenchNode(const HttpBenchNode&) = delete;
    HttpBenchNode& operator=(const HttpBenchNode&) = delete;

    uint16_t Port() const { return m_server->port(); }

    /** Writes the genesis block to the block files, so that getblock can serve it; its hash. */
    uint256 StoreGenesisBlock()
    {
        LOCK(::cs_main);
        node::BlockManager& blockman{m_node.chainman->m_blockman};
        CBlockIndex* genesis{m_node.chainman->ActiveChain().Tip()};
        const FlatFilePos pos{blockman.WriteBlock(m_params->GenesisBlock(), 0)};
        genesis->nFile = pos.nFile;
        genesis->nDataPos = pos.nPos;
        genesis->nStatus |= BLOCK_HAVE_DATA;
        return genesis->GetBlockHash();
    }

private:
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_node;
    std::optional<test::TestHttpServer> m_server;
};

void ReportLoad(benchmark::State& state, LoadStats& stats, const std::string& prefix = "")
{
    state.counters[prefix + "req_per_s"] = stats.PerSecond();
    state.counters[prefix + "p50_ms"] = stats.QuantileMs(0.50);
    state.counters[prefix + "p99_ms"] = stats.QuantileMs(0.99);
}

/** The closed-loop load for as many windows as the benchmark runs; requests per second. */
double DriveLoad(benchmark::State& state, uint16_t port, const std::string& request)
{
    KeepAliveLoad load{port, request, CONNECTIONS, CLIENT_THREADS, 200};
    load.Run(WARM_UP);
    LoadStats total;
    const auto cpu_start{bench_http::ProcessCpuTime()};
    for (auto _ : state) total.Add(load.Run(WINDOW));
    // Server and client threads together; the clients' share is the same for every server.
    state.counters["cpu_us_per_req"] = static_cast<double>((bench_http::ProcessCpuTime() - cpu_start).count()) / static_cast<double>(total.replies);
    ReportLoad(state, total);
    return total.PerSecond();
}

void Echo16Conn(benchmark::State& state)
{
    try {
        evthread_use_pthreads();
        bench_http::EchoServer echo;
        g_echo_per_second = DriveLoad(state, echo.Port(), RpcRequest("getblockcount"));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void Rpc16Conn(benchmark::State& state, const std::string& method)
{
    try {
        HttpBenchNode node{{}};
        const double per_second{DriveLoad(state, node.Port(), RpcRequest(method))};
        if (g_echo_per_second > 0) state.counters["of_echo_pct"] = 100 * per_second / g_echo_per_second;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

/** getblockcount under the same load while a wallet rescan holds the wallet's lock-state mutex
 *  and a relock of that wallet has fallen due: the relock must not hold up the server. */
void RpcDuringRescan(benchmark::State& state)
{
    try {
        HttpBenchNode node{{}};
        bench_wallet::RescanWithDueRelock rescan;
        DriveLoad(state, node.Port(), RpcRequest("getblockcount"));
        state.counters["relock_waited"] = rescan.RelockWaiting() ? 1 : 0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Holds the HTTP workers of the server in a handler until opened, so that the queue can be kept
// full for as long as a benchmark needs.
class HeldHandler
{
public:
    explicit HeldHandler(const std::string& prefix) : m_prefix{prefix}
    {
        RegisterHTTPHandler(m_prefix, true, [this](HTTPRequest* req, const std::string&) {
            std::unique_lock lock{m_mutex};
            ++m_entered;
            m_cond.notify_all();
            m_cond.wait(lock, [&] { return m_open; });
            req->WriteReply(200);
            return true;
        });
    }
    ~HeldHandler()
    {
        Open();
        UnregisterHTTPHandler(m_prefix, true);
    }
    HeldHandler(const HeldHandler&) = delete;
    HeldHandler& operator=(const HeldHandler&) = delete;

    void WaitEntered(int n)
    {
        std::unique_lock lock{m_mutex};
        m_cond.wait(lock, [&] { return m_entered >= n; });
    }
    void Open()
    {
        std::lock_guard lock{m_mutex};
        m_open = true;
        m_cond.notify_all();
    }

private:
    const std::string m_prefix;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_entered{0};
    bool m_open{false};
};

/** Reads one reply from a connection on which a request is outstanding; its status. */
int AwaitStatus(int fd)
{
    bench_http::ReplyScanner reply;
    char buffer[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) throw std::runtime_error("no reply within 10 s");
        const ssize_t n{::recv(fd, buffer, sizeof(buffer), 0)};
        if (n <= 0) throw std::runtime_error("the server closed a connection");
        if (reply.Feed(buffer, static_cast<size_t>(n))) return reply.status;
    }
}

void WorkQueue1Reject(benchmark::State& state)
{
    try {
        HttpBenchNode node{{{"-rpcthreads", {"1"}}, {"-rpcworkqueue", {"1"}}}};
        HeldHandler held{"/held"};
        const std::string held_request{bench_http::PostRequest("/held", "")};
        // The first held request occupies the only worker, the second the only queue place.
        const int busy_fd{bench_http::ConnectLoopback(node.Port())};
        const int queued_fd{bench_http::ConnectLoopback(node.Port())};
        bench_http::SendAll(busy_fd, held_request);
        held.WaitEntered(1);
        bench_http::SendAll(queued_fd, held_request);
        std::this_thread::sleep_for(100ms);

        uint64_t rss_before{0}, rss_after{0};
        LoadStats rejects;
        {
            KeepAliveLoad load{node.Port(), RpcRequest("uptime"), CONNECTIONS, 1, 503};
            // Connection buffers, allocator arenas and the early log buffer settle first.
            load.Run(60s, REJECTS_WARM_UP);
            rss_before = bench_http::ResidentBytes();
            for (auto _ : state) rejects.Add(load.Run(60s, REJECTS));
            rss_after = bench_http::ResidentBytes();
        }
        held.Open();
        const int busy_status{AwaitStatus(busy_fd)};
        const int queued_status{AwaitStatus(queued_fd)};
        ::close(busy_fd);
        ::close(queued_fd);
        if (busy_status != 200 || queued_status != 200) throw std::runtime_error("a held request was not answered 200");

        state.counters["rejects"] = static_cast<double>(rejects.replies);
        state.counters["p99_ms"] = rejects.QuantileMs(0.99);
        state.counters["max_ms"] = rejects.MaxMs();
        state.counters["rss_growth_kB"] = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1024;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

/** Wrong passwords at a steady rate, each on a connection of its own (the reply comes only after
 *  the login pause, so one connection could not keep the rate). */
class BadLoginFlood
{
public:
    BadLoginFlood(uint16_t port, int per_second)
        : m_port{port}, m_request{RpcRequest("getblockcount", "wrong")}, m_period{std::chrono::nanoseconds{1s} / per_second}
    {
        // Each connection asks to be closed once answered.
        m_request.insert(m_request.find("\r\n") + 2, "Connection: close\r\n");
    }

    /** Sends until `stop` is set, then waits for every reply; the number of 401 replies.
     *  Throws on any other reply. */
    uint64_t Run(const std::atomic<bool>& stop)
    {
        struct Pending {
            int fd;
            bench_http::ReplyScanner reply;
        };
        std::vector<Pending> pending;
        Clock::time_point next{Clock::now()};
        uint64_t refused{0};
        char buffer[4096];
        try {
            while (!stop.load() || !pending.empty()) {
                for (const Clock::time_point now{Clock::now()}; !stop.load() && now >= next; next += m_period) {
                    pending.push_back({bench_http::ConnectLoopback(m_port), {}});
                    bench_http::SendAll(pending.back().fd, m_request);
                }
                std::vector<pollfd> polls;
                for (const Pending& p : pending) polls.push_back({p.fd, POLLIN, 0});
                const auto wait{std::chrono::ceil<std::chrono::milliseconds>(std::max(next - Clock::now(), Clock::duration{0}))};
                ::poll(polls.data(), polls.size(), static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 10)));
                for (size_t i = polls.size(); i-- > 0;) {
                    if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n{::recv(pending[i].fd, buffer, sizeof(buffer), 0)};
                    if (n <= 0) throw std::runtime_error("a bad login's connection closed without a reply");
                    if (!pending[i].reply.Feed(buffer, static_cast<size_t>(n))) continue;
                    if (pending[i].reply.status != 401) throw std::runtime_error("a bad login got status " + std::to_string(pending[i].reply.status));
                    ++refused;
                    ::close(pending[i].fd);
                    pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
                }
            }
        } catch (...) {
            for (const Pending& p : pending) ::close(p.fd);
            throw;
        }
        return refused;
    }

private:
    const uint16_t m_port;
    std::string m_request;
    const Clock::duration m_period;
};

void BadLoginFlood100(benchmark::State& state)
{
    try {
        HttpBenchNode node{{}};
        KeepAliveLoad good{node.Port(), RpcRequest("getblockcount"), CONNECTIONS, CLIENT_THREADS, 200};
        BadLoginFlood flood{node.Port(), BAD_LOGINS_PER_SECOND};
        good.Run(WARM_UP);
        LoadStats quiet, flooded;
        uint64_t refused{0};
        Clock::duration flooding{};
        // Quiet and flooded windows alternate, so that a change in the machine's load falls on
        // both. A flooded window is measured once the first refusals are due, so that sending
        // and refusing both weigh on it, as in a steady flood; a quiet one after the same lead
        // of unmeasured load, so that neither starts from idle.
        for (auto _ : state) {
            good.Run(FAILED_LOGIN_PAUSE);
            quiet.Add(good.Run(WINDOW));
            std::atomic<bool> stop{false};
            std::exception_ptr flood_error;
            const Clock::time_point flood_start{Clock::now()};
            std::thread attacker{[&] {
                try {
                    refused += flood.Run(stop);
                } catch (...) {
                    flood_error = std::current_exception();
                }
            }};
            good.Run(FAILED_LOGIN_PAUSE);
            flooded.Add(good.Run(WINDOW));
            stop = true;
            flooding += Clock::now() - flood_start;
            attacker.join();
            if (flood_error) std::rethrow_exception(flood_error);
        }
        ReportLoad(state, quiet, "quiet_");
        ReportLoad(state, flooded, "flood_");
        state.counters["bad_logins_per_s"] = static_cast<double>(refused) / std::chrono::duration<double>(flooding).count();
        state.counters["loss_pct"] = 100 * (1 - flooded.PerSecond() / quiet.PerSecond());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

/** The peak resident set since the last ResetPeakResident, from /proc; 0 when unreadable. */
uint64_t PeakResidentBytes()
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

/** Lowers the recorded peak to the present resident set; false where the kernel cannot. */
bool ResetPeakResident()
{
    std::ofstream clear{"/proc/self/clear_refs"};
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

/** A batch of `count` copies of one call, each with its own id. */
std::string BatchBody(size_t count, const std::string& method, const std::string& params)
{
    std::string body{"["};
    for (size_t i = 0; i < count; ++i) {
        if (i) body += ',';
        body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":")" + method + R"(","params":)" + params + "}";
    }
    return body + "]";
}

/** Sends one request on a fresh connection and reads the whole reply, keeping only its head;
 *  the body size. Throws on a status other than 200. */
size_t AwaitReplySize(uint16_t port, const std::string& request)
{
    const int fd{bench_http::ConnectLoopback(port)};
    bench_http::ReplyScanner reply;
    try {
        bench_http::SendAll(fd, request);
        std::vector<char> buffer(1 << 16);
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 120'000) <= 0) throw std::runtime_error("no reply within 120 s");
            const ssize_t n{::recv(fd, buffer.data(), buffer.size(), 0)};
            if (n <= 0) throw std::runtime_error("the server closed the connection");
            if (reply.Feed(buffer.data(), static_cast<size_t>(n))) break;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (reply.status != 200) throw std::runtime_error("status " + std::to_string(reply.status));
    return reply.body_size;
}

/**
 * One batch of 10,000 "getblock <genesis> 2" calls. The server's peak memory while it builds and
 * sends the reply, above the resident set before the request, must stay within 1.5 times the
 * reply's size: a batch is answered from text, not from a tree of values several times larger.
 */
void GetBlockV2Batch10k(benchmark::State& state)
{
    try {
        HttpBenchNode node{{}};
        const uint256 hash{node.StoreGenesisBlock()};
        const std::string request{bench_http::PostRequest(
            "/", BatchBody(bench::Scaled(10'000, 100), "getblock", "[\"" + hash.GetHex() + "\",2]"),
            {"Authorization: Basic " + Base64Encode(USER + ":" + PASSWORD)})};
        // One small batch first, so that threads, connection buffers and caches exist already.
        (void)AwaitReplySize(node.Port(), bench_http::PostRequest("/", BatchBody(10, "getblock", "[\"" + hash.GetHex() + "\",2]"),
                                                                  {"Authorization: Basic " + Base64Encode(USER + ":" + PASSWORD)}));
        double worst_ratio{0};
        uint64_t worst_growth{0};
        size_t reply_size{0};
        for (auto _ : state) {
            const uint64_t before{bench_http::ResidentBytes()};
            if (!ResetPeakResident()) throw std::runtime_error("cannot reset the peak resident set (/proc/self/clear_refs)");
            reply_size = AwaitReplySize(node.Port(), request);
            const uint64_t peak{PeakResidentBytes()};
            const uint64_t growth{peak > before ? peak - before : 0};
            worst_growth = std::max(worst_growth, growth);
            worst_ratio = std::max(worst_ratio, static_cast<double>(growth) / static_cast<double>(reply_size));
        }
        state.counters["reply_MB"] = static_cast<double>(reply_size) / 1e6;
        state.counters["peak_growth_MB"] = static_cast<double>(worst_growth) / 1e6;
        state.counters["growth_per_reply_byte"] = worst_ratio;
        // Reported, not enforced by failing: a failed benchmark would hide the figures.
        state.counters["within_1.5x"] = worst_ratio <= 1.5 ? 1 : 0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

/** Small batches, the everyday kind: ten cheap calls per request over 16 keep-alive connections. */
void GetBlockCountBatch10(benchmark::State& state)
{
    try {
        HttpBenchNode node{{}};
        const std::string request{bench_http::PostRequest("/", BatchBody(10, "getblockcount", "[]"),
                                                          {"Authorization: Basic " + Base64Encode(USER + ":" + PASSWORD)})};
        const double per_second{DriveLoad(state, node.Port(), request)};
        if (g_echo_per_second > 0) state.counters["of_echo_pct"] = 100 * per_second / g_echo_per_second;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The bare server first: the node's figures are given as a share of it.
BENCHMARK(Echo16Conn)
    ->Name("HttpRpc/echo_16conn")
    ->Iterations(bench::Iterations(8))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Rpc16Conn, uptime, std::string{"uptime"})
    ->Name("HttpRpc/uptime_16conn")
    ->Iterations(bench::Iterations(8))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Rpc16Conn, getblockcount, std::string{"getblockcount"})
    ->Name("HttpRpc/getblockcount_16conn")
    ->Iterations(bench::Iterations(8))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RpcDuringRescan)
    ->Name("HttpRpc/getblockcount_during_rescan")
    ->Iterations(bench::Iterations(8))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(WorkQueue1Reject)
    ->Name("HttpRpc/workqueue1_reject")
    ->Iterations(bench::Iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BadLoginFlood100)
    ->Name("HttpRpc/badlogin_flood")
    ->Iterations(bench::Iterations(12))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(GetBlockCountBatch10)
    ->Name("RPCBatch/getblockcount_10_16conn")
    ->Iterations(bench::Iterations(8))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(GetBlockV2Batch10k)
    ->Name("RPCBatch/getblock_v2_10k")
    ->Iterations(bench::Iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
