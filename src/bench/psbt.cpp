// Partially signed transactions: decoding a 20 MB PSBT, and finalising 5,000 signed P2WPKH inputs
// (the pass must stay linear in the number of inputs).

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <psbt.h>
#include <script/key.h>
#include <script/signingprovider.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Times two PSBT operations on transactions that are built in memory, with all setup done before
// the measured loop. The decoding benchmark serializes its PSBT once and parses the same bytes
// into a new object on each iteration. The finalising benchmark signs its inputs up front, then
// works on a new copy of that signed PSBT each time. A failure in either loop is reported as a
// benchmark error.
uint256 Filled(unsigned char n) { return uint256(std::vector<unsigned char>(32, n)); }

void PsbtDecode20MB(benchmark::State& state)
{
    // 200 inputs, each with a 100 kB unknown value: 20 MB of entries to read and keep.
    CMutableTransaction tx;
    // The inputs share one txid and differ only in output index, so no two spend the same
    // outpoint.
    for (uint32_t i = 0; i < 200; ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled(1)), i});
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    for (PSBTInput& input : psbt.inputs) input.unknown[{0x09}] = std::vector<unsigned char>(100'000, 0x5a);
    DataStream stream;
    stream << psbt;
    const std::vector<std::byte> bytes(stream.data(), stream.data() + stream.size());
    for (auto _ : state) {
        PartiallySignedTransaction decoded;
        std::string error;
        if (!DecodeRawPsbt(decoded, bytes, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void PsbtFinalize5000Inputs(benchmark::State& state)
{
    EnsureBenchEccStarted();
    const uint32_t INPUTS = bench::Scaled<uint32_t>(5000, 50);
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x11), /*compressed=*/true);
    const CPubKey pubkey = key.GetPubKey();
    FlatSigningProvider provider;
    provider.key_by_id[pubkey.GetID()] = key;
    provider.pubkey_by_id[pubkey.GetID()] = pubkey;
    // A version 0 witness program over the key's 20-byte hash, the same ID the provider's maps are
    // keyed by, so one key signs for every input.
    const CScript spent = CScript() << OP_0 << std::span<const unsigned char>{pubkey.GetID().begin(), 20};

    CMutableTransaction tx;
    for (uint32_t i = 0; i < INPUTS; ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled(2)), i});
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    for (PSBTInput& input : psbt.inputs) input.witness_utxo = CTxOut{10'000, spent};
    // Computed once, after the spent outputs are filled in, and shared by every signing call, so
    // hashes covering all inputs are not redone per input.
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    // Leaving the inputs unfinalised keeps their partial signatures for the timed pass to
    // assemble.
    for (uint32_t i = 0; i < INPUTS; ++i) SignPsbtInput(provider, psbt, i, &txdata, 1, nullptr, /*finalize=*/false);

    for (auto _ : state) {
        // Finalising modifies its argument, so each iteration needs an untouched copy; the cost of
        // copying stays out of the timing.
        state.PauseTiming();
        PartiallySignedTransaction copy = psbt;
        state.ResumeTiming();
        if (!FinalizePsbt(copy)) state.SkipWithError("not finalised");
        benchmark::DoNotOptimize(copy);
    }
}

} // namespace

BENCHMARK(PsbtDecode20MB)->Name("PsbtDecode/20MB")->Unit(benchmark::kMillisecond);
BENCHMARK(PsbtFinalize5000Inputs)->Name("PsbtFinalize/5000inputs")->Unit(benchmark::kMillisecond);
