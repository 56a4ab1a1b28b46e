// Signing many ML-DSA-87 inputs through the commands, beside the signing pass alone over 20 such
// inputs (SignTransactionInputs/MlDsa87/20); run them in one invocation to compare:
// - walletprocesspsbt on a PSBT of 20 inputs spending the wallet's confirmed coins, filled from
//   the wallet's transactions, signed, finalized and extracted in each call;
// - sendall of a wallet of 300 such coins (about the most one standard transaction holds) at an
//   explicit rate, built, sized, signed twice-filled and extracted, returned without a commit so
//   that every call sweeps the same coins.

#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <psbt.h>
#include <rpc/request.h>
#include <script/key_io.h>
#include <test/util/rpc_call.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/sendall.h>
#include <wallet/rpc/sign_inputs.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int TIP{1000};

/** A loaded wallet of `coins` confirmed ML-DSA-87 coins of 1,000,000 tokens, one per script,
 *  and `spend`, an unsigned transaction spending all of them. */
struct MlDsaWallet {
    ShmDir dir;
    test::FakeChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> wallet;
    CMutableTransaction spend;

    MlDsaWallet(const char* tag, int coins) : dir{tag}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        context.chain = &chain;
        wallet = std::shared_ptr<wallet::CWallet>{test::MakeTestWallet(dir.path() / "w", &chain, "bench").release()};
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        const int64_t now = GetTimeSeconds();
        chain.blocks[Id(TIP, 1)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
        wallet->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        wallet::DescriptorScriptPubKeyMan& keys =
            test::AddDescriptorManager(*wallet, "mldsa87(" + test::FixedXprv(87) + "/0/*)", coins);
        for (int i = 0; i < coins; ++i) {
            CMutableTransaction funding;
            funding.vin.emplace_back(COutPoint{Txid::FromUint256(Id(i, 2)), 0});
            funding.vout.emplace_back(1'000'000, test::ScriptAt(keys, i));
            const CTransactionRef tx = MakeTransactionRef(std::move(funding));
            test::PutWalletTx(*wallet, tx, wallet::TxStateConfirmed{Id(TIP, 1), TIP, i}, 1000);
            spend.vin.emplace_back(COutPoint{tx->GetHash(), 0}, CScript{}, /*sequence=*/0xfffffffd);
        }
        spend.vout.emplace_back(coins * 1'000'000 - 100'000, Payee());
        if (!wallet::AddWallet(context, wallet)) std::abort();
    }
    ~MlDsaWallet()
    {
        LOCK(context.wallet_list_mutex);
        context.loaded_wallets.clear();
    }
    MlDsaWallet(const MlDsaWallet&) = delete;
    MlDsaWallet& operator=(const MlDsaWallet&) = delete;

    static CScript Payee() { return CScript{} << OP_0 << std::vector<unsigned char>(20, 0x77); }

    JSONRPCRequest Request(const RPCHelpMan& command, UniValue params)
    {
        JSONRPCRequest request;
        request.params = std::move(params);
        request.uri = "/wallet/bench";
        request.wallet_restriction = "";
        request.context = &context;
        request.method = command.m_name;
        return request;
    }
};

void WalletProcessPsbtMlDsa87(benchmark::State& state)
{
    MlDsaWallet w{"wallet_rpc_psbt", 20};
    const RPCHelpMan command = wallet::walletprocesspsbt();
    UniValue params{UniValue::VARR};
    params.Append(EncodeBase64Psbt(PartiallySignedTransaction{w.spend}));
    const JSONRPCRequest request = w.Request(command, std::move(params));
    for (auto _ : state) {
        const UniValue result = command.HandleRequest(request);
        if (!result["complete"].IsTrue()) std::abort();
        benchmark::DoNotOptimize(result);
    }
}

void SendAllMlDsa87(benchmark::State& state)
{
    MlDsaWallet w{"wallet_rpc_sendall", 300};
    const RPCHelpMan command = wallet::sendall();
    CTxDestination payee;
    ExtractDestination(MlDsaWallet::Payee(), payee);
    const JSONRPCRequest request =
        w.Request(command, test::Json("[[\"" + DestinationToAddress(payee) + "\"], null, \"unset\", 1, {\"add_to_wallet\": false}]"));
    for (auto _ : state) {
        const UniValue result = command.HandleRequest(request);
        if (!result["complete"].IsTrue()) std::abort();
        benchmark::DoNotOptimize(result);
    }
    state.counters["inputs"] = 300;
}

} // namespace

BENCHMARK(WalletProcessPsbtMlDsa87)->Name("WalletRpc/walletprocesspsbt/mldsa87_20")->Unit(benchmark::kMillisecond);
BENCHMARK(SendAllMlDsa87)->Name("WalletRpc/sendall/mldsa87_300")->Unit(benchmark::kMillisecond);
