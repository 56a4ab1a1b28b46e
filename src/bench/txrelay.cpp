// The side tables of transaction relay at 100,000 entries: filling the orphanage, the full life of
// an announcement in the request tracker, and saving a full memory pool to disk. The dump also
// reports, as counter lock_held_ms, the longest stretch in which a second thread could not take the
// pool's lock while the dump ran.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/lock_probe.h>
#include <node/mempool_persist.h>
#include <txmempool.h>
#include <txorphanage.h>
#include <txrequest.h>

#include <script/script.h>
#include <util/fs.h>
#include <util/random.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Both sizes are fixed here, so each of the 100 peers gets 1,000 orphans in OrphanageAdd.
constexpr size_t ENTRIES{100'000};
constexpr NodeId PEERS{100};

// Gives a distinct outpoint for each n by writing n into the first eight hash bytes, lowest byte
// first: n = 258 gives 02 01 00 and so on. Byte 31 is a constant 2, so no value of n, 0 included,
// yields an all-zero hash.
COutPoint RelayOutpoint(uint64_t n)
{
    uint256 hash;
    for (int i = 0; i < 8; ++i) hash.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    hash.begin()[31] = 2;
    return COutPoint{Txid::FromUint256(hash), 0};
}

// Only the input varies between calls. Distinct outpoints are therefore what give the transactions
// distinct ids, and two calls with the same outpoint would give the same transaction.
CTransactionRef RelayedTx(const COutPoint& input)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(input);
    const std::vector<unsigned char> body(22, OP_TRUE);
    mtx.vout.emplace_back(1'000, CScript(body.begin(), body.end()));
    return MakeTransactionRef(std::move(mtx));
}

std::vector<CTransactionRef> MakeTransactions(size_t count)
{
    std::vector<CTransactionRef> txs;
    txs.reserve(count);
    for (uint64_t n = 1; n <= count; ++n) txs.push_back(RelayedTx(RelayOutpoint(n)));
    return txs;
}

void OrphanageAdd(benchmark::State& state)
{
    const auto txs = MakeTransactions(ENTRIES);
    for (auto _ : state) {
        // Building and freeing the orphanage stay outside the timing, which leaves the AddTx loop
        // as the measured work.
        state.PauseTiming();
        auto orphanage = std::make_unique<TxOrphanage>();
        state.ResumeTiming();
        for (size_t i = 0; i < txs.size(); ++i) orphanage->AddTx(txs[i], static_cast<NodeId>(i % PEERS));
        state.PauseTiming();
        // An orphanage that refused or evicted entries would have done less work than the item
        // count claims, so the run is reported as an error.
        if (orphanage->Size() != txs.size()) state.SkipWithError("orphans were refused");
        orphanage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * txs.size()));
}

/** Each hash announced by two peers, requested from the selected one, answered and dropped:
 *  five operations per hash, with up to 200,000 announcements held. */
void TrackerOps(benchmark::State& state)
{
    std::vector<uint256> hashes;
    hashes.reserve(ENTRIES);
    for (uint64_t n = 1; n <= ENTRIES; ++n) hashes.push_back(RelayOutpoint(n).hash.ToUint256());
    // The same instant serves as the time of every announcement and of every Requestable call, so
    // no hash has to wait for a later time.
    const std::chrono::microseconds now{1'000'000};
    for (auto _ : state) {
        state.PauseTiming();
        auto tracker = std::make_unique<TxRequestTracker>(/*deterministic=*/true);
        state.ResumeTiming();
        for (size_t i = 0; i < hashes.size(); ++i) {
            const GenTxid gtxid = GenTxid::Wtxid(hashes[i]);
            tracker->AddAnnouncement(static_cast<NodeId>(i % PEERS), gtxid, true, now);
            tracker->AddAnnouncement(static_cast<NodeId>((i + 1) % PEERS), gtxid, false, now);
        }
        size_t answered{0};
        // Hash 99 is announced by peer 99 with true and by peer 0 with false, and peer 0 is polled
        // first. Whichever peer is offered a hash, DropTx must clear both announcements, or the
        // checks on the count and on the final size fail.
        for (NodeId peer = 0; peer < PEERS; ++peer) {
            for (const GenTxid& gtxid : tracker->Requestable(peer, now)) {
                tracker->MarkRequested(peer, gtxid.GetHash(), now + std::chrono::seconds{60});
                tracker->MarkResponded(peer, gtxid.GetHash());
                tracker->DropTx(gtxid.GetHash());
                ++answered;
            }
        }
        state.PauseTiming();
        if (answered != hashes.size() || tracker->Size() != 0) state.SkipWithError("not every hash was requested once");
        tracker.reset();
        state.ResumeTiming();
    }
    // The five are two announcements, one request, one response and one drop. The 100 Requestable
    // calls are timed too but not counted as items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hashes.size() * 5));
}

void Dump(benchmark::State& state)
{
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    int64_t time{1'000'000};
    for (const CTransactionRef& tx : MakeTransactions(ENTRIES)) {
        // The lock is taken anew for each entry, and `changes`, declared after it, is destroyed
        // while it is still held.
        LOCK(pool.cs);
        auto changes = CTxMemPool::StagedChanges::Create(pool);
        // The inputs name outputs that exist nowhere, so the entries are staged directly instead
        // of passing through acceptance. Each gets its own entry time through time++.
        changes->StageNewEntry(tx, 1'000, time++, 1, pool.GetSequence(), {}, false, 0, 4, LockPoints{});
        changes->Commit();
    }
    const fs::path dir = UniqueTempPath("bench_txrelay_");
    fs::create_directories(dir);
    const fs::path path = dir / "mempool.dat";

    double longest_hold_ms{0};
    for (auto _ : state) {
        LockHoldProbe probe{pool.cs};
        const bool ok{node::DumpMempool(pool, path)};
        const auto longest = probe.Stop();
        if (!ok) state.SkipWithError("DumpMempool failed");
        // The maximum is kept over all iterations, so a single long hold decides the counter and
        // is not averaged away.
        longest_hold_ms = std::max(longest_hold_ms, std::chrono::duration<double, std::milli>(longest).count());
    }
    state.counters["lock_held_ms"] = longest_hold_ms;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ENTRIES));
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(OrphanageAdd)->Name("Orphanage/add100k")->Unit(benchmark::kMillisecond);
BENCHMARK(TrackerOps)->Name("TxRequestTracker/ops100k")->Unit(benchmark::kMillisecond);
// A fixed iteration count spares the library's search for one, which would call Dump repeatedly
// and fill the pool again each time.
BENCHMARK(Dump)->Name("DumpMempool/100k")->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));
