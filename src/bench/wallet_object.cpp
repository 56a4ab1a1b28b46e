// The wallet object's heavy paths: creating a new wallet's six default descriptor managers (key
// pool 1000), the ownership question for a script the script cache knows, and renumbering the
// order positions of a large wallet at load.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <script/descriptor_impl.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Times three wallet operations on wallets from one factory, which makes an empty descriptor
// wallet in a new SQLite file, attaches no chain and aborts on failure. The factory creates no
// keys: a benchmark that needs them starts the ECC code, picks the chain parameters, sets
// m_keypool_size and then sets up the managers under the wallet mutex, in that order. Each call
// needs a path not used before, because the database is opened with must_create.
std::unique_ptr<wallet::CWallet> NewWallet(const fs::path& file)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(file, options, status, error);
    if (!db) std::abort();
    auto w = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    return w;
}

void CreateDefaultDescriptors(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_create"};
    int n{0};
    std::unique_ptr<wallet::CWallet> w;
    // The counter runs on across benchmarks, so only the difference counts. Of the six managers
    // two are bech32; the other four make 1,000 keys each.
    const uint64_t keygens_before = descriptor_internal::MlDsaKeyGenerationCount();
    for (auto _ : state) {
        state.PauseTiming();
        // The previous round's wallet goes outside the timing: only the creation is measured.
        w.reset();
        w = NewWallet(dir.path() / ("w" + std::to_string(n++)));
        w->m_keypool_size = 1000;
        state.ResumeTiming();
        // Declared inside the loop body, the lock is released at the end of the round, before the
        // next round's reset destroys the wallet that owns the mutex.
        LOCK(w->m_wallet_mutex);
        w->SetupDescriptorScriptPubKeyMans();
        benchmark::DoNotOptimize(w->m_spk_managers.size());
    }
    // 4,000 expected: one per ML-DSA position, none for the bech32 managers.
    state.counters["keygens_per_iteration"] =
        static_cast<double>(descriptor_internal::MlDsaKeyGenerationCount() - keygens_before) / static_cast<double>(state.iterations());
}

void IsMineCachedScript(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_ismine"};
    auto w = NewWallet(dir.path() / "w");
    w->m_keypool_size = 10;
    LOCK(w->m_wallet_mutex);
    w->SetupDescriptorScriptPubKeyMans();
    // Any script of the manager will do, so the iteration order of the set does not matter. The
    // copy stays fixed, and the timed loop asks about this one owned script under a lock taken
    // once.
    const CScript script = *w->ActiveKeyManager(OutputType::MLDSA87, false)->ScriptPubKeySet().begin();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w->IsMineScript(script));
    }
}

// No keys are involved, so neither ECC nor descriptor managers are set up. The map is refilled in
// each round because renumbering changes the positions the next round has to start from.
void Renumber100k(benchmark::State& state)
{
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_renumber"};
    auto w = NewWallet(dir.path() / "w");
    const int COUNT{bench::Scaled(100'000, 500)};
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Covers the refill only: the block ends before timing resumes, and
            // RenumberTransactions is called without the mutex held here.
            LOCK(w->m_wallet_mutex);
            w->m_tx_ordered.clear();
            w->mapWallet.clear();
            for (int i = 0; i < COUNT; ++i) {
                CMutableTransaction mtx;
                // The output index alone makes each txid different, so every emplace inserts and
                // the map ends up with COUNT entries.
                mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)});
                mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
                const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
                auto [it, ok] = w->mapWallet.emplace(tx->GetHash().ToUint256(), wallet::CWalletTx{tx, wallet::TxStateInactive{}});
                // Spreads the receive times over 0 to 999,999 in an order unrelated to i, yet the
                // same in each run.
                it->second.nTimeReceived = static_cast<unsigned int>(SplitMix(i) % 1'000'000);
                // One in ten predates order positions.
                it->second.nOrderPos = i % 10 == 0 ? -1 : i;
            }
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(w->RenumberTransactions());
    }
}

} // namespace

BENCHMARK(CreateDefaultDescriptors)
    ->Name("WalletCreate/default_descriptors")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2));
BENCHMARK(IsMineCachedScript)->Name("WalletOwnership/IsMineScript/cached")->Unit(benchmark::kNanosecond);
// The count is fixed because each round also rebuilds the whole map, untimed but still waited for.
BENCHMARK(Renumber100k)
    ->Name("WalletTx/RenumberTransactions/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2));
