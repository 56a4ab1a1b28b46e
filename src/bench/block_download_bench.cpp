// Serving blocks: PeerMsg/getdata_block (one "getdata" for a stored block with witness data, from
// a connected peer, answered with the block's stored bytes read from disk).

#include <bench/peer_bench_node.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <net_processing.h>
#include <primitives/block.h>
#include <protocol.h>
#include <util/streams.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

/** A node with its genesis block stored and connected; whether that worked goes to `ready`. */
PeerBenchNodeOptions ServingNode(bool& ready)
{
    return {.dir_prefix = "halmiret_bench_blocks_", .start_chain = [&ready](ChainstateManager& chainman, CTxMemPool& mempool) {
                {
                    LOCK(cs_main);
                    Chainstate& chainstate = chainman.InitializeChainstate(&mempool);
                    chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
                    chainstate.InitCoinsCache(1 << 20);
                    ready = chainstate.LoadGenesisBlock();
                }
                BlockValidationState state;
                ready = ready && chainman.ActiveChainstate().ActivateBestChain(state);
            }};
}

void PeerMsgGetdataBlock(benchmark::State& state)
{
    SetupPeerBench();
    bool ready{false};
    PeerBenchNode f{ServingNode(ready)};
    if (!ready) {
        state.SkipWithError("no genesis block");
        return;
    }
    std::unique_ptr<CNode> node = f.NewPeer("11.1.0.1:5000");
    f.Handshake(*node, BenchVersionPayload({.height = 0}));
    std::vector<unsigned char> getdata;
    VectorWriter{getdata, 0} << std::vector<CInv>{
        CInv{INV_BLOCK | INV_WITNESS_FLAG, GetBlockIdentity(Params().GenesisBlock())}};
    for (auto _ : state) {
        f.Deliver(*node, "getdata", getdata);
        if (PeerBenchNode::DrainTypes(*node) != std::vector<std::string>{"block"}) state.SkipWithError("block not served");
    }
    f.Peerman().FinalizeNode(*node);
}
BENCHMARK(PeerMsgGetdataBlock)->Name("PeerMsg/getdata_block")->Unit(benchmark::kMicrosecond);

} // namespace
