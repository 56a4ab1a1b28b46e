#ifndef HALMIRET_TEST_UTIL_LOADED_NODE_H
#define HALMIRET_TEST_UTIL_LOADED_NODE_H

// The node's chain state started on a real data directory the way the start-up starts it (the
// options parsed, the load step with its one rebuild retry, the import step), a data directory
// holding a mined regtest chain, the start-up's questions recorded, and the byte-level damage
// the load tests make to files of a stopped node. Single-threaded test code.

#include <common/args.h>
#include <init/node_init.h>
#include <init/server_args.h>
#include <kernel/chainparams_select.h>
#include <kernel/coinstats.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_chain {

/** Records the questions asked and answers each with `m_answer`. */
struct QuestionRecorder {
    bool m_answer{false};
    std::vector<std::string> m_questions;
    std::vector<std::string> m_errors;
    boost::signals2::scoped_connection m_question;
    boost::signals2::scoped_connection m_box;

    QuestionRecorder()
    {
        m_question = g_node_ui_signals.ThreadSafeQuestion.connect(
            [this](const bilingual_str& message, const std::string& noninteractive, const std::string&, unsigned int) {
                m_questions.push_back(message.original + "|" + noninteractive);
                return m_answer;
            });
        m_box = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [this](const bilingual_str& message, const std::string&, unsigned int) {
                m_errors.push_back(message.original);
                return false;
            });
    }
};

/** One start of the node's chain state on `datadir`: options parsed, components built and loaded
 *  by the start-up's load step, then the import step of the "initload" thread. */
class LoadedNode
{
public:
    LoadedNode(const fs::path& datadir, const std::vector<std::string>& extra)
    {
        EnsureEccStarted();
        AddServerArgs(m_args, /*can_listen_ipc=*/false);
        std::vector<std::string> argv{"halmiret-qt", "-regtest", "-datadir=" + fs::PathToString(datadir)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<const char*> raw;
        for (const auto& a : argv) raw.push_back(a.c_str());
        std::string error;
        EXPECT_TRUE(m_args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error)) << error;
        m_args.SetActiveNetwork(m_args.ActiveChainName());
        ChooseChainParams(ChainType::REGTEST);
        fs::create_directories(m_args.ResolveDataDir(/*net_specific=*/true));
        (void)m_args.BlocksDirPath();

        m_node.args = &m_args;
        m_node.shutdown_signal = &m_interrupt;
        m_node.shutdown_request = [this] { return m_interrupt(); };
        m_node.warnings = std::make_unique<node::Warnings>();
    }
    ~LoadedNode() { Stop(); }

    /** The load step; on success the import step too. */
    bool Start()
    {
        kernel::CacheSizes sizes{
            .block_index_db_bytes = 2 << 20, .coins_db_bytes = 4 << 20, .coins_cache_bytes = 16 << 20};
        m_started = LoadChainstateWithRetry(m_node, sizes, m_args, m_do_reindex, m_do_reindex_chainstate);
        if (m_started && m_node.chainman && !m_interrupt) ImportBlocksAndActivate(*m_node.chainman, m_args);
        return m_started;
    }

    /** The chain-state part of shutdown: everything flushed, then released. */
    void Stop()
    {
        if (m_node.chainman) {
            LOCK(::cs_main);
            for (Chainstate* chainstate : m_node.chainman->GetAll()) {
                if (chainstate->CanFlushToDisk()) {
                    chainstate->ForceFlushStateToDisk();
                    chainstate->ResetCoinsViews();
                }
            }
        }
        m_node.mempool.reset();
        m_node.chainman.reset();
        m_node.notifications.reset();
    }

    ChainstateManager& Chainman() { return *m_node.chainman; }
    int Height()
    {
        LOCK(::cs_main);
        return Chainman().ActiveChain().Height();
    }
    uint256 TipHash()
    {
        LOCK(::cs_main);
        const CBlockIndex* tip = Chainman().ActiveChain().Tip();
        return tip ? tip->GetBlockHash() : uint256{};
    }
    uint256 UtxoHash()
    {
        LOCK(::cs_main);
        Chainstate& chainstate = Chainman().ActiveChainstate();
        chainstate.ForceFlushStateToDisk();
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(),
                                                    chainstate.m_chain.Tip());
        EXPECT_TRUE(stats);
        return stats ? stats->hash_serialized : uint256{};
    }

    ArgsManager m_args;
    util::SignalInterrupt m_interrupt;
    node::NodeContext m_node;
    bool m_started{false};
    bool m_do_reindex{false};
    bool m_do_reindex_chainstate{false};
};

/** A data directory holding a regtest chain of `height` blocks mined by a builder; from height
 *  `spends_from` on (none for 0), each block also spends a mature coinbase. */
struct ChainDir {
    test::TempDir dir;
    uint256 tip_hash;
    uint256 utxo_hash;
    //! The blocks above genesis, by height less one.
    std::vector<CBlock> blocks;

    explicit ChainDir(int height, const test_chain::BlockOptions& options = {}, int spends_from = 0,
                      const std::vector<std::string>& extra = {})
    {
        ChainBuilder builder;
        LoadedNode node{dir.path(), extra};
        EXPECT_TRUE(node.Start());
        for (int i = 0; i < height; ++i) {
            std::vector<CTransactionRef> txs;
            if (spends_from > 0 && i + 1 >= spends_from) txs.push_back(builder.Split(builder.TakeCoin(), 2, 1000));
            const CBlock block = builder.MakeBlock(builder.Tip(), txs, options);
            builder.Add(block);
            blocks.push_back(block);
            EXPECT_TRUE(node.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block),
                                                        /*force_processing=*/true,
                                                        /*min_pow_checked=*/true, nullptr));
        }
        EXPECT_EQ(node.Height(), height);
        tip_hash = node.TipHash();
        utxo_hash = node.UtxoHash();
    }

    fs::path IndexDir() const { return dir.path() / "regtest" / "blocks" / "index"; }

    /** Makes the block-index database unopenable: its CURRENT file names no manifest. */
    void DamageBlockIndex() const
    {
        std::ofstream current{IndexDir() / "CURRENT", std::ios::trunc};
        current << "MANIFEST-999999\n";
    }
};

/** Changes the bits of `mask` in the byte at `offset` of `file`. */;

void FlipBits(const fs::path& file, uint64_t offset, char mask);

/** Changes the byte at `offset` of `file`. */;

void FlipByte(const fs::path& file, uint64_t offset);

/** Writes `count` zero bytes at `offset` of `file`. */;

void ZeroBytes(const fs::path& file, uint64_t offset, size_t count);

/** The whole of `file`. */;

std::string ReadAll(const fs::path& file);

/** Makes `file` hold `bytes` and nothing else. */;

void WriteAll(const fs::path& file, const std::string& bytes);

/** The hashes of the entries whose data was dropped and is not stored again yet. */;

std::set<uint256> DroppedEntries(ChainstateManager& chainman);

/** The hashes of the entries that carry a failure mark. */;

std::set<uint256> FailedEntries(ChainstateManager& chainman);

} // namespace test_chain

#endif // HALMIRET_TEST_UTIL_LOADED_NODE_H
