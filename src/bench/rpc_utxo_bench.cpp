// The walks over the coin set and the filter matching of the scans: gettxoutsetinfo "none" and
// "muhash" and scantxoutset through a command table over a warm in-memory coins database of one
// million coins (bench/coin_set_node.h), and the scanblocks match of ten scripts against 10,000
// block filters.

#include <bench/bench_quick.h>
#include <bench/coin_set_node.h>
#include <blockfilter.h>
#include <util/hex.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void CoinSetCall(benchmark::State& state, const std::string& method, const std::string& params)
{
    bench_coins::CoinSetNode& node = bench_coins::SharedCoinSetNode();
    try {
        node.Call(method, params); // warm the database's caches
    } catch (const UniValue& error) {
        state.SkipWithError(error.Serialize().c_str());
        return;
    }
    for (auto _ : state) {
        UniValue result = node.Call(method, params);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{bench_coins::COIN_COUNT});
}

void GetTxoutsetInfoNone(benchmark::State& state) { CoinSetCall(state, "gettxoutsetinfo", "[\"none\"]"); }
void GetTxoutsetInfoMuhash(benchmark::State& state) { CoinSetCall(state, "gettxoutsetinfo", "[\"muhash\"]"); }
void ScanTxoutset(benchmark::State& state)
{
    // Ten scripts, one of them present.
    std::string objects = "\"raw(" + HexStr(bench_coins::CoinScript(bench_coins::COIN_COUNT / 2)) + ")\"";
    for (uint32_t i = 1; i < 10; ++i) objects += ",\"raw(" + HexStr(bench_coins::CoinScript(bench_coins::COIN_COUNT + i)) + ")\"";
    CoinSetCall(state, "scantxoutset", "[\"start\", [" + objects + "]]");
}

BENCHMARK(GetTxoutsetInfoNone)->Name("GetTxoutsetInfo/none")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GetTxoutsetInfoMuhash)->Name("GetTxoutsetInfo/muhash")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScanTxoutset)->Name("ScanTxoutset/1M")->Unit(benchmark::kMillisecond)->UseRealTime();

/** The filter match of scanblocks: 10,000 basic filters of blocks of 400 scripts each (outputs
 *  and spent outputs), against the ten scripts of a scan that none of them holds. */
void ScanBlocks(benchmark::State& state)
{
    const int FILTERS{bench::Scaled(10'000, 100)};
    constexpr uint32_t SCRIPTS_PER_BLOCK{400};
    std::vector<GCSFilter> filters;
    filters.reserve(FILTERS);
    for (int b = 0; b < FILTERS; ++b) {
        FilterElementSet elements;
        for (uint32_t i = 0; i < SCRIPTS_PER_BLOCK; ++i) {
            const CScript script = bench_coins::CoinScript(static_cast<uint32_t>(b) * SCRIPTS_PER_BLOCK + i);
            elements.emplace(script.begin(), script.end());
        }
        uint256 block_hash;
        std::memcpy(block_hash.data(), &b, sizeof(b));
        GCSParams params;
        if (!BlockFilter::MakeParams(BlockFilterType::BASIC, block_hash, params)) throw std::runtime_error("no params");
        filters.emplace_back(params, elements);
    }
    FilterElementSet needles;
    for (uint32_t i = 0; i < 10; ++i) {
        const CScript script = bench_coins::CoinScript(0x00ffffff - i);
        needles.emplace(script.begin(), script.end());
    }
    for (auto _ : state) {
        int matches = 0;
        for (const GCSFilter& filter : filters) matches += filter.MatchAny(needles);
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations() * FILTERS);
}
BENCHMARK(ScanBlocks)->Name("ScanBlocks/10000")->Unit(benchmark::kMillisecond);

} // namespace
