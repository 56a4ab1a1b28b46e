// The read-only legacy wallet reader: opening a 50 MB btree file of 200,000 records from memory
// (tmpfs, so the file is in the page cache) with the reader's peak memory against the bytes of
// the records it keeps; refusing a hostile megabyte whose internal pages share their children;
// and the SQLite file-kind test the opener and the directory listing run on every candidate.

#include <bench/wallet_bench_util.h>
#include <wallet/berkeley_ro.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <kernel/chainparams_select.h>
#include <test/util/btree_writer.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/streams.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

namespace legacy_reader_bench {

/** A kilobyte-value field from /proc/self/status ("VmRSS", "VmHWM"). */
int64_t StatusKb(const std::string& field)
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

/** Resets the process's peak resident size to its current size; false when not supported. */
bool ResetPeakRss()
{
    std::ofstream clear{"/proc/self/clear_refs"};
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

constexpr uint64_t RECORDS{200'000};
constexpr size_t VALUE_SIZE{150};

void Open50MB(benchmark::State& state)
{
    ShmDir dir{"legacy"};
    const fs::path file = dir.path() / "wallet.dat";
    uint64_t live_bytes = 0;
    {
        // Keys like wallet record keys: a type prefix and 32 bytes; every 100th value is long
        // enough for an overflow chain.
        std::vector<std::pair<std::string, std::string>> records;
        records.reserve(RECORDS);
        for (uint64_t i = 0; i < RECORDS; ++i) {
            std::string key = "\x03key";
            for (int w = 0; w < 4; ++w) {
                const uint64_t v = SplitMix(i * 4 + w);
                key.append(reinterpret_cast<const char*>(&v), sizeof(v));
            }
            std::string value(i % 100 == 0 ? 3000 : VALUE_SIZE, static_cast<char>('a' + i % 26));
            live_bytes += key.size() + value.size();
            records.emplace_back(std::move(key), std::move(value));
        }
        // A btree holds its keys in order.
        std::sort(records.begin(), records.end());
        test::WriteBytesFile(file, test::BtreeWriter::Build(records));
    }
    std::error_code ec;
    const double file_mb = static_cast<double>(fs::file_size(file, ec)) / 1e6;

    for (auto _ : state) {
        auto db = std::make_unique<wallet::BerkeleyRODatabase>(file);
        if (db->m_records.size() != RECORDS) std::abort();
        // Freeing (and wiping) the records belongs to the wallet's close, not to the open.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }

    // One more open for the memory figure: the peak resident growth while reading, with the
    // records still held, against the bytes of the records themselves. Freed heap goes back to
    // the system first, so that reused memory does not hide the growth.
    malloc_trim(0);
    if (ResetPeakRss()) {
        const int64_t base_kb = StatusKb("VmRSS");
        {
            wallet::BerkeleyRODatabase db{file};
            const int64_t peak_kb = StatusKb("VmHWM");
            state.counters["peak_over_live"] = static_cast<double>(peak_kb - base_kb) * 1024.0 / static_cast<double>(live_bytes);
        }
    }
    state.counters["file_MB"] = file_mb;
    state.counters["live_MB"] = static_cast<double>(live_bytes) / 1e6;
    state.counters["MB/s"] = benchmark::Counter(file_mb, benchmark::Counter::kIsIterationInvariantRate);
}

void HostileDagFanout(benchmark::State& state)
{
    ShmDir dir{"legacy"};
    const fs::path file = dir.path() / "hostile.dat";
    test::WriteBytesFile(file, test::BtreeWriter::BuildSharedChildren());
    for (auto _ : state) {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateBerkeleyRODatabase(file, {}, status, error);
        if (db || status != wallet::DatabaseStatus::LOAD_FAILED) std::abort();
    }
}

void IsSQLiteFile(benchmark::State& state)
{
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"legacy"};
    {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(dir.path() / "w", {}, status, error);
        if (!db) std::abort();
        // A new file gets its header with its first record: one without records stays empty.
        DataStream key, value;
        key << std::string{"name"};
        value << std::string{"w"};
        if (!db->MakeBatch()->WriteKey(std::move(key), std::move(value))) std::abort();
    }
    const fs::path file = wallet::SQLiteDataFilePath(dir.path() / "w");
    for (auto _ : state) {
        if (!wallet::IsSQLiteFile(file)) std::abort();
    }
}

} // namespace legacy_reader_bench

BENCHMARK(legacy_reader_bench::Open50MB)->Name("LegacyReader/Open/50MB_200k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(legacy_reader_bench::HostileDagFanout)->Name("LegacyReader/Hostile/dag_fanout")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(legacy_reader_bench::IsSQLiteFile)->Name("WalletDB/IsSQLiteFile")->Unit(benchmark::kMicrosecond);
