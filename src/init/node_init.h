#ifndef HALMIRET_INIT_NODE_INIT_H
#define HALMIRET_INIT_NODE_INIT_H

// The node's main start-up and its two-stage shutdown.
//
// AppInitMain runs once per process on the start-up thread, after the basic set-up, the option
// validation and the directory locks (init/basic_setup.h, node/interaction.h). It builds every
// component into the node context, starts every thread and ends the RPC warm-up; each step may end
// start-up, leaving what it built in the context. Interrupt then Shutdown (always both, also after
// a failed start-up) stop the threads and release the components in an order that lets each one
// still reach what it depends on. Shutdown may be called from several threads: only the first runs.
//
// The chain-state loading of start-up is exposed for its tests: InitAndLoadChainstate builds the
// kernel notifications, the memory pool and the chainstate manager afresh and loads them;
// LoadChainstateWithRetry adds the one rebuild retry, asked through the user-interface question
// unless -reindex=auto or the test option answers it.

#include <init/notify_worker.h>
#include <init/tip_info.h>
#include <kernel/caches.h>
#include <net.h>
#include <node/chainstate.h>

#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class ArgsManager;
class CScheduler;
namespace kernel {
class Notifications;
}
class CRPCCommandTable;
class ChainstateManager;
namespace node {
struct NodeContext;
}

/** Drops the context's notifications, pool and chainstate manager, builds them again from the
 *  options and loads and verifies the chain state. */
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args);

/** How long a failed coin read waits for its box to be closed before the process ends. */
inline constexpr std::chrono::seconds COINS_READ_ERROR_BOX_WAIT{60};

/** Shows a failed coin read's text in a box, from a thread of its own, and returns once the box is
 *  closed or after `wait`, whichever comes first: the read that failed may hold a lock the window's
 *  thread waits for, so the box may never appear, and the process ends after it either way (the
 *  text is on standard error and in the log by then). */
void ShowCoinsReadError(const std::string& error, std::chrono::milliseconds wait);

/** The load step of start-up: InitAndLoadChainstate with -reindex and -reindex-chainstate, then one
 *  retry with a forced reindex after a failure a rebuild may cure, when the user agrees (or
 *  -reindex=auto or -test=reindex_after_failure_noninteractive_yes). False when start-up must stop
 *  (the error has been shown, or the user declined). `do_reindex` receives the reindex in effect. */
[[nodiscard]] bool LoadChainstateWithRetry(node::NodeContext& node, const kernel::CacheSizes& cache_sizes,
                                           const ArgsManager& args, bool& do_reindex, bool& do_reindex_chainstate);

/** The periodic check (every 5 minutes): requests shutdown when the blocks directory has less
 *  than 100 MiB free. */
void CheckDiskSpace(node::NodeContext& node);

/** The start-up check: an error (false) when the network data directory or the blocks directory
 *  has less than 50 MiB free; a warning when the blocks directory can't also take
 *  `block_files_bytes` (given for a fresh chain only). */
[[nodiscard]] bool CheckDiskSpaceAtStartup(const ArgsManager& args, std::optional<uint64_t> block_files_bytes);

/** When the two software-expiry notices are due after `now` (both POSIX seconds): 28 days before
 *  the expiry (at least 1 s), and at the expiry (at least 2 s). Saturates instead of overflowing
 *  for expiry dates at the ends of the 64-bit range and never exceeds 100 years. */
std::pair<std::chrono::seconds, std::chrono::seconds> SoftwareExpiryDelays(int64_t expiry, int64_t now);

/** Schedules the expiry notice and the expired notice of `expiry` (0: none) on `scheduler`; each
 *  raises the software-expiry warning through `notifications` and shows a message box. */
void ScheduleSoftwareExpiryNotices(CScheduler& scheduler, kernel::Notifications& notifications, int64_t expiry,
                                   int64_t now);

/** The block import of the "initload" thread: a pending reindex, the -loadblock files, then
 *  each chain state activates its best chain. */
void ImportBlocksAndActivate(ChainstateManager& chainman, const ArgsManager& args);

/** The connection manager's settings from the options, and the onion service: fills `options`
 *  (services, limits, binds, whitelists, seeds, -connect, I2P) and starts the Tor control when
 *  -listenonion. False after showing a start-up error. */
[[nodiscard]] bool BuildConnmanOptions(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_target,
                                       CConnman::Options& options);

/** Every RPC command group of the node, registered into `table` at start-up. */
void RegisterAllRpcCommands(CRPCCommandTable& table);

/** Set once start-up wrote the process-id file; only then does Shutdown remove it. */
extern bool g_generated_pid;

/** The process-id file: -pid (default "halmiretd.pid") in the network's data directory. */
fs::path GetPidFile(const ArgsManager& args);

/** With -blocknotify: starts its worker and runs the commands, in order, for every new tip after
 *  initial block download, "%s" replaced by the quoted block hash. */
void StartBlockNotify(const ArgsManager& args);

/** Stops the -blocknotify and -startupnotify workers, waiting at most `wait` for each. */
void StopNotifyWorkers(std::chrono::milliseconds wait);

/** Each -consensusrules value must be exactly "rdts"; else shows the error and answers false. */
[[nodiscard]] bool CheckConsensusRulesArg(const ArgsManager& args);

/** The main start-up. True when the node runs, or when a shutdown request ended start-up early;
 *  false after a start-up error was shown. `tip_info` may be null. */
[[nodiscard]] bool AppInitMain(node::NodeContext& node, BlockAndHeaderTipInfo* tip_info = nullptr);

/** First stage of shutdown: runs -shutdownnotify (waiting for it), wakes the tip waiters and asks
 *  every server and network thread to stop. Returns at once. */
void Interrupt(node::NodeContext& node);

/** Interrupt without -shutdownnotify: for what start-up may still have started after the
 *  interrupt, once it has ended. */
void InterruptThreads(node::NodeContext& node);

/** Second stage: joins the threads, writes what persists and releases the components. */
void Shutdown(node::NodeContext& node);

/** Shutdown for a process that is exiting without its window: the threads are joined and what
 *  persists is written, but nothing the window reads is released. The wallets are flushed, not
 *  unloaded (unloading waits for the window to release them), and the components stay until the
 *  process ends, since the window's thread may still be running when the exit came from another. */
void ShutdownForExit(node::NodeContext& node);

#endif
