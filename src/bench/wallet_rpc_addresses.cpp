// The address commands as an RPC caller meets them, wallet selection included: a new ML-DSA-87
// address from a new default wallet (one key derived and two records written per call), and
// address information and address groupings on a wallet of 100,000 transactions. The groupings
// run beside WalletSpend/WalkOutputs100k, the bare walk over a wallet of the same shape.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_scripts.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <script/key_io.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/rpc/addresses.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int TIP{1000};
const int CHAINS{bench::Scaled(10'000, 50)};
constexpr int CHAIN_LENGTH{10};
const int SCRIPTS_PER_TYPE{bench::Scaled(200, 10)};

/** A call of `command` on the loaded wallet `name`, as the RPC server hands it over. */
UniValue Call(wallet::WalletContext& context, RPCHelpMan (*command)(), const std::string& name, const UniValue& params)
{
    JSONRPCRequest request;
    request.params = params;
    request.uri = "/wallet/" + name;
    request.wallet_restriction = "";
    request.context = &context;
    const RPCHelpMan help = command();
    request.method = help.m_name;
    return help.HandleRequest(request);
}

UniValue Params(std::initializer_list<std::string> texts)
{
    UniValue params{UniValue::VARR};
    for (const std::string& text : texts) params.Append(text);
    return params;
}

/** The directory outlives nothing else: the fixtures below are never destroyed, so that no
 *  wallet is torn down while the process exits. */
ShmDir& Dir()
{
    static ShmDir dir{"wallet_rpc_addresses"};
    return dir;
}

/** 100,000 confirmed transactions in 10,000 chains, each spending the one before it, paying
 *  ML-DSA-87, ML-DSA-44 and bech32 scripts in turn; every paid script carries the paid-to mark,
 *  so address information walks the whole transaction map for its transaction list. */
struct LargeWallet {
    test::FakeChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> w;
    std::string address;

    LargeWallet()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        context.chain = &chain;
        context.args = &g_args;
        w = test::MakeTestWallet(Dir().path() / "large", &chain, "large");
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        w->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        const std::vector<std::vector<CScript>> scripts = AddThreeKindsOfScripts(*w, 41, SCRIPTS_PER_TYPE);
        for (int c = 0; c < CHAINS; ++c) {
            const CScript& script = scripts[c % 3][(c / 3) % SCRIPTS_PER_TYPE];
            COutPoint prevout{Txid::FromUint256(Id(c, 2)), 0};
            for (int k = 0; k < CHAIN_LENGTH; ++k) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(prevout);
                mtx.vout.emplace_back(1'000'000 + c - k, script);
                const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
                const wallet::CWalletTx& wtx =
                    test::PutWalletTx(*w, tx, wallet::TxStateConfirmed{Id(k, 3), TIP - 20 + k, c}, 1000);
                LOCK(w->m_wallet_mutex);
                w->MarkPaidDestinations(wtx);
                prevout = COutPoint{tx->GetHash(), 0};
            }
        }
        CTxDestination dest;
        if (!ExtractDestination(scripts[2][0], dest)) std::abort();
        address = DestinationToAddress(dest);
        if (!wallet::AddWallet(context, w)) std::abort();
    }
};

LargeWallet& Large()
{
    static LargeWallet* large = new LargeWallet;
    return *large;
}

/** A new wallet with its default descriptors, made the way createwallet makes it. */
struct NewWallet {
    test::FakeChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> w;

    NewWallet()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-walletdir", fs::PathToString(Dir().path()));
        context.chain = &chain;
        context.args = &g_args;
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS;
        options.unsafe_sync = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        w = wallet::CreateWallet(context, "new", std::nullopt, options, status, error, warnings);
        if (!w) std::abort();
    }
};

void GetNewAddressMlDsa87(benchmark::State& state)
{
    static NewWallet* fresh = new NewWallet;
    const UniValue params = Params({"", "mldsa87"});
    for (auto _ : state) benchmark::DoNotOptimize(Call(fresh->context, wallet::getnewaddress, "new", params));
}

void GetAddressInfo100k(benchmark::State& state)
{
    LargeWallet& large = Large();
    const UniValue params = Params({large.address});
    const UniValue first = Call(large.context, wallet::getaddressinfo, "large", params);
    if (first["use_txids"].size() == 0) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(Call(large.context, wallet::getaddressinfo, "large", params));
}

void ListAddressGroupings100k(benchmark::State& state)
{
    LargeWallet& large = Large();
    const UniValue params{UniValue::VARR};
    for (auto _ : state) benchmark::DoNotOptimize(Call(large.context, wallet::listaddressgroupings, "large", params));
}

} // namespace

BENCHMARK(GetNewAddressMlDsa87)->Name("RpcGetNewAddress/mldsa87")->Unit(benchmark::kMillisecond);
BENCHMARK(GetAddressInfo100k)->Name("RpcGetAddressInfo/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(ListAddressGroupings100k)
    ->Name("RpcListAddressGroupings/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
