// The coin listing as an RPC caller meets it, wallet selection and result building included:
// listunspent over a wallet of 10,000 confirmed coins (ML-DSA-87, ML-DSA-44 and bech32 in turn),
// once listing everything and once stopping at ten coins.

#include <bench/ecc.h>
#include <bench/wallet_bench_scripts.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/rpc/coins.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int TIP{1000};
constexpr int COINS{10'000};
constexpr int SCRIPTS_PER_TYPE{100};

/** A wallet of COINS confirmed single-output transactions, registered in its context. Never
 *  destroyed, so that no wallet is torn down while the process exits. */
struct CoinWallet {
    ShmDir dir{"wallet_rpc_coins"};
    test::FakeChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> w;

    CoinWallet()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        context.chain = &chain;
        context.args = &g_args;
        w = test::MakeTestWallet(dir.path() / "coins", &chain, "coins");
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        w->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        const std::vector<std::vector<CScript>> scripts = AddThreeKindsOfScripts(*w, 43, SCRIPTS_PER_TYPE);
        for (int c = 0; c < COINS; ++c) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(c, 2)), 0});
            mtx.vout.emplace_back(1'000'000 + c, scripts[c % 3][(c / 3) % SCRIPTS_PER_TYPE]);
            test::PutWalletTx(*w, MakeTransactionRef(std::move(mtx)), wallet::TxStateConfirmed{Id(c, 3), TIP - 10, c},
                              1000);
        }
        if (!wallet::AddWallet(context, w)) std::abort();
    }

    UniValue Call(const UniValue& params)
    {
        JSONRPCRequest request;
        request.params = params;
        request.uri = "/wallet/coins";
        request.wallet_restriction = "";
        request.context = &context;
        const RPCHelpMan help = wallet::listunspent();
        request.method = help.m_name;
        return help.HandleRequest(request);
    }
};

CoinWallet& Coins()
{
    static CoinWallet* coins = new CoinWallet;
    return *coins;
}

void ListUnspent(benchmark::State& state, const UniValue& params, size_t expected)
{
    CoinWallet& coins = Coins();
    if (coins.Call(params).size() != expected) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(coins.Call(params));
}

void ListUnspentAll(benchmark::State& state) { ListUnspent(state, UniValue{UniValue::VARR}, COINS); }

void ListUnspentMaximumCount10(benchmark::State& state)
{
    UniValue options{UniValue::VOBJ};
    options.AppendField("maximumCount", 10);
    UniValue params{UniValue::VARR};
    params.Append(1);
    params.Append(9999999);
    params.Append(UniValue{UniValue::VARR});
    params.Append(true);
    params.Append(options);
    ListUnspent(state, params, 10);
}

} // namespace

BENCHMARK(ListUnspentAll)->Name("WalletRpc/listunspent/10k_all")->Unit(benchmark::kMillisecond);
BENCHMARK(ListUnspentMaximumCount10)->Name("WalletRpc/listunspent/10k_maximumCount10")->Unit(benchmark::kMillisecond);
