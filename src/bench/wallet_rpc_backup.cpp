// Descriptor import and wallet restore through the wallet command table. The import takes a
// ranged ML-DSA-87 descriptor of 1,000 positions with timestamp "now" into a blank wallet, so it
// is the derivation of those positions with no rescan (peer RpcDeriveAddresses/mldsa87_1000).
// The restore copies the stored 100,000-transaction wallet of WalletLoad/100k_tx and loads it
// (peer: that load alone). importaddress of one address into a watch-only descriptor wallet is
// measured beside the same addr() import through importdescriptors; both rescan the one block.
// Files live in /dev/shm.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <script/descriptor_checksum.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/rpc_call.h>
#include <test/util/wallet_scripted_chain.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A wallet context over a chain of one block in a directory of its own, and the wallet command
 *  table to call. */
struct BackupBenchFixture {
    ShmDir dir{"wallet_rpc_backup"};
    test::ScriptedChain chain;
    wallet::WalletContext context;
    CRPCCommandTable table{wallet::GetWalletRPCCommands()};

    explicit BackupBenchFixture(int keypool)
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-walletdir", fs::PathToString(dir.path()));
        g_args.ForceSetValue("-keypool", std::to_string(keypool));
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        chain.settings_file = true;
        chain.Grow(1);
        context.chain = &chain;
        context.args = &g_args;
    }
    ~BackupBenchFixture()
    {
        wallet::UnloadWallets(context);
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
    }
    BackupBenchFixture(const BackupBenchFixture&) = delete;
    BackupBenchFixture& operator=(const BackupBenchFixture&) = delete;

    UniValue Call(const std::string& method, const std::string& params, const std::string& wallet_name = "")
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = test::Json(params);
        request.uri = wallet_name.empty() ? "/" : "/wallet/" + wallet_name;
        request.wallet_restriction = "";
        request.context = &context;
        return table.execute(request);
    }
    void Unload(const std::string& name)
    {
        std::shared_ptr<wallet::CWallet> w = wallet::FindLoadedWallet(context, name);
        Check(w != nullptr);
        std::vector<bilingual_str> warnings;
        Check(wallet::RemoveWallet(context, w, std::nullopt, warnings));
        wallet::WaitForWalletRelease(std::move(w));
        fs::remove_all(dir.path() / name);
    }
};

void ImportMlDsa87Range1000Now(benchmark::State& state)
{
    BackupBenchFixture f{1};
    CExtKey master;
    master.SetMasterSeed(std::vector<std::byte>(32, std::byte{0x42}));
    const std::string desc = AppendDescriptorChecksum("mldsa87(" + EncodeExtendedKey(master) + "/0/*)");
    const std::string params = R"([[{"desc":")" + desc + R"(","range":999,"timestamp":"now","active":true}]])";
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "w" + std::to_string(n++);
        f.Call("createwallet", "[\"" + name + "\", false, true]");
        state.ResumeTiming();
        const UniValue reply = f.Call("importdescriptors", params, name);
        state.PauseTiming();
        Check(reply.Serialize() == R"([{"success":true}])");
        f.Unload(name);
        state.ResumeTiming();
    }
    // Seconds per imported position.
    state.counters["per_index"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RestoreWallet100k(benchmark::State& state)
{
    const fs::path backup = BenchWallet100k() / "wallet.dat";
    BackupBenchFixture f{1000};
    int n = 0;
    for (auto _ : state) {
        const std::string name = "r" + std::to_string(n++);
        const UniValue reply = f.Call("restorewallet", "[\"" + name + "\", \"" + fs::PathToString(backup) + "\"]");
        state.PauseTiming();
        Check(reply["name"].GetValStr() == name);
        {
            // Let go before the unload, which waits until nothing holds the wallet.
            const std::shared_ptr<wallet::CWallet> restored = wallet::FindLoadedWallet(f.context, name);
            Check(WITH_LOCK(restored->m_wallet_mutex, return restored->mapWallet.size()) == BENCH_WALLET_TXS);
        }
        f.Unload(name);
        state.ResumeTiming();
    }
}

/** Fresh P2WPKH addresses, one per iteration, so that each import adds a descriptor. */
std::vector<std::string> Addresses(size_t n)
{
    std::vector<std::string> addresses;
    for (size_t i = 0; i < n; ++i) addresses.push_back(DestinationToAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}));
    return addresses;
}

void ImportAddressWatchOnly(benchmark::State& state)
{
    BackupBenchFixture f{1};
    f.Call("createwallet", R"(["watch", true, true])");
    const std::vector<std::string> addresses = Addresses(2000);
    size_t n = 0;
    for (auto _ : state) {
        const UniValue reply = f.Call("importaddress", "[\"" + addresses.at(n++) + "\"]", "watch");
        benchmark::DoNotOptimize(reply);
    }
}

void ImportDescriptorsAddrNow(benchmark::State& state)
{
    BackupBenchFixture f{1};
    f.Call("createwallet", R"(["watch", true, true])");
    const std::vector<std::string> addresses = Addresses(2000);
    size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string desc = AppendDescriptorChecksum("addr(" + addresses.at(n++) + ")");
        const std::string params = R"([[{"desc":")" + desc + R"(","timestamp":"now"}]])";
        state.ResumeTiming();
        const UniValue reply = f.Call("importdescriptors", params, "watch");
        benchmark::DoNotOptimize(reply);
    }
}

} // namespace

BENCHMARK(ImportAddressWatchOnly)
    ->Name("RpcImportAddress/descriptor_watchonly")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(bench::Iterations(2000));
BENCHMARK(ImportDescriptorsAddrNow)
    ->Name("WalletRpc/importdescriptors/addr_now")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(bench::Iterations(2000));
BENCHMARK(ImportMlDsa87Range1000Now)
    ->Name("WalletRpc/importdescriptors/mldsa87_range1000_now")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RestoreWallet100k)
    ->Name("RpcRestoreWallet/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3))
    ->UseRealTime();
