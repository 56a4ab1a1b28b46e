// Index build rate: a full sync of each index over a stored chain of 5,000 blocks of 200
// transactions (each a P2WPKH-shaped spend of an output of the previous block), beside reading
// and decoding the same blocks and undo data, which is the floor every index sync pays. The
// indexes get the database caches the start-up gives them with the default budget.
//
// The chain is written straight into the block and undo files and made the active chain without
// validation (the transactions carry no signatures): the indexes read exactly what a validated
// chain would have left on disk.

#include <bench/bench_util.h>
#include <consensus/merkle.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <node/warnings.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int CHAIN_BLOCKS{5000};
constexpr int TXS_PER_BLOCK{200};

CScript ScriptFor(int height, int i)
{
    std::vector<unsigned char> program(20, 0);
    program[0] = static_cast<unsigned char>(height);
    program[1] = static_cast<unsigned char>(height >> 8);
    program[2] = static_cast<unsigned char>(i);
    program[3] = static_cast<unsigned char>(i >> 8);
    return CScript() << OP_0 << program;
}

/** A node with a stored chain and nothing else. */
class StoredChain
{
public:
    StoredChain()
    {
        std::string pattern = (fs::temp_directory_path() / "halmiret_bench_XXXXXX").native();
        if (!::mkdtemp(pattern.data())) std::abort();
        m_dir = pattern;
        fs::create_directories(m_dir / "blocks");

        m_args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        m_args.ForceSetValue("-datadir", fs::PathToString(m_dir));
        m_args.SetActiveNetwork("regtest");

        ChainstateManager::Options options{
            .chainparams = *m_params,
            .datadir = m_dir,
            .notifications = m_notifications,
            .script_check_workers = 0,
            .script_cache_bytes = 1 << 20,
            .sig_cache_bytes = 1 << 20,
        };
        node::BlockManager::Options blockman_options{
            .chainparams = *m_params,
            .blocks_dir = m_dir / "blocks",
            .notifications = m_notifications,
        };
        m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));
        Build();

        m_node.args = &m_args;
        m_node.chainman.reset(m_chainman.get()); // borrowed: released again before m_chainman goes
        m_node.warnings = std::make_unique<node::Warnings>();
    }

    ~StoredChain()
    {
        (void)m_node.chainman.release();
        m_chainman.reset();
        fs::remove_all(m_dir);
    }

    node::NodeContext& Node() { return m_node; }
    ChainstateManager& Chainman() { return *m_chainman; }

private:
    void Build()
    {
        LOCK(::cs_main);
        Chainstate& chainstate = m_chainman->InitializeChainstate(nullptr);

        const CBlock& genesis = m_params->GenesisBlock();
        CBlockIndex* tip = Store(genesis, CBlockUndo{});
        std::vector<COutPoint> spendable;
        std::vector<Coin> spendable_coins;
        for (int i = 0; i < TXS_PER_BLOCK; ++i) {
            uint256 fake_txid;
            fake_txid.data()[0] = static_cast<unsigned char>(i + 1);
            fake_txid.data()[1] = static_cast<unsigned char>((i + 1) >> 8);
            spendable.emplace_back(Txid::FromUint256(fake_txid), 0);
            spendable_coins.emplace_back(CTxOut{100000, ScriptFor(0, i)}, 0, false);
        }
        for (int height = 1; height <= CHAIN_BLOCKS; ++height) {
            CBlock block{genesis.GetBlockHeader()};
            block.hashPrevBlock = tip->GetBlockHash();
            block.height = height;
            block.nTime = tip->nTime + 600;
            CMutableTransaction coinbase;
            coinbase.vin.resize(1);
            coinbase.vin[0].scriptSig = CoinbaseHeightScript(height) << OP_0;
            coinbase.vout.emplace_back(50 * COIN, ScriptFor(height, TXS_PER_BLOCK));
            block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));

            CBlockUndo undo;
            for (int i = 0; i < TXS_PER_BLOCK; ++i) {
                CMutableTransaction tx;
                tx.vin.emplace_back(spendable[i]);
                // The shape of a P2WPKH spend: a 71-byte signature and a 33-byte key.
                tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(71, 0x30), std::vector<unsigned char>(33, 0x02)};
                tx.vout.emplace_back(spendable_coins[i].out.nValue - 10, ScriptFor(height, i));
                block.vtx.push_back(MakeTransactionRef(std::move(tx)));
                undo.vtxundo.emplace_back();
                undo.vtxundo.back().vprevout.push_back(spendable_coins[i]);
                spendable[i] = COutPoint{block.vtx.back()->GetHash(), 0};
                spendable_coins[i] = Coin{block.vtx.back()->vout[0], height, false};
            }
            block.txcount = static_cast<uint32_t>(block.vtx.size());
            block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
            while (!CheckProofOfWork(block, m_params->GetConsensus())) ++block.nNonce;
            tip = Store(block, undo);
        }
        chainstate.m_chain.SetTipIndex(tip);
    }

    CBlockIndex* Store(const CBlock& block, const CBlockUndo& undo)
    {
        node::BlockManager& blockman = m_chainman->m_blockman;
        CBlockIndex* entry = StoreBlock(blockman, block, m_chainman->m_best_header);
        if (entry->nHeight > 0) {
            BlockValidationState state;
            if (!blockman.WriteBlockUndo(undo, state, *entry)) std::abort();
        }
        return entry;
    }

    fs::path m_dir;
    ArgsManager m_args;
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({})};
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    node::NodeContext m_node;
};

StoredChain& Chain()
{
    static StoredChain chain;
    return chain;
}

void ReadBlocks(benchmark::State& state)
{
    StoredChain& chain = Chain();
    const node::BlockManager& blockman = chain.Chainman().m_blockman;
    std::vector<const CBlockIndex*> entries;
    {
        LOCK(::cs_main);
        for (const CBlockIndex* b = chain.Chainman().ActiveChain().Tip(); b; b = b->pprev) entries.push_back(b);
    }
    for (auto _ : state) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            CBlock block;
            if (!blockman.ReadBlock(block, **it)) std::abort();
            CBlockUndo undo;
            if ((*it)->nHeight > 0 && !blockman.ReadBlockUndo(undo, **it)) std::abort();
            benchmark::DoNotOptimize(block);
            benchmark::DoNotOptimize(undo);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}

/** Syncs a freshly wiped index from the genesis block to the tip. */
template <typename MakeIndex>
void SyncIndex(benchmark::State& state, MakeIndex make_index)
{
    StoredChain& chain = Chain();
    for (auto _ : state) {
        auto index = make_index(interfaces::MakeChainInterface(chain.Node()));
        if (!index->Init() || !index->StartBackgroundSync()) std::abort();
        while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        index->Interrupt();
        index->Stop();
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (CHAIN_BLOCKS + 1));
}

void TxIndexSync(benchmark::State& state)
{
    SyncIndex(state, [](std::unique_ptr<interfaces::Chain> c) {
        return std::make_unique<TxIndex>(std::move(c), 58'982'400, /*f_memory=*/false, /*f_wipe=*/true);
    });
}

void BlockFilterIndexSync(benchmark::State& state)
{
    SyncIndex(state, [](std::unique_ptr<interfaces::Chain> c) {
        return std::make_unique<BlockFilterIndex>(std::move(c), BlockFilterType::BASIC, 51'609'600, /*f_memory=*/false,
                                                  /*f_wipe=*/true);
    });
}

void CoinStatsIndexSync(benchmark::State& state)
{
    SyncIndex(state, [](std::unique_ptr<interfaces::Chain> c) {
        return std::make_unique<CoinStatsIndex>(std::move(c), 0, /*f_memory=*/false, /*f_wipe=*/true);
    });
}

} // namespace

BENCHMARK(ReadBlocks)->Name("ReadBlocks/5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TxIndexSync)->Name("IndexSync/txindex5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockFilterIndexSync)->Name("IndexSync/blockfilter5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CoinStatsIndexSync)->Name("IndexSync/coinstats5000")->Unit(benchmark::kMillisecond)->UseRealTime();
