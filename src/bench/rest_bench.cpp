// REST serving over loopback, end to end through the node's HTTP server: a stored full-weight
// block (about 2.4 MB, mostly witness data) as .bin and .hex over 4 keep-alive connections, and
// 2000 headers in one request, as bytes and as JSON. Beside them, in the same run, a bare libevent HTTP server that
// answers every request with a static body of the block's size: the ceiling the node's server
// can be held against.

#include <bench/bench_util.h>
#include <bench/http_bench_util.h>
#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rest.h>
#include <rpc/server.h>
#include <test/util/http_client.h>
#include <util/fs.h>
#include <util/serialize.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>
#include <event2/thread.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t REST_CONNECTIONS{4};
constexpr int HEADER_CHAIN{2100};
constexpr size_t WITNESS_TXS{20};
constexpr size_t WITNESS_BYTES{118'000};

/** WITNESS_TXS transactions of one input with a large witness item: about 2.4 million weight
 *  units. Never validated: the REST block replies only read what is stored. */
CBlock MakeFullWeightBlock(const CBlockIndex& prev, const Consensus::Params& params)
{
    CBlock block{BlockAfter(prev, params)};
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_1;
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, params), KeyHashOutput(1));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (uint32_t t = 0; t < WITNESS_TXS; ++t) {
        CMutableTransaction tx;
        uint256 funding;
        funding.data()[0] = static_cast<unsigned char>(t);
        CTxIn in;
        in.prevout = COutPoint{Txid::FromUint256(funding), 0};
        in.scriptWitness.stack = {std::vector<unsigned char>(WITNESS_BYTES, static_cast<unsigned char>(t))};
        tx.vin.push_back(in);
        tx.vout.emplace_back(100'000, KeyHashOutput(static_cast<unsigned char>(t)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.txcount = static_cast<uint32_t>(block.vtx.size());
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

/** N keep-alive loopback connections driven from one thread: a request goes out on each, then
 *  every reply is read whole. */
class LoopbackClients
{
public:
    LoopbackClients(uint16_t port, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            const int fd{test::ConnectLoopback(port)};
            if (fd < 0) throw std::runtime_error("cannot connect to the bench server");
            m_fds.push_back(fd);
        }
    }
    ~LoopbackClients()
    {
        for (int fd : m_fds) ::close(fd);
    }
    LoopbackClients(const LoopbackClients&) = delete;
    LoopbackClients& operator=(const LoopbackClients&) = delete;

    /** The body bytes received for one GET of `target` on every connection. */
    size_t GetOnEach(const std::string& target)
    {
        const std::string request{"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
        for (int fd : m_fds) {
            if (!test::SendAll(fd, request)) throw std::runtime_error("send failed");
        }
        std::vector<bench_http::ReplyScanner> replies(m_fds.size());
        size_t open{m_fds.size()};
        std::vector<pollfd> polls(m_fds.size());
        while (open > 0) {
            for (size_t i = 0; i < m_fds.size(); ++i) polls[i] = {m_fds[i], static_cast<short>(replies[i].done ? 0 : POLLIN), 0};
            if (::poll(polls.data(), polls.size(), 10'000) <= 0) throw std::runtime_error("no reply");
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n{::recv(m_fds[i], m_buffer.data(), m_buffer.size(), 0)};
                if (n <= 0) throw std::runtime_error("connection closed");
                if (replies[i].Feed(m_buffer.data(), static_cast<size_t>(n))) --open;
            }
        }
        size_t total{0};
        for (const bench_http::ReplyScanner& reply : replies) {
            if (reply.status != 200) throw std::runtime_error("status " + std::to_string(reply.status));
            total += reply.body_size;
        }
        return total;
    }

private:
    std::vector<int> m_fds;
    std::vector<char> m_buffer = std::vector<char>(1 << 20);
};

/** A chain of HEADER_CHAIN header-only entries with the full-weight block on top, stored, behind
 *  the node's HTTP server with REST. */
class RestBenchNode
{
public:
    RestBenchNode() : m_params{MakeRegTestParams({})}, m_dir{UniqueTempPath("halmiret_bench_rest_")}
    {
        fs::create_directories(m_dir / "blocks");
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt, ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        {
            LOCK(::cs_main);
            ChainstateManager& chainman{*m_node.chainman};
            CBlockIndex* tip{StartChainAtGenesis(chainman, nullptr)};
            CBlockIndex* best{tip};
            for (int h = 1; h < HEADER_CHAIN; ++h) {
                tip = chainman.m_blockman.InsertHeader(BlockAfter(*tip, m_params->GetConsensus()), best);
                tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
            }
            m_block = MakeFullWeightBlock(*tip, m_params->GetConsensus());
            tip = StoreBlock(chainman.m_blockman, m_block, best);
            tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
            chainman.ActiveChainstate().m_chain.SetTipIndex(tip);
            m_block_hash = tip->GetBlockHash().GetHex();
            m_headers_base = chainman.ActiveChain()[1]->GetBlockHash().GetHex();
        }
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        m_server.emplace(std::map<std::string, std::vector<std::string>>{});
        if (!m_server->ok()) throw std::runtime_error("HTTP server did not start");
        StartREST(std::any{&m_node});
    }
    ~RestBenchNode()
    {
        StopREST();
        m_server.reset();
        m_node.chainman.reset();
        fs::remove_all(m_dir);
    }

    uint16_t Port() const { return m_server->port(); }
    const std::string& BlockHash() const { return m_block_hash; }
    const std::string& HeadersBase() const { return m_headers_base; }
    size_t BlockSize() const { return CheckedSerializeSize(m_block, TX_WITH_WITNESS); }

private:
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_node;
    std::optional<test::TestHttpServer> m_server;
    CBlock m_block;
    std::string m_block_hash;
    std::string m_headers_base;
};

void Serve(benchmark::State& state, uint16_t port, const std::string& target, size_t connections)
{
    LoopbackClients clients{port, connections};
    size_t bytes{0};
    for (auto _ : state) bytes += clients.GetOnEach(target);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void RestBlockBin(benchmark::State& state)
{
    RestBenchNode node;
    Serve(state, node.Port(), "/rest/block/" + node.BlockHash() + ".bin", REST_CONNECTIONS);
    state.counters["block_MB"] = static_cast<double>(node.BlockSize()) / 1e6;
}

void RestBlockHex(benchmark::State& state)
{
    RestBenchNode node;
    Serve(state, node.Port(), "/rest/block/" + node.BlockHash() + ".hex", REST_CONNECTIONS);
}

void RestHeaders2000(benchmark::State& state)
{
    RestBenchNode node;
    Serve(state, node.Port(), "/rest/headers/2000/" + node.HeadersBase() + ".bin", 1);
}

void RestHeaders2000Json(benchmark::State& state)
{
    RestBenchNode node;
    Serve(state, node.Port(), "/rest/headers/2000/" + node.HeadersBase() + ".json", 1);
}

void EchoStaticBody(benchmark::State& state)
{
    // The same body size as the block, so the two figures compare directly.
    const size_t size{RestBenchNode{}.BlockSize()};
    evthread_use_pthreads();
    bench_http::EchoServer echo{std::string(size, 'x')};
    Serve(state, echo.Port(), "/", REST_CONNECTIONS);
}

BENCHMARK(EchoStaticBody)->Name("RestServing/echo_static_body_4conn")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RestBlockBin)->Name("RestServing/block_bin_4conn")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RestBlockHex)->Name("RestServing/block_hex_4conn")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RestHeaders2000)->Name("RestServing/headers_2000_bin")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RestHeaders2000Json)->Name("RestServing/headers_2000_json")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
