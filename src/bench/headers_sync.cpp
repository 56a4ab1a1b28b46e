// Header synchronisation: PeerMsg/headers2000_sha256d and _blake2b (one "headers" message of
// 2,000 new headers of that kind through the peer manager: reading, the cheap checks, the
// difficulty rule, the proof of work on every hardware thread, acceptance into the block index;
// a blake2b block identity is a chain of hashes, a sha256d one a single double SHA-256), HeadersPowBatch
// (the batch proof-of-work check of 2,000 fp8gym headers on every hardware thread, beside the
// same 2,000 hashes on one thread, so their ratio shows the parallel efficiency) and
// HeadersSyncState/presync2000 (one full message through the low-work pre-synchronisation).

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/peer_bench_node.h>

#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <headerssync.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/pow.h>
#include <net.h>
#include <net_processing.h>
#include <test/util/header_chain.h>
#include <util/endian.h>
#include <util/streams.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

/** A node with its genesis block, without the block-index check; connections are made by hand. */
const PeerBenchNodeOptions NODE{
    .dir_prefix = "halmiret_bench_headers_",
    .check_block_index = 0,
    .start_chain = [](ChainstateManager& chainman, CTxMemPool& mempool) {
        {
            LOCK(cs_main);
            Chainstate& chainstate = chainman.InitializeChainstate(&mempool);
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(1 << 20);
        }
        chainman.ProcessNewBlock(std::make_shared<const CBlock>(Params().GenesisBlock()), true, true, nullptr);
    },
};

const CBlockIndex* Genesis(PeerBenchNode& node)
{
    LOCK(cs_main);
    return node.Chainman().ActiveChain().Genesis();
}

/** An inbound peer through its handshake. */
std::unique_ptr<CNode> Peer(PeerBenchNode& node)
{
    std::unique_ptr<CNode> peer = node.NewPeer("11.1.0.1:5000");
    node.Handshake(*peer, BenchVersionPayload({.time = 0, .from_services = NODE_NETWORK, .nonce = 42, .height = 0}));
    return peer;
}

constexpr int HEADERS_ITERATIONS{10};

template <uint8_t KIND>
void PeerMsgHeaders2000(benchmark::State& state)
{
    SetupPeerBench();
    std::vector<std::vector<unsigned char>> payloads;
    {
        PeerBenchNode probe{NODE};
        const CBlockIndex* genesis = Genesis(probe);
        SetMockTime(std::chrono::seconds{genesis->nTime + 2001 * 720});
        // A branch of its own for every round: each is new to the node, so nothing is skipped.
        for (int i = 0; i < HEADERS_ITERATIONS; ++i) {
            payloads.push_back(
                test::HeadersPayload(test::MineHeaders(*genesis, 2000, Params().GetConsensus(), KIND, i)));
        }
    }
    PeerBenchNode node{NODE};
    std::unique_ptr<CNode> peer = Peer(node);
    size_t round{0};
    for (auto _ : state) {
        node.Deliver(*peer, "headers", payloads[round++]);
        state.PauseTiming();
        PeerBenchNode::Drain(*peer);
        {
            LOCK(cs_main);
            if (!node.Chainman().m_best_header || node.Chainman().m_best_header->nHeight != 2000) {
                state.SkipWithError("headers not accepted");
            }
        }
        state.ResumeTiming();
    }
    node.Peerman().FinalizeNode(*peer);
    SetMockTime(std::chrono::seconds{0});
}
BENCHMARK(PeerMsgHeaders2000<Consensus::WORK_KIND_SHA256D>)
    ->Name("PeerMsg/headers2000_sha256d")
    ->Iterations(bench::Iterations(HEADERS_ITERATIONS))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PeerMsgHeaders2000<Consensus::WORK_KIND_BLAKE2B>)
    ->Name("PeerMsg/headers2000_blake2b")
    ->Iterations(bench::Iterations(HEADERS_ITERATIONS))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<CBlockHeader> EasyFp8GymHeaders()
{
    std::vector<CBlockHeader> headers(bench::Scaled<size_t>(2000, 20));
    for (size_t i = 0; i < headers.size(); ++i) {
        CBlockHeader& h = headers[i];
        SetWorkKind(h, Consensus::WORK_KIND_FP8GYM);
        h.nTime = 1'700'000'000 + static_cast<uint32_t>(i);
        h.nBits = 0x2100ffff;
        WriteLE32(h.hashPrevBlock.data(), static_cast<uint32_t>(i));
        h.height = 1000 + static_cast<int32_t>(i);
        h.txcount = 1;
    }
    return headers;
}

/** The batch on `workers` threads (0: every hardware thread, as the peer manager runs it). */
void HeadersPowBatch(benchmark::State& state)
{
    const Consensus::Params params = EasyPowParams();
    const std::vector<CBlockHeader> headers = EasyFp8GymHeaders();
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = state.range(0) == 0 ? threads : static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const bool ok = state.range(0) == 0 ? CheckProofOfWorkBatch(headers, params)
                                            : kernel::RunHeaderChecks(headers, workers, [&](const CBlockHeader& h) {
                                                  return CheckProofOfWork(h, params);
                                              });
        if (!ok) {
            state.SkipWithError("a header failed its proof of work");
            return;
        }
    }
    state.SetLabel("threads=" + std::to_string(workers));
}
// The peer manager's call on every hardware thread, then the same hashes on one thread: the first
// should take at most 1.15 times the second divided by the thread count.
BENCHMARK(HeadersPowBatch)
    ->Name("HeadersPowBatch/2000/fp8gym")
    ->Arg(0)
    ->Iterations(bench::Iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(HeadersPowBatch)
    ->Name("HeadersPowBatch/2000/fp8gym_one_thread")
    ->Arg(1)
    ->Iterations(bench::Iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void PresyncHeaders2000(benchmark::State& state)
{
    SetupPeerBench();
    PeerBenchNode node{NODE};
    const CBlockIndex* genesis = Genesis(node);
    const std::vector<CBlockHeader> headers =
        test::MineHeaders(*genesis, 2000, Params().GetConsensus(), Consensus::WORK_KIND_BLAKE2B, 0);
    // The peer manager hands in the identities it computed for the batch's other checks.
    std::vector<uint256> ids;
    for (const CBlockHeader& h : headers) ids.push_back(GetBlockIdentity(h));
    SetMockTime(std::chrono::seconds{genesis->nTime + 2001 * 720});
    const arith_uint256 required = arith_uint256{1} << 200;
    for (auto _ : state) {
        HeadersSyncState sync{0, Params().GetConsensus(), genesis, required};
        const auto result = sync.ProcessNextHeaders(headers, ids, /*full_message=*/true);
        if (!result.success || !result.request_more) state.SkipWithError("presync refused the headers");
    }
    SetMockTime(std::chrono::seconds{0});
}
BENCHMARK(PresyncHeaders2000)->Name("HeadersSyncState/presync2000")->Unit(benchmark::kMicrosecond);

} // namespace
