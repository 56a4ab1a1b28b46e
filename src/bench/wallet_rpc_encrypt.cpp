// The passphrase and message-signing commands through the wallet command table: unlocking a
// wallet made with the default settings (its stretching aims at 100 ms), and signing a message
// with an ML-DSA-87 address (peer MlDsa87/Sign). Also the rescan stand-in of the serving
// benchmarks (bench/wallet_rpc_bench.h). Wallet files live in /dev/shm.

#include <bench/bench_quick.h>
#include <bench/wallet_rpc_bench.h>

#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <script/key_io.h>
#include <test/util/rpc_call.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

/** A chain whose timers are the process's RPC timers. */
class TimerChain : public test::FakeChain
{
public:
    void rpcRunLater(const std::string& name, std::function<void()> func, int64_t seconds) override
    {
        RPCRunLater(name, std::move(func), seconds);
    }
};

/** Timers that never fire, for unlocks whose relock is not part of the figure. */
class IdleTimers : public RPCTimerInterface
{
public:
    const char* InterfaceName() override { return "idle"; }
    RPCTimerBase* CreateTimer(std::function<void()>&, int64_t) override { return new RPCTimerBase; }
};

/** A wallet context over a fake chain in a directory of its own, with its scheduler thread, and
 *  the wallet command table to call. */
struct WalletRpcFixture {
    ShmDir dir{"wallet_rpc"};
    TimerChain chain;
    CScheduler scheduler;
    wallet::WalletContext context;
    CRPCCommandTable table{wallet::GetWalletRPCCommands()};

    explicit WalletRpcFixture(int keypool)
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-walletdir", fs::PathToString(dir.path()));
        g_args.ForceSetValue("-keypool", std::to_string(keypool));
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        chain.settings_file = true;
        context.chain = &chain;
        context.args = &g_args;
        context.scheduler = &scheduler;
        scheduler.m_service_thread = std::thread{[this] { scheduler.ServiceQueue(); }};
    }
    ~WalletRpcFixture()
    {
        wallet::UnloadWallets(context);
        scheduler.Stop();
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
    }
    WalletRpcFixture(const WalletRpcFixture&) = delete;
    WalletRpcFixture& operator=(const WalletRpcFixture&) = delete;

    UniValue Call(const std::string& method, const std::string& params, const std::string& wallet_name)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = test::Json(params);
        request.uri = "/wallet/" + wallet_name;
        request.wallet_restriction = "";
        request.context = &context;
        return table.execute(request);
    }
    std::shared_ptr<wallet::CWallet> Create(const std::string& name, const std::string& passphrase)
    {
        Call("createwallet", "[\"" + name + "\", false, false, \"" + passphrase + "\"]", name);
        std::shared_ptr<wallet::CWallet> w = wallet::FindLoadedWallet(context, name);
        Check(w != nullptr);
        return w;
    }
};

void WalletPassphraseDefault(benchmark::State& state)
{
    IdleTimers timers;
    SetRpcTimerInterface(&timers);
    {
        WalletRpcFixture f{static_cast<int>(wallet::DEFAULT_KEYPOOL_SIZE)};
        const std::shared_ptr<wallet::CWallet> w = f.Create("w", "bench passphrase");
        for (auto _ : state) {
            state.PauseTiming();
            f.Call("walletlock", "[]", "w");
            state.ResumeTiming();
            f.Call("walletpassphrase", R"(["bench passphrase", 600])", "w");
        }
        Check(!w->IsWalletLocked());
        ClearRpcTimers();
    }
    ClearRpcTimerInterfaceIf(&timers);
}

void SignMessageMlDsa87(benchmark::State& state)
{
    WalletRpcFixture f{1};
    const std::shared_ptr<wallet::CWallet> w = f.Create("w", "");
    const auto dest = w->NewReceiveDestination(OutputType::MLDSA87, "");
    Check(bool{dest});
    const std::string params = "[\"" + DestinationToAddress(*dest) + "\", \"a message of some length to sign\"]";
    for (auto _ : state) benchmark::DoNotOptimize(f.Call("signmessage", params, "w"));
}

BENCHMARK(WalletPassphraseDefault)
    ->Name("WalletRpc/walletpassphrase/default")
    ->Iterations(bench::Iterations(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SignMessageMlDsa87)->Name("WalletRpc/signmessage/mldsa87")->Unit(benchmark::kMillisecond);

} // namespace

namespace bench_wallet {

struct RescanWithDueRelock::Impl {
    WalletRpcFixture fixture{1};
    std::shared_ptr<wallet::CWallet> wallet;
    std::mutex mutex;
    std::condition_variable changed;
    bool held{false};
    bool release{false};
    std::thread rescan;
};

RescanWithDueRelock::RescanWithDueRelock() : m_impl{std::make_unique<Impl>()}
{
    Impl& i = *m_impl;
    i.wallet = i.fixture.Create("rescanning", "bench passphrase");
    i.rescan = std::thread{[&i] {
        LOCK(i.wallet->m_relock_mutex);
        std::unique_lock lock{i.mutex};
        i.held = true;
        i.changed.notify_all();
        i.changed.wait(lock, [&i] { return i.release; });
    }};
    {
        std::unique_lock lock{i.mutex};
        i.changed.wait(lock, [&i] { return i.held; });
    }
    // Due at once: the timer service fires it while the "rescan" still holds the mutex.
    i.fixture.Call("walletpassphrase", R"(["bench passphrase", 0])", "rescanning");
}

RescanWithDueRelock::~RescanWithDueRelock()
{
    Impl& i = *m_impl;
    {
        std::lock_guard lock{i.mutex};
        i.release = true;
    }
    i.changed.notify_all();
    i.rescan.join();
    // The relock must have run before the wallet and its scheduler go: a timer still pending
    // would hand it to a scheduler that no longer exists. Bounded, so a relock that never comes
    // ends the run instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!i.wallet->IsWalletLocked()) {
        Check(std::chrono::steady_clock::now() < give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // The spent timer belongs to the server's event loop, which goes after this benchmark.
    ClearRpcTimers();
    i.wallet.reset();
}

bool RescanWithDueRelock::RelockWaiting() const { return !m_impl->wallet->IsWalletLocked(); }

} // namespace bench_wallet
