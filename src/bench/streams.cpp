/*
 * Measures how fast the serialization framework writes records to a `DataStream` and reads them
 * back. Both benchmarks take their data from the same generator, which is seeded with a constant
 * and therefore yields identical records on every run. The write side encodes the whole set into
 * one stream that it clears each round; the read side encodes once beforehand, then refills its
 * stream and decodes into records it keeps. Throughput is reported from the encoded size, not from
 * the size of the objects in memory.
 */
#include <util/prevector.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Shaped like a transaction, the commonest record on the hot path: fixed-width integers,
// CompactSize counts, 32-byte hashes, short byte strings in prevectors and nested vectors.
struct BenchInput {
    uint256 prev_hash;
    uint32_t prev_index{0};
    // Scripts of up to 36 bytes are stored inside the object and longer ones on the heap. The
    // generator's 107-byte input scripts therefore allocate, while its empty ones and the 22- and
    // 25-byte output scripts do not.
    prevector<36, unsigned char> script;
    uint32_t sequence{0};
    SERIALIZE_METHODS(BenchInput, obj) { READWRITE(obj.prev_hash, obj.prev_index, obj.script, obj.sequence); }
};

struct BenchOutput {
    int64_t value{0};
    prevector<36, unsigned char> script;
    SERIALIZE_METHODS(BenchOutput, obj) { READWRITE(obj.value, obj.script); }
};

struct BenchRecord {
    int32_t version{0};
    std::vector<BenchInput> inputs;
    std::vector<BenchOutput> outputs;
    std::vector<std::vector<unsigned char>> witness;
    uint32_t lock_time{0};
    SERIALIZE_METHODS(BenchRecord, obj)
    {
        READWRITE(obj.version, obj.inputs, obj.outputs, obj.witness, obj.lock_time);
    }
};

std::vector<BenchRecord> MakeRecords(size_t target_bytes)
{
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    // A linear congruential step modulo 2^64. It captures `x` by reference, so adding, removing or
    // reordering a draw changes every record after it.
    auto next = [&] { return x = x * 6364136223846793005ULL + 1442695040888963407ULL; };
    std::vector<BenchRecord> records;
    size_t total = 0;
    while (total < target_bytes) {
        BenchRecord r;
        r.version = 2;
        r.inputs.resize(1 + next() % 3);
        for (auto& in : r.inputs) {
            for (auto& b : in.prev_hash) b = uint8_t(next());
            in.prev_index = uint32_t(next() % 4);
            in.script.resize(next() % 2 ? 0 : 107);
            in.sequence = 0xFFFFFFFE;
        }
        r.outputs.resize(1 + next() % 3);
        for (auto& out : r.outputs) {
            out.value = int64_t(next() % 100000000);
            out.script.assign(next() % 2 ? 22 : 25, 0x51);
        }
        // One draw sets the length of both witness items, so a record has either two of 72 bytes
        // or two of 33.
        r.witness.assign(2, std::vector<unsigned char>(next() % 2 ? 72 : 33, 0x30));
        r.lock_time = uint32_t(next());
        // The total counts encoded bytes, and the loop stops at the first record that reaches the
        // target, so the set overshoots by less than one record.
        total += CheckedSerializeSize(r);
        records.push_back(std::move(r));
    }
    return records;
}

void DataStreamWrite1MB(benchmark::State& state)
{
    const std::vector<BenchRecord> records = MakeRecords(1 << 20);
    DataStream s;
    size_t bytes = 0;
    for (auto _ : state) {
        s.clear();
        for (const auto& r : records) s << r;
        bytes = s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void DataStreamRead1MB(benchmark::State& state)
{
    const std::vector<BenchRecord> records = MakeRecords(1 << 20);
    DataStream encoded;
    for (const auto& r : records) encoded << r;
    const std::vector<std::byte> bytes(encoded.begin(), encoded.end());
    DataStream s;
    // Kept across rounds, so after the first one the records are decoded over existing contents.
    std::vector<BenchRecord> decoded(records.size());
    for (auto _ : state) {
        // Includes refilling the stream (one 1 MB copy), as a received payload would arrive.
        s.write(bytes);
        // Reads exactly as many records as were encoded, which leaves nothing unread before the
        // next round writes the same bytes again.
        for (auto& r : decoded) s >> r;
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

} // namespace

BENCHMARK(DataStreamWrite1MB)->Name("DataStreamWrite/1MB")->Unit(benchmark::kMicrosecond);
BENCHMARK(DataStreamRead1MB)->Name("DataStreamRead/1MB")->Unit(benchmark::kMicrosecond);
