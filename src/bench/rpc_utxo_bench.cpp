// The walks over the coin set and the filter matching of the scans: gettxoutsetinfo "none" and
// "muhash" and scantxoutset through a command table over a warm in-memory coins database of one
// million coins, and the scanblocks match of ten scripts against 10,000 block filters.

#include <bench/bench_util.h>
#include <blockfilter.h>
#include <coins/coins.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/hex.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t COIN_COUNT{1'000'000};
constexpr uint32_t OUTPUTS_PER_TX{2};

/** The key-hash script of coin `i`: 20 bytes spread from the index. */
CScript CoinScript(uint32_t i)
{
    std::vector<unsigned char> program(20, 0x5a);
    program[0] = static_cast<unsigned char>(i);
    program[1] = static_cast<unsigned char>(i >> 8);
    program[2] = static_cast<unsigned char>(i >> 16);
    return CScript() << OP_0 << program;
}

/** A chain state at the genesis block over an in-memory coins database holding COIN_COUNT coins
 *  (two outputs per transaction id), with the coin-set and scan commands. Built once. */
class CoinSetNode
{
public:
    CoinSetNode() : m_params{MakeRegTestParams({})}, m_dir{UniqueTempPath("halmiret_bench_rpc_utxo_")}
    {
        fs::create_directories(m_dir / "blocks");
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt, ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        LOCK(::cs_main);
        const CBlockIndex* genesis = StartChainAtGenesis(*m_node.chainman, nullptr);
        CCoinsViewDB& db = m_node.chainman->ActiveChainstate().CoinsDB();
        CCoinsViewCache fill{&db};
        for (uint32_t i = 0; i < COIN_COUNT; ++i) {
            uint256 hash;
            const uint32_t tx = i / OUTPUTS_PER_TX;
            // Ids spread over the whole range, as real ones are.
            const uint32_t spread = tx * 2654435761u;
            std::memcpy(hash.data(), &spread, sizeof(spread));
            std::memcpy(hash.data() + 4, &tx, sizeof(tx));
            fill.AddCoin(COutPoint{Txid::FromUint256(hash), i % OUTPUTS_PER_TX}, Coin{CTxOut{1000 + i, CoinScript(i)}, 0, false}, false);
        }
        fill.SetBestBlockHash(genesis->GetBlockHash());
        if (!fill.FlushToBase()) throw std::runtime_error("coin write failed");
        RegisterBlockchainUtxoRpcCommands(m_table);
        RegisterBlockchainScanRpcCommands(m_table);
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
    ~CoinSetNode()
    {
        m_node.chainman.reset();
        fs::remove_all(m_dir);
    }

    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.method = method;
        if (!request.params.Parse(params)) throw std::runtime_error("bad params");
        request.context = &m_node;
        return m_table.execute(request);
    }

private:
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

CoinSetNode& Node()
{
    static CoinSetNode node;
    return node;
}

void CoinSetCall(benchmark::State& state, const std::string& method, const std::string& params)
{
    CoinSetNode& node = Node();
    try {
        node.Call(method, params); // warm the database's caches
    } catch (const UniValue& error) {
        state.SkipWithError(error.Serialize().c_str());
        return;
    }
    for (auto _ : state) {
        UniValue result = node.Call(method, params);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{COIN_COUNT});
}

void GetTxoutsetInfoNone(benchmark::State& state) { CoinSetCall(state, "gettxoutsetinfo", "[\"none\"]"); }
void GetTxoutsetInfoMuhash(benchmark::State& state) { CoinSetCall(state, "gettxoutsetinfo", "[\"muhash\"]"); }
void ScanTxoutset(benchmark::State& state)
{
    // Ten scripts, one of them present.
    std::string objects = "\"raw(" + HexStr(CoinScript(COIN_COUNT / 2)) + ")\"";
    for (uint32_t i = 1; i < 10; ++i) objects += ",\"raw(" + HexStr(CoinScript(COIN_COUNT + i)) + ")\"";
    CoinSetCall(state, "scantxoutset", "[\"start\", [" + objects + "]]");
}

BENCHMARK(GetTxoutsetInfoNone)->Name("GetTxoutsetInfo/none")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GetTxoutsetInfoMuhash)->Name("GetTxoutsetInfo/muhash")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScanTxoutset)->Name("ScanTxoutset/1M")->Unit(benchmark::kMillisecond)->UseRealTime();

/** The filter match of scanblocks: 10,000 basic filters of blocks of 400 scripts each (outputs
 *  and spent outputs), against the ten scripts of a scan that none of them holds. */
void ScanBlocks(benchmark::State& state)
{
    constexpr int FILTERS{10'000};
    constexpr uint32_t SCRIPTS_PER_BLOCK{400};
    std::vector<GCSFilter> filters;
    filters.reserve(FILTERS);
    for (int b = 0; b < FILTERS; ++b) {
        FilterElementSet elements;
        for (uint32_t i = 0; i < SCRIPTS_PER_BLOCK; ++i) {
            const CScript script = CoinScript(static_cast<uint32_t>(b) * SCRIPTS_PER_BLOCK + i);
            elements.emplace(script.begin(), script.end());
        }
        uint256 block_hash;
        std::memcpy(block_hash.data(), &b, sizeof(b));
        GCSParams params;
        if (!BlockFilter::MakeParams(BlockFilterType::BASIC, block_hash, params)) throw std::runtime_error("no params");
        filters.emplace_back(params, elements);
    }
    FilterElementSet needles;
    for (uint32_t i = 0; i < 10; ++i) {
        const CScript script = CoinScript(0x00ffffff - i);
        needles.emplace(script.begin(), script.end());
    }
    for (auto _ : state) {
        int matches = 0;
        for (const GCSFilter& filter : filters) matches += filter.MatchAny(needles);
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations() * FILTERS);
}
BENCHMARK(ScanBlocks)->Name("ScanBlocks/10000")->Unit(benchmark::kMillisecond);

} // namespace
