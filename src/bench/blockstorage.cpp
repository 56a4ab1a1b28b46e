// Block files: writing and reading a 2 MB block through the keyed, buffered file path, and
// adding headers to the block index; a record written from the bytes its block arrived as beside
// one serialised from the block. The write runs without giving back the pages of the records
// written before (recycle:0), giving them back as their cost chooses (recycle:1), the node's way,
// and always (recycle:2): its CPU time is what the page cache's new pages cost, which depends on
// the machine's state (a virtual machine whose host takes back free memory makes them dear after
// some seconds idle), which writeRecordAfterIdle waits for before its one timed round.

#include <bench/bench_quick.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct BenchDir {
    fs::path path;
    BenchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "halmiret_bench_XXXXXX").native();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~BenchDir() { fs::remove_all(path); }
};

CBlock TwoMegabyteBlock(const CChainParams& params)
{
    CBlock block{params.GenesisBlock().GetBlockHeader()};
    block.hashPrevBlock.data()[0] = 1;
    CMutableTransaction tx;
    tx.vin.resize(1);
    const CScript script = CScript() << std::vector<unsigned char>(9'000, 0x51);
    for (int i = 0; i < 222; ++i) tx.vout.emplace_back(1, script);
    block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    while (!CheckProofOfWork(block, params.GetConsensus())) ++block.nNonce;
    return block;
}

node::RecyclePages RecycleArg(int64_t arg)
{
    return arg == 0 ? node::RecyclePages::NEVER : arg == 1 ? node::RecyclePages::BY_COST : node::RecyclePages::ALWAYS;
}

void BenchWriteRead(benchmark::State& state, bool read)
{
    BenchDir dir;
    const auto params = MakeRegTestParams({});
    kernel::Notifications notifications;
    util::SignalInterrupt m_interrupt_flag;
    node::BlockManager blockman{m_interrupt_flag,
                                node::BlockManager::Options{.chainparams = *params,
                                                            .use_xor = state.range(0) != 0,
                                                            .recycle_pages = RecycleArg(read ? 0 : state.range(1)),
                                                            .blocks_dir = dir.path,
                                                            .notifications = notifications}};
    const CBlock block = TwoMegabyteBlock(*params);
    const FlatFilePos pos = blockman.WriteBlock(block, 1);
    std::vector<std::byte> raw;
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (read) {
            Assert(blockman.ReadRawBlock(raw, pos));
            bytes += raw.size();
        } else {
            const FlatFilePos p = blockman.WriteBlock(block, 1);
            benchmark::DoNotOptimize(p);
            bytes += 2'000'000;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

/** A block of about 2 MB shaped as a sync's are: some 270 transactions of one input whose
 *  witness holds an ML-DSA-87 signature and key, each paying two outputs. */
CBlock WitnessBlock(const CChainParams& params)
{
    CBlock block{params.GenesisBlock().GetBlockHeader()};
    block.hashPrevBlock.data()[0] = 2;
    for (uint32_t i = 0; i < 270; ++i) {
        CMutableTransaction tx;
        tx.vin.resize(1);
        uint256 prev;
        prev.data()[0] = static_cast<uint8_t>(i);
        tx.vin[0].prevout = COutPoint{Txid::FromUint256(prev), i};
        tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(4627, 0x5a),
                                         std::vector<unsigned char>(2592, 0xa5)};
        tx.vout.emplace_back(1, CScript() << OP_0 << std::vector<unsigned char>(32, 0x11));
        tx.vout.emplace_back(2, CScript() << OP_0 << std::vector<unsigned char>(32, 0x22));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

/** Block records written as a sync writes them, the record's bytes serialised from the block or
 *  (`received`) those the block arrived as, written where they are, on a keyed file, pages
 *  recycled as `recycle` says; the timing starts after `idle` without work. */
void WriteRecords(benchmark::State& state, bool received, node::RecyclePages recycle, std::chrono::seconds idle)
{
    BenchDir dir;
    const auto params = MakeRegTestParams({});
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    node::BlockManager blockman{interrupt, node::BlockManager::Options{.chainparams = *params,
                                                                       .recycle_pages = recycle,
                                                                       .blocks_dir = dir.path,
                                                                       .notifications = notifications}};
    const CBlock block = WitnessBlock(*params);
    DataStream message;
    ParamsStream{message, TX_WITH_WITNESS} << block;
    // Obfuscated in place by each write: its contents do not matter to the next.
    const std::span<std::byte> bytes_in =
        received ? std::span<std::byte>{message.data(), message.size()} : std::span<std::byte>{};
    std::this_thread::sleep_for(idle);
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t size{0};
        const FlatFilePos record = blockman.ReserveBlockPos(block, 1, size);
        const FlatFilePos pos = blockman.WriteBlockAt(block, record, size, bytes_in);
        blockman.EndReservation(record);
        Assert(!pos.IsNull());
        bytes += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BenchWriteRecord(benchmark::State& state)
{
    WriteRecords(state, state.range(0) != 0, RecycleArg(state.range(1)), std::chrono::seconds{0});
}

/** The node's record write into new files in the state a virtual machine's new pages are dear in:
 *  the pages the run before freed have stayed free long enough for the host to take them back
 *  (free page reporting: some 10 s). One round of a fixed size, no warm-up, so that the timed
 *  writes are the first to meet those pages. Nothing else may free memory meanwhile: run it
 *  alone, on a quiet machine. */
void BenchWriteRecordAfterIdle(benchmark::State& state)
{
    WriteRecords(state, /*received=*/true, RecycleArg(state.range(0)), std::chrono::seconds{bench::Scaled(15, 0)});
}

void BenchWrite(benchmark::State& state) { BenchWriteRead(state, false); }
void BenchRead(benchmark::State& state) { BenchWriteRead(state, true); }

void BenchInsertHeader(benchmark::State& state)
{
    BenchDir dir;
    const auto params = MakeRegTestParams({});
    kernel::Notifications notifications;
    util::SignalInterrupt m_interrupt_flag;
    node::BlockManager blockman{m_interrupt_flag, node::BlockManager::Options{.chainparams = *params, .blocks_dir = dir.path, .notifications = notifications}};
    LOCK(::cs_main);
    CBlockIndex* best = nullptr;
    CBlockHeader header = params->GenesisBlock().GetBlockHeader();
    const CBlockIndex* prev = blockman.InsertHeader(header, best);
    for (auto _ : state) {
        header.hashPrevBlock = prev->GetBlockHash();
        ++header.nTime;
        prev = blockman.InsertHeader(header, best);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BenchWrite)->Name("BlockFile/write2MB")->ArgNames({"xor", "recycle"})->ArgsProduct({{0, 1}, {0, 1, 2}});
BENCHMARK(BenchWriteRecord)
    ->Name("BlockFile/writeRecord")
    ->ArgNames({"received", "recycle"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}});
// 256 MB: two block files, so that the move to the next file is in the timing.
BENCHMARK(BenchWriteRecordAfterIdle)
    ->Name("BlockFile/writeRecordAfterIdle")
    ->ArgNames({"recycle"})
    ->DenseRange(0, 2)
    ->Iterations(bench::Iterations(128));
BENCHMARK(BenchRead)->Name("BlockFile/read2MB")->Arg(0)->Arg(1);
BENCHMARK(BenchInsertHeader)->Name("InsertHeader");
