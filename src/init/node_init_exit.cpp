#include <init/node_init_exit.h>

#include <init/node_init.h>
#include <interfaces/loader_calls.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/sync.h>
#include <util/thread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct ExitWatch {
    Mutex mutex;
    std::condition_variable changed;
    node::NodeContext* node GUARDED_BY(mutex){nullptr};
    //! Start-ups still running; the stop waits for them to end.
    int startups GUARDED_BY(mutex){0};
    //! A start-up began: before, there is nothing to stop (an exit that hands a payment link to
    //! the instance already running, say).
    bool started GUARDED_BY(mutex){false};
    bool shutdown_begun GUARDED_BY(mutex){false};
    bool shutdown_ended GUARDED_BY(mutex){false};
    //! The exit's own stop, once an exit began one.
    std::thread stopper GUARDED_BY(mutex);
};

//! Never destroyed: the exit handler runs while static objects are destroyed.
ExitWatch& Watch()
{
    static ExitWatch* const watch{new ExitWatch};
    return *watch;
}

/** The window stopped running when the exit began; what the stop reports goes to the console
 *  handlers alone. */
void LeaveMessagesToTheConsole()
{
    g_node_ui_signals.ThreadSafeMessageBox.disconnect_all_slots();
    g_node_ui_signals.ThreadSafeQuestion.disconnect_all_slots();
    g_node_ui_signals.InitMessage.disconnect_all_slots();
    g_node_ui_signals.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBox);
    g_node_ui_signals.ThreadSafeQuestion.connect(noui_ThreadSafeQuestion);
    g_node_ui_signals.InitMessage.connect(noui_InitMessage);
}

void StopForExit(node::NodeContext& node, bool interrupt)
{
    ExitWatch& watch = Watch();
    // The request first: a rescan inside a wallet's load ends at it, as at any shutdown.
    if (node.shutdown_request) (void)node.shutdown_request();
    // A wallet being created, loaded, restored or migrated still writes; stopped under it, it
    // would leave its transaction open and no wallet.
    interfaces::CloseLoaderCallsAndWait();
    if (interrupt) Interrupt(node);
    {
        WAIT_LOCK(watch.mutex, lock);
        watch.changed.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(watch.mutex) { return watch.startups == 0; });
    }
    // A start-up still running at the interrupt may have started more since.
    if (interrupt) InterruptThreads(node);
    // Returns at once when another thread runs the shutdown already; its end is awaited below.
    ShutdownForExit(node);
}

void StopAtExit()
{
    if (StopWatchedNodeForExit(EXIT_STOP_LIMIT)) return;
    LogError("The node did not stop within %d seconds of the exit; the process ends without waiting longer\n",
             EXIT_STOP_LIMIT.count());
    std::fflush(nullptr);
    // The stop still runs: the static objects it uses must not be destroyed under it.
    std::_Exit(EXIT_FAILURE);
}

/** Destroyed when an exit() on the main thread begins, before any static object and any exit
 *  handler (objects of the thread's own storage go first): the stop then also finds the static
 *  objects that a wallet loader call under way made after it began, which an exit handler
 *  installed before them would meet destroyed. */
struct MainThreadExitStop {
    MainThreadExitStop() = default;
    MainThreadExitStop(const MainThreadExitStop&) = delete;
    MainThreadExitStop& operator=(const MainThreadExitStop&) = delete;
    ~MainThreadExitStop() { StopAtExit(); }
};

//! Static objects are initialised on the main thread, before main().
const std::thread::id g_main_thread{std::this_thread::get_id()};

void InstallExitHandler()
{
    // Handlers and static objects go in the reverse order of their making: installed again after
    // each start-up, the stop runs before anything start-up made static is destroyed. A second
    // run finds the node stopped.
    if (std::atexit(StopAtExit) != 0) LogWarning("Unable to install the exit handler that stops the node\n");
}

} // namespace

void WatchProcessExit(node::NodeContext& node)
{
    static const bool installed{(InstallExitHandler(), true)};
    (void)installed;
    if (std::this_thread::get_id() == g_main_thread) {
        static thread_local MainThreadExitStop main_thread_stop;
        (void)main_thread_stop;
    }
    // Installed again as each wallet loader call begins: what the window made static since the
    // start-up is then destroyed only after the stop, which waits for that call.
    interfaces::OpenLoaderCalls(&InstallExitHandler);
    ExitWatch& watch = Watch();
    LOCK(watch.mutex);
    watch.node = &node;
    watch.startups = 0;
    watch.started = false;
    watch.shutdown_begun = false;
    watch.shutdown_ended = false;
}

void UnwatchProcessExit()
{
    ExitWatch& watch = Watch();
    std::thread stopper;
    {
        LOCK(watch.mutex);
        watch.node = nullptr;
        // A stopper left by an earlier exit's stop, joined without the lock.
        stopper = std::move(watch.stopper);
    }
    if (stopper.joinable()) stopper.join();
}

bool StopWatchedNodeForExit(std::chrono::milliseconds limit)
{
    ExitWatch& watch = Watch();
    std::thread stopper;
    {
        WAIT_LOCK(watch.mutex, lock);
        if (!watch.node || !watch.started || watch.shutdown_ended) return true;
        if (!watch.stopper.joinable()) {
            LogInfo("The process is exiting before the node stopped: stopping it first\n");
            LeaveMessagesToTheConsole();
            watch.stopper =
                std::thread(&util::RunNamedThread, "exitstop",
                            [node = watch.node, interrupt = !watch.shutdown_begun] { StopForExit(*node, interrupt); });
        }
        if (!watch.changed.wait_for(lock, limit,
                                    [&]() EXCLUSIVE_LOCKS_REQUIRED(watch.mutex) { return watch.shutdown_ended; })) {
            return false;
        }
        stopper = std::move(watch.stopper);
    }
    // The stopper's last step was the shutdown's end; it leaves at once.
    if (stopper.joinable()) stopper.join();
    return true;
}

StartupScope::StartupScope()
{
    ExitWatch& watch = Watch();
    LOCK(watch.mutex);
    ++watch.startups;
    watch.started = true;
}

StartupScope::~StartupScope()
{
    ExitWatch& watch = Watch();
    {
        LOCK(watch.mutex);
        --watch.startups;
    }
    watch.changed.notify_all();
    InstallExitHandler();
}

void NoteShutdownBegins()
{
    ExitWatch& watch = Watch();
    LOCK(watch.mutex);
    watch.shutdown_begun = true;
}

void NoteShutdownEnds()
{
    ExitWatch& watch = Watch();
    {
        LOCK(watch.mutex);
        watch.shutdown_ended = true;
    }
    watch.changed.notify_all();
}
