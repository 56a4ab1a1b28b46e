// The chain-state load step of start-up: building the components that sit on the block and coin
// databases, loading them, and the one rebuild retry.
//
// Not built yet, and so not called here: UTXO snapshot activation (no snapshot-completion
// callback to install).

#include <init/node_init.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <dbwrapper_faults.h>
#include <index/base.h>
#include <init/basic_setup.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/ui_interface.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/thread.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <thread>

using node::ChainstateLoadResult;
using node::ChainstateLoadStatus;

namespace {


/** Runs one load operation, turning an unexpected exception into a failure a rebuild may cure. */
template <typename Fn>
ChainstateLoadResult CatchingLoad(Fn&& fn)
{
    try {
        return fn();
    } catch (const std::exception& e) {
        LogError("%s\n", e.what());
        return {ChainstateLoadStatus::Failure, TranslateLiteral("Error loading databases")};
    }
}

} // namespace

void ShowCoinsReadError(const std::string& error, std::chrono::milliseconds wait)
{
    // The process ends right after: the box is the one place the user learns which file failed
    // and what mends it, since the log is not on the screen.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> closed_future = closed->get_future();
    std::thread{[error, closed] {
        util::RunNamedThread("coinreaderror", [&] {
            g_node_ui_signals.ThreadSafeMessageBox(TranslateLiteral("Error reading from database, shutting down.") +
                                                       Untranslated(" " + error),
                                                   "", NodeUiSignals::MSG_ERROR);
        });
        closed->set_value();
    }}.detach();
    (void)closed_future.wait_for(wait);
}

ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                           const kernel::CacheSizes& cache_sizes, const ArgsManager& args)
{
    // A second call must start from nothing: the chainstate manager refers to the notifications
    // and the pool, so all three go, in the order the first call built them.
    std::unique_ptr<node::KernelNotifications> old_notifications;
    {
        LOCK(node.interrupt_mutex);
        old_notifications = std::move(node.notifications);
    }
    old_notifications.reset();
    node.mempool.reset();
    node.chainman.reset();
    Assert(node.warnings);
    Assert(node.shutdown_request);

    {
        auto notifications =
            std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        LOCK(node.interrupt_mutex);
        node.notifications = std::move(notifications);
    }
    node::ReadKernelNotificationOptions(args, *node.notifications);

    const CChainParams& chainparams = Params();
    kernel::MemPoolOptions mempool_opts{
        .estimator = node.fee_estimator.get(),
        .scheduler = node.scheduler.get(),
        .check_ratio = chainparams.DefaultConsistencyChecks() ? 1 : 0,
    };
    mempool_opts.signals = node.validation_signals.get();
    Assert(ApplyArgsManOptions(args, chainparams, mempool_opts));
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.empty()) return {ChainstateLoadStatus::FatalFailure, mempool_error};
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)\n",
            cache_sizes.coins_cache_bytes * (1.0 / 1024 / 1024), mempool_opts.max_size_bytes * (1.0 / 1024 / 1024));

    if (args.IsArgSpecified("-lowmem")) {
        g_low_memory_flush_bytes = static_cast<uint64_t>(std::max<int64_t>(args.GetIntValue("-lowmem", 0), 0)) * 1024 * 1024;
    }
    if (g_low_memory_flush_bytes != 0) {
        LogInfo("* Flushing caches if available system memory drops below %s MiB\n",
                g_low_memory_flush_bytes / (1024 * 1024));
    }

    const fs::path net_dir = args.ResolveDataDir(/*net_specific=*/true);
    ChainstateManager::Options chainman_opts{
        .chainparams = chainparams,
        .datadir = net_dir,
        .notifications = *node.notifications,
        .signals = node.validation_signals.get(),
    };
    Assert(node::ApplyArgsManOptions(args, chainman_opts));
    chainman_opts.coins_db_env = node.chain_db_env;
    node::BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .blocks_dir = args.BlocksDirPath(),
        .notifications = *node.notifications,
        .block_tree_db_params =
            DBParams{
                .path = net_dir / "blocks" / "index",
                .cache_size = static_cast<size_t>(cache_sizes.block_index_db_bytes),
                .in_memory = false,
                .wipe = do_reindex,
                .obfuscate_values = false,
                .env = node.chain_db_env,
            },
    };
    Assert(node::ApplyArgsManOptions(args, blockman_opts));

    Assert(!node.chainman);
    Assert(node.shutdown_signal);
    try {
        node.chainman = std::make_unique<ChainstateManager>(*node.shutdown_signal, chainman_opts, blockman_opts);
    } catch (const dbwrapper_access_error& e) {
        // The database may well be intact: a rebuild would meet the same refusal.
        return {ChainstateLoadStatus::FatalFailure,
                Untranslated(tinyformat::format("Error opening block database: %s; mend it and restart", e.what()))};
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        const fs::path& folder = blockman_opts.block_tree_db_params.path;
        // A failing, full or read-only disk meets a rebuild the same way.
        if (UnmendableCause(e.what())) {
            return {ChainstateLoadStatus::FatalFailure,
                    Untranslated(tinyformat::format("Error opening block database in %s: %s; mend it and restart",
                                                    fs::PathToString(folder), WriteFailureCause(e.what())))};
        }
        return {ChainstateLoadStatus::Failure,
                TranslateLiteral("Error opening block database") +
                    Untranslated(tinyformat::format(" (%s)", DamagedFileAndCause(e.what(), folder)))};
    } catch (const std::exception& e) {
        return {ChainstateLoadStatus::FatalFailure,
                Untranslated(tinyformat::FormatToString("Failed to initialize ChainstateManager: %s", e.what()))};
    }
    ChainstateManager& chainman = *node.chainman;
    if (static_cast<bool>(*node.shutdown_signal)) return {ChainstateLoadStatus::Interrupted, {}};
    chainman.snapshot_completion_callback = [&node] {
        // The history is complete now: the node can serve it, and the indexes follow the chain
        // state that remains.
        if (!node.chainman->m_blockman.IsPruneMode()) {
            LogInfo("[snapshot] re-enabling NODE_NETWORK services\n");
            if (node.connman) node.connman->AddLocalServices(NODE_NETWORK);
        }
        LogInfo("[snapshot] restarting indexes\n");
        Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
        for (BaseIndex* index : node.indexes) {
            index->Interrupt();
            index->Stop();
            if (!(index->Init() && index->StartBackgroundSync())) {
                LogWarning("[snapshot] Failed to restart index %s on snapshot chain", index->GetName());
            }
        }
    };

    node::ChainstateLoadOptions options;
    options.mempool = Assert(node.mempool.get());
    options.wipe_coins_db = do_reindex || do_reindex_chainstate;
    options.prune_mode = chainman.m_blockman.IsPruneMode();
    options.verify_depth = args.GetIntValue("-checkblocks", 6);
    options.verify_level = args.GetIntValue("-checklevel", 3);
    options.full_verification_required = args.IsArgSpecified("-checkblocks") || args.IsArgSpecified("-checklevel");
    options.on_coins_read_error = [](const std::string& error) {
        ShowCoinsReadError(error, COINS_READ_ERROR_BOX_WAIT);
    };

    g_node_ui_signals.InitMessage(TranslateLiteral("Loading block index…").translated);
    ChainstateLoadResult result = CatchingLoad([&] { return node::LoadChainstate(chainman, cache_sizes, options); });
    if (std::get<0>(result) != ChainstateLoadStatus::Success) return result;

    g_node_ui_signals.InitMessage(TranslateLiteral("Verifying blocks…").translated);
    if (WITH_LOCK(::cs_main, return chainman.m_blockman.m_have_pruned) &&
        options.verify_depth > node::MIN_BLOCKS_TO_KEEP) {
        LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n",
                   node::MIN_BLOCKS_TO_KEEP);
    }
    result = CatchingLoad([&] { return node::VerifyLoadedChainstate(chainman, options); });
    if (std::get<0>(result) == ChainstateLoadStatus::Success) LogInfo("Block index and chainstate loaded");
    return result;
}

bool LoadChainstateWithRetry(node::NodeContext& node, const kernel::CacheSizes& cache_sizes, const ArgsManager& args,
                             bool& do_reindex, bool& do_reindex_chainstate)
{
    Assert(!node.mempool);
    Assert(!node.chainman);
    NameLevelDBBackgroundThread();
    do_reindex = args.GetBoolValue("-reindex", false);
    do_reindex_chainstate = args.GetBoolValue("-reindex-chainstate", false);
    auto [status, message] = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes, args);

    // Blocks inherited from a client that did not enforce the BLAKE2b rules are invalidated on
    // every start; a rebuild re-validates everything anyway, so it needs no correction.
    if (status == ChainstateLoadStatus::Success && !ShutdownRequested(node) && !do_reindex && !do_reindex_chainstate) {
        bilingual_str error;
        if (!node.chainman->ActiveChainstate().CorrectRdtsInvalidBlocks(error)) {
            status = ChainstateLoadStatus::Failure;
            message = error;
        }
    }

    // Only the rebuild that mends the failure is named and run: the coin database's damage is
    // mended from the block files, unless they are pruned; everything else needs the block index
    // rebuilt, and rebuilding the chain state alone would meet it again.
    const bool pruned = args.GetIntValue("-prune", 0) != 0;
    const bool coins_only = status == ChainstateLoadStatus::CoinsDamage && !pruned;
    const bool rebuild_may_cure = status == ChainstateLoadStatus::Failure ||
                                  status == ChainstateLoadStatus::UnreadableBlockData ||
                                  status == ChainstateLoadStatus::CoinsDamage;
    if (rebuild_may_cure && !do_reindex && !(coins_only && do_reindex_chainstate) && !ShutdownRequested(node)) {
        if (args.GetStringArg("-reindex", "0") == "auto") {
            // Names the rebuild that runs, as the question would.
            if (coins_only) {
                LogInfo("Automatically rebuilding the chain state (-reindex-chainstate).\n");
            } else {
                LogInfo("Automatically running a reindex.\n");
            }
        } else if (!args.TestOptionEnabled("reindex_after_failure_noninteractive_yes")) {
            const bilingual_str question =
                message + Untranslated(".\n\n") + TranslateLiteral("Do you want to rebuild the databases now?");
            // The coin database's refusal names its rebuild already.
            const std::string noninteractive =
                message.original +
                (status == ChainstateLoadStatus::CoinsDamage ? "." : ".\nPlease restart with -reindex to recover.");
            if (!g_node_ui_signals.ThreadSafeQuestion(question, noninteractive, "",
                                                      NodeUiSignals::MSG_ERROR | NodeUiSignals::BTN_ABORT)) {
                return false;
            }
        }
        if (coins_only) {
            do_reindex_chainstate = true;
        } else {
            do_reindex = true;
        }
        if (!Assert(node.shutdown_signal)->Reset()) LogError("Internal error: failed to reset shutdown signal.\n");
        std::tie(status, message) = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes, args);
    }
    if (status != ChainstateLoadStatus::Success && status != ChainstateLoadStatus::Interrupted) {
        return ShowInitError(message);
    }
    return true;
}
