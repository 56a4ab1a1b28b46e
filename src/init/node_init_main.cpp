// The main start-up sequence, from parsed and validated options to a running node.

#include <init/node_init.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <common/system.h>
#include <http/httprpc.h>
#include <http/httpserver.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/startup.h>
#include <index/txindex.h>
#include <init/basic_setup.h>
#include <init/common.h>
#include <init/net_settings.h>
#include <init/node_init_exit.h>
#include <init/wallet_init_interface.h>
#include <interfaces/chain.h>
#include <kernel/chainparams_select.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/caches.h>
#include <node/context.h>
#include <node/interaction.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <node/peerman_args.h>
#include <node/ui_interface.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <policy/fees_args.h>
#include <rest.h>
#include <rpc/blockchain.h>
#include <rpc/cookie.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/isodate.h>
#include <util/log_ratelimit.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/syscall_priority.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validation_mempool.h>

#include <boost/signals2/connection.hpp>

#include <any>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

bool g_generated_pid{false};

namespace {

//! Commands that may wait for the notify workers; a burst beyond is dropped with a log line.
constexpr size_t MAX_QUEUED_BLOCK_NOTIFY{1000};
constexpr size_t MAX_QUEUED_STARTUP_NOTIFY{64};

Mutex g_notify_mutex;
std::unique_ptr<NotifyWorker> g_block_notify GUARDED_BY(g_notify_mutex);
std::unique_ptr<NotifyWorker> g_startup_notify GUARDED_BY(g_notify_mutex);
boost::signals2::connection g_block_notify_connection;

bilingual_str QuotedPath(const fs::path& path)
{
    std::string text = fs::PathToString(path);
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out = "\"" + out + "\"";
    return {out, out};
}

/** The start of the servers: HTTP, JSON-RPC over it, REST when asked for, then the HTTP threads.
 *  False on failure, with the cause in `error` when it is one the user can mend. */
bool AppInitServers(node::NodeContext& node, std::string& error)
{
    g_node_ui_signals.InitMessage.connect(SetRPCWarmupText);
    Assert(node.args);
    Assert(node.shutdown_signal);
    // The data directory is locked by now. A cookie a killed process left behind would be read by
    // a client once the port accepts, before this start writes its own: 401 for no fault of its.
    if (node.args->GetStringArg("-rpcpassword", "").empty()) RemoveStaleAuthCookie();
    SetHTTPConnectionShare(static_cast<size_t>(std::max(g_http_max_connections, MIN_HTTP_CONNECTIONS)));
    if (!InitHTTPServer(*node.shutdown_signal)) return false;
    StartRPC();
    node.rpc_interruption_point = CheckRPCStillRunning;
    if (!StartHTTPRPC(&node, &error)) return false;
    if (node.args->GetBoolValue("-rest", false)) StartREST(std::any{&node});
    StartHTTPServer();
    return true;
}

/** Once initial block download has ended and the chain stopped moving, writes the coins to disk
 *  so a crash does not replay the whole download. Reschedules itself every 30 s until then. */
void SyncCoinsTipAfterChainSync(node::NodeContext& node, int last_height)
{
    // Static, so the lambdas below may name it without capturing it.
    static constexpr std::chrono::milliseconds INTERVAL{30'000};
    LOCK(::cs_main);
    ChainstateManager& chainman = *node.chainman;
    const int height = chainman.ActiveChain().Height();
    auto again = [&node](int seen) {
        node.scheduler->ScheduleAfterDelay([&node, seen] { SyncCoinsTipAfterChainSync(node, seen); }, INTERVAL);
    };
    if (chainman.InInitialBlockDownload()) {
        LogDebug(VLLog::LogFlags::COINDB, "Node is still in IBD, rescheduling post-IBD chainstate disk sync...\n");
        return again(last_height);
    }
    if (height != last_height) {
        LogDebug(VLLog::LogFlags::COINDB, "Chain height updated since last check, rescheduling post-IBD chainstate disk sync...\n");
        return again(height);
    }
    if (node.peerman && node.peerman->GetNumPeersDownloadingFrom() > 0) {
        LogDebug(VLLog::LogFlags::COINDB, "Still downloading blocks from peers, rescheduling post-IBD chainstate disk sync...\n");
        return again(height);
    }
    LogDebug(VLLog::LogFlags::COINDB, "Finished syncing to tip, syncing chainstate to disk\n");
    chainman.ActiveChainstate().ForceFlushStateToDisk();
}

/** The body of the "initload" thread. */
void InitLoadThread(node::NodeContext& node)
{
    ScheduleBatchPriority();
    ChainstateManager& chainman = *node.chainman;
    ImportBlocksAndActivate(chainman, *node.args);
    {
        LOCK(::cs_main);
        chainman.UpdateIBDStatus();
    }
    const ArgsManager& args = *node.args;
    if (args.GetBoolValue("-stopafterblockimport", false)) {
        LogInfo("Stopping after block import\n");
        if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after finishing block import\n");
        return;
    }
    if (!StartIndexBackgroundSync(node)) {
        // The refusal has shown its cause, naming the index and the way out; nothing went wrong
        // inside the node, so the start just ends, failed.
        node.exit_status.store(EXIT_FAILURE);
        if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal\n");
        return;
    }
    CTxMemPool* pool = chainman.ActiveChainstate().m_mempool;
    if (!pool) return;
    const fs::path path = node::MempoolPersistenceEnabled(args) ? node::MempoolFilePath(args) : fs::path{};
    // No dump runs before the load has ended.
    node::RemoveUnfinishedDump(node::MempoolFilePath(args));
    Chainstate& chainstate = chainman.ActiveChainstate();
    // A file that cannot be read is logged and leaves the pool empty, as a missing one does.
    (void)node::LoadMempool(
        *pool, path,
        [&chainstate](const CTransactionRef& tx, int64_t accept_time) {
            return AcceptToMemoryPool(chainstate, tx, accept_time, {}, /*test_only=*/false).m_result_type ==
                   MempoolAcceptResult::ResultType::ACCEPTED;
        },
        [&chainman] { return static_cast<bool>(chainman.m_interrupt); }, {});
    pool->SetLoadAttempted(!static_cast<bool>(chainman.m_interrupt));
}

void RunStartupNotify(const ArgsManager& args)
{
    const std::vector<std::string> commands = args.GetArgValues("-startupnotify");
    if (commands.empty()) return;
    LOCK(g_notify_mutex);
    g_startup_notify = std::make_unique<NotifyWorker>("startupnotify", MAX_QUEUED_STARTUP_NOTIFY);
    for (const std::string& command : commands) g_startup_notify->Enqueue(command);
}

} // namespace

void CheckDiskSpace(node::NodeContext& node)
{
    if (HasEnoughDiskSpace(node.args->BlocksDirPath(), 50 * 1024 * 1024)) return;
    LogError("Shutting down due to lack of disk space!\n");
    if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after disk space check\n");
}

std::pair<std::chrono::seconds, std::chrono::seconds> SoftwareExpiryDelays(int64_t expiry, int64_t now)
{
    constexpr __int128 NOTICE_LEAD{28 * 24 * 60 * 60};
    constexpr __int128 LONGEST{int64_t{100} * 365 * 24 * 60 * 60};
    const __int128 left = __int128{expiry} - now;
    const auto clamp = [&](__int128 v, __int128 least) {
        return std::chrono::seconds{static_cast<int64_t>(std::min(std::max(v, least), LONGEST))};
    };
    return {clamp(left - NOTICE_LEAD, 1), clamp(left, 2)};
}

void ScheduleSoftwareExpiryNotices(CScheduler& scheduler, kernel::Notifications& notifications, int64_t expiry,
                                   int64_t now)
{
    if (expiry == 0) return;
    const auto [notice, expired] = SoftwareExpiryDelays(expiry, now);
    scheduler.ScheduleAfterDelay(
        [&notifications, expiry] {
            const bilingual_str message = tinyformat::FormatBilingual(
                TranslateLiteral("This software expires soon, and may fall out of consensus. Before %s, you must "
                                 "choose to upgrade or override this expiration."),
                FormatIsoDate(expiry));
            notifications.raiseWarning(kernel::Warning::SOFTWARE_EXPIRY, message, /*overwrite=*/false);
            g_node_ui_signals.ThreadSafeMessageBox(message, "Warning",
                                                   NodeUiSignals::ICON_WARNING | NodeUiSignals::BTN_OK);
        },
        notice);
    scheduler.ScheduleAfterDelay(
        [&notifications] {
            const bilingual_str message = TranslateLiteral(
                "This software is expired, and may be out of consensus. You must choose to upgrade or override this "
                "expiration.");
            notifications.raiseWarning(kernel::Warning::SOFTWARE_EXPIRY, message, /*overwrite=*/true);
            g_node_ui_signals.ThreadSafeMessageBox(message, "Error", NodeUiSignals::ICON_ERROR | NodeUiSignals::BTN_OK);
        },
        expired);
}

bool CheckDiskSpaceAtStartup(const ArgsManager& args, std::optional<uint64_t> block_files_bytes)
{
    const fs::path net_dir = args.ResolveDataDir(/*net_specific=*/true);
    const fs::path blocks_dir = args.BlocksDirPath();
    for (const fs::path& dir : {net_dir, blocks_dir}) {
        if (!HasEnoughDiskSpace(dir)) {
            return ShowInitError(
                tinyformat::FormatBilingual(TranslateLiteral("Error: Disk space is low for %s"), QuotedPath(dir)));
        }
    }
    if (block_files_bytes && !HasEnoughDiskSpace(blocks_dir, *block_files_bytes)) {
        ShowInitWarning(tinyformat::FormatBilingual(
            TranslateLiteral("Disk space for %s may not accommodate the block files. Approximately %u GB of data "
                             "will be stored in this directory."),
            QuotedPath(blocks_dir), (*block_files_bytes + 999'999'999) / 1'000'000'000));
    }
    return true;
}

void StartBlockNotify(const ArgsManager& args)
{
    LOCK(g_notify_mutex);
    if (args.IsArgSpecified("-blocknotify")) {
        g_block_notify = std::make_unique<NotifyWorker>("blocknotify", MAX_QUEUED_BLOCK_NOTIFY);
        g_block_notify_connection = g_node_ui_signals.NotifyBlockTip.connect(
            [commands = args.GetArgValues("-blocknotify")](SynchronizationState state, const CBlockIndex* index) {
                if (state != SynchronizationState::POST_INIT || !index) return;
                const std::string hash = index->GetBlockHash().GetHex();
                LOCK(g_notify_mutex);
                if (!g_block_notify) return;
                for (const std::string& command : commands) g_block_notify->Enqueue(BlockNotifyCommand(command, hash));
            });
    }
}

void StopNotifyWorkers(std::chrono::milliseconds wait)
{
    g_block_notify_connection.disconnect();
    std::unique_ptr<NotifyWorker> block, startup;
    {
        LOCK(g_notify_mutex);
        block = std::move(g_block_notify);
        startup = std::move(g_startup_notify);
    }
    if (block) block->Stop(wait);
    if (startup) startup->Stop(wait);
}

fs::path GetPidFile(const ArgsManager& args)
{
    return AbsolutePathForConfigValue(args, args.GetPathValue("-pid", "halmiretd.pid"));
}

void RegisterAllRpcCommands(CRPCCommandTable& table)
{
    RegisterBlockchainRpcCommands(table);
    g_wallet_init_interface.RegisterChainRpcCommands(table);
    RegisterBlockchainUtxoRpcCommands(table);
    RegisterBlockStatsRpcCommands(table);
    RegisterBlockchainScanRpcCommands(table);
    RegisterNodeRpcCommands(table);
    RegisterOutputScriptRpcCommands(table);
    RegisterSignMessageRpcCommands(table);
    RegisterExternalSignerRpcCommands(table);
    RegisterMempoolRpcCommands(table);
    RegisterMempoolExtraRpcCommands(table);
    RegisterFeeRpcCommands(table);
    RegisterMiningRpcCommands(table);
    RegisterRawTransactionRpcCommands(table);
    RegisterTxoutProofRpcCommands(table);
    RegisterNetRpcCommands(table);
    RegisterStatsRPCCommands(table);
}

bool CheckConsensusRulesArg(const ArgsManager& args)
{
    for (const std::string& rule : args.GetArgValues("-consensusrules")) {
        if (rule != "rdts") {
            return ShowInitError(tinyformat::FormatBilingual(TranslateLiteral("Unknown rule specified in -%s: %s"),
                                                             "consensusrules", rule));
        }
    }
    return true;
}

namespace {

/** Writes this process's id to the PID file unless -nopid. False, with the error shown, when the
 *  file cannot be created. */
bool WritePidFile(const ArgsManager& args)
{
    if (args.IsNegated("-pid")) return true;
    const fs::path pid_path = GetPidFile(args);
    FILE* file = fsbridge::fopen(pid_path, "w");
    if (!file) {
        return ShowInitError(tinyformat::FormatBilingual(TranslateLiteral("Unable to create the PID file '%s': %s"),
                                                         fs::PathToString(pid_path), SystemErrorString(errno)));
    }
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    std::fclose(file);
    g_generated_pid = true;
    return true;
}

/** The debug log, then the scheduler thread with its periodic tasks, the log's rate limit and the
 *  validation signals, which need the scheduler. False when the log cannot be opened. */
bool StartLoggingAndScheduler(node::NodeContext& node, const ArgsManager& args)
{
    if (!init::StartLogging(args)) return false;
    LogInfo("Using at most %i automatic connections (%i file descriptors available)\n", g_max_connections, g_available_fds);
    if (args.IsArgSpecified("-datadir") && !args.GetPathValue("-datadir").is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current working "
                   "directory '%s'. This is fragile, because if vorlane is started in the future from a different "
                   "location, it will be unable to locate the current data files. There could also be data loss if "
                   "vorlane is started while in a temporary directory.",
                   args.GetStringArg("-datadir", ""), fs::PathToString(std::filesystem::current_path()));
    }

    Assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    node.scheduler->m_service_thread =
        std::thread(&util::RunNamedThread, "scheduler", [scheduler = node.scheduler.get()] { scheduler->ServiceQueue(); });
    node.scheduler->scheduleEvery([] { AddPeriodicEntropy(); }, std::chrono::milliseconds{60'000});
    node.scheduler->scheduleEvery([&node] { CheckDiskSpace(node); }, std::chrono::milliseconds{300'000});

    if (args.GetBoolValue("-logratelimit", true)) {
        CScheduler* scheduler = node.scheduler.get();
        LoggerInstance().SetRateLimiting(VLLog::LogRateLimiter::Create(
            [scheduler](std::function<void()> reset, std::chrono::seconds window) {
                scheduler->scheduleEvery(std::move(reset), window);
            },
            1024 * 1024, std::chrono::seconds{3600}));
    } else {
        LogInfo("Log rate limiting disabled");
    }

    Assert(!node.validation_signals);
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
    return true;
}

/** The chain clients (the wallet loader, unless -disablewallet) join, -consensusrules is checked
 *  and every RPC command enters the table. False, with the error shown, for an unknown rule. */
bool RegisterChainClientsAndRpcs(node::NodeContext& node, const ArgsManager& args)
{
    // The wallet loader joins the chain clients here, so the passes below reach it.
    g_wallet_init_interface.Construct(node);
    g_node_ui_signals.InitWallet();

    if (!CheckConsensusRulesArg(args)) return false;

    RegisterAllRpcCommands(g_rpc_table);
    // Before the servers start: the table refuses entries once RPC runs.
    for (const auto& client : node.chain_clients) client->registerRpcs();
    return true;
}

/** Checks the address options, starts the servers when `server`, then lets the chain clients
 *  check their wallets. False, with the error shown, when any of them fails. */
bool StartServersAndVerifyWallets(node::NodeContext& node, const ArgsManager& args, bool server)
{
    if (!ValidateHostPortOptions(args)) return false;
    if (!InitReachableNetworks(args)) return false;

    if (server) {
        std::string cause;
        if (!AppInitServers(node, cause)) {
            // The cause goes with the message, so a wrong option is seen without the debug log.
            bilingual_str message{TranslateLiteral("Unable to start HTTP server. See debug log for details.")};
            if (!cause.empty()) message += Untranslated("\n" + cause);
            return ShowInitError(message);
        }
    }

    for (const auto& client : node.chain_clients) {
        if (!client->verifyWallets()) return false;
    }
    return true;
}

/** The network objects before the chain state loads: the address manager, the ban list, the
 *  connection manager and (unless transactions are ignored) the fee estimator, with the peer
 *  options into `peerman_opts` and the network options checked. False, with the error shown, on
 *  a bad option or an address file that cannot be read. */
bool CreateNetworkObjects(node::NodeContext& node, const ArgsManager& args, const CChainParams& chainparams,
                          PeerManager::Options& peerman_opts)
{
    InitListenAndDiscover(args);
    node::ApplyArgsManOptions(args, peerman_opts);
    if (!InitAddressGrouping(args, node)) return false;

    Assert(!node.addrman);
    g_node_ui_signals.InitMessage(TranslateLiteral("Loading P2P addresses…").translated);
    auto addrman = LoadAddrman(*node.netgroupman, args);
    if (!addrman) return ShowInitError(util::ErrorString(addrman));
    node.addrman = std::move(*addrman);

    Assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.ResolveDataDir(/*net_specific=*/true) / "banlist", &g_node_ui_signals,
                                           args.GetIntValue("-bantime", DEFAULT_MISBEHAVING_BANTIME));
    Assert(!node.connman);
    {
        FastRandomContext rng;
        const uint64_t seed0 = rng.rand64();
        const uint64_t seed1 = rng.rand64();
        auto connman = std::make_unique<CConnman>(seed0, seed1, *node.addrman, *node.netgroupman, chainparams,
                                                  args.GetBoolValue("-networkactive", true));
        LOCK(node.interrupt_mutex);
        node.connman = std::move(connman);
    }

    Assert(!node.fee_estimator);
    if (!peerman_opts.ignore_incoming_txs) {
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(
            FeeEstimatesPath(args), args.GetBoolValue("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_ESTIMATES));
        // A failed flush is logged; the next one writes the estimates again.
        node.scheduler->scheduleEvery([estimator = node.fee_estimator.get()] { (void)estimator->FlushFeeEstimates(); },
                                      FEE_ESTIMATES_FLUSH_INTERVAL);
        node.validation_signals->RegisterValidationInterface(node.fee_estimator.get());
    }

    if (!CheckBindOptions(args)) return false;
    if (!InitUserAgent(args)) return false;
    if (!InitNameLookupAndProxies(args)) return false;
    if (!InitExternalAddresses(args)) return false;
    return true;
}

/** The peer manager over the loaded chain state, registered for the validation signals; from
 *  then on transactions broadcast through RPC are announced to peers. */
void StartPeerManager(node::NodeContext& node, ChainstateManager& chainman, const PeerManager::Options& peerman_opts)
{
    Assert(node.notifications);
    Assert(!node.peerman);
    node.peerman = PeerManager::make(*node.connman, *node.addrman, node.banman.get(), chainman, *node.mempool,
                                     *node.warnings, peerman_opts);
    node.validation_signals->RegisterValidationInterface(node.peerman.get());
    node.relay_transaction = [&node](const uint256& txid, const uint256& wtxid) {
        if (node.peerman) node.peerman->RelayTransaction(txid, wtxid);
    };
}

/** Opens the indexes asked for (wiped with `do_reindex`) and initialises them, then lets the
 *  chain clients load their wallets. The indexes read their databases here but catch up only
 *  after the block import, on the import thread. False, with the error shown, when an index or
 *  a wallet cannot start; a database that cannot be opened is named with the way out. */
bool OpenIndexesAndLoadWallets(node::NodeContext& node, const ArgsManager& args, const node::CacheSplit& cache_split,
                               bool do_reindex)
{
    const auto open_index = [](const std::string& name, const bilingual_str& disable_hint, const auto& open) {
        try {
            open();
            return true;
        } catch (const std::exception& e) {
            LogError("%s: %s\n", name, e.what());
            return ShowIndexStartError(name, disable_hint, tinyformat::FormatToString("its database cannot be opened (%s)", e.what()));
        }
    };
    auto add_index = [&node](BaseIndex* index) {
        LOCK(node.interrupt_mutex);
        node.indexes.push_back(index);
    };
    if (args.GetBoolValue("-txindex", false)) {
        if (!open_index(TxIndex::NAME, TxIndex::DisableHint(), [&] {
                g_txindex = std::make_unique<TxIndex>(interfaces::MakeChainInterface(node), cache_split.tx_index_db_bytes,
                                                      /*f_memory=*/false, /*f_wipe=*/do_reindex);
            })) {
            return false;
        }
        add_index(g_txindex.get());
    }
    for (const BlockFilterType filter_type : g_enabled_filter_types) {
        if (!open_index(BlockFilterIndex::IndexName(filter_type), BlockFilterIndex::DisableHint(filter_type), [&] {
                // False only for a type already open, which the set of enabled types rules out.
                (void)InitBlockFilterIndex([&node] { return interfaces::MakeChainInterface(node); }, filter_type,
                                           cache_split.filter_index_db_bytes, /*f_memory=*/false,
                                           /*f_wipe=*/do_reindex);
            })) {
            return false;
        }
        add_index(GetBlockFilterIndex(filter_type));
    }
    if (args.GetBoolValue("-coinstatsindex", false)) {
        if (!open_index(CoinStatsIndex::NAME, CoinStatsIndex::DisableHint(), [&] {
                g_coin_stats_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChainInterface(node),
                                                                      /*n_cache_size=*/0, /*f_memory=*/false,
                                                                      /*f_wipe=*/do_reindex);
            })) {
            return false;
        }
        add_index(g_coin_stats_index.get());
    }
    for (BaseIndex* index : node.indexes) {
        if (!index->Init()) return false;
    }
    for (const auto& client : node.chain_clients) {
        if (!client->loadStartupWallets()) return false;
    }
    return true;
}

/** Without pruning, offers the whole chain (NODE_NETWORK) unless a snapshot's history is still
 *  being downloaded; with pruning and indexed block files, prunes and flushes every chain
 *  state. Takes cs_main. */
void ApplyPruneModeServices(ChainstateManager& chainman)
{
    if (!chainman.m_blockman.IsPruneMode()) {
        if (WITH_LOCK(::cs_main, return chainman.GetAll().size() > 1)) {
            // The history below the snapshot's base is still being downloaded.
            LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes\n");
        } else {
            LogInfo("Setting NODE_NETWORK in non-prune mode");
            g_local_services = ServiceFlags(g_local_services | NODE_NETWORK);
        }
    } else if (chainman.m_blockman.m_files_indexed) {
        LOCK(::cs_main);
        for (Chainstate* chainstate : chainman.GetAll()) {
            g_node_ui_signals.InitMessage(TranslateLiteral("Pruning blockstore…").translated);
            chainstate->PruneAndFlush();
        }
    }
}

/** The disk space check of the start: a fresh chain (no reindex, height 1 at most) also wants
 *  room for the expected block files, less with pruning. Takes cs_main. False, with the error
 *  shown, when a data folder is nearly full. */
bool CheckStartupDiskSpace(const ArgsManager& args, const CChainParams& chainparams, ChainstateManager& chainman,
                           bool do_reindex, bool do_reindex_chainstate)
{
    int chain_height;
    {
        LOCK(::cs_main);
        chain_height = chainman.ActiveChain().Height();
    }
    std::optional<uint64_t> block_files_bytes;
    if (!do_reindex && !do_reindex_chainstate && chain_height <= 1) {
        uint64_t needed = chainparams.AssumedBlockchainSize() * 1'000'000'000ULL;
        if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.GetPruneTarget());
        block_files_bytes = needed;
    }
    return CheckDiskSpaceAtStartup(args, block_files_bytes);
}

/** Starts -blocknotify and the "initload" thread (block import, index sync, pool load), then
 *  waits until the chain has a tip or a shutdown is requested. */
void StartImportAndWaitForTip(node::NodeContext& node, const ArgsManager& args)
{
    StartBlockNotify(args);

    Assert(!node.background_init_thread.joinable());
    node.background_init_thread = std::thread(&util::RunNamedThread, "initload", [&node] { InitLoadThread(node); });

    WAIT_LOCK(node.notifications->m_tip_block_mutex, lock);
    node.notifications->m_tip_block_cv.wait(
        lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(node.notifications->m_tip_block_mutex) {
            return node.notifications->m_last_tip.has_value() || ShutdownRequested(node);
        });
}

/** Logs the tip, fills `tip_info` (when given) with it and the best header, and hands the tip to
 *  the peer manager, whose scheduled tasks start. Takes cs_main; the chain must have a tip. */
void ReportTip(node::NodeContext& node, ChainstateManager& chainman, BlockAndHeaderTipInfo* tip_info)
{
    int tip_height;
    int64_t tip_time;
    {
        LOCK(::cs_main);
        const CBlockIndex* tip = Assert(chainman.ActiveChain().Tip());
        LogInfo("block tree size = %u\n", chainman.m_blockman.BlockIndexSize());
        tip_height = tip->nHeight;
        tip_time = int64_t{tip->nTime};
        if (tip_info) {
            tip_info->block_height = tip_height;
            tip_info->block_time = tip_time;
            tip_info->verification_progress = chainman.GuessVerificationProgress(tip);
            if (chainman.m_best_header) {
                tip_info->header_height = chainman.m_best_header->nHeight;
                tip_info->header_time = int64_t{chainman.m_best_header->nTime};
            }
        }
    }
    LogInfo("nBestHeight = %d\n", tip_height);
    if (node.peerman) {
        node.peerman->SetBestBlock(tip_height, std::chrono::seconds{tip_time});
    }
}

/** Port mapping, then the connection manager with its options (`max_upload_target` among them).
 *  False when the options are bad or the connections cannot start. */
bool StartNetwork(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_target)
{
    DispatchMapPort(args.GetBoolValue("-upnp", false), args.GetBoolValue("-natpmp", true));

    CConnman::Options connman_opts;
    if (!BuildConnmanOptions(node, args, max_upload_target, connman_opts)) return false;
    if (!node.connman->Start(*node.scheduler, connman_opts)) return false;
    return true;
}

/** The end of the start: RPC leaves its warm-up, the wallets start, and the scheduler takes the
 *  expiry notices, the ban list's dumps and the peer manager's tasks; then -startupnotify, and (in
 *  initial block download) the coin flush after the chain sync is scheduled. */
void FinishStartup(node::NodeContext& node, const ArgsManager& args, ChainstateManager& chainman)
{
    SetRPCWarmupFinished();
    g_node_ui_signals.InitMessage(TranslateLiteral("Done loading").translated);

    for (const auto& client : node.chain_clients) client->startWallets(*node.scheduler);

    ScheduleSoftwareExpiryNotices(*node.scheduler, chainman.GetNotifications(), g_software_expiry, GetTimeSeconds());

    node.scheduler->scheduleEvery([banman = node.banman.get()] { banman->DumpBanlist(); },
                                  std::chrono::milliseconds{900'000});
    node.banman->SetScheduler(node.scheduler.get());
    // Once: each of the peer manager's tasks schedules its own next run.
    if (node.peerman) node.peerman->StartScheduledTasks(*node.scheduler);

    RunStartupNotify(args);

    if (chainman.InInitialBlockDownload()) {
        node.scheduler->ScheduleAfterDelay([&node] { SyncCoinsTipAfterChainSync(node, -1); },
                                           std::chrono::milliseconds{30'000});
    }
}

} // namespace

bool AppInitMain(node::NodeContext& node, BlockAndHeaderTipInfo* tip_info)
{
    // An exit meanwhile stops the node only once start-up has ended at its next shutdown check.
    const StartupScope startup_scope;
    const ArgsManager& args = *Assert(node.args);
    const CChainParams& chainparams = Params();

    const std::optional<uint64_t> max_upload_target =
        ParseSizeWithUnit(args.GetStringArg("-maxuploadtarget", "0M"), 1024 * 1024);
    if (!max_upload_target) {
        return ShowInitError(tinyformat::FormatBilingual(TranslateLiteral("Unable to parse -maxuploadtarget: '%s'"),
                                                         args.GetStringArg("-maxuploadtarget", "")));
    }
    if (!WritePidFile(args)) return false;
    if (!StartLoggingAndScheduler(node, args)) return false;
    if (!RegisterChainClientsAndRpcs(node, args)) return false;
    const bool server = args.GetBoolValue("-server", false);
    if (!StartServersAndVerifyWallets(node, args, server)) return false;

    PeerManager::Options peerman_opts{};
    if (!CreateNetworkObjects(node, args, chainparams, peerman_opts)) return false;

    node::WarnOversizedDbCache(args);
    if (!args.IsArgSpecified("-dbcache")) node::LogAutoDbCacheSettings();
    const node::CacheSplit cache_split = node::SplitCacheBudget(args, g_enabled_filter_types.size());
    node::LogCacheConfiguration(cache_split, args.GetBoolValue("-txindex", false), g_enabled_filter_types);

    bool do_reindex{false};
    bool do_reindex_chainstate{false};
    if (!LoadChainstateWithRetry(node, cache_split.kernel_sizes, args, do_reindex, do_reindex_chainstate)) return false;

    if (server) RefreshHTTPMaxBodySize();
    if (ShutdownRequested(node)) {
        LogInfo("Shutdown requested. Exiting.\n");
        return true;
    }

    // --- From the loaded chain state to a running node ---
    ChainstateManager& chainman = *Assert(node.chainman);
    StartPeerManager(node, chainman, peerman_opts);
    if (!OpenIndexesAndLoadWallets(node, args, cache_split, do_reindex)) return false;
    ApplyPruneModeServices(chainman);
    if (!CheckStartupDiskSpace(args, chainparams, chainman, do_reindex, do_reindex_chainstate)) return false;

    StartImportAndWaitForTip(node, args);
    if (ShutdownRequested(node)) return true;

    ReportTip(node, chainman, tip_info);
    if (!StartNetwork(node, args, *max_upload_target)) return false;
    FinishStartup(node, args, chainman);
    return true;
}
