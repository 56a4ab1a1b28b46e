// The coin listing as an RPC caller meets it, wallet selection and result building included:
// listunspent over wallets of 10,000 confirmed coins (ML-DSA-87, ML-DSA-44 and bech32 in turn)
// whose managers have derived the key pool of a wallet in use (past 10,000 positions each):
// on 300 scripts, once listing everything and once stopping at ten coins; and on a script of its
// own per coin, listing everything.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/rpc_bench_call.h>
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
const int COINS{bench::Scaled(10'000, 100)};
const int SCRIPTS_PER_TYPE{bench::Scaled(100, 10)};

/** A wallet of COINS confirmed single-output transactions over `per_type` scripts of each kind
 *  (managers derived to `derived` positions), registered in its context under `name`. Never
 *  destroyed, so that no wallet is torn down while the process exits. */
struct CoinWallet {
    ShmDir dir;
    test::FakeChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> w;
    std::string name;

    CoinWallet(const std::string& wallet_name, int per_type, int derived) : dir{"wallet_rpc_" + wallet_name}, name{wallet_name}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        context.chain = &chain;
        context.args = &g_args;
        w = test::MakeTestWallet(dir.path() / name, &chain, name);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        w->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        const std::vector<std::vector<CScript>> scripts = AddThreeKindsOfScripts(*w, 43, per_type, derived);
        for (int c = 0; c < COINS; ++c) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(c, 2)), 0});
            mtx.vout.emplace_back(1'000'000 + c, scripts[c % 3][(c / 3) % per_type]);
            test::PutWalletTx(*w, MakeTransactionRef(std::move(mtx)), wallet::TxStateConfirmed{Id(c, 3), TIP - 10, c},
                              1000);
        }
        if (!wallet::AddWallet(context, w)) std::abort();
    }

    UniValue Call(const UniValue& params)
    {
        JSONRPCRequest request;
        request.params = params;
        request.uri = "/wallet/" + name;
        request.wallet_restriction = "";
        request.context = &context;
        const RPCHelpMan help = wallet::listunspent();
        request.method = help.m_name;
        return help.HandleRequest(request);
    }
};

CoinWallet& Coins()
{
    static CoinWallet* coins = new CoinWallet{"coins", SCRIPTS_PER_TYPE, USED_WALLET_DERIVED};
    return *coins;
}

CoinWallet& UsedCoins()
{
    static CoinWallet* coins = new CoinWallet{"used_coins", (COINS + 2) / 3, USED_WALLET_DERIVED};
    return *coins;
}

void ListUnspent(benchmark::State& state, CoinWallet& coins, const UniValue& params, size_t expected)
{
    if (coins.Call(params).size() != expected) std::abort();
    RunRpcCalls(state, [&] { return coins.Call(params); });
}

void ListUnspentAll(benchmark::State& state) { ListUnspent(state, Coins(), UniValue{UniValue::VARR}, COINS); }
void ListUnspentUsedWallet(benchmark::State& state) { ListUnspent(state, UsedCoins(), UniValue{UniValue::VARR}, COINS); }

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
    ListUnspent(state, Coins(), params, 10);
}

} // namespace

BENCHMARK(ListUnspentAll)->Name("WalletRpc/listunspent/10k_all")->Unit(benchmark::kMillisecond);
BENCHMARK(ListUnspentUsedWallet)->Name("WalletRpc/listunspent/10k")->Unit(benchmark::kMillisecond);
BENCHMARK(ListUnspentMaximumCount10)->Name("WalletRpc/listunspent/10k_maximumCount10")->Unit(benchmark::kMillisecond);
