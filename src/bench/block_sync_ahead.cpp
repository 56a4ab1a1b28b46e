// The wait of an index write's sync after a stretch of block writes: 256 MiB of 2 MiB records
// written at a sync's pace (one each 5 ms), then the file synced, as the index write does. With
// ahead:0 the file is synced at the end only; with ahead:1 the block folder is synced ahead
// (BlockSyncAhead) as the records are written. The figure is the wall time of the last sync
// alone (manual time): what the thread that connects blocks waits for. On a virtual disk it grows
// with the megabytes the host still holds in its cache.

#include <bench/bench_quick.h>
#include <block_sync_ahead.h>
#include <test/util/tempdir.h>
#include <util/check.h>
#include <util/fs_helpers.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

void BenchSyncAfterWrites(benchmark::State& state)
{
    using namespace std::chrono_literals;
    const bool ahead = state.range(0) != 0;
    const int records = bench::Scaled(128, 4);
    const std::vector<unsigned char> record(2 << 20, 0x5a);
    test::TempDir dir;
    const fs::path path = dir / "blk00000.dat";
    for (auto _ : state) {
        FILE* file = fsbridge::fopen(path, "wb");
        Assert(file);
        std::optional<BlockSyncAhead> sync_ahead;
        if (ahead) sync_ahead.emplace(dir.path());
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < records; ++i) {
            Assert(std::fwrite(record.data(), 1, record.size(), file) == record.size());
            Assert(std::fflush(file) == 0);
            if (sync_ahead) sync_ahead->Written(record.size());
            next += 5ms;
            std::this_thread::sleep_until(next);
        }
        const auto start = std::chrono::steady_clock::now();
        Assert(FileCommit(file));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        sync_ahead.reset();
        Assert(std::fclose(file) == 0);
        fs::remove(path);
    }
}

} // namespace

BENCHMARK(BenchSyncAfterWrites)
    ->Name("BlockFile/syncAfterWrites")
    ->ArgName("ahead")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(bench::Iterations(3))
    ->Unit(benchmark::kMillisecond);
