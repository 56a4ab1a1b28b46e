#ifndef HALMIRET_BENCH_STORED_CHAIN_H
#define HALMIRET_BENCH_STORED_CHAIN_H

// A chain for the benchmarks that read many blocks (the indexes, the wallet's rescans): written
// straight into the block and undo files and made the active chain without validation (the
// transactions carry no signatures), so readers see exactly what a validated chain would have
// left on disk. Built once in a temporary directory, removed with it.

#include <bench/bench_util.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <node/warnings.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace bench {

/** A P2WPKH-shaped script of its own for output `i` of the block at `height`. */
inline CScript ScriptFor(int height, int i)
{
    std::vector<unsigned char> program(20, 0);
    program[0] = static_cast<unsigned char>(height);
    program[1] = static_cast<unsigned char>(height >> 8);
    program[2] = static_cast<unsigned char>(i);
    program[3] = static_cast<unsigned char>(i >> 8);
    return CScript() << OP_0 << program;
}

/** The witness shape of a P2WPKH spend: a 71-byte signature and a 33-byte key. */
inline std::vector<std::vector<unsigned char>> P2wpkhWitnessShape()
{
    return {std::vector<unsigned char>(71, 0x30), std::vector<unsigned char>(33, 0x02)};
}

/** A node with a stored chain and nothing else: `blocks` blocks after the genesis block, each
 *  with a coinbase and `txs_per_block` spends, transaction i of a block spending output 0 of
 *  transaction i of the block before, to `script_for(height, i)`, each input carrying `witness`. */
class StoredChain
{
public:
    using ScriptFn = std::function<CScript(int height, int i)>;

    StoredChain(int blocks, int txs_per_block, ScriptFn script_for = ScriptFor,
                std::vector<std::vector<unsigned char>> witness = P2wpkhWitnessShape())
        : m_blocks{blocks}, m_txs_per_block{txs_per_block}, m_script_for{std::move(script_for)},
          m_witness{std::move(witness)}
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
        for (int i = 0; i < m_txs_per_block; ++i) {
            uint256 fake_txid;
            fake_txid.data()[0] = static_cast<unsigned char>(i + 1);
            fake_txid.data()[1] = static_cast<unsigned char>((i + 1) >> 8);
            spendable.emplace_back(Txid::FromUint256(fake_txid), 0);
            spendable_coins.emplace_back(CTxOut{100000, m_script_for(0, i)}, 0, false);
        }
        for (int height = 1; height <= m_blocks; ++height) {
            CBlock block{genesis.GetBlockHeader()};
            block.hashPrevBlock = tip->GetBlockHash();
            block.height = height;
            block.nTime = tip->nTime + 600;
            CMutableTransaction coinbase;
            coinbase.vin.resize(1);
            coinbase.vin[0].scriptSig = CoinbaseHeightScript(height) << OP_0;
            coinbase.vout.emplace_back(50 * COIN, m_script_for(height, m_txs_per_block));
            block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));

            CBlockUndo undo;
            for (int i = 0; i < m_txs_per_block; ++i) {
                CMutableTransaction tx;
                tx.vin.emplace_back(spendable[i]);
                tx.vin[0].scriptWitness.stack = m_witness;
                tx.vout.emplace_back(spendable_coins[i].out.nValue - 10, m_script_for(height, i));
                block.vtx.push_back(MakeTransactionRef(std::move(tx)));
                undo.vtxundo.emplace_back();
                undo.vtxundo.back().vprevout.push_back(spendable_coins[i]);
                spendable[i] = COutPoint{block.vtx.back()->GetHash(), 0};
                spendable_coins[i] = Coin{block.vtx.back()->vout[0], height, false};
            }
            // Stored blocks are read back only when their commitments hold.
            m_chainman->BuildCoinbaseWitnessCommitment(block, tip);
            block.txcount = static_cast<uint32_t>(block.vtx.size());
            block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
            while (!CheckProofOfWork(block, m_params->GetConsensus())) ++block.nNonce;
            tip = Store(block, undo);
        }
        chainstate.m_chain.SetTipIndex(tip);
    }

    CBlockIndex* Store(const CBlock& block, const CBlockUndo& undo) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        node::BlockManager& blockman = m_chainman->m_blockman;
        CBlockIndex* entry = StoreBlock(blockman, block, m_chainman->m_best_header);
        if (entry->nHeight > 0) {
            BlockValidationState state;
            if (!blockman.WriteBlockUndo(undo, state, *entry)) std::abort();
        }
        return entry;
    }

    int m_blocks;
    int m_txs_per_block;
    ScriptFn m_script_for;
    std::vector<std::vector<unsigned char>> m_witness;
    fs::path m_dir;
    ArgsManager m_args;
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({})};
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    node::NodeContext m_node;
};

} // namespace bench

#endif // HALMIRET_BENCH_STORED_CHAIN_H
