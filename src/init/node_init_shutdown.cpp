// The two stages of shutdown.

#include <init/node_init.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <common/system.h>
#include <http/httprpc.h>
#include <http/httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <init/node_init_exit.h>
#include <interfaces/chain.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <node/validation_signals.h>
#include <policy/fees.h>
#include <rest.h>
#include <rpc/server.h>
#include <torcontrol.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <util/threadnames.h>
#include <validation.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>


namespace {

//! Held by the one Shutdown that runs; a second call returns at once. It guards no data.
Mutex g_shutdown_mutex;

//! How long shutdown waits for a running -blocknotify or -startupnotify command.
constexpr std::chrono::milliseconds NOTIFY_STOP_WAIT{2000};

void RemovePidFile(const ArgsManager& args)
{
    const fs::path path = GetPidFile(args);
    std::error_code error;
    if (!fs::remove(path, error)) {
        LogWarning("Unable to remove PID file (%s): %s", fs::PathToString(path),
                   error ? error.message() : std::string{"File does not exist"});
    }
}

} // namespace

void Interrupt(node::NodeContext& node)
{
    if (node.args) {
        // Started together, then waited for: the node is still fully up while they run.
        std::vector<std::thread> commands;
        for (const std::string& command : node.args->GetArgValues("-shutdownnotify")) {
            commands.emplace_back([command] { runCommand(command); });
        }
        for (std::thread& thread : commands) thread.join();
    }
    InterruptThreads(node);
}

void InterruptThreads(node::NodeContext& node)
{
    // Start-up may still be setting the notifications, the connection manager and the indexes
    // on its own thread.
    LOCK(node.interrupt_mutex);
    if (node.notifications) {
        LOCK(node.notifications->m_tip_block_mutex);
        node.notifications->m_tip_block_cv.notify_all();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptREST();
    InterruptRPC();
    InterruptTorControl();
    InterruptMapPort();
    if (node.connman) node.connman->Interrupt();
    for (BaseIndex* index : node.indexes) index->Interrupt();
}

namespace {

/** Shutdown, with the wallets unloaded (`unload_wallets`) or only flushed. */
void StopNode(node::NodeContext& node, bool unload_wallets)
{
    TRY_LOCK(g_shutdown_mutex, lock);
    if (!lock) return;
    NoteShutdownBegins();
    LogInfo("%s: In progress...\n", "Shutdown");
    const ArgsManager& args = *CHECK_NONFATAL(node.args);
    util::RenameThread("shutoff");

    if (node.mempool) node.mempool->BumpTransactionsUpdated(1);
    StopHTTPRPC();
    StopREST();
    StopRPC();
    StopHTTPServer();
    for (const auto& client : node.chain_clients) client->flushWallets();
    // While the scheduler still runs: unloading a wallet waits for the notifications queued for
    // it, which only the scheduler's thread delivers.
    if (unload_wallets) {
        for (const auto& client : node.chain_clients) client->stopWallets();
    }
    StopMapPort();
    if (node.peerman && node.validation_signals) node.validation_signals->UnregisterInterface(node.peerman.get());
    if (node.connman) {
        node.connman->StopThreads();
        node.connman->StopNodes();
    }
    if (node.peerman) node.peerman->StopBlockActivation();
    StopTorControl();
    if (node.background_init_thread.joinable()) node.background_init_thread.join();
    // After the import, which may still report tips; before the components their commands read.
    StopNotifyWorkers(NOTIFY_STOP_WAIT);
    if (node.scheduler) node.scheduler->Stop();

    // An exit the node did not choose may come from another thread than the window's, which then
    // still polls these: stopped above, they stay until the process ends.
    if (unload_wallets) {
        node.peerman.reset();
        std::unique_ptr<CConnman> connman;
        {
            LOCK(node.interrupt_mutex);
            connman = std::move(node.connman);
        }
        connman.reset();
        node.banman.reset();
        node.addrman.reset();
        node.netgroupman.reset();
    }

    if (node.mempool && node.mempool->LoadAttempted() && node::MempoolPersistenceEnabled(args)) {
        // A failed dump is logged and leaves the file of the last good one in place.
        (void)node::DumpMempool(*node.mempool, node::MempoolFilePath(args));
    }
    if (node.fee_estimator) {
        node.fee_estimator->FlushOnShutdown();
        if (node.validation_signals) node.validation_signals->UnregisterInterface(node.fee_estimator.get());
    }
    if (node.chainman) {
        LOCK(::cs_main);
        for (Chainstate* chainstate : node.chainman->GetAll()) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    }
    if (node.validation_signals) node.validation_signals->FlushQueuedCallbacks();
    // The queue is drained, so no notification reaches an index any more once it is stopped.
    for (BaseIndex* index : node.indexes) index->Stop();
    {
        // Before the indexes go: an interrupt from another thread must not reach one freed.
        LOCK(node.interrupt_mutex);
        node.indexes.clear();
    }
    g_txindex.reset();
    g_coin_stats_index.reset();
    ClearBlockFilterIndexes();
    if (node.chainman) {
        LOCK(::cs_main);
        for (Chainstate* chainstate : node.chainman->GetAll()) {
            if (chainstate->CanFlushToDisk()) {
                chainstate->ForceFlushStateToDisk();
                if (unload_wallets) chainstate->ResetCoinsViews();
            }
        }
    }
    // After StopRPC: the clients' RPC registrations go with them. Wallets still loaded stay until
    // the process ends.
    if (unload_wallets) {
        node.wallet_loader = nullptr;
        node.chain_clients.clear();
    }
    if (node.validation_signals) node.validation_signals->UnregisterAll();

    if (unload_wallets) {
        node.mempool.reset();
        node.fee_estimator.reset();
        node.chainman.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
        std::unique_ptr<node::KernelNotifications> notifications;
        {
            LOCK(node.interrupt_mutex);
            notifications = std::move(node.notifications);
        }
        notifications.reset();
    }

    if (g_generated_pid) RemovePidFile(args);
    LogInfo("%s: done\n", "Shutdown");
    NoteShutdownEnds();
}

} // namespace

void Shutdown(node::NodeContext& node) { StopNode(node, /*unload_wallets=*/true); }

void ShutdownForExit(node::NodeContext& node) { StopNode(node, /*unload_wallets=*/false); }
