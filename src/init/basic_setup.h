#ifndef HALMIRET_INIT_BASIC_SETUP_H
#define HALMIRET_INIT_BASIC_SETUP_H

// The process-level set-up that runs before the main start-up, and that every later stage
// relies on: the process-wide shutdown signal and its place in the node context, the signal and
// allocation-failure handlers, the logging start, the start-up self-checks and the locks on the
// data and blocks directories, and the interfaces over the node context.
//
// Everything here runs once, on the start-up thread, before the node's threads exist, except
// ShutdownRequested and the node context's shutdown_request, which any thread may call, and the
// signal handlers, which run on whichever thread receives the signal and only touch an atomic
// and a pipe. A step that fails has shown its error (ShowInitError) and returns false; nothing
// is undone: handlers stay installed and locks already held stay held until the process ends.

#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <optional>

class ArgsManager;
namespace kernel {
struct Context;
}
namespace node {
struct NodeContext;
}

/** The process's shutdown signal: empty until InitContext, then raised by SIGTERM, SIGINT and
 *  every shutdown request. */
extern std::optional<util::SignalInterrupt> g_shutdown;

/** Creates g_shutdown (once per process: a second call aborts) and installs it in `node`: the
 *  process-wide option store, the signal, and a shutdown request that raises the signal and
 *  wakes the threads waiting for a new tip. The request answers false, waking nobody, only when
 *  the signal's token cannot be written. Throws when the signal's pipe cannot be made. */
void InitContext(node::NodeContext& node);

/** Whether shutdown was requested; never waits and consumes nothing. */
bool ShutdownRequested(const node::NodeContext& node);

/** Networking, the handlers of SIGTERM and SIGINT (shutdown) and SIGHUP (reopen the debug log),
 *  SIGPIPE ignored, and the allocation-failure handler. Reads no option. */
[[nodiscard]] bool AppInitBasicSetup(const ArgsManager& args);

/** Applies the logging options and logs the version line. */
void InitLogging(const ArgsManager& args);

/** The kernel self-checks, the signing-engine self-check, then a probe of the directory locks,
 *  so that a second instance fails before it touches anything. */
[[nodiscard]] bool AppInitSanityChecks(const kernel::Context& kernel, const ArgsManager& args);

/** Locks (or, with `probe_only`, tries and releases) `dir`/.lock. False after showing the
 *  write error (the lock file cannot be created) or the lock error (another process holds it). */
[[nodiscard]] bool LockDirectory(const fs::path& dir, bool probe_only);

/** Locks the network's data directory (created if missing), then the blocks directory; stops at
 *  the first that fails. */
[[nodiscard]] bool LockDirectories(const ArgsManager& args, bool probe_only);

/** Takes both directory locks and keeps them until the process ends. */
[[nodiscard]] bool AppInitLockDirectories(const ArgsManager& args);

/** Makes the node's chain and mining interfaces with the context's initialisation object
 *  (replacing any earlier ones; none without an object or from the base object). They reach the
 *  components only when called, so they may exist before the components do. Always true. */
[[nodiscard]] bool AppInitInterfaces(node::NodeContext& node);

#endif
