// LevelDB-backed stores on real LevelDB in a temporary directory: flushing a million dirty coins
// into the coins database (with the peak memory it adds), warm and cold point reads of coins, the
// two set hashes of UTXO statistics over the coins database (each read beside the same read of
// mapped tables), opening a coins database of many tables beside the check of its tables' sizes
// that the open makes, and loading a 100,000-entry block index, whose cost is the proof-of-work
// re-check of every stored header.
//
// The block-index benchmarks run on chain parameters whose limits are so easy that practically
// every hash meets them (a hash fails only when its top 16 bits are all set): headers are built,
// not mined. LoadBlockIndex/100k uses blake2b headers, each checked once while building;
// LoadBlockIndex/100k/fp8gym2k makes the last 2,000 fp8gym headers, which is where the load
// spends its time. Those are not pre-checked, so about one run in 30 finds a header that misses
// even that limit and reports an error instead of a figure.

#include <bench/bench_quick.h>
#include <coins/coins.h>
#include <consensus/work/work_kind.h>
#include <dbwrapper_env.h>
#include <dbwrapper_faults.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>
#include <leveldb/env.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

class BenchDir
{
public:
    BenchDir()
    {
        std::string templ = (fs::temp_directory_path() / "halmiret_bench_db_XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        m_path = templ;
    }
    ~BenchDir() { fs::remove_all(m_path); }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

COutPoint Outpoint(uint32_t i)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) h.data()[b] = static_cast<unsigned char>((i / 2) >> (8 * b));
    h.data()[31] = 0x5a;
    return COutPoint{Txid::FromUint256(h), i & 1};
}

Coin WitnessCoin(uint32_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin{CTxOut{1000 + i, script}, static_cast<int>(i / 1000), false};
}

/** `env`: nullptr for the wrapper's own environment (tables read with pread into the block
 *  cache); LevelDB's default environment for mapped tables, the peer each read benchmark runs
 *  beside. */
DBParams ChainstateParams(const fs::path& dir, size_t cache_size = 8 << 20, leveldb::Env* env = nullptr)
{
    return DBParams{.path = dir / "chainstate", .cache_size = cache_size, .obfuscate_values = true, .env = env};
}

long MaxRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void FillCoins(CCoinsView& db, uint32_t n)
{
    CCoinsViewCache cache{&db};
    for (uint32_t i = 0; i < n; ++i) cache.AddCoin(Outpoint(i), WitnessCoin(i), false);
    uint256 best;
    best.data()[0] = 1;
    cache.SetBestBlockHash(best);
    Assert(cache.FlushToBase());
}

void BenchFlush(benchmark::State& state)
{
    const uint32_t n = bench::Scaled<uint32_t>(1'000'000, 10'000);
    for (auto _ : state) {
        state.PauseTiming();
        BenchDir dir;
        CCoinsViewDB db{ChainstateParams(dir.path()), CoinsDBOptions{}};
        auto cache = std::make_unique<CCoinsViewCache>(&db);
        for (uint32_t i = 0; i < n; ++i) cache->AddCoin(Outpoint(i), WitnessCoin(i), false);
        uint256 best;
        best.data()[0] = 1;
        cache->SetBestBlockHash(best);
        const long rss_before = MaxRssKiB();
        state.ResumeTiming();
        Assert(cache->FlushToBase());
        state.PauseTiming();
        // Peak resident memory is a process-wide high-water mark: the figure is the growth
        // beyond the peak of the filled cache.
        state.counters["extra_peak_MiB"] = static_cast<double>(MaxRssKiB() - rss_before) / 1024;
        cache.reset();
        state.ResumeTiming();
    }
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

/** Fills `db` with coins, compacts it, then times point reads of random ones. */
void ReadCoins(benchmark::State& state, CCoinsViewDB& db, uint32_t n = bench::Scaled<uint32_t>(200'000, 5'000))
{
    FillCoins(db, n);
    db.Store().CompactAll();
    FastRandomContext rng{/*deterministic=*/true};
    for (uint32_t i = 0; i < n / 2; ++i) benchmark::DoNotOptimize(db.GetCoin(Outpoint(rng.randrange(n))));
    for (auto _ : state) benchmark::DoNotOptimize(db.GetCoin(Outpoint(rng.randrange(n))));
    state.SetItemsProcessed(state.iterations());
}

/** Point reads of coins; `cache_size` 64 MiB: warm, a block cache (half of it) that holds the
 *  whole table, as the node's does for its recently used coins; 1 MiB: mostly missed, as the
 *  node's cold coins are. */
void BenchRead(benchmark::State& state, size_t cache_size, leveldb::Env* env)
{
    BenchDir dir;
    CCoinsViewDB db{ChainstateParams(dir.path(), cache_size, env), CoinsDBOptions{}};
    ReadCoins(state, db);
}

/** Mostly missed point reads, as BenchRead's cold ones, over a million coins in tables of 1 MiB
 *  (about a hundred): more than the default bound of kept descriptors, where most reads open their
 *  table's file, or within a raised `bound`. */
void BenchReadTables(benchmark::State& state, int bound, leveldb::Env* env)
{
    BenchDir dir;
    DBParams params = ChainstateParams(dir.path(), 1 << 20, env);
    params.options.table_file_size = 1 << 20;
    const int old_bound = TableDescriptorBound();
    SetTableDescriptorBound(bound);
    {
        CCoinsViewDB db{params, CoinsDBOptions{}};
        ReadCoins(state, db, bench::Scaled<uint32_t>(1'000'000, 10'000));
    }
    SetTableDescriptorBound(old_bound);
}


void BenchStats(benchmark::State& state, kernel::CoinStatsHashType type, leveldb::Env* env)
{
    BenchDir dir;
    CCoinsViewDB db{ChainstateParams(dir.path(), 8 << 20, env), CoinsDBOptions{}};
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    FillCoins(db, n);
    db.Store().CompactAll();
    uint256 best;
    best.data()[0] = 1;
    CBlockIndex tip;
    tip.phashBlock = &best;
    for (auto _ : state) {
        const auto stats = kernel::ComputeUTXOStats(type, &db, &tip);
        if (!stats || stats->coins_count != n) {
            state.SkipWithError("the walk did not see every coin");
            return;
        }
    }
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

/** A coins database of a million coins in tables of 1 MiB (about a hundred), closed and opened
 *  again: the whole open, or only the check of every live table's size against its file that the
 *  open makes. */
void BenchOpen(benchmark::State& state, bool check_only)
{
    BenchDir dir;
    DBParams params = ChainstateParams(dir.path());
    params.options.table_file_size = 1 << 20;
    const uint32_t n = bench::Scaled<uint32_t>(1'000'000, 10'000);
    {
        CCoinsViewDB db{params, CoinsDBOptions{}};
        FillCoins(db, n);
        db.Store().CompactAll();
    }
    std::optional<CCoinsViewDB> kept;
    if (check_only) kept.emplace(params, CoinsDBOptions{});
    const std::string tables = check_only ? kept->ReadProperty("leveldb.sstables").value_or("") : "";
    leveldb::Env& env = *leveldb::Env::Default();
    const FileSizeOf size_of = [&](const std::string& path) -> std::optional<uint64_t> {
        uint64_t size{0};
        return env.GetFileSize(path, &size).ok() ? std::optional{size} : std::nullopt;
    };
    const std::string folder = fs::PathToString(params.path);
    for (auto _ : state) {
        if (check_only) {
            benchmark::DoNotOptimize(FindTableOfAnotherSize(tables, folder, size_of));
        } else {
            CCoinsViewDB db{params, CoinsDBOptions{}};
            benchmark::DoNotOptimize(db.GetBestBlock());
        }
    }
}

class EasyChainParams : public CChainParams
{
public:
    EasyChainParams()
    {
        const uint256 all_ones = ArithUint256ToBlob(~arith_uint256{});
        for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
            consensus.kindPowLimits[k] = all_ones;
            consensus.kindUnitTargets[k] = all_ones;
            consensus.kindMinDifficultyTargets[k] = all_ones;
        }
        consensus.commonPowLimit = all_ones;
        consensus.nTargetBlockSpacing = 720;
        consensus.nRetargetTimespan = 1'209'600;
        messageStart = {0xfa, 0xbf, 0xb5, 0xda};
    }
};

void BenchLoadBlockIndex(benchmark::State& state, size_t fp8gym_headers)
{
    const EasyChainParams params;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    BenchDir dir;
    const auto options = [&] {
        return node::BlockManager::Options{
            .chainparams = params,
            .blocks_dir = dir.path(),
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = dir.path() / "index", .cache_size = 8 << 20, .obfuscate_values = true},
        };
    };
    const size_t n = bench::Scaled<size_t>(100'000, 500);
    LOCK(::cs_main);
    {
        node::BlockManager blockman{interrupt, options()};
        CBlockIndex* best = nullptr;
        const CBlockIndex* prev = nullptr;
        for (size_t i = 0; i < n; ++i) {
            CBlockHeader h;
            h.header_v2 = true;
            h.nTime = 1'700'000'000 + static_cast<uint32_t>(i) * 720;
            h.nBits = 0x2100ffff;
            h.txcount = 1;
            h.hashPrevBlock = prev ? prev->GetBlockHash() : uint256{};
            h.height = static_cast<int32_t>(i);
            const bool fp8gym = i >= n - fp8gym_headers;
            SetWorkKind(h, fp8gym ? Consensus::WORK_KIND_FP8GYM : Consensus::WORK_KIND_BLAKE2B);
            // Cheap headers are made to pass for certain; an fp8gym check costs too much to repeat here.
            while (!fp8gym && !CheckProofOfWork(h, params.GetConsensus())) ++h.nNonce;
            prev = blockman.InsertHeader(h, best);
        }
        Assert(blockman.WriteDirtyIndexEntries());
    }
    for (auto _ : state) {
        node::BlockManager blockman{interrupt, options()};
        if (!blockman.LoadBlockIndexDB(std::nullopt)) {
            state.SkipWithError("the load failed (a header missed the easy limit)");
            return;
        }
    }
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BenchFlush)
    ->Name("CoinsDB/flush1M")
    ->Iterations(bench::Iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BenchRead, warm, 64 << 20, nullptr)->Name("CoinsDB/read");
BENCHMARK_CAPTURE(BenchRead, warm_mapped, 64 << 20, leveldb::Env::Default())->Name("CoinsDB/read/mapped");
BENCHMARK_CAPTURE(BenchRead, cold, 1 << 20, nullptr)->Name("CoinsDB/read/uncached");
BENCHMARK_CAPTURE(BenchRead, cold_mapped, 1 << 20, leveldb::Env::Default())->Name("CoinsDB/read/uncached/mapped");
BENCHMARK_CAPTURE(BenchReadTables, default_bound, DBWRAPPER_TABLE_DESCRIPTORS, nullptr)
    ->Name("CoinsDB/read/uncached/tables100");
BENCHMARK_CAPTURE(BenchReadTables, raised_bound, DBWRAPPER_TABLE_DESCRIPTORS_MAX, nullptr)
    ->Name("CoinsDB/read/uncached/tables100/kept");
BENCHMARK_CAPTURE(BenchReadTables, mapped, DBWRAPPER_TABLE_DESCRIPTORS, leveldb::Env::Default())
    ->Name("CoinsDB/read/uncached/tables100/mapped");
BENCHMARK_CAPTURE(BenchOpen, open, false)->Name("CoinsDB/open1M")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchOpen, check, true)->Name("CoinsDB/open1M/table_sizes")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BenchStats, hash_serialized, kernel::CoinStatsHashType::HASH_SERIALIZED, nullptr)
    ->Name("UTXOStats/hash_serialized")
    ->Arg(bench::Scaled<int64_t>(1'000'000, 10'000))
    ->Iterations(bench::Iterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchStats, hash_serialized_mapped, kernel::CoinStatsHashType::HASH_SERIALIZED,
                  leveldb::Env::Default())
    ->Name("UTXOStats/hash_serialized/mapped")
    ->Arg(bench::Scaled<int64_t>(1'000'000, 10'000))
    ->Iterations(bench::Iterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchStats, muhash, kernel::CoinStatsHashType::MUHASH, nullptr)
    ->Name("UTXOStats/muhash")
    ->Arg(bench::Scaled<int64_t>(100'000, 1'000))
    ->Iterations(bench::Iterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchStats, muhash_mapped, kernel::CoinStatsHashType::MUHASH, leveldb::Env::Default())
    ->Name("UTXOStats/muhash/mapped")
    ->Arg(bench::Scaled<int64_t>(100'000, 1'000))
    ->Iterations(bench::Iterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchLoadBlockIndex, blake2b, 0)
    ->Name("LoadBlockIndex/100k")
    ->Iterations(bench::Iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BenchLoadBlockIndex, fp8gym, bench::Scaled<size_t>(2000, 20))
    ->Name("LoadBlockIndex/100k/fp8gym2k")
    ->Iterations(bench::Iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
