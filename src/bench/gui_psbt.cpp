// The PSBT dialog over a 500-input, 500-output transaction whose inputs carry their spent
// outputs but no signatures: loading it (with the wallet's fill), describing every output and
// analysing it for the status, as the dialog does when the send page hands it a PSBT.

#include <bench/gui_app.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/test/paywallet.h>

#include <kernel/chainparams_select.h>
#include <psbt.h>

#include <benchmark/benchmark.h>

namespace {

PartiallySignedTransaction MakePsbt(int inputs, int outputs)
{
    CMutableTransaction mtx;
    for (int i = 0; i < inputs; ++i) {
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(i);
        id.data()[1] = static_cast<unsigned char>(i >> 8);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
    }
    for (int i = 0; i < outputs; ++i) mtx.vout.emplace_back(10'000 + i, ScriptForDestination(PKHash{H160(i)}));
    PartiallySignedTransaction psbtx{mtx};
    for (int i = 0; i < inputs; ++i) psbtx.inputs[i].witness_utxo = CTxOut{20'000, ScriptForDestination(WitnessV0KeyHash{H160(1000 + i)})};
    return psbtx;
}

void Describe500(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    PayFixture fixture;
    WalletModel& model{fixture.Open()};
    const PartiallySignedTransaction psbtx{MakePsbt(500, 500)};
    for (auto _ : state) {
        PSBTOperationsDialog dialog(nullptr, &model, fixture.client.get());
        dialog.loadPsbt(psbtx);
        benchmark::DoNotOptimize(dialog.psbt().inputs.size());
    }
}

} // namespace

BENCHMARK(Describe500)->Name("GuiPsbt/Describe500")->Unit(benchmark::kMillisecond);
