// The legacy key store on the migration road: one ownership lookup in a store of 10,000 loose
// keys (LegacyStore/IsMine/10k_keys, per script, cycling through key-hash, witness and unknown
// scripts), and a top-up of 1,000 HD keys (500 external, 500 internal) in one transaction
// (LegacyStore/TopUp/1000_hd), to be read beside BIP32Derive and WalletDB/WriteKeyTxn/100B.
// Wallet files live in /dev/shm.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// An unencrypted legacy wallet at the current version.
class LegacyBenchStorage : public wallet::WalletStorage
{
public:
    // Only a reference is kept, so the database must outlive this object; LegacyWallet ensures
    // that through its member order.
    explicit LegacyBenchStorage(wallet::WalletDatabase& db) : m_db{db} {}

    std::string GetDisplayLabel() const override { return "[bench]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t) const override { return false; }
    void ClearBlankWalletFlag(wallet::WalletBatch&) override {}
    void SetWalletFlagWithDB(wallet::WalletBatch&, uint64_t) override {}
    uint64_t WalletFlags() const override { return 0; }
    void RestoreWalletFlags(uint64_t) override {}
    // Every feature up to FEATURE_CURRENT counts as supported, which fits RaiseMinVersion having
    // nothing to do.
    bool CanSupportFeature(int feature) const override { return feature <= wallet::FEATURE_CURRENT; }
    void RaiseMinVersion(int, wallet::WalletBatch*) override {}
    // Returns false without calling the callback: there is no master key to hand out, in line with
    // HasMasterKeys and IsWalletLocked.
    bool UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>&) const override { return false; }
    bool HasMasterKeys() const override { return false; }
    bool IsWalletLocked() const override { return false; }
    void OnScriptsToppedUp(const std::vector<CScript>&, wallet::ScriptPubKeyMan*) override {}

private:
    wallet::WalletDatabase& m_db;
};

// Members are destroyed in reverse order, and that order matters: the storage goes first because
// it refers to the database, then the database, and last the directory that holds its file.
struct LegacyWallet {
    ShmDir dir{"legacy_spkm"};
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<LegacyBenchStorage> storage;

    LegacyWallet()
    {
        // BenchKey needs the ECC context running, so callers construct a LegacyWallet before
        // making keys.
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        db = wallet::CreateSQLiteDatabase(dir.path() / "w", wallet::DatabaseOptions{}, status, error);
        if (!db) std::abort();
        storage = std::make_unique<LegacyBenchStorage>(*db);
    }
};

// Gives the same key for the same index. The last eight bytes hold SplitMix(i), lowest byte first
// at secret[24]; the leading 0x01 bytes keep the secret nonzero and below the curve order for any
// index.
CKey BenchKey(uint64_t i)
{
    std::vector<unsigned char> secret(32, 0x01);
    for (int b = 0; b < 8; ++b) secret[24 + b] = static_cast<unsigned char>(SplitMix(i) >> (8 * b));
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

void LegacyIsMine10k(benchmark::State& state)
{
    LegacyWallet w;
    wallet::LegacyDataSPKM store{*w.storage};
    std::vector<CScript> scripts;
    for (uint64_t i = 0; i < 10'000; ++i) {
        const CKey key = BenchKey(i);
        const CPubKey pubkey = key.GetPubKey();
        if (!store.LoadKey(key, pubkey)) std::abort();
        const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{pubkey.GetID()});
        // Only even keys get their witness script loaded. So the script hash asked for at i = 2
        // has its inner script in the store, while the witness script asked for at i = 1 was not
        // loaded.
        if (i % 2 == 0 && !store.LoadCScript(wpkh)) std::abort();
        if (i % 4 == 0) scripts.push_back(ScriptForDestination(PKHash{pubkey.GetID()}));
        if (i % 4 == 1) scripts.push_back(wpkh);
        if (i % 4 == 2) scripts.push_back(ScriptForDestination(ScriptHash{wpkh}));
        // Key numbers here start above 1,000,000 and the store holds 0 to 9,999, so i = 3 asks for
        // key 1,000,003, which it does not have.
        if (i % 4 == 3) scripts.push_back(ScriptForDestination(PKHash{BenchKey(i + 1'000'000).GetPubKey().GetID()}));
    }
    // Each key added exactly one script, so the index walks 10,000 scripts and then starts again,
    // mixing the four kinds evenly.
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.IsMine(scripts[i]));
        if (++i == scripts.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void LegacyTopUp1000HD(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // A wallet file per round: a file stores each key once.
        auto w = std::make_unique<LegacyWallet>();
        auto spkm = std::make_unique<wallet::LegacyScriptPubKeyMan>(*w->storage, 1);
        // The seed has to be active before the top-up can derive HD keys from it; making it stays
        // outside the timed part.
        spkm->ActivateHDSeed(spkm->GenerateNewSeed());
        state.ResumeTiming();
        // The argument counts keys per side: 500 external and 500 internal make the 1,000 that is
        // checked.
        if (!spkm->TopUpKeypool(500) || spkm->KeypoolSize() != 1000) state.SkipWithError("top-up failed");
        state.PauseTiming();
        // The manager refers to the storage inside w, so it must go first. Both are freed with the
        // timer paused, which keeps closing the database and removing its directory out of the
        // figure.
        spkm.reset();
        w.reset();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(LegacyIsMine10k)->Name("LegacyStore/IsMine/10k_keys");
// The iteration count is set rather than found from the measured time, which bounds the untimed
// work of building a wallet for each round.
BENCHMARK(LegacyTopUp1000HD)
    ->Name("LegacyStore/TopUp/1000_hd")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
