// The settings model: start-up over a Qt store of 40 keys and a settings file of 60 entries, and
// halving the pool's size limit on a pool of 20,000 transactions through the model, against the
// trim alone (LimitMempoolSize) on the same pool.

#include <bench/gui_app.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>

#include <benchmark/benchmark.h>

#include <QSettings>

#include <memory>
#include <string>

namespace {

// Prepares the process-wide option store on a temporary data directory and times three jobs over
// it. InitSettings seeds both stores, lets one model settle them untimed, then measures building
// and initialising further models. The two pool benchmarks share PoolNode, whose refill runs
// outside the timed region, so each pass trims a pool brought back to the same entry count.
// ShrinkMaxMempool reaches the trim through the model's option, LimitSize by calling it directly
// under the locks. Chain parameters have to be chosen before the option store or a PoolNode is
// made.
constexpr int POOL_TRANSACTIONS{20'000};

/** The process-wide option store on a fresh regtest data directory. */
std::unique_ptr<test::TempDir> FreshOptionStore()
{
    auto dir = std::make_unique<test::TempDir>();
    // g_args outlives a single benchmark, so what an earlier one forced or stored is dropped
    // first, and the cached paths are forgotten once -datadir has changed.
    g_args.WithSettingsLocked([](common::Settings& settings) {
        settings.forced_settings.clear();
        settings.rw_settings.clear();
    });
    g_args.ForceSetValue("-datadir", fs::PathToString(dir->path()));
    g_args.ForceSetValue("-chain", "regtest");
    g_args.ForgetCachedPaths();
    std::string error;
    if (!g_args.ReadConfigFiles(error)) throw std::runtime_error(error);
    fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
    Assert(g_args.ReadSettingsFile());
    return dir;
}

void InitSettings(benchmark::State& state)
{
    EnsureGuiApplication();
    RegisterVorlaneUnitMetaType();
    ChooseChainParams(ChainType::REGTEST);
    const auto dir = FreshOptionStore();
    g_args.WithSettingsLocked([](common::Settings& settings) {
        // 52 filler entries and the eight named ones below make up the 60 in the file.
        for (int i = 0; i < 52; ++i) settings.rw_settings["unrelated" + std::to_string(i)] = common::SettingsValue{i};
        for (const char* name : {"dbcache", "par", "listen", "server", "natpmp", "lang", "prune", "proxy"}) {
            settings.rw_settings[name] = common::SettingsValue{"1"};
        }
    });
    Assert(g_args.WriteSettingsFile());
    node::NodeContext context;
    context.args = &g_args;
    const auto node = interfaces::MakeNodeInterface(context);
    QSettings settings;
    settings.clear();
    {
        // One untimed start-up lets the model write whatever it stores on first use, so the timed
        // runs all begin from settled stores.
        OptionsModel first{*node};
        bilingual_str error;
        Assert(first.initSettings(error));
    }
    // The condition counts keys, not passes: if the first model left 12 keys, 28 are added.
    for (int i = 0; settings.allKeys().size() < 40; ++i) settings.setValue(QStringLiteral("Window%1").arg(i), i);
    for (auto _ : state) {
        OptionsModel model{*node};
        bilingual_str error;
        if (!model.initSettings(error)) state.SkipWithError(error.original.c_str());
    }
    settings.clear();
}

/** A node with its pool; `Refill` tops the pool up to POOL_TRANSACTIONS unrelated entries. */
struct PoolNode {
    // Declared before the fixture, so the option store is ready when the node is built and the
    // directory object is destroyed after it.
    std::unique_ptr<test::TempDir> dir{FreshOptionStore()};
    test::NodeFixture fixture;
    FastRandomContext rng{/*deterministic=*/true};

    CTxMemPool& Pool() { return *fixture.Chain().Mempool(); }

    void Refill()
    {
        LOCK2(::cs_main, Pool().cs);
        // Starts at the current size, so a pool trimmed to 9,000 entries gets 11,000 new ones. The
        // generator runs on between calls, giving the new entries fresh random outpoints to spend.
        for (int i = static_cast<int>(Pool().size()); i < POOL_TRANSACTIONS; ++i) {
            uint256 hash;
            for (auto& byte : hash) byte = static_cast<unsigned char>(rng.randbits(8));
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0});
            mtx.vout.emplace_back(100'000, CScript{} << OP_TRUE);
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            auto changes = CTxMemPool::StagedChanges::Create(Pool());
            // Fees range from 1,000 to 100,999, which gives the trim an order to evict by. The
            // weight argument is the gap up to 4,000: this 61-byte transaction weighs 244, so
            // 3,756 is passed.
            changes->StageNewEntry(tx, /*fee=*/1000 + static_cast<CAmount>(rng.randrange(100'000)), GetTimeSeconds(),
                                   1, Pool().GetSequence(), {}, false, static_cast<int32_t>(4000 - GetTransactionWeight(*tx)),
                                   0, LockPoints{});
            changes->Commit();
        }
    }

    /** The size limit in MB that the full pool just fits. */
    int64_t FullMegabytes() { return static_cast<int64_t>(Pool().DynamicMemoryUsage() / 1'000'000) + 1; }
};

void ShrinkMaxMempool(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();
    PoolNode pool_node;
    node::NodeContext context;
    context.args = &g_args;
    // The context only borrows these objects from the fixture. They are released at the end, after
    // the model and the node interface are gone, or they would be deleted twice.
    context.mempool.reset(&pool_node.Pool());
    context.chainman.reset(&pool_node.fixture.Chainman());
    {
        const auto node = interfaces::MakeNodeInterface(context);
        OptionsModel model{*node};
        bilingual_str error;
        Assert(model.initSettings(error));
        pool_node.Refill();
        const int64_t full = pool_node.FullMegabytes();
        for (auto _ : state) {
            state.PauseTiming();
            // Back to the full limit before refilling, so the timed call is a real change from
            // full to half.
            Assert(model.setOption(OptionsModel::MaxMempool, qlonglong{full}));
            pool_node.Refill();
            state.ResumeTiming();
            Assert(model.setOption(OptionsModel::MaxMempool, qlonglong{full / 2}));
        }
    }
    (void)context.mempool.release();
    (void)context.chainman.release();
}

void LimitSize(benchmark::State& state)
{
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();
    PoolNode pool_node;
    pool_node.Refill();
    const int64_t full = pool_node.FullMegabytes();
    CTxMemPool& pool = pool_node.Pool();
    for (auto _ : state) {
        state.PauseTiming();
        pool.UpdateOptions([full](CTxMemPool::Options& opts) { opts.max_size_bytes = full * 1'000'000; });
        pool_node.Refill();
        state.ResumeTiming();
        // Taken after the refill, which locks the same two mutexes itself, and held until the end
        // of the pass.
        LOCK2(::cs_main, pool.cs);
        // Halves whole megabytes before scaling, as the model benchmark does: 49 becomes
        // 24,000,000 bytes, not 24,500,000.
        pool.SetMaxSizeBytes(full / 2 * 1'000'000);
        LimitMempoolSize(pool, pool_node.fixture.Chainman().ActiveChainstate().CoinsTip());
    }
}

} // namespace

BENCHMARK(InitSettings)->Name("OptionsModel/init_settings")->Unit(benchmark::kMillisecond);
BENCHMARK(ShrinkMaxMempool)->Name("OptionsModel/shrink_maxmempool_20k")->Unit(benchmark::kMillisecond);
BENCHMARK(LimitSize)->Name("Mempool/limit_size_20k")->Unit(benchmark::kMillisecond);
