// The chain commands end to end through a command table: getblock of a stored block of about
// 1 MB with its undo data at verbosity 0 (raw hex), 1 (ids) and 2 (decoded transactions with
// fees), and getblockcount, whose cost is mostly building the command's description.

#include <bench/bench_util.h>
#include <bench/rpc_bench_call.h>
#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Times getblock and getblockcount against a small regtest node whose tip is set by hand.
// ChainNode stores the genesis block, then the synthetic block from MakeMegabyteBlock, then that
// block's undo record; a request then passes through Call into the command table, and the command
// finds the node through the request's context. Amounts in the block and in the undo record have
// to agree, because a fee is the difference between them. The node is built before the timed loop,
// so setup is not measured.
constexpr size_t TXS = 40;
// Together with TXS this sets the block size: 40 * 170 = 6,800 inputs of about 149 bytes each (41
// for the input, 108 for its witness) come to about 1.01 MB.
constexpr size_t INPUTS_PER_TX = 170;
constexpr CAmount COIN_VALUE = 100'000;
constexpr CAmount FEE = 20'000;

/** About 1 MB: TXS transactions of INPUTS_PER_TX inputs with key-hash-shaped witnesses, and the
 *  coinbase's witness commitment, without which the stored-block check takes the block for a
 *  damaged one. Never validated otherwise: getblock only reads what is stored. */
CBlock MakeMegabyteBlock(const ChainstateManager& chainman, const CBlockIndex& prev, const Consensus::Params& params)
{
    CBlock block = BlockAfter(prev, params);

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_1;
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, params) + static_cast<CAmount>(TXS) * FEE, KeyHashOutput(1));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (uint32_t t = 0; t < TXS; ++t) {
        CMutableTransaction tx;
        tx.version = 1;
        for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
            // Transaction t spends outputs 0 to 169 of its own made-up funding id, so all 6,800
            // outpoints in the block differ.
            uint256 funding;
            funding.data()[0] = static_cast<unsigned char>(t);
            funding.data()[31] = 0x77;
            CTxIn in;
            in.prevout = COutPoint{Txid::FromUint256(funding), i};
            in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
            tx.vin.push_back(in);
        }
        // The inputs are worth 170 * 100,000 = 17,000,000, so the output is 16,980,000 and the fee
        // 20,000. The coinbase above claims 40 such fees, 800,000, on top of the subsidy.
        tx.vout.emplace_back(COIN_VALUE * static_cast<CAmount>(INPUTS_PER_TX) - FEE, KeyHashOutput(static_cast<unsigned char>(t)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.txcount = static_cast<uint32_t>(block.vtx.size());
    // The commitment changes the coinbase and with it the coinbase's id, so the merkle root has to
    // be computed afterwards; in the other order the root would not match the stored transactions.
    chainman.BuildCoinbaseWitnessCommitment(block, &prev);
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

/** A node context whose chain is the genesis block and one stored 1 MB block with undo data, and a
 *  table of the chain commands. */
class ChainNode
{
public:
    ChainNode()
        : m_params{MakeRegTestParams({})},
          m_dir{UniqueTempPath("halmiret_bench_rpc_chain_")}
    {
        fs::create_directories(m_dir / "blocks");
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt, ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        ChainstateManager& chainman = *m_node.chainman;
        LOCK(::cs_main);
        Chainstate& chainstate = chainman.InitializeChainstate(nullptr);
        node::BlockManager& blockman = chainman.m_blockman;

        CBlockIndex* genesis = Store(blockman, m_params->GenesisBlock());
        m_block = MakeMegabyteBlock(chainman, *genesis, m_params->GetConsensus());
        CBlockIndex* entry = Store(blockman, m_block);
        CBlockUndo undo;
        // Undo entries skip the coinbase, which spends nothing: vtxundo[0] belongs to vtx[1]. Each
        // needs one coin per input, 170 here, at the COIN_VALUE from which the outputs were
        // calculated, or the fee at verbosity 2 would not come out as 20,000.
        for (size_t t = 1; t < m_block.vtx.size(); ++t) {
            CTxUndo& tx_undo = undo.vtxundo.emplace_back();
            tx_undo.vprevout.assign(m_block.vtx[t]->vin.size(), Coin{CTxOut{COIN_VALUE, KeyHashOutput(0x42)}, 1, false});
        }
        BlockValidationState state;
        if (!blockman.WriteBlockUndo(undo, state, *entry)) throw std::runtime_error("undo write failed");
        chainstate.m_chain.SetTipIndex(entry);
        m_hash = entry->GetBlockHash();
        RegisterBlockchainRpcCommands(m_table);
        // The warmup state belongs to the process and not to this node, so a ChainNode built later
        // finds it already finished.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
    ~ChainNode()
    {
        m_node.chainman.reset();
        fs::remove_all(m_dir);
    }

    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.context = &m_node;
        return m_table.execute(request);
    }

    UniValue GetBlockParams(int verbosity) const
    {
        UniValue params{UniValue::VARR};
        params.Append(m_hash.GetHex());
        params.Append(verbosity);
        return params;
    }

    const CBlock& Block() const { return m_block; }

private:
    static CBlockIndex* Store(node::BlockManager& blockman, const CBlock& block)
    {
        // The constructor already holds cs_main when it calls this; the mutex is recursive, so
        // taking it again on the same thread does not block.
        LOCK(::cs_main);
        CBlockIndex* best = nullptr;
        CBlockIndex* entry = StoreBlock(blockman, block, best);
        entry->RaiseValidity(BLOCK_VALID_SCRIPTS);
        return entry;
    }

    // Members are destroyed in reverse order, so the parameters, notifications and interrupt that
    // the chain state manager refers to outlive m_node, even when the constructor throws and the
    // destructor body does not run.
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
    CBlock m_block;
    uint256 m_hash;
};

void GetBlock(benchmark::State& state, int verbosity)
{
    ChainNode node;
    const UniValue params = node.GetBlockParams(verbosity);
    // Throughput counts the block's serialized bytes with witnesses, whatever the size of the
    // answer, so the three verbosities can be compared.
    const uint64_t bytes = CheckedSerializeSize(node.Block(), TX_WITH_WITNESS);
    if (!RunRpcCalls(state, [&] { return node.Call("getblock", params); })) return;
    state.counters["block_MB"] = static_cast<double>(bytes) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void GetBlockVerbosity0(benchmark::State& state) { GetBlock(state, 0); }
void GetBlockVerbosity1(benchmark::State& state) { GetBlock(state, 1); }
void GetBlockVerbosity2(benchmark::State& state) { GetBlock(state, 2); }
BENCHMARK(GetBlockVerbosity2)->Name("RpcGetBlock/verbosity2_1MB")->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockVerbosity1)->Name("RpcGetBlock/verbosity1_1MB")->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockVerbosity0)->Name("RpcGetBlock/verbosity0_1MB")->Unit(benchmark::kMillisecond);

void GetBlockCount(benchmark::State& state)
{
    ChainNode node;
    RunRpcCalls(state, [&] { return node.Call("getblockcount", UniValue{UniValue::VARR}); });
}
BENCHMARK(GetBlockCount)->Name("RpcGetBlockCount")->Unit(benchmark::kMicrosecond);

} // namespace
