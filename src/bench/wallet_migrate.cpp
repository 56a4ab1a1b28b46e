// A whole migration of a large legacy wallet: an HD wallet of 2,000 keys (a pool of 1,000 on
// each side) and 10,000 transactions paying them, written as a legacy btree file, migrated by
// name with its backup, conversion, migration data and reload. Its peer is the migration data
// alone (WalletMigrate/ToDescriptor/hd_2000_keys). Wallet files live in /dev/shm.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/btree_writer.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// LegacyRecords writes this many transactions and MigrateLegacy10k expects the same number back
// after the migration.
const int TRANSACTIONS{bench::Scaled(10'000, 100)};

/** The records of the legacy wallet, as the legacy writer stores them. */
std::vector<std::pair<std::string, std::string>> LegacyRecords(const fs::path& scratch, const uint256& block)
{
    {
        // The inner scope closes this wallet before the same path is opened again below as a plain
        // database. The lock is declared after the wallet, so it is released before the wallet is
        // destroyed.
        auto w = test::MakeTestWallet(scratch, nullptr, "big");
        w->InitWalletFlags(0);
        // Must be set before SetupKeyGeneration, which fills the pool; the keys listed below come
        // from it.
        w->m_keypool_size = bench::Scaled(1000, 10);
        LOCK(w->m_wallet_mutex);
        wallet::WalletBatch batch{w->GetDatabase()};
        w->RaiseMinVersion(wallet::FEATURE_CURRENT, &batch);
        // The same block hash serves as best block here, as the confirming block of each
        // transaction, and as the block known to the fake chain.
        Check(batch.StoreBestBlock(CBlockLocator{std::vector<uint256>{block}}));
        wallet::LegacyScriptPubKeyMan* legacy = w->EnsureLegacyKeyManager();
        Check(legacy->SetupKeyGeneration());

        std::vector<CScript> scripts;
        for (const CKeyID& id : legacy->ListKeyIds()) scripts.push_back(ScriptForDestination(WitnessV0KeyHash{id}));
        // One database transaction spans all the writes; otherwise SQLite would commit each record
        // by itself.
        Check(batch.TxnBeginRaw());
        for (int i = 0; i < TRANSACTIONS; ++i) {
            CMutableTransaction mtx;
            uint256 prev;
            *reinterpret_cast<uint64_t*>(prev.begin()) = SplitMix(i);
            // The previous txid varies with i, so that the transactions spend different outputs
            // instead of conflicting.
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            // Payments go round the scripts: with 2,000 of them, transaction 2,001 pays 12,001 to
            // scripts[1]. The list must not be empty, or the modulo divides by zero.
            mtx.vout.emplace_back(10'000 + i, scripts[i % scripts.size()]);
            wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateConfirmed{block, 5, i}};
            wtx.nOrderPos = i;
            wtx.nTimeReceived = 1'700'000'000;
            Check(batch.StoreTx(wtx));
        }
        // Positions 0 to TRANSACTIONS - 1 are taken, so the next free one is TRANSACTIONS.
        Check(batch.StoreOrderPosNext(TRANSACTIONS));
        Check(batch.TxnCommitRaw());
    }
    std::vector<std::pair<std::string, std::string>> records;
    wallet::DatabaseOptions options;
    // Opens the file written above and fails if it is absent, rather than starting an empty one.
    options.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(scratch, options, status, error);
    Check(db != nullptr);
    auto batch = db->MakeBatch();
    auto cursor = batch->GetNewCursor();
    while (cursor) {
        DataStream key, value;
        if (cursor->Next(key, value) != wallet::DatabaseCursor::Status::MORE) break;
        // Key and value are kept as raw serialized bytes, so the caller can put the same records
        // into a btree file.
        records.emplace_back(key.str(), value.str());
    }
    return records;
}

// Builds the legacy file image once, then writes a copy for each round, since a migration changes
// the wallet it runs on.
void MigrateLegacy10k(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"migrate_whole"};
    const fs::path wallets = dir.path() / "wallets";
    fs::create_directories(wallets);
    // The migration is given only a name, so the wallet directory has to point here before the
    // first round.
    g_args.ForceSetValue("-walletdir", fs::PathToString(wallets));
    uint256 block;
    *block.begin() = 0x77;
    const std::vector<unsigned char> file = test::BtreeWriter::Build(LegacyRecords(dir.path() / "scratch", block));

    test::FakeChain chain;
    // Height 5 matches the height stored in each transaction's confirmed state.
    chain.blocks[block] = test::FakeChain::Block{.height = 5, .time = 1'700'000'000};
    chain.settings_file = true;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        wallet::WalletContext context;
        context.chain = &chain;
        context.args = &g_args;
        // Rounds use big0, big1 and so on, so none meets the files left by the one before.
        const std::string name = "big" + std::to_string(n++);
        fs::create_directories(wallets / name);
        test::WriteBytesFile(wallets / name / "wallet.dat", file);
        state.ResumeTiming();
        {
            // The result holds a reference to the reloaded wallet. This scope drops the lock and
            // then that reference before UnloadWallets runs.
            const util::Result<wallet::MigrationResult> res = wallet::MigrateWalletByName(name, SecureString{}, context);
            Check(static_cast<bool>(res));
            LOCK(res->wallet->m_wallet_mutex);
            Check(res->wallet->mapWallet.size() == static_cast<size_t>(TRANSACTIONS));
        }
        state.PauseTiming();
        // Unloading is not timed, and it comes while the context and the chain it points to still
        // exist.
        wallet::UnloadWallets(context);
        state.ResumeTiming();
    }
    // The arguments are global and outlive this function, while the directory is temporary, so its
    // path is overwritten here.
    g_args.ForceSetValue("-walletdir", common::SettingsValue{});
}

} // namespace

BENCHMARK(MigrateLegacy10k)
    ->Name("WalletMigrate/Legacy10k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(1));
