// Serving blocks: PeerMsg/getdata_block (one "getdata" for a stored block with witness data, from
// a connected peer, answered with the block's stored bytes read from disk).

#include <bench/ecc.h>
#include <addrman.h>
#include <banman.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

namespace {

void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

/** A node with its genesis block stored and connected, around a peer manager. */
struct ServingNode {
    fs::path dir{fs::temp_directory_path() / ("halmiret_bench_blocks_" + std::to_string(FastRandomContext{}.rand64()))};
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
    bool ready{false};

    ServingNode()
    {
        fs::create_directories(dir / "blocks");
        chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = Params(), .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = Params(), .blocks_dir = dir / "blocks", .notifications = notifications});
        bilingual_str error;
        mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        {
            LOCK(cs_main);
            Chainstate& chainstate = chainman->InitializeChainstate(mempool.get());
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(1 << 20);
            ready = chainstate.LoadGenesisBlock();
        }
        BlockValidationState state;
        ready = ready && chainman->ActiveChainstate().ActivateBestChain(state);
        banman = std::make_unique<BanMan>(dir / "banlist", nullptr, 86400);
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, Params());
        peerman = PeerManager::make(*connman, addrman, banman.get(), *chainman, *mempool, warnings, PeerManager::Options{});
        CConnman::Options options;
        options.m_max_automatic_connections = 125;
        options.m_msgproc = peerman.get();
        options.m_send_buffer_max = 1'000'000'000;
        connman->ApplyOptions(options);
    }
    ~ServingNode()
    {
        peerman.reset();
        connman.reset();
        chainman.reset();
        fs::remove_all(dir);
    }

    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
    {
        DataStream stream{std::as_bytes(std::span{payload})};
        peerman->ProcessMessage(node, type, stream, std::chrono::microseconds{1}, stop);
    }

    /** The types of what was queued for `node`, emptying its queue. */
    static std::vector<std::string> Drain(CNode& node)
    {
        LOCK(node.m_send_mutex);
        std::vector<std::string> types;
        for (const CSerializedNetMsg& msg : node.m_send_queue) types.push_back(msg.m_type);
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
        return types;
    }
};

std::vector<unsigned char> Version()
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    const CService none;
    w << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{1'700'000'000} << uint64_t{0};
    {
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    {
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << uint64_t{0x0123'4567'89ab'cdef} << std::string{"/bench:1.0/"} << int32_t{0} << true;
    return out;
}

void PeerMsgGetdataBlock(benchmark::State& state)
{
    Setup();
    ServingNode f;
    if (!f.ready) {
        state.SkipWithError("no genesis block");
        return;
    }
    CNode node{0, nullptr, CAddress{LookupNumericService("11.1.0.1:5000"), NODE_NONE}, 0, 0, CService{}, "",
               ConnectionType::INBOUND, false, 0, CNodeOptions{}};
    f.peerman->InitializeNode(node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
    f.Deliver(node, "version", Version());
    f.Deliver(node, "verack", {});
    ServingNode::Drain(node);
    std::vector<unsigned char> getdata;
    VectorWriter{getdata, 0} << std::vector<CInv>{
        CInv{INV_BLOCK | INV_WITNESS_FLAG, GetBlockIdentity(Params().GenesisBlock())}};
    for (auto _ : state) {
        f.Deliver(node, "getdata", getdata);
        if (ServingNode::Drain(node) != std::vector<std::string>{"block"}) state.SkipWithError("block not served");
    }
    f.peerman->FinalizeNode(node);
}
BENCHMARK(PeerMsgGetdataBlock)->Name("PeerMsg/getdata_block")->Unit(benchmark::kMicrosecond);

} // namespace
