// deriveaddresses over 1,000 indices of an ML-DSA-87 descriptor: each index derives its child
// private key and generates an ML-DSA-87 key pair, so this is the per-index cost that bounds the
// command's largest range (1,000,000 indices).

#include <bench/ecc.h>
#include <json/univalue.h>
#include <kernel/chainparams_select.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor_checksum.h>
#include <script/key.h>
#include <script/key_io.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace {

void DeriveMlDsa87Addresses(benchmark::State& state)
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] {
        ChooseChainParams(ChainType::REGTEST);
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    });
    CRPCCommandTable table;
    RegisterOutputScriptRpcCommands(table);

    CExtKey master;
    master.SetMasterSeed(std::vector<std::byte>(32, std::byte{0x42}));
    JSONRPCRequest request;
    request.method = "deriveaddresses";
    request.params = UniValue{UniValue::VARR};
    request.params.Append(AppendDescriptorChecksum("mldsa87(" + EncodeExtendedKey(master) + "/0/*)"));
    UniValue range{UniValue::VARR};
    range.Append(0);
    range.Append(999);
    request.params.Append(std::move(range));

    for (auto _ : state) {
        const UniValue addresses = table.execute(request);
        if (addresses.size() != 1000) state.SkipWithError("wrong number of addresses");
        benchmark::DoNotOptimize(addresses);
    }
    // Seconds per derived index.
    state.counters["per_index"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(DeriveMlDsa87Addresses)->Name("RpcDeriveAddresses/mldsa87_1000")->Unit(benchmark::kMillisecond);
