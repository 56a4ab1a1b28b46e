// Loading a large wallet and moving a large legacy file into SQLite. The load reads a descriptor
// wallet with the six default managers (key pool 1000) and 100,000 transactions, without a chain;
// its peer walks the same file's transaction records with a bare prefix cursor. The whole
// creation from a database (`CWallet::Create`, attached to a chain whose tip is the wallet's best
// block, so nothing is rescanned) reads 100,000 transactions of one ML-DSA-44 input each, beside
// the cursor over the same records decoding each transaction, and reports its resident growth
// per serialized byte. The move copies 200,000 records of a legacy file into a new SQLite file.
// Files live in /dev/shm.
#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/stored_chain.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/chainparams_select.h>
#include <node/validation_signals.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/mldsa_spend.h>
#include <test/util/btree_writer.h>
#include <util/chaintype.h>
#include <util/task_runner.h>
#include <util/translation.h>
#include <wallet/berkeley_ro.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

const size_t LOAD_TXS{BENCH_WALLET_TXS};
const size_t MIGRATE_RECORDS{bench::Scaled<size_t>(200'000, 1'000)};
const int LOAD_KEYPOOL{bench::Scaled(1000, 10)};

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

/** Writes a descriptor wallet at `path` of LOAD_TXS inactive transactions, each spending one
 *  input, with a witness item of `witness_bytes` when that is not zero, and `best` as its best
 *  block when given. Returns the transactions' serialized size. */
uint64_t WriteInactiveWallet(const fs::path& path, size_t witness_bytes, const std::optional<CBlockLocator>& best)
{
    auto w = std::make_unique<wallet::CWallet>(nullptr, "bench", OpenSQLite(path, /*create=*/true));
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    w->m_keypool_size = LOAD_KEYPOOL;
    LOCK(w->m_wallet_mutex);
    w->SetupDescriptorScriptPubKeyMans();
    const CScript to = CScript{} << OP_TRUE;
    wallet::WalletBatch batch{w->GetDatabase()};
    if (!batch.TxnBeginRaw()) std::abort();
    uint64_t serialized{0};
    for (size_t i = 0; i < LOAD_TXS; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Mixed(i)), 0});
        if (witness_bytes) mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(witness_bytes, static_cast<unsigned char>(i))};
        mtx.vout.emplace_back(1000 + static_cast<int64_t>(i), to);
        wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{}};
        wtx.nTimeReceived = 1'700'000'000 + static_cast<unsigned int>(i);
        wtx.nOrderPos = static_cast<int64_t>(i);
        DataStream value;
        value << wtx;
        serialized += value.size();
        if (!batch.StoreTx(wtx)) std::abort();
    }
    if (!batch.StoreOrderPosNext(LOAD_TXS) || !batch.StoreVersion(290601) || (best && !batch.StoreBestBlock(*best)) ||
        !batch.TxnCommitRaw()) {
        std::abort();
    }
    return serialized;
}

} // namespace

const fs::path& BenchWallet100k()
{
    static ShmDir dir{"wallet_load"};
    static const fs::path path = [] {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        const fs::path p = dir.path() / "w";
        WriteInactiveWallet(p, /*witness_bytes=*/0, /*best=*/std::nullopt);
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
        w->m_keypool_size = LOAD_KEYPOOL;
        if (w->LoadWallet() != wallet::DBErrors::LOADED_OK) std::abort();
        if (WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size() != LOAD_TXS || w->m_spk_managers.size() != 6)) {
            std::abort();
        }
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
        // The new database is built beside the legacy file, which stays: both go.
        const std::vector<fs::path> built = w->GetDatabase().Files();
        w.reset();
        for (const fs::path& f : built) fs::remove(f);
        fs::remove_all(wallets / name);
        state.ResumeTiming();
    }
    g_args.WithSettingsLocked([](common::Settings& s) { s.forced_settings.erase("walletdir"); });
}

class InlineRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

/** The chain the created wallet attaches to: a few small blocks, its tip the wallet's best block,
 *  with the notifications a wallet registers for. */
bench::StoredChain& AttachChainFixture()
{
    static bench::StoredChain chain{10, 1};
    if (!chain.Node().validation_signals) {
        chain.Node().validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
    }
    return chain;
}

struct MlDsaWallet {
    fs::path path;
    uint64_t serialized_tx_bytes{0};
};

/** A descriptor wallet of 100,000 inactive transactions, each spending one input with an
 *  ML-DSA-44 witness, whose best block is the tip of `AttachChainFixture`. */
const MlDsaWallet& BenchMlDsaWallet100k()
{
    static ShmDir dir{"wallet_load_mldsa"};
    static const MlDsaWallet wallet = [] {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        bench::StoredChain& stored = AttachChainFixture();
        const auto chain = interfaces::MakeChainInterface(stored.Node());
        MlDsaWallet out;
        out.path = dir.path() / "w";
        const int tip = *chain->getTipHeight();
        out.serialized_tx_bytes = WriteInactiveWallet(out.path, MLDSA44_WITNESS_ITEM_BYTES,
                                                      chain->getLocatorForBlock(chain->getBlockHash(tip)));
        return out;
    }();
    return wallet;
}

void CreateFromDatabase100k(benchmark::State& state)
{
    const MlDsaWallet& file = BenchMlDsaWallet100k();
    bench::StoredChain& stored = AttachChainFixture();
    const auto chain = interfaces::MakeChainInterface(stored.Node());
    ArgsManager args;
    wallet::WalletContext context;
    context.args = &args;
    context.chain = chain.get();
    double growth{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Freed pages of the previous round go back first, so the growth is this load's alone.
        ::malloc_trim(0);
        const uint64_t before = ResidentBytes();
        auto db = OpenSQLite(file.path, /*create=*/false);
        state.ResumeTiming();
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto w = wallet::CWallet::Create(context, "bench", std::move(db), /*creation_flags=*/0, error, warnings);
        if (!w) std::abort();
        state.PauseTiming();
        if (WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size()) != LOAD_TXS) std::abort();
        growth = static_cast<double>(ResidentBytes() - before) / static_cast<double>(file.serialized_tx_bytes);
        // The chain's notification handler holds a reference: let it go, as an unload does.
        w->DetachChainNotifications();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["resident_growth_per_serialized_byte"] = growth;
}

void ReadRecords100k(benchmark::State& state)
{
    const MlDsaWallet& file = BenchMlDsaWallet100k();
    auto db = OpenSQLite(file.path, /*create=*/false);
    auto batch = db->MakeBatch();
    DataStream prefix;
    prefix << wallet::DBKeys::TX;
    for (auto _ : state) {
        auto cursor = batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
        size_t seen = 0;
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            wallet::CWalletTx wtx{nullptr, wallet::TxStateInactive{}};
            value >> wtx;
            benchmark::DoNotOptimize(wtx.tx.get());
            ++seen;
        }
        if (seen != LOAD_TXS) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * LOAD_TXS);
}

} // namespace

BENCHMARK(CreateFromDatabase100k)
    ->Name("WalletLoad/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2))
    ->UseRealTime();
BENCHMARK(ReadRecords100k)
    ->Name("WalletLoad/ReadRecords100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2))
    ->UseRealTime();
BENCHMARK(LoadWallet100k)
    ->Name("WalletLoad/100k_tx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3))
    ->UseRealTime();
BENCHMARK(PrefixCursorSameFile)->Name("WalletLoad/100k_tx/PrefixCursor")->Unit(benchmark::kMillisecond);
BENCHMARK(MigrateToSQLite200k)
    ->Name("WalletMigrate/ToSQLite/200k_records")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3))
    ->UseRealTime();
