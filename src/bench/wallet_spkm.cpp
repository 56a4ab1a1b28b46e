// The descriptor key manager beside the descriptor expansions it is built on: a 1,000-index
// ML-DSA-87 top-up in one transaction (DescriptorExpand/mldsa87/1000), rebuilding a loaded
// manager from its 1,000-index cache (DescriptorExpandFromCache/mldsa87/1000), one new ML-DSA-87
// destination with the refill of one index, and one ownership lookup among 6,000 scripts.
// Wallet files live in /dev/shm.

#include <bench/wallet_bench_util.h>
#include <bench/ecc.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// An unencrypted descriptor wallet that only counts the scripts it is told to watch.
class BenchStorage : public wallet::WalletStorage
{
public:
    explicit BenchStorage(wallet::WalletDatabase& db) : m_db{db} {}
    // A running total over all top-ups; nothing resets it.
    size_t watched{0};

    std::string GetDisplayLabel() const override { return "[bench]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    // Compares for equality, not by mask: a query for any other value, even one that combines this
    // flag with others, gets false.
    bool IsWalletFlagSet(uint64_t flag) const override { return flag == wallet::WALLET_FLAG_DESCRIPTORS; }
    void ClearBlankWalletFlag(wallet::WalletBatch&) override {}
    void SetWalletFlagWithDB(wallet::WalletBatch&, uint64_t) override {}
    uint64_t WalletFlags() const override { return 0; }
    void RestoreWalletFlags(uint64_t) override {}
    bool CanSupportFeature(int) const override { return true; }
    void RaiseMinVersion(int, wallet::WalletBatch*) override {}
    // The storage has no encryption key, so the callback is not run and false is returned.
    bool UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>&) const override { return false; }
    bool HasMasterKeys() const override { return false; }
    bool IsWalletLocked() const override { return false; }
    void OnScriptsToppedUp(const std::vector<CScript>& scripts, wallet::ScriptPubKeyMan*) override
    {
        watched += scripts.size();
    }

private:
    wallet::WalletDatabase& m_db;
};

// Members are destroyed in reverse order, the storage before the database and the database before
// the directory. A manager made by Manager() is built on this storage, so it must be destroyed
// before the Wallet.
struct Wallet {
    ShmDir dir{"spkm"};
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<BenchStorage> storage;
    CExtKey master;

    Wallet()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        db = wallet::CreateSQLiteDatabase(dir.path() / "w", wallet::DatabaseOptions{}, status, error);
        if (!db) std::abort();
        storage = std::make_unique<BenchStorage>(*db);
        // One byte of 3 and fifteen zeros, so each Wallet starts from the same master key.
        const std::byte seed[16]{std::byte{3}};
        master.SetMasterSeed(seed);
    }

    // A manager with its descriptor and key stored and `target` indexes derived.
    std::unique_ptr<wallet::DescriptorScriptPubKeyMan> Manager(OutputType type, int64_t target)
    {
        auto spkm = std::make_unique<wallet::DescriptorScriptPubKeyMan>(*storage, target);
        wallet::WalletBatch batch(*db);
        // One transaction around the whole setup. Outside a transaction SQLite commits each write
        // separately, which would slow the preparation of thousands of indexes.
        if (!batch.TxnBeginRaw()) std::abort();
        if (!spkm->SetupDescriptorGeneration(batch, master, type, false)) std::abort();
        // Committed before the manager is handed out, so later writes do not land in a transaction
        // left open.
        if (!batch.TxnCommitRaw()) std::abort();
        return spkm;
    }
};

void DescriptorTopUpMlDsa87(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // A wallet file per round: one file cannot store the same descriptor key twice.
        auto w = std::make_unique<Wallet>();
        auto spkm = w->Manager(OutputType::MLDSA87, 0); // nothing derived yet
        state.ResumeTiming();
        // Starting from a target of 0, this call has all 1,000 indexes to derive. SkipWithError
        // marks the run as failed but does not leave the function.
        if (!spkm->TopUpKeypool(1000)) state.SkipWithError("top-up failed");
        benchmark::DoNotOptimize(spkm);
        state.PauseTiming();
        // The manager goes first because it still refers to the storage inside w. Both are torn
        // down with the clock stopped.
        spkm.reset();
        w.reset();
        state.ResumeTiming();
    }
}

void DescriptorApplyCacheMlDsa87(benchmark::State& state)
{
    Wallet w;
    const auto source = w.Manager(OutputType::MLDSA87, 1000);
    wallet::WalletDescriptor wd;
    {
        LOCK(source->m_lock);
        // The descriptor and its filled cache are copied once under the lock, so the loop does not
        // touch the source manager.
        wd = source->CopyWalletDescriptor();
    }
    for (auto _ : state) {
        // A new manager for each round, so the cache is applied to an empty one. Its construction
        // and destruction are timed too.
        wallet::DescriptorScriptPubKeyMan loaded{*w.storage, wd, 1000};
        loaded.ApplyDescriptorCache(wd.cache);
        // An end of 1,000 means that indexes 0 to 999 were all rebuilt; anything else would time
        // less work than the name promises.
        if (loaded.CachedRangeEnd() != 1000) state.SkipWithError("cache did not expand");
    }
}

void GetNewDestinationMlDsa87(benchmark::State& state)
{
    Wallet w;
    // With a pool of ten, a call uses up one index and derives one to replace it, so the rounds
    // cost about the same.
    const auto spkm = w.Manager(OutputType::MLDSA87, 10);
    for (auto _ : state) {
        auto dest = spkm->GetNewDestination(OutputType::MLDSA87);
        if (!dest) state.SkipWithError("no destination");
        benchmark::DoNotOptimize(dest);
    }
}

void IsMine6000(benchmark::State& state)
{
    Wallet w;
    const auto spkm = w.Manager(OutputType::BECH32, 6000);
    const auto set = spkm->ScriptPubKeySet();
    // Copied into a vector because the loop picks scripts by position.
    const std::vector<CScript> scripts(set.begin(), set.end());
    if (scripts.size() != 6000) {
        state.SkipWithError("expected 6000 scripts");
        // SkipWithError does not return by itself; without this the function would go on to the
        // loop.
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(spkm->IsMine(scripts[i]));
        // Goes through all the scripts in turn and then starts again, so the figure is not that of
        // one repeated lookup. Each script asked for belongs to the manager.
        if (++i == scripts.size()) i = 0;
    }
}

} // namespace

BENCHMARK(DescriptorTopUpMlDsa87)->Name("DescriptorTopUp/mldsa87/1000")->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorApplyCacheMlDsa87)->Name("DescriptorApplyCache/mldsa87/1000")->Unit(benchmark::kMillisecond);
BENCHMARK(GetNewDestinationMlDsa87)->Name("DescriptorSPKM/GetNewDestination/mldsa87")->Unit(benchmark::kMicrosecond);
BENCHMARK(IsMine6000)->Name("DescriptorSPKM/IsMine/6000scripts")->Unit(benchmark::kNanosecond);
