// Transaction signing: a wallet-sized P2WPKH transaction (and half of it, to see that the cost is
// linear in the inputs), a transaction of ML-DSA-87 inputs, and reading back the signatures of a
// large signed transaction without precomputed data, as combining raw transactions does.

#include <bench/ecc.h>
#include <script/addresstype.h>
#include <script/modernsig.h>
#include <script/sign.h>

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

// The three members must agree: each input's prevout needs an entry in `coins`, and `provider`
// must hold the key that the coin's script asks for. `AddInput` keeps the first half of that rule,
// and the functions that build a job keep the second.
struct SigningJob {
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    FlatSigningProvider provider;

    void AddInput(const CScript& script, uint32_t n)
    {
        // The input number goes into both the txid and the output index: n = 300 gives id bytes
        // 0x2c, 0x01 and index 300. The index carries all of n, so prevouts stay distinct even
        // when the two id bytes wrap at 65,536. A repeated prevout would overwrite its coin in the
        // map.
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(n);
        id.data()[1] = static_cast<unsigned char>(n >> 8);
        const COutPoint prevout{Txid::FromUint256(id), n};
        tx.vin.emplace_back(prevout);
        coins[prevout] = Coin(CTxOut(10'000 + n, script), 1, false);
    }
    void SignOnce()
    {
        std::map<int, bilingual_str> errors;
        // A failure throws rather than being counted, so a round that left inputs unsigned cannot
        // pass as a fast one.
        if (!SignTransactionInputs(tx, &provider, coins, SIGHASH_ALL, errors, nullptr, SighashRules::UNIFIED)) {
            throw std::runtime_error("signing failed");
        }
    }
};

SigningJob P2wpkhJob(uint32_t inputs)
{
    EnsureBenchEccStarted();
    SigningJob job;
    job.tx.vout.emplace_back(1000, CScript() << OP_1);
    for (uint32_t i = 0; i < inputs; ++i) {
        // The leading 0x5e keeps every secret nonzero and below the curve order, so each is a
        // valid key. The last two bytes tell the inputs apart: i = 255 gives 0x00, 0x00 and i =
        // 256 gives 0x01, 0x01, with no repeat below 65,536 inputs.
        unsigned char secret[32] = {0x5e};
        secret[30] = static_cast<unsigned char>(i >> 8);
        secret[31] = static_cast<unsigned char>(i + 1);
        CKey key;
        key.SetSecret(secret, true);
        job.provider.key_by_id[key.GetPubKey().GetID()] = key;
        job.provider.pubkey_by_id[key.GetPubKey().GetID()] = key.GetPubKey();
        job.AddInput(ScriptForDestination(WitnessV0KeyHash(key.GetPubKey())), i);
    }
    return job;
}

SigningJob MlDsa87Job(uint32_t inputs)
{
    SigningJob job;
    job.tx.vout.emplace_back(1000, CScript() << OP_1);
    // The same pair (1, 2) goes to `MlDsaKeyScript` below, and the 2 into the `ModernKeyEntry`.
    // They have to change together, or the script and the key would be of different kinds.
    const ModernSigKind* kind = GetModernSigKind(1, 2);
    for (uint32_t i = 0; i < inputs; ++i) {
        MlDsaSeedBytes seed(32, 0x87);
        // Only this byte varies, so seeds would repeat from the 257th input on; the 20 inputs used
        // here get 20 different keys.
        seed[31] = static_cast<unsigned char>(i);
        std::vector<unsigned char> pubkey;
        MlDsaSecretKeyBytes secret;
        uint256 hash;
        if (!kind->KeyGenFromSeed(seed, pubkey, secret) || !kind->KeyHash(pubkey, hash)) {
            throw std::runtime_error("ML-DSA key");
        }
        job.provider.mldsa_key_entries[hash] = ModernKeyEntry{2, CKeyID()};
        // The provider receives the seed, not the expanded `secret`, which is dropped at the end
        // of each pass.
        job.provider.mldsa_seeds[hash] = seed;
        job.AddInput(MlDsaKeyScript(hash, 1, 2), i);
    }
    return job;
}

void BenchSign(benchmark::State& state, SigningJob job)
{
    const CMutableTransaction unsigned_tx = job.tx;
    for (auto _ : state) {
        // Signing fills in the inputs of `job.tx`, so each round starts again from the unsigned
        // copy; otherwise later rounds would meet inputs that are already signed. The copy is part
        // of the measured time.
        job.tx = unsigned_tx;
        job.SignOnce();
        benchmark::DoNotOptimize(job.tx.vin.back().scriptWitness.stack.data());
    }
}

void SignP2wpkh100(benchmark::State& state) { BenchSign(state, P2wpkhJob(100)); }
void SignP2wpkh200(benchmark::State& state) { BenchSign(state, P2wpkhJob(200)); }
void SignMlDsa87(benchmark::State& state) { BenchSign(state, MlDsa87Job(20)); }

void ReadBack(benchmark::State& state)
{
    SigningJob job = P2wpkhJob(1000);
    // Signed once ahead of the loop, so only the reading is timed. One iteration covers all 1,000
    // inputs.
    job.SignOnce();
    for (auto _ : state) {
        for (unsigned int i = 0; i < job.tx.vin.size(); ++i) {
            const SignatureData data = DataFromTransaction(job.tx, i, job.coins.at(job.tx.vin[i].prevout).out);
            benchmark::DoNotOptimize(data.complete);
        }
    }
}

} // namespace

BENCHMARK(SignP2wpkh100)->Name("SignTransactionInputs/P2WPKH/100")->Unit(benchmark::kMillisecond);
BENCHMARK(SignP2wpkh200)->Name("SignTransactionInputs/P2WPKH/200")->Unit(benchmark::kMillisecond);
BENCHMARK(SignMlDsa87)->Name("SignTransactionInputs/MlDsa87/20")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBack)->Name("DataFromTransaction/1000")->Unit(benchmark::kMillisecond);
