// The wallet object's unlocking, PSBT signing and migration beside what they are built on:
// unlocking a descriptor wallet (peer: one derivation at the count a passphrase change picks),
// the first unlock of a legacy wallet of 10,000 encrypted keys, each of which is checked (peer:
// WalletCrypter/DecryptWalletKey, once per key), signing a PSBT of 100 ML-DSA-87 inputs (peer:
// MlDsa87/Sign, once per input) and the migration data of an HD legacy wallet of 2,000 keys.
// Wallet files live in /dev/shm.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <psbt.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Prepares descriptor and legacy wallets and times unlocking them, signing a PSBT and gathering
// migration data. NewWallet makes an empty wallet, and Encrypt locks one whose key managers
// already exist. The two descriptor unlock benchmarks share one static fixture, so the unlock and
// its peer derivation use the same salt and count. The first legacy unlock and the migration take
// a new wallet in each round, made and destroyed with the clock stopped. This passphrase is used
// for encrypting and unlocking alike.
const SecureString PASSPHRASE{"bench passphrase"};

// `n` becomes part of the file name, so callers that make several wallets in one directory must
// pass a new number each time. `flags` of 0 gives a legacy wallet. The pool size is set before any
// key manager exists, so the managers set up later find it in place.
std::unique_ptr<wallet::CWallet> NewWallet(const ShmDir& dir, int n, uint64_t flags, int64_t keypool)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    auto w = test::MakeTestWallet(dir.path() / ("w" + std::to_string(n)), nullptr, "bench");
    w->InitWalletFlags(flags);
    w->m_keypool_size = keypool;
    WITH_LOCK(w->m_wallet_mutex, w->m_wallet_version = wallet::FEATURE_CURRENT);
    return w;
}

/** Stores master key 1 under PASSPHRASE with `iterations` and encrypts every manager's keys
 *  under `master`; the wallet is left locked. */
void Encrypt(wallet::CWallet& w, const CKeyingMaterial& master, uint32_t iterations)
{
    wallet::CMasterKey mk;
    mk.vchSalt.assign(8, 0x42);
    mk.nDeriveIterations = iterations;
    wallet::WalletCrypter crypter;
    // Two layers: the passphrase gives a key that encrypts only `master`, and `master` encrypts
    // the wallet's keys. A new passphrase therefore needs only a new master key record.
    Check(crypter.DeriveKeyFromPassphrase(PASSPHRASE, mk.vchSalt, iterations, 0));
    Check(crypter.EncryptBytes(master, mk.vchEncryptedKey));
    LOCK(w.m_wallet_mutex);
    wallet::WalletBatch batch{w.GetDatabase()};
    Check(batch.StoreMasterKey(1, mk));
    // The record goes to the file first and then into the wallet's memory, where unlocking looks
    // for it.
    w.LoadMasterKey(1, mk);
    // All managers are encrypted under the same key, so one unlock opens them all. A manager added
    // after this loop would be missed.
    for (auto& [id, spkm] : w.m_spk_managers) Check(spkm->EncryptKeys(master, &batch));
}

/** A descriptor wallet whose passphrase was changed once, so that its count is this machine's. */
struct DescriptorUnlock {
    ShmDir dir{"unlock"};
    std::unique_ptr<wallet::CWallet> wallet;
    wallet::CMasterKey master_key;

    DescriptorUnlock()
    {
        wallet = NewWallet(dir, 0, wallet::WALLET_FLAG_DESCRIPTORS, 1);
        {
            LOCK(wallet->m_wallet_mutex);
            // The managers must exist before Encrypt, which goes through those it finds. The
            // lock's scope ends first because Encrypt takes the same mutex itself.
            wallet->SetupDescriptorScriptPubKeyMans();
        }
        Encrypt(*wallet, CKeyingMaterial(32, 0x11), 25000);
        // Old and new passphrase are equal: the call is made only for the new count, which takes
        // the place of the 25,000 above.
        Check(wallet->ChangePassphrase(PASSPHRASE, PASSPHRASE) == wallet::PassphraseChange::CHANGED);
        LOCK(wallet->m_wallet_mutex);
        // Copied after the change, so that it holds the new salt and count.
        master_key = wallet->m_master_keys.at(1);
    }
};

DescriptorUnlock& SharedDescriptorUnlock()
{
    // Built once, so the count is measured a single time and both users work with the same one.
    static DescriptorUnlock fixture;
    return fixture;
}

void UnlockDescriptor(benchmark::State& state)
{
    DescriptorUnlock& f = SharedDescriptorUnlock();
    for (auto _ : state) {
        state.PauseTiming();
        // Each round has to start from a locked wallet; locking it is not timed.
        f.wallet->Relock();
        state.ResumeTiming();
        Check(f.wallet->UnlockWithPassphrase(PASSPHRASE));
    }
    state.counters["iterations"] = f.master_key.nDeriveIterations;
}

void CalibratedDerivation(benchmark::State& state)
{
    DescriptorUnlock& f = SharedDescriptorUnlock();
    for (auto _ : state) {
        wallet::WalletCrypter crypter;
        // Repeats the passphrase step of UnlockDescriptor with the same salt and count. What the
        // unlock takes beyond this is spent on decrypting and checking keys.
        Check(crypter.DeriveKeyFromPassphrase(PASSPHRASE, f.master_key.vchSalt, f.master_key.nDeriveIterations, 0));
        benchmark::DoNotOptimize(crypter.IsKeySet());
    }
}

/** 10,000 legacy keys encrypted under one master key, made once. */
struct LegacyKeys {
    CKeyingMaterial master{CKeyingMaterial(32, 0x5a)};
    std::vector<std::pair<CPubKey, std::vector<unsigned char>>> keys;

    LegacyKeys()
    {
        EnsureBenchEccStarted();
        for (int i = 0; i < bench::Scaled(10'000, 50); ++i) {
            std::vector<unsigned char> secret(32, 0x33);
            const uint64_t mix = SplitMix(i);
            // Bytes 1 to 8 take the mixed number, lowest byte first, which makes the keys differ.
            // Byte 0 stays 0x33, so the secret is neither zero nor above the secp256k1 group order
            // and is a valid key.
            for (int b = 0; b < 8; ++b) secret[b + 1] = static_cast<unsigned char>(mix >> (8 * b));
            CKey key;
            key.SetSecret(secret, true);
            Check(key.IsValid());
            std::vector<unsigned char> ciphertext;
            // The IV comes from the public key, so a ciphertext can be decrypted only together
            // with the public key stored beside it.
            Check(wallet::EncryptWalletSecret(master, CKeyingMaterial{key.begin(), key.end()},
                                              wallet::WalletKeyIvSource(key.GetPubKey()), ciphertext));
            keys.emplace_back(key.GetPubKey(), std::move(ciphertext));
        }
    }
};

void UnlockLegacyFirst(benchmark::State& state)
{
    // Static, so the keys are made and encrypted once, however often the library calls this
    // function.
    static const LegacyKeys material;
    ShmDir dir{"unlock_legacy"};
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new wallet for each round, because only its first unlock checks all the keys.
        auto w = NewWallet(dir, n++, 0, 1);
        {
            LOCK(w->m_wallet_mutex);
            wallet::LegacyDataSPKM* legacy = w->EnsureLegacyDataKeyManager();
            // Records without their checksum: the first unlock checks every key.
            for (const auto& [pubkey, secret] : material.keys) Check(legacy->LoadCryptedKey(pubkey, secret, false));
        }
        // One stretching round: the figure is the keys' check, not the passphrase.
        wallet::CMasterKey mk;
        mk.vchSalt.assign(8, 0x42);
        mk.nDeriveIterations = 1;
        wallet::WalletCrypter crypter;
        Check(crypter.DeriveKeyFromPassphrase(PASSPHRASE, mk.vchSalt, 1, 0));
        // Must encrypt the same master key the legacy keys were encrypted under, or the unlock
        // would fail its check.
        Check(crypter.EncryptBytes(material.master, mk.vchEncryptedKey));
        w->LoadMasterKey(1, mk);
        state.ResumeTiming();
        Check(w->UnlockWithPassphrase(PASSPHRASE));
        state.PauseTiming();
        // Destroying a wallet of this many keys is left out of the timing.
        w.reset();
        state.ResumeTiming();
    }
}

void FillPsbtMlDsa87(benchmark::State& state)
{
    constexpr int INPUTS = 100;
    ShmDir dir{"fillpsbt"};
    // The pool size equals the number of inputs, so the setup below derives the scripts for
    // indexes 0 to 99.
    auto w = NewWallet(dir, 0, wallet::WALLET_FLAG_DESCRIPTORS, INPUTS);
    CExtKey master;
    const std::byte seed[16]{std::byte{5}};
    master.SetMasterSeed(seed);
    wallet::DescriptorScriptPubKeyMan* spkm{nullptr};
    {
        LOCK(w->m_wallet_mutex);
        wallet::WalletBatch batch{w->GetDatabase()};
        // The wallet owns the manager; the pointer is valid only as long as `w` lives.
        spkm = &w->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::MLDSA87, false);
    }
    std::vector<CScript> scripts;
    {
        LOCK(spkm->m_lock);
        const wallet::WalletDescriptor wd = spkm->CopyWalletDescriptor();
        for (int i = 0; i < INPUTS; ++i) {
            std::vector<CScript> out;
            FlatSigningProvider provider;
            Check(wd.descriptor->ExpandFromCache(i, wd.cache, out, provider));
            scripts.push_back(out.at(0));
        }
    }
    CMutableTransaction tx;
    for (int i = 0; i < INPUTS; ++i) {
        // All inputs name the same transaction id and differ only in the output index, which is
        // enough to make the outpoints distinct.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 7))), static_cast<uint32_t>(i)});
    }
    // The inputs hold 100 * 10,000 = 1,000,000 and the output takes 900,000, so 100,000 is left as
    // the fee.
    tx.vout.emplace_back(INPUTS * 9'000, scripts.at(0));
    PartiallySignedTransaction unsigned_psbt{tx};
    for (int i = 0; i < INPUTS; ++i) unsigned_psbt.inputs[i].witness_utxo = CTxOut{10'000, scripts[i]};

    for (auto _ : state) {
        state.PauseTiming();
        PartiallySignedTransaction psbt = unsigned_psbt;
        state.ResumeTiming();
        bool complete{false};
        // FillPSBT returns an error or nothing, hence the negation. No error does not yet mean
        // fully signed, so `complete` is checked separately.
        Check(!w->FillPSBT(psbt, complete, SIGHASH_ALL, /*sign=*/true, /*bip32derivs=*/false));
        Check(complete);
    }
}

void MigrateHd2000(benchmark::State& state)
{
    ShmDir dir{"migrate"};
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A pool of 1,000 ahead on each side: 2,000 derived keys.
        auto w = NewWallet(dir, n++, 0, 1000);
        {
            LOCK(w->m_wallet_mutex);
            Check(w->EnsureLegacyKeyManager()->SetupKeyGeneration());
        }
        state.ResumeTiming();
        bilingual_str error;
        {
            LOCK(w->m_wallet_mutex);
            // Only the descriptors are gathered here; the benchmark goes no further with the
            // migration. A missing value means failure.
            Check(w->GetDescriptorsForLegacy(error).has_value());
        }
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(UnlockDescriptor)
    ->Name("WalletUnlock/descriptor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
BENCHMARK(CalibratedDerivation)
    ->Name("WalletUnlock/Peer/CalibratedDerivation")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
// The number of rounds is fixed because the library would otherwise choose it from measured time,
// which leaves out the long setup of each wallet.
BENCHMARK(UnlockLegacyFirst)
    ->Name("WalletUnlock/legacy_10k_keys_first")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(FillPsbtMlDsa87)
    ->Name("WalletFillPsbt/100_inputs_mldsa87")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
// The setup derives 2,000 keys for each round, so the count is kept to the minimum.
BENCHMARK(MigrateHd2000)
    ->Name("WalletMigrate/ToDescriptor/hd_2000_keys")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(1));
