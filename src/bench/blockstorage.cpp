// Block files: writing and reading a 2 MB block through the keyed, buffered file path, and
// adding headers to the block index. The write runs with the pages of the records written before
// given back and without (recycle:0): its CPU time is what the page cache's new pages cost, which
// depends on the machine's state (run it after writing and deleting a large synced file to see a
// virtual machine's dear pages).

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <util/signalinterrupt.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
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

void BenchWriteRead(benchmark::State& state, bool read)
{
    BenchDir dir;
    const auto params = MakeRegTestParams({});
    kernel::Notifications notifications;
    util::SignalInterrupt m_interrupt_flag;
    node::BlockManager blockman{m_interrupt_flag,
                                node::BlockManager::Options{.chainparams = *params,
                                                            .use_xor = state.range(0) != 0,
                                                            .recycle_pages = !read && state.range(1) != 0,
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

BENCHMARK(BenchWrite)->Name("BlockFile/write2MB")->ArgNames({"xor", "recycle"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BenchRead)->Name("BlockFile/read2MB")->Arg(0)->Arg(1);
BENCHMARK(BenchInsertHeader)->Name("InsertHeader");
