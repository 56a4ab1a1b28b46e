// PSBT analysis of P2WPKH inputs that carry partial signatures: every input is finalised on the
// analysis' copy, verified and counted into the size estimate. The work must stay linear in the
// number of inputs (compare 100 with 200).

#include <bench/ecc.h>
#include <node/psbt.h>
#include <psbt.h>
#include <script/key.h>
#include <script/signingprovider.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

template <uint32_t inputs>
void AnalyzePsbtInputs(benchmark::State& state)
{
    EnsureBenchEccStarted();
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x21), /*compressed=*/true);
    const CPubKey pubkey = key.GetPubKey();
    FlatSigningProvider provider;
    provider.key_by_id[pubkey.GetID()] = key;
    provider.pubkey_by_id[pubkey.GetID()] = pubkey;
    const CScript spent = CScript() << OP_0 << std::span<const unsigned char>{pubkey.GetID().begin(), 20};

    CMutableTransaction tx;
    for (uint32_t i = 0; i < inputs; ++i) {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 3))), i});
    }
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    for (PSBTInput& input : psbt.inputs) input.witness_utxo = CTxOut{10'000, spent};
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    for (uint32_t i = 0; i < inputs; ++i) SignPsbtInput(provider, psbt, i, &txdata, 1, nullptr, /*finalize=*/false);

    for (auto _ : state) {
        const node::PSBTAnalysis analysis = node::AnalyzePSBT(psbt);
        if (analysis.next != PSBTRole::FINALIZER || !analysis.estimated_vsize) state.SkipWithError("unexpected analysis");
        benchmark::DoNotOptimize(analysis);
    }
    state.SetItemsProcessed(state.iterations() * inputs);
}

} // namespace

BENCHMARK(AnalyzePsbtInputs<100>)->Name("AnalyzePsbt/100inputs")->Unit(benchmark::kMillisecond);
BENCHMARK(AnalyzePsbtInputs<200>)->Name("AnalyzePsbt/200inputs")->Unit(benchmark::kMillisecond);
