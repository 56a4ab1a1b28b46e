// The interface's test binary. Each test class is a QtTest object; the first argument chooses
// one by name (one CTest entry per class), none runs them all. Every run gets a fresh HOME,
// XDG_CONFIG_HOME and runtime folder, so Qt settings and autostart entries stay inside it. The
// tests run in a child process, and the folder is removed when the child has ended, however it
// ended: QtTest's watchdog ends a case that runs too long with abort(), which no clean-up of the
// process itself would survive. The watchdog's limit, five minutes unless QTEST_FUNCTION_TIMEOUT
// sets it, is stretched by TIMEOUT_FACTOR like every other limit of the tests.

#include <qt/guiresources.h>
#include <qt/test/guitests.h>
#include <qt/test/testapplication.h>
#include <qt/test/timefactor.h>
#include <qt/vorlaneunits.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/translation.h>

#include <QApplication>
#include <QTest>
#include <QtGlobal>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests see every node message untranslated.
const TranslateFn G_TRANSLATION_FUN{nullptr};

namespace {
std::atomic<int> g_assertions_throw{0};
} // namespace

// Only test binaries define the switch; see util/check.h.
AssertionsThrowForTesting::AssertionsThrowForTesting() { ++g_assertions_throw; }
AssertionsThrowForTesting::~AssertionsThrowForTesting() { --g_assertions_throw; }
bool util::detail::AssertionFailuresThrow() noexcept { return g_assertions_throw.load() > 0; }

namespace {
/** Whether a run for `only` (null: every class) runs `entry`. */
bool Selected(const GuiTestClass& entry, const char* only)
{
    return only ? std::strcmp(only, entry.name) == 0 : !entry.by_name_only;
}

//! QtTest's limit of one test function, in milliseconds, when QTEST_FUNCTION_TIMEOUT is unset.
constexpr int QTEST_DEFAULT_FUNCTION_TIMEOUT_MS{300'000};

/** Runs the classes that the arguments choose; the binary's exit status. */
int RunTests(int argc, char** argv)
{
    EnableLockOrderChecks();
    const std::vector<GuiTestClass>& classes = GuiTestClasses();
    const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    // QtTest reads its own options from the arguments after the class name.
    std::vector<char*> qt_args{argv[0]};
    for (int i = only ? 2 : 1; i < argc; ++i) qt_args.push_back(argv[i]);

    int result = 0;
    bool found = false;
    {
        TestApplication app(argc, argv);
        app.setOrganizationName(QStringLiteral("HalmiretTest"));
        app.setApplicationName(QStringLiteral("test_halmiret_qt"));
        RegisterGuiResources();
        RegisterVorlaneUnitMetaType();

        for (const GuiTestClass& entry : classes) {
            if (entry.own_application || !Selected(entry, only)) continue;
            found = true;
            std::unique_ptr<QObject> test{entry.make()};
            result |= QTest::qExec(test.get(), int(qt_args.size()), qt_args.data());
        }
    }
    // Only one application object may exist at a time: these classes make their own.
    for (const GuiTestClass& entry : classes) {
        if (!entry.own_application || !Selected(entry, only)) continue;
        found = true;
        std::unique_ptr<QObject> test{entry.make()};
        result |= QTest::qExec(test.get(), int(qt_args.size()), qt_args.data());
    }
    if (!found) {
        std::cerr << "no test class named " << only << "\n";
        result = 1;
    }
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    std::string home = (std::filesystem::temp_directory_path() / "halmiret_qt_test_XXXXXX").string();
    if (!::mkdtemp(home.data())) {
        std::cerr << "cannot create a test home folder\n";
        return 1;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    // Qt keeps sockets and locks there; a private one keeps parallel entries apart.
    const std::string runtime = home + "/runtime";
    if (::mkdir(runtime.c_str(), 0700) == 0) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        ::setenv("QTEST_FUNCTION_TIMEOUT", std::to_string(Stretched(QTEST_DEFAULT_FUNCTION_TIMEOUT_MS)).c_str(), 1);
    }

    // Before any thread exists: the child of a process with threads may call little more than
    // what a signal handler may.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Killed with this process (by a test runner's time limit), not left running alone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        return RunTests(argc, argv);
    }
    int wait_status{0};
    const bool waited = child > 0 && ::waitpid(child, &wait_status, 0) == child;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (!waited) {
        std::cerr << "cannot run the tests in a child process\n";
        return 1;
    }
    if (WIFSIGNALED(wait_status)) {
        // The runner sees the child's end as this process's own.
        std::signal(WTERMSIG(wait_status), SIG_DFL);
        std::raise(WTERMSIG(wait_status));
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
}
