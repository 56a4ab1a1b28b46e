// RpcGetPeerInfo/125: getpeerinfo through the command table on a node with 125 peers (every one
// known to both the connection manager and the peer manager), the whole answer built as JSON.

#include <bench/ecc.h>
#include <addrman.h>
#include <banman.h>
#include <json/univalue.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Builds a node with connection, peer, address and ban managers, fills it with peers that have no
// socket, and times getpeerinfo over them. Setup goes from the process-wide settings to the node's
// parts and then to the peers; the timed loop holds just the command call, the size check and the
// disposal of the result. The connection manager is configured but not started, so no network
// traffic disturbs the measurement. The temporary directory is removed after the node is gone.
void RpcGetPeerInfo(benchmark::State& state)
{
    EnsureBenchEccStarted();
    // The benchmark library may call this function several times, while chain selection and warmup
    // belong to the process.
    static std::once_flag once;
    std::call_once(once, [] {
        ChooseChainParams(ChainType::REGTEST);
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    });
    const fs::path dir{fs::temp_directory_path() / ("halmiret_bench_getpeerinfo_" + std::to_string(FastRandomContext{}.rand64()))};
    fs::create_directories(dir / "blocks");
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    {
        // This scope destroys the node before the directory is removed and while notifications and
        // interrupt, which the chain state manager refers to, still exist.
        node::NodeContext node;
        node.netgroupman = std::make_unique<NetGroupManager>(std::vector<bool>{});
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, true, 0);
        node.banman = std::make_unique<BanMan>(dir / "banlist", nullptr, 86400);
        node.warnings = std::make_unique<node::Warnings>();
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = Params(), .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = Params(), .blocks_dir = dir / "blocks", .notifications = notifications});
        node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, Params());
        node.peerman = PeerManager::make(*node.connman, *node.addrman, node.banman.get(), *node.chainman, *node.mempool,
                                         *node.warnings, PeerManager::Options{});
        CConnman::Options options;
        options.m_max_automatic_connections = 125;
        // The two managers need each other: the peer manager is made from the connection manager,
        // which learns of it only here.
        options.m_msgproc = node.peerman.get();
        node.connman->ApplyOptions(options);

        const int peers = static_cast<int>(state.range(0));
        for (int i = 0; i < peers; ++i) {
            // The last two numbers stay distinct and in range: peer 249 gets 0 and 250, peer 250
            // gets 1 and 1.
            const std::string addr = "11.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":18444";
            // Directions alternate: with 125 peers, the 63 even ones are outbound and the 62 odd
            // ones inbound.
            auto* peer = new CNode(node.connman->NextNodeId(), nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0, 0,
                                   CService{}, "", i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                                   false, 0, CNodeOptions{});
            node.connman->AddNodeForTest(peer);
            node.peerman->InitializeNode(*peer, NODE_NETWORK);
        }

        CRPCCommandTable table;
        RegisterNetRpcCommands(table);
        JSONRPCRequest request;
        request.method = "getpeerinfo";
        request.params = UniValue{UniValue::VARR};
        request.wallet_restriction = "";
        request.context = &node;
        for (auto _ : state) {
            const UniValue result = table.execute(request);
            if (result.size() != static_cast<size_t>(peers)) state.SkipWithError("peers missing from the answer");
            benchmark::DoNotOptimize(result);
        }
    }
    fs::remove_all(dir);
}

} // namespace

// The argument is what state.range(0) returns as the number of peers.
BENCHMARK(RpcGetPeerInfo)->Arg(125)->Unit(benchmark::kMicrosecond);
