#ifndef HALMIRET_INIT_NODE_INIT_EXIT_H
#define HALMIRET_INIT_NODE_INIT_EXIT_H

// The node's stop at an exit() the program did not choose. A library may end the process itself
// (the window toolkit calls exit() when its display goes); without a stop the blocks, the chain
// state and the wallets' progress since the last flush would be lost, and the threads still
// running would meet the static destructors (a joinable std::thread among them ends the process
// by std::terminate). While a node is watched, such an exit first runs the node's two stages of
// shutdown on a thread of their own (after start-up, when it still runs, has ended at its next
// shutdown check, and after the wallet loader's calls under way have ended, no new one being
// admitted), waiting at most EXIT_STOP_LIMIT; after that the process ends at once. The
// wallets are flushed, not unloaded: unloading waits for the window to release them, and the
// window no longer runs. The window's message handlers are disconnected first, so nothing the
// stop reports calls into it; the console handlers take over.
//
// Start-up and shutdown report their progress here (StartupScope, NoteShutdownBegins,
// NoteShutdownEnds), so the stop knows whether it still has anything to do. One watched node
// per process; every function is thread-safe.

#include <chrono>

namespace node {
struct NodeContext;
}

/** How long an exit waits for the node's stop before the process ends without it. */
inline constexpr std::chrono::seconds EXIT_STOP_LIMIT{60};

/** From now on an exit() stops `node` first; installs the process's exit handler on first use,
 *  and called on the main thread, a stop that an exit() there runs before any static object is
 *  destroyed. `node` must stay valid until UnwatchProcessExit. */
void WatchProcessExit(node::NodeContext& node);

/** An exit() no longer touches the node (its context is about to go). */
void UnwatchProcessExit();

/** What the exit handler runs: when a watched node began its start-up and is not stopped yet,
 *  requests its shutdown, waits for the wallet loader's calls under way, interrupts it, waits
 *  for start-up to end and stops it, all within `limit`. False when the limit passed first; the stop then goes on on its own thread. */
[[nodiscard]] bool StopWatchedNodeForExit(std::chrono::milliseconds limit);

/** Held by start-up for as long as it runs, on its own thread. */
class StartupScope
{
public:
    StartupScope();
    ~StartupScope();
    StartupScope(const StartupScope&) = delete;
    StartupScope& operator=(const StartupScope&) = delete;
};

/** Shutdown's second stage has begun (its first, Interrupt, is then done as well). */
void NoteShutdownBegins();
/** Shutdown's second stage is complete. */
void NoteShutdownEnds();

#endif
