// Header synchronisation: PeerMsg/headers2000_sha256d (one "headers" message of 2,000 new
// sha256d headers through the peer manager: reading, the cheap checks, the difficulty rule, the
// proof of work on every hardware thread, acceptance into the block index), HeadersPowBatch
// (the batch proof-of-work check of 2,000 fp8gym headers on every hardware thread, beside the
// same 2,000 hashes on one thread, so their ratio shows the parallel efficiency) and
// HeadersSyncState/presync2000 (one full message through the low-work pre-synchronisation).

#include <bench/ecc.h>

#include <addrman.h>
#include <banman.h>
#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <headerssync.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/endian.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

/** A node with its genesis block and a peer manager; connections are made by hand. */
struct Node {
    fs::path dir{fs::temp_directory_path() / ("halmiret_bench_headers_" + std::to_string(FastRandomContext{}.rand64()))};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> mempool;
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    std::unique_ptr<BanMan> banman;
    node::Warnings warnings;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    const std::atomic<bool> stop{false};

    Node()
    {
        fs::create_directories(dir / "blocks");
        chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = Params(), .datadir = dir, .check_block_index = 0,
                                       .notifications = notifications},
            node::BlockManager::Options{.chainparams = Params(), .blocks_dir = dir / "blocks", .notifications = notifications});
        bilingual_str error;
        mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        {
            LOCK(cs_main);
            Chainstate& chainstate = chainman->InitializeChainstate(mempool.get());
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(1 << 20);
        }
        chainman->ProcessNewBlock(std::make_shared<const CBlock>(Params().GenesisBlock()), true, true, nullptr);
        banman = std::make_unique<BanMan>(dir / "banlist", nullptr, 86400);
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, Params());
        peerman = PeerManager::make(*connman, addrman, banman.get(), *chainman, *mempool, warnings, PeerManager::Options{});
        CConnman::Options options;
        options.m_max_automatic_connections = 125;
        options.m_msgproc = peerman.get();
        options.m_send_buffer_max = 1'000'000'000;
        connman->ApplyOptions(options);
    }
    ~Node()
    {
        peerman.reset();
        connman.reset();
        chainman.reset();
        fs::remove_all(dir);
    }

    const CBlockIndex* Genesis()
    {
        LOCK(cs_main);
        return chainman->ActiveChain().Genesis();
    }

    /** An inbound peer through its handshake. */
    std::unique_ptr<CNode> Peer()
    {
        auto node = std::make_unique<CNode>(0, nullptr, CAddress{LookupNumericService("11.1.0.1:5000"), NODE_NONE}, 0, 0,
                                            CService{}, "", ConnectionType::INBOUND, false, 0, CNodeOptions{});
        peerman->InitializeNode(*node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
        std::vector<unsigned char> version;
        VectorWriter w{version, 0};
        const CService none;
        w << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{0} << uint64_t{0};
        {
            ParamsStream ps{w, CNetAddr::V1};
            none.Serialize(ps);
        }
        w << uint64_t{NODE_NETWORK};
        {
            ParamsStream ps{w, CNetAddr::V1};
            none.Serialize(ps);
        }
        w << uint64_t{42} << std::string{"/bench:1.0/"} << int32_t{0} << true;
        Deliver(*node, "version", version);
        Deliver(*node, "verack", {});
        Drain(*node);
        return node;
    }

    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
    {
        DataStream stream{std::as_bytes(std::span{payload})};
        peerman->ProcessMessage(node, type, stream, std::chrono::microseconds{1}, stop);
    }

    static void Drain(CNode& node)
    {
        LOCK(node.m_send_mutex);
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
    }
};

/** `count` mined regtest headers of `kind` after `base`, forking from any other salt's. */
std::vector<CBlockHeader> MineHeaders(const CBlockIndex& base, size_t count, uint8_t kind, uint32_t salt)
{
    const Consensus::Params& params = Params().GetConsensus();
    std::vector<CBlockHeader> headers;
    uint256 prev = base.GetBlockHash();
    uint32_t bits{0};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h;
        h.nVersion = 0x20000000;
        SetWorkKind(h, kind);
        h.hashPrevBlock = prev;
        h.height = base.nHeight + 1 + static_cast<int32_t>(i);
        h.nTime = base.nTime + 720 * static_cast<uint32_t>(i + 1);
        h.txcount = 1;
        WriteLE32(h.hashMerkleRoot.data(), salt);
        if (bits == 0) bits = NextBitsForHeader(&base, h, params);
        h.nBits = bits;
        while (!CheckProofOfWork(h, params)) ++h.nNonce;
        prev = GetBlockIdentity(h);
        headers.push_back(h);
    }
    return headers;
}

std::vector<unsigned char> HeadersPayload(const std::vector<CBlockHeader>& headers)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    WriteCompactSize(w, headers.size());
    for (const CBlockHeader& h : headers) {
        w << h;
        WriteCompactSize(w, 0);
    }
    return out;
}

constexpr int HEADERS_ITERATIONS{10};

void PeerMsgHeaders2000(benchmark::State& state)
{
    Setup();
    std::vector<std::vector<unsigned char>> payloads;
    {
        Node probe;
        const CBlockIndex* genesis = probe.Genesis();
        SetMockTime(std::chrono::seconds{genesis->nTime + 2001 * 720});
        // A branch of its own for every round: each is new to the node, so nothing is skipped.
        for (int i = 0; i < HEADERS_ITERATIONS; ++i) {
            payloads.push_back(HeadersPayload(MineHeaders(*genesis, 2000, Consensus::WORK_KIND_SHA256D, i)));
        }
    }
    Node node;
    std::unique_ptr<CNode> peer = node.Peer();
    size_t round{0};
    for (auto _ : state) {
        node.Deliver(*peer, "headers", payloads[round++]);
        state.PauseTiming();
        Node::Drain(*peer);
        {
            LOCK(cs_main);
            if (!node.chainman->m_best_header || node.chainman->m_best_header->nHeight != 2000) {
                state.SkipWithError("headers not accepted");
            }
        }
        state.ResumeTiming();
    }
    node.peerman->FinalizeNode(*peer);
    SetMockTime(std::chrono::seconds{0});
}
BENCHMARK(PeerMsgHeaders2000)
    ->Name("PeerMsg/headers2000_sha256d")
    ->Iterations(HEADERS_ITERATIONS)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/** Limits so easy that practically every hash meets them: the batch checks every header. */
Consensus::Params EasyParams()
{
    Consensus::Params p;
    const uint256 all_ones = ArithUint256ToBlob(~arith_uint256{});
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.kindPowLimits[k] = all_ones;
        p.kindUnitTargets[k] = all_ones;
        p.kindMinDifficultyTargets[k] = all_ones;
    }
    p.commonPowLimit = all_ones;
    p.nTargetBlockSpacing = 720;
    p.nRetargetTimespan = 1'209'600;
    return p;
}

std::vector<CBlockHeader> EasyFp8GymHeaders()
{
    std::vector<CBlockHeader> headers(2000);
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
    const Consensus::Params params = EasyParams();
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
BENCHMARK(HeadersPowBatch)->Name("HeadersPowBatch/2000/fp8gym")->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeadersPowBatch)->Name("HeadersPowBatch/2000/fp8gym_one_thread")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PresyncHeaders2000(benchmark::State& state)
{
    Setup();
    Node node;
    const CBlockIndex* genesis = node.Genesis();
    const std::vector<CBlockHeader> headers = MineHeaders(*genesis, 2000, Consensus::WORK_KIND_BLAKE2B, 0);
    SetMockTime(std::chrono::seconds{genesis->nTime + 2001 * 720});
    const arith_uint256 required = arith_uint256{1} << 200;
    for (auto _ : state) {
        HeadersSyncState sync{0, Params().GetConsensus(), genesis, required};
        const auto result = sync.ProcessNextHeaders(headers, /*full_message=*/true);
        if (!result.success || !result.request_more) state.SkipWithError("presync refused the headers");
    }
    SetMockTime(std::chrono::seconds{0});
}
BENCHMARK(PresyncHeaders2000)->Name("HeadersSyncState/presync2000")->Unit(benchmark::kMicrosecond);

} // namespace
