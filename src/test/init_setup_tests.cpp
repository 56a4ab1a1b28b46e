#include <common/args.h>
#include <init/basic_setup.h>
#include <init/sanity_checks.h>
#include <kernel/context.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/server_options.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/sanitizer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Options = test::ServerOptions;

bool LogShown(const bilingual_str& message, const std::string&, unsigned int)
{
    LogInfo("shown: %s\n", message.original);
    return false;
}

/** In a child: every start-up error and warning also goes to the log, as "shown: <text>". */
void LogShownMessages() { g_node_ui_signals.ThreadSafeMessageBox.connect(&LogShown); }

using test::Contains;

using test::ChildEnd;
using test::RunForStatus;

} // namespace

// ---- The shutdown signal in the node context ---------------------------------------------------

TEST(InitSetupTest, ContextShutdownRequest)
{
    // g_shutdown can be made once per process: every case runs in a child of its own.
    test::TempDir dir;
    const auto outcome = test::RunInChild(dir.path(), [] {
        node::NodeContext node;
        InitContext(node);
        if (node.args != &g_args || node.shutdown_signal != &*g_shutdown) return false;
        if (ShutdownRequested(node)) return false;
        // A second request finds the flag set: still delivered, still true.
        if (!node.shutdown_request() || !node.shutdown_request()) return false;
        if (!ShutdownRequested(node) || !*g_shutdown) return false;
        // One token to consume; afterwards the flag is clear again.
        if (!g_shutdown->Reset() || ShutdownRequested(node)) return false;
        return true;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST(InitSetupTest, ShutdownRequestWakesTipWaiters)
{
    test::TempDir dir;
    const auto outcome = test::RunInChild(dir.path(), [] {
        node::NodeContext node;
        InitContext(node);
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        auto& n = *node.notifications;

        bool waiting{false};
        std::atomic<bool> woken_by_request{false};
        std::thread waiter{[&] {
            WAIT_LOCK(n.m_tip_block_mutex, lock);
            waiting = true;
            // Long enough that only a notification ends the wait in time.
            const auto start = std::chrono::steady_clock::now();
            n.m_tip_block_cv.wait_for(lock, std::chrono::seconds{30}, [&] { return ShutdownRequested(node); });
            woken_by_request = std::chrono::steady_clock::now() - start < std::chrono::seconds{15};
        }};
        // Seeing `waiting` under the mutex means the waiter has released it inside wait_for.
        for (;;) {
            LOCK(n.m_tip_block_mutex);
            if (waiting) break;
        }
        const bool delivered = node.shutdown_request();
        waiter.join();
        return delivered && woken_by_request;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST(InitSetupTest, SecondInitContextAborts)
{
    test::TempDir dir;
    const ChildEnd end = RunForStatus(dir.path(), [] {
        node::NodeContext a, b;
        InitContext(a);
        InitContext(b);
        return true;
    });
    EXPECT_TRUE(end.KilledBy(SIGABRT)) << end.status << "\n" << end.log;
}

// ---- Process signals ---------------------------------------------------------------------------

TEST(InitSetupTest, TermAndIntRequestShutdownOnce)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        test::TempDir dir;
        const ChildEnd end = RunForStatus(dir.path(), [signal] {
            node::NodeContext node;
            InitContext(node);
            if (!AppInitBasicSetup(g_args)) return false;
            std::raise(signal);
            if (!ShutdownRequested(node)) return false;
            // A repeated signal, or the other one, only finds the flag set.
            std::raise(signal);
            std::raise(signal == SIGTERM ? SIGINT : SIGTERM);
            if (!ShutdownRequested(node)) return false;
            return g_shutdown->Reset() && !ShutdownRequested(node);
        });
        EXPECT_TRUE(end.Exited(0)) << end.status << "\n" << end.log;
    }
}

TEST(InitSetupTest, BrokenPipeIsAnErrorNotDeath)
{
    test::TempDir dir;
    const ChildEnd end = RunForStatus(dir.path(), [] {
        if (!AppInitBasicSetup(g_args)) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        close(fds[0]);
        const char byte{'x'};
        const ssize_t written = write(fds[1], &byte, 1);
        const int err = errno;
        close(fds[1]);
        return written == -1 && err == EPIPE;
    });
    EXPECT_TRUE(end.Exited(0)) << end.status << "\n" << end.log;
}

// Under a file-size limit (prlimit --fsize, a service's LimitFSIZE=) a write past it fails with
// EFBIG, which the writer reports, instead of the signal ending the process without a word.
TEST(InitSetupTest, AFileSizeLimitIsAWriteErrorNotDeath)
{
    test::TempDir dir;
    const fs::path path = dir / "grows";
    const ChildEnd end = RunForStatus(dir.path(), [&] {
        if (!AppInitBasicSetup(g_args)) return false;
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        const int fd = open(fs::PathToString(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const std::vector<char> bytes(8192, 'x');
        // The first write stops at the limit; the next one is past it.
        const ssize_t first = write(fd, bytes.data(), bytes.size());
        const ssize_t second = write(fd, bytes.data(), bytes.size());
        const int err = errno;
        close(fd);
        return first == 4096 && second == -1 && err == EFBIG;
    });
    EXPECT_TRUE(end.Exited(0)) << end.status << "\n" << end.log;
}

TEST(InitSetupTest, HangupReopensTheDebugLog)
{
    test::TempDir dir;
    const fs::path log_path = dir / "child.log";
    const fs::path moved = dir / "moved.log";
    // Lines through standard output would land in the moved file whatever the logger does.
    const auto file_only = [] { LoggerInstance().m_to_console = false; };

    auto outcome = test::RunInChild(dir.path(), [&] {
        file_only();
        if (!AppInitBasicSetup(g_args)) return false;
        LogInfo("line before the hangup\n");
        fs::rename(log_path, moved);
        std::raise(SIGHUP);
        LogInfo("line after the hangup\n");
        return true;
    });
    ASSERT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "line after the hangup")) << outcome.log;
    EXPECT_FALSE(Contains(outcome.log, "line before the hangup")) << outcome.log;
    EXPECT_FALSE(Contains(test::ReadTextFile(moved), "line after the hangup"));

    // A log that cannot be reopened keeps the file it had.
    outcome = test::RunInChild(dir.path(), [&] {
        file_only();
        if (!AppInitBasicSetup(g_args)) return false;
        fs::rename(log_path, moved);
        fs::create_symlink(dir / "no such directory" / "child.log", log_path);
        std::raise(SIGHUP);
        LogInfo("line kept in the old file\n");
        return true;
    });
    EXPECT_TRUE(Contains(test::ReadTextFile(moved), "line kept in the old file"));
}

TEST(InitSetupTest, AllocationFailureLogsAndTerminates)
{
#if defined(HALMIRET_ASAN) || defined(HALMIRET_TSAN)
    GTEST_SKIP() << "the sanitizer's operator new ends the program itself when an allocation fails";
#endif
    test::TempDir dir;
    const ChildEnd end = RunForStatus(dir.path(), [] {
        if (!AppInitBasicSetup(g_args)) return false;
        void* volatile p = ::operator new(std::numeric_limits<size_t>::max() / 4);
        ::operator delete(p);
        return true;
    });
    EXPECT_TRUE(end.KilledBy(SIGABRT)) << end.status;
    EXPECT_TRUE(Contains(end.log, "Out of memory. Terminating.")) << end.log;
}

// ---- Self-checks --------------------------------------------------------------------------------

TEST(InitSetupTest, SanityChecksPass)
{
    EXPECT_TRUE(CheckCompilerSanity());
    const kernel::Context kernel;
    EXPECT_TRUE(kernel::SanityChecks(kernel));

    // The checks end with a probe of the locks, which leaves nothing held.
    EnsureEccStarted();
    test::TempDir dir;
    Options opts{{"-regtest", "-datadir=" + fs::PathToString(dir.path())}};
    ASSERT_TRUE(AppInitSanityChecks(kernel, opts.args));
    const auto outcome = test::RunInChild(dir.path(), [&] {
        util::ReleaseDirectoryLocks(); // the inherited table would answer for the kernel
        return LockDirectories(opts.args, /*probe_only=*/false);
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(fs::exists(dir / "regtest" / ".lock"));
    EXPECT_TRUE(fs::exists(dir / "regtest" / "blocks" / ".lock"));
}

// ---- Directory locks ------------------------------------------------------------------------------

TEST(InitSetupTest, SecondProcessFailsOnHeldLocks)
{
    test::TempDir dir;
    const fs::path datadir = dir / "data";
    const fs::path blocks_base = dir / "blocksbase";
    fs::create_directories(datadir);
    fs::create_directories(blocks_base);
    Options opts{{"-regtest", "-datadir=" + fs::PathToString(datadir), "-blocksdir=" + fs::PathToString(blocks_base)}};
    const fs::path netdir = datadir / "regtest";
    const fs::path blocksdir = blocks_base / "regtest" / "blocks";

    // A child starts with a copy of this process's table of held locks, which would answer
    // "already ours"; forget it so the child asks the kernel, as a separate process does.
    const auto second_process = [&](bool probe_only) {
        return test::RunInChild(dir.path(), [&, probe_only] {
            util::ReleaseDirectoryLocks();
            LogShownMessages();
            return LockDirectories(opts.args, probe_only);
        });
    };
    const std::string lock_error = "Cannot obtain a lock on directory " + fs::PathToString(netdir) +
                                   ". Halmiret is probably already running.";

    // Only the data directory held elsewhere: its error, and the blocks directory not examined.
    fs::create_directories(netdir);
    ASSERT_EQ(util::LockDirectory(netdir, ".lock"), util::LockResult::Success);
    auto outcome = second_process(/*probe_only=*/true);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(Contains(outcome.log, "shown: " + lock_error)) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Error while attempting to lock directory " + fs::PathToString(netdir))) << outcome.log;
    EXPECT_FALSE(fs::exists(blocksdir));
    util::ReleaseDirectoryLocks();

    // Only the blocks directory held: the data directory passes, the blocks directory is named.
    fs::create_directories(blocksdir);
    ASSERT_EQ(util::LockDirectory(blocksdir, ".lock"), util::LockResult::Success);
    outcome = second_process(/*probe_only=*/false);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(Contains(outcome.log, "shown: Cannot obtain a lock on directory " + fs::PathToString(blocksdir) + ".")) << outcome.log;
    EXPECT_FALSE(Contains(outcome.log, lock_error)) << outcome.log;
    util::ReleaseDirectoryLocks();

    // Both held by the first instance: a second fails, probing or locking, and the first still
    // holds them afterwards.
    ASSERT_TRUE(AppInitLockDirectories(opts.args));
    for (const bool probe_only : {true, false}) {
        outcome = second_process(probe_only);
        EXPECT_FALSE(outcome.success);
        EXPECT_TRUE(Contains(outcome.log, "shown: " + lock_error)) << outcome.log;
    }
    EXPECT_TRUE(LockDirectories(opts.args, /*probe_only=*/false));
    outcome = second_process(/*probe_only=*/true);
    EXPECT_FALSE(outcome.success);
    util::ReleaseDirectoryLocks();

    // Released: a second process gets both.
    outcome = second_process(/*probe_only=*/false);
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST(InitSetupTest, UnwritableDirectoriesGiveTheWriteError)
{
    // Made unusable by a directory where a file must go, which also holds for the superuser.
    test::TempDir dir;
    const struct {
        std::string name;
        std::function<void(const fs::path& base)> prepare;
        fs::path named; //!< relative to the case's directory
    } cases[]{
        {"the data directory cannot be made", [](const fs::path& base) { test::WriteTextFile(base / "regtest", "a file"); },
         fs::path{"regtest"}},
        {"the lock file cannot be opened", [](const fs::path& base) { fs::create_directories(base / "regtest" / ".lock"); },
         fs::path{"regtest"}},
        {"the blocks lock file cannot be opened",
         [](const fs::path& base) { fs::create_directories(base / "regtest" / "blocks" / ".lock"); },
         fs::path{"regtest"} / "blocks"},
        {"the blocks directory cannot be made",
         [](const fs::path& base) {
             fs::create_directories(base / "regtest");
             test::WriteTextFile(base / "regtest" / "blocks", "a file");
         },
         fs::path{"regtest"} / "blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = dir / c.name;
        fs::create_directories(base);
        c.prepare(base);
        Options opts{{"-regtest", "-datadir=" + fs::PathToString(base)}};
        const auto outcome = test::RunInChild(dir.path(), [&] {
            LogShownMessages();
            return LockDirectories(opts.args, /*probe_only=*/true);
        });
        EXPECT_FALSE(outcome.success);
        const std::string expected =
            "shown: Cannot write to directory '" + fs::PathToString(base / c.named) + "'; check permissions.";
        EXPECT_TRUE(Contains(outcome.log, expected)) << expected << "\n" << outcome.log;
        EXPECT_FALSE(Contains(outcome.log, "Cannot obtain a lock")) << outcome.log;
    }
}
