// Paying from a large wallet through the command: sendtoaddress on a wallet of 10,000 unspent
// outputs (ML-DSA-87, ML-DSA-44 and bech32 coins) beside the builder alone on the same wallet.
// The command's figure includes selection, argument reading, locking, the commit (a write to a
// wallet file in memory), the relay to a stand-in chain and the answer.

#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <script/key_io.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/rpc/send.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int TIP{1000};

/** A loaded wallet of `coins` confirmed one-output transactions of 1,000,000 tokens, spread
 *  over ML-DSA-87, ML-DSA-44 and bech32 scripts, with an active bech32 change manager. */
struct RpcWallet {
    ShmDir dir;
    test::FakeChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> wallet;

    RpcWallet(const char* tag, int coins) : dir{tag}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        context.chain = &chain;
        wallet = std::shared_ptr<wallet::CWallet>{test::MakeTestWallet(dir.path() / "w", &chain, "bench").release()};
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        const int64_t now = GetTimeSeconds();
        chain.blocks[Id(TIP, 1)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
        wallet->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        const std::string x = test::FixedXprv(50);
        constexpr int PER_TYPE{100};
        std::vector<wallet::DescriptorScriptPubKeyMan*> managers{
            &test::AddDescriptorManager(*wallet, "mldsa87(" + x + "/0/*)", PER_TYPE),
            &test::AddDescriptorManager(*wallet, "mldsa(" + x + "/1/*)", PER_TYPE),
            &test::AddDescriptorManager(*wallet, "wpkh(" + x + "/2/*)", PER_TYPE),
        };
        wallet::DescriptorScriptPubKeyMan& change = test::AddDescriptorManager(*wallet, "wpkh(" + x + "/3/*)", 1000);
        wallet->ActivateKeyManager(change.GetDescriptorId(), OutputType::BECH32, /*internal=*/true);
        wallet->m_default_change_type = OutputType::BECH32;
        std::vector<std::vector<CScript>> scripts(managers.size());
        for (size_t t = 0; t < managers.size(); ++t) {
            for (int i = 0; i < PER_TYPE; ++i) scripts[t].push_back(test::ScriptAt(*managers[t], i));
        }
        for (int c = 0; c < coins; ++c) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(c, 2)), 0});
            mtx.vout.emplace_back(1'000'000 + c, scripts[c % 3][(c / 3) % PER_TYPE]);
            test::PutWalletTx(*wallet, MakeTransactionRef(std::move(mtx)),
                              wallet::TxStateConfirmed{Id(c % 500, 3), TIP - 500 + c % 500, c}, 1000);
        }
        if (!wallet::AddWallet(context, wallet)) std::abort();
    }

    UniValue Call(const RPCHelpMan& command, const UniValue& params)
    {
        JSONRPCRequest request;
        request.params = params;
        request.uri = "/wallet/bench";
        request.wallet_restriction = "";
        request.context = &context;
        request.method = command.m_name;
        return command.HandleRequest(request);
    }
};

RpcWallet& SendWallet()
{
    static RpcWallet w{"wallet_rpc_send", 10'000};
    return w;
}

std::string Payee()
{
    uint160 payee;
    *payee.begin() = 0x77;
    return DestinationToAddress(WitnessV0KeyHash{payee});
}

/** The builder alone: the same payment at the same explicit rate, built and signed. */
void CreateTransaction10k(benchmark::State& state)
{
    RpcWallet& w = SendWallet();
    wallet::CCoinControl coin_control;
    coin_control.m_fee_rate = CFeeRate{1000};
    coin_control.m_replaceable = true;
    const std::vector<wallet::CRecipient> recipients{{AddressToDestination(Payee()), 5'000'000, false}};
    for (auto _ : state) {
        const auto result = wallet::CreateTransaction(*w.wallet, recipients, std::nullopt, coin_control, /*sign=*/true);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->fee);
    }
}

/** The command: each call builds, signs, commits and relays one more payment. */
void SendToAddress10k(benchmark::State& state)
{
    RpcWallet& w = SendWallet();
    const RPCHelpMan command = wallet::sendtoaddress();
    UniValue params{UniValue::VARR};
    params.Append(Payee());
    params.Append(UniValue{UniValue::VNUM, "0.05"});
    for (int i = 0; i < 7; ++i) params.Append(UniValue{});
    params.Append(UniValue{UniValue::VNUM, "1"});
    for (auto _ : state) benchmark::DoNotOptimize(w.Call(command, params));
}

} // namespace

BENCHMARK(CreateTransaction10k)->Name("WalletRpc/CreateTransaction/10k_utxo")->Unit(benchmark::kMillisecond);
BENCHMARK(SendToAddress10k)->Name("WalletRpc/sendtoaddress/10k_utxo")->Unit(benchmark::kMillisecond);
