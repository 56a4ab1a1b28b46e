// Signing by a descriptor key manager beside the signing it is built on: 20 ML-DSA-87 inputs
// through SignInputs (peer SignTransactionInputs/MlDsa87/20), one BIP 322 message signature for
// an ML-DSA-87 destination (peer MlDsa87/Sign), and filling a PSBT of 100 P2WPKH inputs with
// signatures (peer CKeySign, once per input). Wallet files live in /dev/shm.

#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <script/sighash.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sets up a regtest wallet on disk with one descriptor key manager and times that manager's three
// ways of signing. The constructor opens the database, lets the manager generate its descriptor
// from a fixed seed and collects the first `count` scripts; Spend() then turns those scripts into
// a transaction and the coins it spends. Each benchmark does this before its loop, so only signing
// and the copies signing needs are timed. A failure aborts, so a failed signature cannot pass for
// a fast one. Members are destroyed in reverse order: the manager goes before its storage, the
// storage before its database.
struct SigningWallet {
    ShmDir dir{"sign"};
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<test::FakeStorage> storage;
    std::unique_ptr<wallet::DescriptorScriptPubKeyMan> spkm;
    std::vector<CScript> scripts;

    SigningWallet(OutputType type, int count)
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        db = wallet::CreateSQLiteDatabase(dir.path() / "w", wallet::DatabaseOptions{}, status, error);
        if (!db) std::abort();
        storage = std::make_unique<test::FakeStorage>(*db);
        CExtKey master;
        // Only the first byte is 3; the other fifteen are zero. A fixed seed gives the same keys
        // in each run.
        const std::byte seed[16]{std::byte{3}};
        master.SetMasterSeed(seed);
        // `count` is the manager's pool size and also the number of indexes expanded below, so the
        // loop asks for no index beyond the pool.
        spkm = std::make_unique<wallet::DescriptorScriptPubKeyMan>(*storage, count);
        wallet::WalletBatch batch(*db);
        if (!spkm->SetupDescriptorGeneration(batch, master, type, false)) std::abort();
        LOCK(spkm->m_lock);
        const wallet::WalletDescriptor wd = spkm->CopyWalletDescriptor();
        for (int i = 0; i < count; ++i) {
            std::vector<CScript> out;
            FlatSigningProvider provider;
            if (!wd.descriptor->ExpandFromCache(i, wd.cache, out, provider)) std::abort();
            // at() throws if the expansion gave no script, where [] would read past the end.
            scripts.push_back(out.at(0));
        }
    }

    // A transaction spending one output of each script, and those outputs.
    std::pair<CMutableTransaction, std::map<COutPoint, Coin>> Spend() const
    {
        CMutableTransaction tx;
        std::map<COutPoint, Coin> coins;
        for (uint32_t i = 0; i < scripts.size(); ++i) {
            uint256 id;
            // Only the first byte is set, to i + 1: input 0 gets 1, input 99 gets 100. The ids are
            // therefore distinct and rise with i.
            id.data()[0] = static_cast<unsigned char>(i + 1);
            const COutPoint prevout{Txid::FromUint256(id), i};
            tx.vin.emplace_back(prevout);
            coins[prevout] = Coin{CTxOut{10'000 + i, scripts[i]}, 1, false};
        }
        tx.vout.emplace_back(1000, CScript() << OP_1);
        return {tx, coins};
    }
};

void KeyManagerSignMlDsa87(benchmark::State& state)
{
    const SigningWallet wallet{OutputType::MLDSA87, 20};
    const auto [unsigned_tx, coins] = wallet.Spend();
    for (auto _ : state) {
        // SignInputs writes the signatures into the transaction, so each round signs a new
        // unsigned copy. The copy is part of the timing.
        CMutableTransaction tx = unsigned_tx;
        std::map<int, bilingual_str> errors;
        if (!wallet.spkm->SignInputs(tx, coins, SIGHASH_ALL, errors)) std::abort();
        benchmark::DoNotOptimize(tx);
    }
}

void SignMessageBip322MlDsa87(benchmark::State& state)
{
    const SigningWallet wallet{OutputType::MLDSA87, 1};
    CTxDestination dest;
    // The message is signed for a destination, not a script, so the wallet's only script is turned
    // back into one.
    if (!ExtractDestination(wallet.scripts[0], dest)) std::abort();
    for (auto _ : state) {
        std::string signature;
        if (wallet.spkm->SignMessageText(MessageSignatureFormat::SIMPLE, "Halmiret message", dest, signature) !=
            SigningResult::OK) {
            std::abort();
        }
        benchmark::DoNotOptimize(signature);
    }
}

void KeyManagerFillPsbtBech32(benchmark::State& state)
{
    const SigningWallet wallet{OutputType::BECH32, 100};
    const auto [tx, coins] = wallet.Spend();
    PartiallySignedTransaction unsigned_psbt{tx};
    size_t i = 0;
    // The map iterates in outpoint order, which here is also input order, because the ids rise
    // with i. Input i thus gets the coin of script i.
    for (const auto& [prevout, coin] : coins) unsigned_psbt.inputs[i++].witness_utxo = coin.out;
    for (auto _ : state) {
        PartiallySignedTransaction psbt = unsigned_psbt;
        const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
        int n_signed{0};
        // A set return value is an error, hence no negation. The count is checked as well, to show
        // that all 100 inputs were signed and not passed over.
        if (wallet.spkm->FillPSBT(psbt, txdata, SIGHASH_ALL, true, true, &n_signed, true, nullptr) || n_signed != 100) {
            std::abort();
        }
        benchmark::DoNotOptimize(psbt);
    }
}

} // namespace

BENCHMARK(KeyManagerSignMlDsa87)->Name("KeyManagerSign/mldsa87/20")->Unit(benchmark::kMillisecond);
BENCHMARK(SignMessageBip322MlDsa87)->Name("SignMessage/bip322/mldsa87")->Unit(benchmark::kMillisecond);
BENCHMARK(KeyManagerFillPsbtBech32)->Name("KeyManagerFillPsbt/100_inputs_bech32")->Unit(benchmark::kMillisecond);
