// The wallet commands' costs over the engine work they stand on. Selection among 50 loaded
// wallets is measured on the dispatch path of RPCDispatch/uptime (body text to reply text), so
// the two figures differ by the selection alone. createwallet runs with the default key pools.
// loadwallet, getwalletinfo and getbalances run on a wallet of 100,000 stored transactions; their peers are
// the engine's load of the same file (WalletRpc/LoadWallet/engine_100k) and the balance tally
// of the same loaded wallet (WalletRpc/TallyBalance/100k). Wallets live in /dev/shm, on a chain
// interface without a node.
#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>

#include <interfaces/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const size_t BIG_TXS{bench::Scaled<size_t>(100'000, 500)};

/** A wallet context over a chain without a node, its wallet directory in /dev/shm. */
struct BenchWallets {
    ShmDir dir{"wallet_rpc"};
    test::FakeChain chain;
    wallet::WalletContext context;
    CRPCCommandTable table{wallet::GetWalletRPCCommands()};
    uint256 tip;

    BenchWallets()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        fs::create_directories(dir.path() / "wallets");
        g_args.ForceSetValue("-walletdir", fs::PathToString(dir.path() / "wallets"));
        g_args.ForceSetValue("-unsafesqlitesync", "1");
        chain.settings_file = true;
        context.chain = &chain;
        context.args = &g_args;
        tip.data()[0] = 1;
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
    ~BenchWallets()
    {
        wallet::UnloadWallets(context);
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-unsafesqlitesync", common::SettingsValue{});
    }

    UniValue Call(const std::string& method, const UniValue& params, const std::string& uri = "/")
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = params;
        request.uri = uri;
        request.wallet_restriction = "";
        request.context = &context;
        return table.execute(request);
    }
    /** The chain here has no tip: loaded wallets get one, as a node's genesis block would. */
    void GiveTip()
    {
        for (const std::shared_ptr<wallet::CWallet>& w : wallet::ListLoadedWallets(context)) {
            LOCK(w->m_wallet_mutex);
            if (w->m_last_block_processed_height < 0) w->SetLastBlockProcessedInMem(0, tip);
        }
    }
    void Unload(const std::string& name)
    {
        std::shared_ptr<wallet::CWallet> w = wallet::FindLoadedWallet(context, name);
        if (!w || !wallet::RemoveWallet(context, w, std::nullopt)) std::abort();
        wallet::WaitForWalletRelease(std::move(w));
    }
};

UniValue Params(const std::string& name)
{
    UniValue params{UniValue::VARR};
    params.Append(name);
    return params;
}

RPCHelpMan walletselect()
{
    return RPCHelpMan{"walletselect", "\nNames the wallet the call addresses.\n", {},
                      RPCResult{RPCResult::Type::STR, "", "the wallet name"}, RPCHelpExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
                          return wallet::GetWalletForJSONRPCRequest(request)->m_name;
                      }};
}

void Selection50(benchmark::State& state)
{
    BenchWallets bench;
    for (int i = 0; i < 50; ++i) {
        std::shared_ptr<wallet::CWallet> w(
            test::MakeTestWallet(bench.dir.path() / ("s" + std::to_string(i)), &bench.chain, "w" + std::to_string(i)).release(),
            wallet::ReleaseWallet);
        if (!wallet::AddWallet(bench.context, w)) std::abort();
    }
    // Registered once for the process: the benchmark runs this function more than once.
    static const CRPCCommand command{"hidden", &walletselect};
    static const bool registered = (g_rpc_table.appendCommand("walletselect", &command), true);
    (void)registered;
    const std::string body = R"({"jsonrpc":"2.0","method":"walletselect","params":[],"id":1})";
    for (auto _ : state) {
        UniValue value;
        value.Parse(body);
        JSONRPCRequest request;
        request.uri = "/wallet/w37";
        request.wallet_restriction = "";
        request.context = &bench.context;
        request.parse(value);
        std::string reply = ExecuteJsonRpcRequest(request, /*catch_errors=*/true).Serialize();
        if (reply.find("\"w37\"") == std::string::npos) {
            std::fprintf(stderr, "%s\n", reply.c_str());
            std::abort();
        }
        benchmark::DoNotOptimize(reply);
    }
}

void CreateDefault(benchmark::State& state)
{
    BenchWallets bench;
    int n = 0;
    for (auto _ : state) {
        const std::string name = "c" + std::to_string(n++);
        const UniValue result = bench.Call("createwallet", Params(name));
        if (result["name"].GetValStr() != name) std::abort();
        state.PauseTiming();
        bench.Unload(name);
        state.ResumeTiming();
    }
}

/** The 100,000-transaction wallet "big", made once and left unloaded. */
BenchWallets& Big()
{
    // Never destroyed: the wallet library's own statics may be gone before this would be.
    static BenchWallets& bench = *new BenchWallets;
    static const bool made = [] {
        g_args.ForceSetValue("-keypool", "10");
        if (bench.Call("createwallet", Params("big"))["name"].GetValStr() != "big") std::abort();
        std::shared_ptr<wallet::CWallet> w = wallet::FindLoadedWallet(bench.context, "big");
        {
            const CScript to = CScript{} << OP_TRUE;
            wallet::WalletBatch batch{w->GetDatabase()};
            if (!batch.TxnBeginRaw()) std::abort();
            for (size_t i = 0; i < BIG_TXS; ++i) {
                CMutableTransaction mtx;
                uint256 prev;
                const uint64_t a = SplitMix(2 * i), b = SplitMix(2 * i + 1);
                std::memcpy(prev.begin(), &a, 8);
                std::memcpy(prev.begin() + 8, &b, 8);
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
                mtx.vout.emplace_back(1000 + static_cast<int64_t>(i), to);
                wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{}};
                wtx.nTimeReceived = 1'700'000'000 + static_cast<unsigned int>(i);
                wtx.nOrderPos = static_cast<int64_t>(i + 1);
                if (!batch.StoreTx(wtx)) std::abort();
            }
            if (!batch.StoreOrderPosNext(BIG_TXS + 1) || !batch.TxnCommitRaw()) std::abort();
        }
        w.reset();
        bench.Unload("big");
        // The first load of the new file does once-only work; both load benchmarks start after it.
        if (bench.Call("loadwallet", Params("big"))["name"].GetValStr() != "big") std::abort();
        bench.Unload("big");
        return true;
    }();
    (void)made;
    return bench;
}

/** Also reports the resident memory before a load, with the wallet loaded and after its unload:
 *  the unload must give the wallet's memory back, not leave it with the allocator. */
void LoadRpc100k(benchmark::State& state)
{
    BenchWallets& bench = Big();
    uint64_t before{0}, loaded{0}, unloaded{0};
    for (auto _ : state) {
        state.PauseTiming();
        before = ResidentBytes();
        state.ResumeTiming();
        const UniValue result = bench.Call("loadwallet", Params("big"));
        if (result["name"].GetValStr() != "big") std::abort();
        state.PauseTiming();
        loaded = ResidentBytes();
        if (!bench.Call("unloadwallet", Params("big")).IsObject()) std::abort();
        unloaded = ResidentBytes();
        state.ResumeTiming();
    }
    state.counters["resident_before_MB"] = static_cast<double>(before) / 1e6;
    state.counters["resident_loaded_MB"] = static_cast<double>(loaded) / 1e6;
    state.counters["resident_unloaded_MB"] = static_cast<double>(unloaded) / 1e6;
}

void LoadEngine100k(benchmark::State& state)
{
    BenchWallets& bench = Big();
    for (auto _ : state) {
        wallet::DatabaseOptions options;
        wallet::ReadDatabaseOptionsFromArgs(g_args, options);
        options.must_exist = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<wallet::CWallet> w =
            wallet::LoadWalletByName(bench.context, "big", std::nullopt, options, status, error, warnings);
        if (!w || WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size()) != BIG_TXS) std::abort();
        state.PauseTiming();
        w.reset();
        bench.Unload("big");
        state.ResumeTiming();
    }
}

/** The big wallet loaded for the reading benchmarks. */
std::shared_ptr<wallet::CWallet> LoadedBig(BenchWallets& bench)
{
    if (!wallet::FindLoadedWallet(bench.context, "big")) bench.Call("loadwallet", Params("big"));
    bench.GiveTip();
    return wallet::FindLoadedWallet(bench.context, "big");
}

void GetWalletInfo100k(benchmark::State& state)
{
    BenchWallets& bench = Big();
    LoadedBig(bench);
    const UniValue none{UniValue::VARR};
    for (auto _ : state) {
        const UniValue info = bench.Call("getwalletinfo", none, "/wallet/big");
        if (info["txcount"].getInt<int>() != static_cast<int>(BIG_TXS)) std::abort();
        benchmark::DoNotOptimize(info);
    }
}

void Tally100k(benchmark::State& state)
{
    BenchWallets& bench = Big();
    const std::shared_ptr<wallet::CWallet> w = LoadedBig(bench);
    for (auto _ : state) {
        const wallet::Balance balance = wallet::TallyBalance(*w, /*min_depth=*/0, /*avoid_reuse=*/true);
        benchmark::DoNotOptimize(balance);
    }
}

void GetBalances100k(benchmark::State& state)
{
    BenchWallets& bench = Big();
    LoadedBig(bench);
    const UniValue none{UniValue::VARR};
    for (auto _ : state) {
        const UniValue balances = bench.Call("getbalances", none, "/wallet/big");
        if (!balances["mine"].IsObject()) std::abort();
        benchmark::DoNotOptimize(balances);
    }
}

} // namespace

BENCHMARK(Selection50)->Name("WalletRpc/selection/50wallets")->Unit(benchmark::kMicrosecond);
BENCHMARK(CreateDefault)
    ->Name("WalletRpc/createwallet/default")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2))
    ->UseRealTime();
BENCHMARK(LoadRpc100k)
    ->Name("WalletRpc/loadwallet/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3))
    ->UseRealTime();
BENCHMARK(LoadEngine100k)
    ->Name("WalletRpc/LoadWallet/engine_100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3))
    ->UseRealTime();
BENCHMARK(GetWalletInfo100k)->Name("WalletRpc/getwalletinfo/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(Tally100k)->Name("WalletRpc/TallyBalance/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(GetBalances100k)->Name("WalletRpc/getbalances/100k")->Unit(benchmark::kMillisecond);
