// Loading a large wallet and moving a large legacy file into SQLite. The load reads a descriptor
// wallet with the six default managers (key pool 1000) and 100,000 transactions, without a chain;
// its peer walks the same file's transaction records with a bare prefix cursor. The move copies
// 200,000 records of a legacy file into a new SQLite file. Files live in /dev/shm.
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <primitives/transaction.h>
#include <test/util/btree_writer.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/berkeley_ro.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t LOAD_TXS{100'000};
constexpr size_t MIGRATE_RECORDS{200'000};

std::unique_ptr<wallet::SQLiteDatabase> OpenSQLite(const fs::path& path, bool create)
{
    wallet::DatabaseOptions options;
    options.must_create = create;
    options.must_exist = !create;
    options.unsafe_sync = true;
    options.verify = false;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(path, options, status, error);
    if (!db) std::abort();
    return db;
}

uint256 Mixed(uint64_t i)
{
    uint256 out;
    for (int w = 0; w < 4; ++w) {
        const uint64_t v = SplitMix(i * 4 + w);
        std::memcpy(out.begin() + 8 * w, &v, sizeof(v));
    }
    return out;
}

} // namespace

const fs::path& BenchWallet100k()
{
    static ShmDir dir{"wallet_load"};
    static const fs::path path = [] {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        const fs::path p = dir.path() / "w";
        auto w = std::make_unique<wallet::CWallet>(nullptr, "bench", OpenSQLite(p, /*create=*/true));
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        w->m_keypool_size = 1000;
        LOCK(w->m_wallet_mutex);
        w->SetupDescriptorScriptPubKeyMans();
        const CScript to = CScript{} << OP_TRUE;
        wallet::WalletBatch batch{w->GetDatabase()};
        if (!batch.TxnBeginRaw()) std::abort();
        for (size_t i = 0; i < LOAD_TXS; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Mixed(i)), 0});
            mtx.vout.emplace_back(1000 + static_cast<int64_t>(i), to);
            wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{}};
            wtx.nTimeReceived = 1'700'000'000 + static_cast<unsigned int>(i);
            wtx.nOrderPos = static_cast<int64_t>(i);
            if (!batch.StoreTx(wtx)) std::abort();
        }
        if (!batch.StoreOrderPosNext(LOAD_TXS) || !batch.StoreVersion(290601) || !batch.TxnCommitRaw()) std::abort();
        return p;
    }();
    return path;
}

namespace {

void LoadWallet100k(benchmark::State& state)
{
    const fs::path& path = BenchWallet100k();
    for (auto _ : state) {
        auto w = std::make_unique<wallet::CWallet>(nullptr, "bench", OpenSQLite(path, /*create=*/false));
        w->m_keypool_size = 1000;
        if (w->LoadWallet() != wallet::DBErrors::LOADED_OK) std::abort();
        if (w->mapWallet.size() != LOAD_TXS || w->m_spk_managers.size() != 6) std::abort();
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
}

void PrefixCursorSameFile(benchmark::State& state)
{
    const fs::path& path = BenchWallet100k();
    auto db = OpenSQLite(path, /*create=*/false);
    auto batch = db->MakeBatch();
    DataStream prefix;
    prefix << wallet::DBKeys::TX;
    for (auto _ : state) {
        auto cursor = batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
        size_t seen = 0;
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++seen;
        if (seen != LOAD_TXS) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * LOAD_TXS);
}

void MigrateToSQLite200k(benchmark::State& state)
{
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_migrate"};
    const fs::path wallets = dir.path() / "wallets";
    fs::create_directories(wallets);
    g_args.ForceSetValue("-walletdir", fs::PathToString(wallets));
    std::vector<std::pair<std::string, std::string>> records;
    records.reserve(MIGRATE_RECORDS);
    for (size_t i = 0; i < MIGRATE_RECORDS; ++i) {
        const uint256 id = Mixed(i);
        records.emplace_back("\x02tx" + std::string(reinterpret_cast<const char*>(id.begin()), 32),
                             std::string(100, static_cast<char>(i)));
    }
    const std::vector<unsigned char> file = test::BtreeWriter::Build(records);
    int n{0};
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "m" + std::to_string(n++);
        test::WriteBytesFile(wallets / name, file);
        auto w = std::make_unique<wallet::CWallet>(nullptr, name,
                                                   std::make_unique<wallet::BerkeleyRODatabase>(wallets / name));
        state.ResumeTiming();
        bilingual_str error;
        {
            LOCK(w->m_wallet_mutex);
            if (!w->MigrateToSQLite(error)) std::abort();
        }
        state.PauseTiming();
        w.reset();
        fs::remove_all(wallets / name);
        state.ResumeTiming();
    }
    g_args.WithSettingsLocked([](common::Settings& s) { s.forced_settings.erase("walletdir"); });
}

} // namespace

BENCHMARK(LoadWallet100k)->Name("WalletLoad/100k_tx")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PrefixCursorSameFile)->Name("WalletLoad/100k_tx/PrefixCursor")->Unit(benchmark::kMillisecond);
BENCHMARK(MigrateToSQLite200k)
    ->Name("WalletMigrate/ToSQLite/200k_records")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
