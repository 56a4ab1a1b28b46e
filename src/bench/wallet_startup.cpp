// The wallet step of the node's start-up on a large wallet: checking the wallet directory and the
// one wallet of the "wallet" setting (its file opened and verified), then loading it into the
// wallet context, over a chain without a node. The wallet is that of WalletLoad/100k_tx, whose bare
// load of the same file is the peer. The unload after each run is not timed.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <test/util/wallet_chain.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void VerifyAndLoad100k(benchmark::State& state)
{
    EnsureBenchEccStarted();
    const fs::path& wallet_path = BenchWallet100k();
    g_args.ForceSetValue("-walletdir", fs::PathToString(wallet_path.parent_path()));
    test::FakeChain chain;
    chain.setting_values["wallet"] = {common::SettingsValue{fs::PathToString(wallet_path.filename())}};
    wallet::WalletContext context;
    context.chain = &chain;
    context.args = &g_args;
    for (auto _ : state) {
        if (!wallet::VerifyWallets(context) || !wallet::LoadWallets(context)) std::abort();
        state.PauseTiming();
        {
            // Let go of the references before the unload waits for the last one.
            const auto loaded = wallet::ListLoadedWallets(context);
            if (loaded.size() != 1) std::abort();
            if (WITH_LOCK(loaded.front()->m_wallet_mutex, return loaded.front()->mapWallet.size()) != BENCH_WALLET_TXS)
                std::abort();
        }
        wallet::UnloadWallets(context);
        state.ResumeTiming();
    }
    g_args.ForceSetValue("-walletdir", common::SettingsValue{});
}

} // namespace

BENCHMARK(VerifyAndLoad100k)
    ->Name("WalletStartup/verify_and_load/100k_tx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3))
    ->UseRealTime();
