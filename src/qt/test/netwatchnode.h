#ifndef HALMIRET_QT_TEST_NETWATCHNODE_H
#define HALMIRET_QT_TEST_NETWATCHNODE_H

// A node context for the network-watch tests and benchmarks: a validation hub that delivers each
// notification on the raising thread, and a regtest chain-state manager whose block files live in
// a temporary directory, holding the genesis block. Needs the regtest parameters selected
// (ChooseChainParams). Single-threaded set-up; the hub may be raised from any thread.

#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <validation.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <stdexcept>

/** Runs each callback at once, on the inserting thread. */
class ImmediateTaskRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

class NetWatchNode
{
public:
    NetWatchNode()
    {
        if (!m_dir.isValid()) throw std::runtime_error("no temporary directory");
        const fs::path datadir = fs::PathFromString(m_dir.path().toStdString());
        fs::create_directories(datadir / "blocks");
        context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateTaskRunner>());
        ChainstateManager::Options options{
            .chainparams = Params(),
            .datadir = datadir,
            .notifications = m_notifications,
            .script_cache_bytes = 1 << 20,
            .sig_cache_bytes = 1 << 20,
        };
        node::BlockManager::Options blockman_options{
            .chainparams = Params(),
            .blocks_dir = datadir / "blocks",
            .notifications = m_notifications,
        };
        context.chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));

        genesis = Params().GenesisBlock();
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        genesis_index = context.chainman->m_blockman.InsertHeader(genesis, best);
        const FlatFilePos pos = context.chainman->m_blockman.WriteBlock(genesis, 0);
        if (pos.IsNull()) throw std::runtime_error("genesis not written");
        genesis_index->nFile = pos.nFile;
        genesis_index->nDataPos = static_cast<uint32_t>(pos.nPos);
        genesis_index->nTx = static_cast<unsigned int>(genesis.vtx.size());
        genesis_index->nStatus |= BLOCK_HAVE_DATA;
    }
    ~NetWatchNode()
    {
        context.chainman.reset();
        context.validation_signals.reset();
    }

    node::NodeContext context;
    CBlock genesis;
    CBlockIndex* genesis_index{nullptr};

private:
    QTemporaryDir m_dir;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
};

#endif
