// The mining commands on a regtest node: getblocktemplate answered from its cached template (the
// path miners poll), the JSON form of a template of 4000 transactions, and generatetoaddress of
// 100 blocks, which every functional test uses to move the chain.

#include <bench/bench_quick.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <interfaces/mining.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <rpc/mining.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the mining commands against a regtest node kept in a temporary directory. MiningBenchNode
// wires warnings, notifications, signals, pool, chain state and mining interface together in
// dependency order and connects the genesis block; Call then sends JSON text through the command
// table. Two benchmarks go that way, while TemplateToJson4000 skips the table and hands
// TemplateToJSON a template from SyntheticTemplate wrapped in a TemplateView. InlineRunner runs
// validation callbacks inside the call that raised them, so they need no background thread.
class InlineRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

/** A regtest node at its genesis block behind a table of the mining commands. */
class MiningBenchNode
{
public:
    MiningBenchNode()
    {
        ChooseChainParams(ChainType::REGTEST);
        const CChainParams& params = Params();
        m_dir = fs::temp_directory_path() / ("halmiret_bench_mining_" + std::to_string(FastRandomContext{}.rand64()));
        fs::create_directories(m_dir / "blocks");
        m_node.args = &m_args;
        m_node.warnings = std::make_unique<node::Warnings>();
        m_node.notifications = std::make_unique<node::KernelNotifications>(nullptr, m_node.exit_status, *m_node.warnings);
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        kernel::MemPoolOptions pool_options{};
        // The pool and the chain state manager are both given a plain pointer to the signals,
        // which m_node owns, so the signals are created before them.
        pool_options.signals = m_node.validation_signals.get();
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
        ChainstateManager::Options chainman_options{
            .chainparams = params,
            .datadir = m_dir,
            .notifications = *m_node.notifications,
            .signals = m_node.validation_signals.get(),
        };
        node::BlockManager::Options blockman_options{
            .chainparams = params,
            .blocks_dir = m_dir / "blocks",
            .notifications = *m_node.notifications,
        };
        m_node.chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(chainman_options), std::move(blockman_options));
        {
            // The cache sits on top of the database view, so the database is set up first. The
            // scope ends the lock here because ProcessNewBlock takes cs_main itself and expects
            // its caller not to hold it.
            LOCK(::cs_main);
            Chainstate& chainstate = m_node.chainman->InitializeChainstate(m_node.mempool.get());
            chainstate.InitCoinsDB(8 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(8 << 20);
        }
        // Connects the genesis block through the same path as later blocks; without it the chain
        // would have no tip, and TemplateToJson4000 reads the tip.
        m_node.chainman->ProcessNewBlock(std::make_shared<const CBlock>(params.GenesisBlock()), true, true, nullptr);
        m_node.mining = interfaces::MakeMiningInterface(m_node);
        RegisterMiningRpcCommands(m_table);
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
    ~MiningBenchNode()
    {
        // Listeners are dropped first, then the chain state manager, which was given a pointer to
        // the pool, then the pool. The error code keeps a failed removal from throwing out of the
        // destructor.
        m_node.validation_signals->UnregisterAll();
        m_node.chainman.reset();
        m_node.mempool.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.method = method;
        // The text is parsed on every call, so parsing is part of the timed work; text that is not
        // valid JSON throws before the command runs.
        if (!request.params.Parse(params)) throw std::runtime_error("bad JSON");
        request.context = &m_node;
        return m_table.execute(request);
    }
    ChainstateManager& Chainman() { return *m_node.chainman; }

private:
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    ArgsManager m_args;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

// The address text depends on the chain, which is not an argument here, so the callers first
// construct the node, and with it select regtest.
std::string KeyHashAddress()
{
    uint160 hash;
    std::fill(hash.begin(), hash.end(), 0x42);
    return DestinationToAddress(WitnessV0KeyHash{hash});
}

void GetBlockTemplateCached(benchmark::State& state)
{
    MiningBenchNode node;
    node.Call("generatetoaddress", "[1, \"" + KeyHashAddress() + "\"]");
    const std::string request = R"([{"rules": ["segwit", "blake2b"]}])";
    // This first request has the template built outside the timed loop. Neither the tip nor the
    // pool changes afterwards, so the timed requests can be answered from it.
    node.Call("getblocktemplate", request);
    for (auto _ : state) benchmark::DoNotOptimize(node.Call("getblocktemplate", request));
}
BENCHMARK(GetBlockTemplateCached)->Name("GetBlockTemplate/cached")->Unit(benchmark::kMillisecond);

/** An assembled template handed out as the mining interface hands out its own. */
class TemplateView : public interfaces::BlockTemplate
{
public:
    explicit TemplateView(node::CBlockTemplate tmpl) : m_tmpl{std::move(tmpl)} {}

    const CBlock& block() const override { return m_tmpl.block; }
    const std::vector<unsigned char>& coinbaseCommitment() const override { return m_tmpl.vchCoinbaseCommitment; }
    const std::vector<CAmount>& transactionFees() const override { return m_tmpl.vTxFees; }
    const std::vector<double>& transactionPriorities() const override { return m_tmpl.vTxPriorities; }
    const std::vector<int64_t>& transactionSigops() const override { return m_tmpl.vTxSigOpsCost; }

private:
    const node::CBlockTemplate m_tmpl;
};

/** A template of `count` one-input, two-output transactions, each but the first spending its
 *  predecessor, with fees, sigop costs and priorities as the assembler fills them. */
node::CBlockTemplate SyntheticTemplate(const CBlockIndex& prev, size_t count)
{
    node::CBlockTemplate tmpl;
    CBlock& block = tmpl.block;
    block.header_v2 = true;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = prev.GetBlockHash();
    block.height = prev.nHeight + 1;
    block.nTime = prev.nTime + 1;
    block.nBits = prev.nBits;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_0;
    coinbase.vout.emplace_back(5'000'000'000, CScript{} << OP_0 << std::vector<unsigned char>(20, 1));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // The fee, sigop and priority vectors run parallel to block.vtx, with the coinbase at index 0,
    // so each transaction added must push one value to each: 4,001 values per vector for a count
    // of 4000.
    tmpl.vTxFees.push_back(0);
    tmpl.vTxSigOpsCost.push_back(4);
    tmpl.vTxPriorities.push_back(-1.0);
    Txid previous = Txid::FromUint256(uint256{});
    for (size_t i = 0; i < count; ++i) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(COutPoint{previous, 0});
        tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        // The cast wraps at 256, so transaction 256 pays the same script as transaction 0; their
        // ids still differ because their inputs do.
        tx.vout.emplace_back(100'000, CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
        tx.vout.emplace_back(200'000, CScript{} << OP_0 << std::vector<unsigned char>(20, 7));
        const CTransactionRef ref = MakeTransactionRef(std::move(tx));
        previous = ref->GetHash();
        block.vtx.push_back(ref);
        tmpl.vTxFees.push_back(1'000);
        tmpl.vTxSigOpsCost.push_back(4);
        tmpl.vTxPriorities.push_back(1e9);
    }
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return tmpl;
}

void TemplateToJson4000(benchmark::State& state)
{
    MiningBenchNode node;
    ChainstateManager& chainman = node.Chainman();
    // TemplateToJSON is called directly, so the lock is taken here and held for the whole loop. It
    // is declared after node and thus released before the node is destroyed.
    LOCK(::cs_main);
    const CBlockIndex* prev = chainman.ActiveChain().Tip();
    const TemplateView tmpl{SyntheticTemplate(*prev, 4000)};
    const std::set<std::string> rules{"segwit", "blake2b"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(TemplateToJSON(chainman.GetConsensus(), chainman, &tmpl, prev, rules, 1));
    }
}
BENCHMARK(TemplateToJson4000)->Name("TemplateToJSON/4000")->Unit(benchmark::kMillisecond);

void GenerateToAddress100(benchmark::State& state)
{
    MiningBenchNode node;
    const std::string params = "[100, \"" + KeyHashAddress() + "\"]";
    for (auto _ : state) benchmark::DoNotOptimize(node.Call("generatetoaddress", params));
}
// Each iteration extends the chain left by the one before, so 3 iterations end at height 300; the
// fixed count keeps the benchmark from running on an ever longer chain.
BENCHMARK(GenerateToAddress100)
    ->Name("GenerateToAddress/100")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));

} // namespace
