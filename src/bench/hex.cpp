/*
 * Times HexStr over 1 MiB of generated bytes, filled once from a fixed seed so that every run
 * encodes the same input, with throughput counted in input bytes.
 */
#include <util/hex.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void HexStr1MB(benchmark::State& state)
{
    std::vector<uint8_t> data(1 << 20);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because this generator's low bits repeat after short periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    for (auto _ : state) {
        std::string hex = HexStr(data);
        benchmark::DoNotOptimize(hex.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

} // namespace

BENCHMARK(HexStr1MB)->Name("HexStr/1MB")->Unit(benchmark::kMicrosecond);
