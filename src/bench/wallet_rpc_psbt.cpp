// Signing a PSBT through the command: walletprocesspsbt on a PSBT of 20 inputs that spend the
// wallet's confirmed ML-DSA-87 coins, filled from the wallet's transactions, signed, finalized
// and extracted in each call. The peer is the signing pass alone over 20 ML-DSA-87 inputs
// (SignTransactionInputs/MlDsa87/20); run the two in one invocation to compare them.

#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <psbt.h>
#include <rpc/request.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/sign_inputs.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int TIP{1000};
constexpr int INPUTS{20};

uint256 Id(uint32_t n, uint8_t tag)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) *(h.begin() + b) = static_cast<uint8_t>(n >> (8 * b));
    *(h.begin() + 4) = tag;
    return h;
}

void WalletProcessPsbtMlDsa87(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_rpc_psbt"};
    test::FakeChain chain;
    wallet::WalletContext context;
    context.chain = &chain;
    auto wallet = std::shared_ptr<wallet::CWallet>{test::MakeTestWallet(dir.path() / "w", &chain, "bench").release()};
    wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    const int64_t now = GetTimeSeconds();
    chain.blocks[Id(TIP, 1)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
    wallet->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
    wallet::DescriptorScriptPubKeyMan& keys =
        test::AddDescriptorManager(*wallet, "mldsa87(" + test::FixedXprv(87) + "/0/*)", INPUTS);

    CMutableTransaction spend;
    for (int i = 0; i < INPUTS; ++i) {
        CMutableTransaction funding;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(Id(i, 2)), 0});
        funding.vout.emplace_back(1'000'000, test::ScriptAt(keys, i));
        const CTransactionRef tx = MakeTransactionRef(std::move(funding));
        test::PutWalletTx(*wallet, tx, wallet::TxStateConfirmed{Id(TIP, 1), TIP, i}, 1000);
        spend.vin.emplace_back(COutPoint{tx->GetHash(), 0}, CScript{}, /*sequence=*/0xfffffffd);
    }
    spend.vout.emplace_back(INPUTS * 1'000'000 - 100'000, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x77));
    if (!wallet::AddWallet(context, wallet)) std::abort();

    const RPCHelpMan command = wallet::walletprocesspsbt();
    UniValue params{UniValue::VARR};
    params.Append(EncodeBase64Psbt(PartiallySignedTransaction{spend}));
    JSONRPCRequest request;
    request.params = params;
    request.uri = "/wallet/bench";
    request.wallet_restriction = "";
    request.context = &context;
    request.method = command.m_name;
    for (auto _ : state) {
        const UniValue result = command.HandleRequest(request);
        if (!result["complete"].IsTrue()) std::abort();
        benchmark::DoNotOptimize(result);
    }
    LOCK(context.wallet_list_mutex);
    context.loaded_wallets.clear();
}

} // namespace

BENCHMARK(WalletProcessPsbtMlDsa87)->Name("WalletRpc/walletprocesspsbt/mldsa87_20")->Unit(benchmark::kMillisecond);
