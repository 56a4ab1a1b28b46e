#include <init/basic_setup.h>

#include <common/args.h>
#include <common/system.h>
#include <init/common.h>
#include <init/sanity_checks.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/ui_interface.h>
#include <script/key.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/translation.h>

#include <config/halmiret-config.h>

#include <csignal>
#include <exception>
#include <new>
#include <system_error>

std::optional<util::SignalInterrupt> g_shutdown;

namespace {

constexpr const char* LOCK_FILE_NAME{".lock"};

template <typename... Args>
bilingual_str Translated(const char* fmt, const Args&... args)
{
    return tinyformat::FormatBilingual(TranslateLiteral(fmt), args...);
}

bool WriteError(const fs::path& dir)
{
    return ShowInitError(Translated("Cannot write to directory '%s'; check permissions.", fs::PathToString(dir)));
}

void HandleSIGTERM(int)
{
    // Async-signal-safe: one atomic exchange and at most one write(2).
    (void)(*Assert(g_shutdown))();
}

void HandleSIGHUP(int)
{
    LoggerInstance().m_reopen_file.store(true);
}

[[noreturn]] void new_handler_terminate()
{
    // Allocation failed and the process cannot go on with a state it may have half changed. A
    // second failure while logging must not recurse into this handler.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

void RegisterSignalHandler(int signal, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
}

} // namespace

void InitContext(node::NodeContext& node)
{
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &g_args;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        if (!(*node.shutdown_signal)()) return false;
        // Under the mutex, so that a waiter that has just found no request cannot miss this.
        if (node.notifications) {
            LOCK(node.notifications->m_tip_block_mutex);
            node.notifications->m_tip_block_cv.notify_all();
        }
        return true;
    };
}

bool ShutdownRequested(const node::NodeContext& node)
{
    return bool{*Assert(node.shutdown_signal)};
}

bool AppInitBasicSetup(const ArgsManager&)
{
    if (!SetupSocketLibrary()) return ShowInitError({"Initializing networking failed.", "Initializing networking failed."});
    RegisterSignalHandler(SIGTERM, HandleSIGTERM);
    RegisterSignalHandler(SIGINT, HandleSIGTERM);
    RegisterSignalHandler(SIGHUP, HandleSIGHUP);
    // A peer or a notify command that goes away mid-write gives the writer an error, not death;
    // so does a file grown past the process's size limit (EFBIG), which the writer reports.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler(new_handler_terminate);
    return true;
}

void InitLogging(const ArgsManager& args)
{
    SetLoggingOptions(args);
    init::LogPackageVersion();
}

bool AppInitSanityChecks(const kernel::Context& kernel, const ArgsManager& args)
{
    if (const util::Result<void> checks = kernel::SanityChecks(kernel); !checks) {
        ShowInitError(util::ErrorString(checks));
        return ShowInitError(Translated("Initialization sanity check failed. %s is shutting down.", PACKAGE_NAME));
    }
    if (!CheckKeyEngineSanity()) {
        return ShowInitError(Translated("Elliptic curve cryptography sanity check failure. %s is shutting down.", PACKAGE_NAME));
    }
    // Only probed here, so that a second instance stops before it touches anything; the locks
    // are taken for good by AppInitLockDirectories.
    return LockDirectories(args, /*probe_only=*/true);
}

bool LockDirectory(const fs::path& dir, bool probe_only)
{
    switch (util::LockDirectory(dir, LOCK_FILE_NAME, probe_only)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::ErrorWrite:
        return WriteError(dir);
    case util::LockResult::ErrorLock:
        return ShowInitError(Translated("Cannot obtain a lock on directory %s. %s is probably already running.",
                                        fs::PathToString(dir), PACKAGE_NAME));
    }
    Assert(false);
    return false;
}

bool LockDirectories(const ArgsManager& args, bool probe_only)
{
    const fs::path datadir = args.ResolveDataDir(/*net_specific=*/true);
    // An empty path would lock the working directory instead. Option validation refuses a
    // -datadir or -blocksdir that names no directory, so this only guards a caller that skipped it.
    if (datadir.empty()) return WriteError(datadir);
    try {
        CreateDirectoriesIfMissing(datadir);
    } catch (const fs::filesystem_error&) {
        // The lock file cannot be created either: reported as the directory's write error.
    }
    if (!LockDirectory(datadir, probe_only)) return false;

    fs::path blocksdir;
    try {
        blocksdir = args.BlocksDirPath();
    } catch (const fs::filesystem_error& e) {
        return WriteError(e.path1());
    }
    if (blocksdir.empty()) return WriteError(blocksdir);
    // A blocks folder the block index knows but that is not there (a disk not mounted) is left
    // uncreated for the chain-state load to name; there is nothing in it to guard.
    std::error_code ec;
    if (!fs::exists(blocksdir, ec)) return true;
    return LockDirectory(blocksdir, probe_only);
}

bool AppInitLockDirectories(const ArgsManager& args)
{
    return LockDirectories(args, /*probe_only=*/false);
}

bool AppInitInterfaces(node::NodeContext& node)
{
    node.chain = node.init ? node.init->makeChain() : nullptr;
    node.mining = node.init ? node.init->makeMining() : nullptr;
    return true;
}
