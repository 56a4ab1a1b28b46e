// A stored transaction's state written as its (block hash, index) pair and read back, once per
// kind: what every "tx" record costs at each wallet load. Reported per state.

#include <util/uint256.h>
#include <wallet/transaction_state.h>

#include <benchmark/benchmark.h>

#include <array>

namespace {

void StateRoundTrip(benchmark::State& state)
{
    uint256 block;
    for (unsigned char& c : block) c = 0xa5;
    const std::array<wallet::TxState, 5> states{
        wallet::TxStateConfirmed{block, 700'000, 12},
        wallet::TxStateInMempool{},
        wallet::TxStateBlockConflicted{block, 700'001},
        wallet::TxStateInactive{.abandoned = true},
        wallet::TxStateUnrecognized{block, -9},
    };
    for (auto _ : state) {
        for (const wallet::TxState& s : states) {
            const wallet::TxState back = wallet::TxStateFromSerialized(
                {wallet::TxStateSerializedBlockHash(s), wallet::TxStateSerializedIndex(s)});
            benchmark::DoNotOptimize(back);
        }
    }
    state.SetItemsProcessed(state.iterations() * states.size());
    state.counters["ns_per_state"] = benchmark::Counter(static_cast<double>(state.iterations() * states.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(StateRoundTrip)->Name("WalletTx/StateRoundTrip")->Unit(benchmark::kNanosecond);
