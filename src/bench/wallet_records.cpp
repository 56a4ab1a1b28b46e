// Wallet records and their encryption beside the primitives they are built on: the passphrase
// stretch against the same number of bare 64-byte SHA-512 runs (SHA512/64), decrypting a wallet
// key against a sign and a verify (CKeySign + WalletCrypter/Peer/ECDSAVerify), the wallet
// transaction record's round trip, and writing a descriptor's ML-DSA cache against bare writes
// of the same count (WalletDB/WriteKeyTxn/100B, per record). Files live in /dev/shm.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <primitives/transaction.h>
#include <script/descriptor_cache.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <util/fs.h>
#include <util/streams.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <kernel/chainparams_select.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times wallet key stretching, key decryption, transaction serialization and descriptor cache
// writes on fixed inputs, so that runs do comparable work. The decryption and signature benchmarks
// share one constant key, whose secret is the bytes 7 to 38 and whose public key is compressed;
// the ECC code has to be started before it is built. Ciphertexts, signatures and records are
// prepared outside the timing, and a failing cryptographic or database call in a timed loop aborts
// the process instead of yielding a figure for work that was not done.
CKey FixedKey()
{
    EnsureBenchEccStarted();
    std::array<unsigned char, 32> secret;
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i + 7);
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

void Stretch(benchmark::State& state)
{
    const wallet::WalletCrypter crypter;
    const std::vector<unsigned char> salt(8, 0x5a);
    const SecureString passphrase{"correct horse battery staple"};
    std::array<unsigned char, 32> key;
    std::array<unsigned char, 16> iv;
    for (auto _ : state) {
        // The result must equal the 32 bytes of `key`; any other value ends the run. Salt,
        // passphrase and round count stay the same, so each iteration repeats one identical
        // derivation.
        if (crypter.StretchPassphrase(salt, passphrase, 25000, key, iv) != 32) std::abort();
        benchmark::DoNotOptimize(key.data());
    }
}

void DecryptWalletKey(benchmark::State& state)
{
    const CKey key = FixedKey();
    const CPubKey pub = key.GetPubKey();
    const CKeyingMaterial master(32, 0x11);
    std::vector<unsigned char> ct;
    // Encrypted once, before the timing. The IV is derived from the public key, so decryption has
    // to be given the same `pub` to recover the secret.
    if (!wallet::EncryptWalletSecret(master, CKeyingMaterial(key.begin(), key.end()), wallet::WalletKeyIvSource(pub),
                                     ct)) {
        std::abort();
    }
    for (auto _ : state) {
        // A new key object per round, so the figure includes setting it up and destroying it.
        CKey out;
        if (!wallet::DecryptWalletKey(master, ct, pub, out)) std::abort();
        benchmark::DoNotOptimize(out.begin());
    }
}

void EcdsaVerify(benchmark::State& state)
{
    const CKey key = FixedKey();
    const CPubKey pub = key.GetPubKey();
    uint256 hash;
    hash.data()[0] = 1;
    std::vector<unsigned char> sig;
    // Signed once; only the verification is timed. If signing failed, the first check in the loop
    // would abort.
    key.Sign(hash, sig);
    for (auto _ : state) {
        if (!pub.VerifySignature(hash, sig)) std::abort();
    }
}

void TxRoundTrip(benchmark::State& state)
{
    // A typical wallet transaction: two inputs with witnesses, two outputs, a few map values.
    std::vector<wallet::CWalletTx> txs;
    for (int i = 0; i < 1000; ++i) {
        CMutableTransaction mtx;
        for (int in = 0; in < 2; ++in) {
            mtx.vin.emplace_back();
            uint256 prev;
            // Two bytes are needed to tell 1,000 transactions apart: 999 is stored as 0xe7, 0x03.
            // Both inputs of a transaction spend from the same previous txid, at outputs 0 and 1.
            prev.data()[0] = static_cast<unsigned char>(i);
            prev.data()[1] = static_cast<unsigned char>(i >> 8);
            mtx.vin.back().prevout = COutPoint(Txid::FromUint256(prev), in);
            mtx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 1), std::vector<unsigned char>(33, 2)};
        }
        mtx.vout.emplace_back(1000 + i, CScript() << OP_0 << std::vector<unsigned char>(20, 3));
        mtx.vout.emplace_back(5000, CScript() << OP_0 << std::vector<unsigned char>(20, 4));
        wallet::CWalletTx wtx(MakeTransactionRef(std::move(mtx)), wallet::TxStateConfirmed{uint256{}, 100, i});
        wtx.mapValue = {{"comment", "rent"}, {"replaced_by_txid", std::string(64, 'a')}};
        wtx.nOrderPos = i;
        wtx.nTimeSmart = 1700000000 + i;
        wtx.nTimeReceived = 1700000000 + i;
        txs.push_back(std::move(wtx));
    }
    DataStream s;
    for (auto _ : state) {
        for (const auto& wtx : txs) {
            // One stream serves all the records; emptying it first makes the read below start at
            // the record just written.
            s.clear();
            s << wtx;
            // The null transaction and inactive state are placeholders that the read replaces.
            wallet::CWalletTx back(nullptr, wallet::TxStateInactive{});
            s >> back;
            benchmark::DoNotOptimize(back.tx.get());
        }
    }
    // Counts records, not passes over the list, so the rate is per transaction written and read
    // back.
    state.SetItemsProcessed(state.iterations() * txs.size());
}

void StoreMlDsaCache(benchmark::State& state)
{
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"records"};
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(dir.path() / "w", wallet::DatabaseOptions{}, status, error);
    if (!db) std::abort();
    uint256 desc_id;
    desc_id.data()[0] = 0xd1;
    // One top-up's worth of ML-DSA-87 programs, written in one transaction as the key managers
    // do; every iteration writes a fresh 1,000 (the records of a new descriptor).
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Built afresh while the timing is paused, so only the database work is measured. Each
        // program carries its index in two bytes, which keeps the 1,000 values distinct.
        DescriptorCache cache;
        for (uint32_t i = 0; i < 1000; ++i) {
            uint256 program;
            program.data()[0] = static_cast<unsigned char>(i);
            program.data()[1] = static_cast<unsigned char>(i >> 8);
            cache.CacheMlDsaProgram(i, program, 2);
        }
        // The round number makes a new descriptor id, so records are inserted and not overwritten.
        // Round 300 gives 0x2c here and 0x01 in the next byte; the increment sits in the second
        // statement, so the two must stay in this order. Ids repeat after 65,536 rounds.
        desc_id.data()[1] = static_cast<unsigned char>(round);
        desc_id.data()[2] = static_cast<unsigned char>(round++ >> 8);
        state.ResumeTiming();
        // Opening and closing the batch is part of the timed work, together with begin, store and
        // commit. The || chain stops at the first step that fails.
        wallet::WalletBatch batch(*db);
        if (!batch.TxnBeginRaw() || !batch.StoreDescriptorCacheItems(desc_id, cache) || !batch.TxnCommitRaw()) {
            std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

} // namespace

BENCHMARK(Stretch)->Name("WalletCrypter/Stretch/25000")->Unit(benchmark::kMillisecond);
BENCHMARK(DecryptWalletKey)->Name("WalletCrypter/DecryptWalletKey")->Unit(benchmark::kMicrosecond);
BENCHMARK(EcdsaVerify)->Name("WalletCrypter/Peer/ECDSAVerify")->Unit(benchmark::kMicrosecond);
BENCHMARK(TxRoundTrip)->Name("WalletRecords/TxRoundTrip/1k")->Unit(benchmark::kMillisecond);
// A fixed count bounds the growth of the file, which keeps the records of all earlier rounds: 30
// rounds leave 30,000.
BENCHMARK(StoreMlDsaCache)
    ->Name("WalletRecords/StoreDescriptorCacheItems/mldsa87_1000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(30));
