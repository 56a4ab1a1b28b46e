// The wallet dump file and the idle flush over the loaded wallets. Dumps of 100,000 records
// (wallet-like 33-byte keys, 100-byte values) written from and read into SQLite databases in
// /dev/shm; the peer of each is the database work alone (a whole-table cursor walk, the same
// records written in one transaction), so the difference is the dump's own cost. The idle flush
// runs over 20 loaded wallets none of which changed: the task's cost when there is nothing to do.

#include <bench/bench_quick.h>
#include <bench/wallet_bench_util.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/streams.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/dump.h>
#include <wallet/load.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t RECORDS{100'000};

// `must_create` asks for a new database, so each call needs a path that holds none; a failure ends
// the process.
std::unique_ptr<wallet::SQLiteDatabase> NewDb(const fs::path& dir)
{
    ChooseChainParams(ChainType::REGTEST);
    wallet::DatabaseOptions options;
    options.must_create = true;
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(dir, options, status, error);
    if (!db) std::abort();
    return db;
}

// Builds `n` bytes that depend only on the arguments: the type byte, then 8-byte words from
// successive seeds.
std::string Bytes(uint64_t seed, size_t n, char type)
{
    std::string out(1, type);
    while (out.size() < n) {
        const uint64_t v = SplitMix(seed++);
        out.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    // Cuts off the surplus of the last word. A 33-byte key is exactly 1 + 4 × 8, while a 100-byte
    // value grows to 1 + 13 × 8 = 105 and loses five bytes.
    out.resize(n);
    return out;
}

void Fill(wallet::WalletDatabase& db)
{
    auto batch = db.MakeBatch();
    if (!batch->TxnBegin()) std::abort();
    for (uint64_t i = 0; i < RECORDS; ++i) {
        // A key uses four seeds and the step is seven, so keys share none: record 0 takes 0 to 3
        // and record 1 takes 7 to 10. Values start at the key's last seed and may overlap, which
        // does no harm because only keys must differ.
        const std::string k = Bytes(i * 7, 33, 'k'), v = Bytes(i * 7 + 3, 100, 'v');
        batch->WriteKey(DataStream{std::as_bytes(std::span{k.data(), k.size()})},
                        DataStream{std::as_bytes(std::span{v.data(), v.size()})});
    }
    if (!batch->TxnCommit()) std::abort();
}

void DumpWrite(benchmark::State& state)
{
    ShmDir dir{"dump_write"};
    auto db = NewDb(dir.path() / "w");
    Fill(*db);
    const std::string out = (dir.path() / "out.dump").string();
    int64_t bytes = 0;
    for (auto _ : state) {
        bilingual_str error;
        if (!wallet::WriteWalletDump(*db, error, out)) std::abort();
        state.PauseTiming();
        // Throughput is counted in bytes of the dump file, not in bytes of the records it was made
        // from. Measuring and removing the file happen with the clock stopped.
        bytes += int64_t(fs::file_size(out));
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}

void CursorWalk(benchmark::State& state)
{
    ShmDir dir{"dump_cursor"};
    auto db = NewDb(dir.path() / "w");
    Fill(*db);
    for (auto _ : state) {
        // Making the batch and the cursor is timed too. The cursor is declared later and so is
        // destroyed before its batch.
        auto batch = db->MakeBatch();
        auto cursor = batch->GetNewCursor();
        DataStream k, v;
        uint64_t n = 0;
        while (cursor->Next(k, v) == wallet::DatabaseCursor::Status::MORE) ++n;
        benchmark::DoNotOptimize(n);
    }
}

void DumpRead(benchmark::State& state)
{
    ShmDir dir{"dump_read"};
    {
        // The block closes the source database once the dump is written, so only the dump file is
        // left for the timed part to use.
        auto db = NewDb(dir.path() / "src");
        Fill(*db);
        bilingual_str error;
        if (!wallet::WriteWalletDump(*db, error, (dir.path() / "in.dump").string())) std::abort();
    }
    ArgsManager args;
    args.ForceSetValue("-dumpfile", (dir.path() / "in.dump").string());
    // Gives the restored database the same relaxed syncing that `NewDb` sets, so that
    // `WriteInOneTxn` remains a fair comparison.
    args.ForceSetValue("-unsafesqlitesync", "1");
    for (auto _ : state) {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        if (!wallet::CreateWalletFromDump(args, "restored", dir.path() / "restored", error, warnings)) std::abort();
        state.PauseTiming();
        // Clears the target so that every iteration restores into a path that doesn't exist yet.
        fs::remove_all(dir.path() / "restored");
        state.ResumeTiming();
    }
}

void WriteInOneTxn(benchmark::State& state)
{
    ShmDir dir{"dump_fill"};
    for (auto _ : state) {
        // Creating the database is inside the timing, as it is when a dump is restored. Generating
        // the records in `Fill` is timed as well.
        auto db = NewDb(dir.path() / "w");
        Fill(*db);
        state.PauseTiming();
        // The database is closed before its directory is deleted, and the path is then free for
        // the next `NewDb`.
        db.reset();
        fs::remove_all(dir.path() / "w");
        state.ResumeTiming();
    }
}

void IdleFlush(benchmark::State& state)
{
    ShmDir dir{"idle_flush"};
    ChooseChainParams(ChainType::REGTEST);
    test::FakeChain chain;
    wallet::WalletContext context;
    // The context and the wallets keep a plain pointer to the chain, which is declared first so
    // that it outlives them.
    context.chain = &chain;
    for (int i = 0; i < 20; ++i) {
        // Ownership moves from the test helper's pointer to a shared one whose deleter is
        // `ReleaseWallet`, so the last reference to go ends the wallet through that function.
        std::shared_ptr<wallet::CWallet> w(test::MakeTestWallet(dir.path() / ("w" + std::to_string(i)), &chain, "w").release(),
                                           wallet::ReleaseWallet);
        wallet::AddWallet(context, w);
    }
    for (auto _ : state) wallet::FlushIdleWalletDatabases(context);
    // Unloads the wallets, untimed, while the chain and the directory they use still exist.
    wallet::UnloadWallets(context);
}

} // namespace

BENCHMARK(DumpWrite)
    ->Name("WalletDump/Write/100k_records")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
BENCHMARK(CursorWalk)
    ->Name("WalletDB/CursorWalk/100k_records")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
BENCHMARK(DumpRead)
    ->Name("WalletDump/Read/100k_records")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(WriteInOneTxn)
    ->Name("WalletDB/WriteInOneTxn/100k_records")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
// The loop leaves the wallets unchanged, so the library can choose the iteration count freely.
BENCHMARK(IdleFlush)->Name("WalletFlush/IdleTask/20_wallets_unchanged")->Unit(benchmark::kMicrosecond);
