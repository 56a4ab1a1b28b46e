// The interface's test binary. Each test class is a QtTest object; the first argument chooses
// one by name (one CTest entry per class), none runs them all. Every run gets a fresh HOME,
// XDG_CONFIG_HOME and runtime folder, removed at the end, so Qt settings and autostart entries
// stay inside it.

#include <qt/guiresources.h>
#include <qt/test/guitests.h>
#include <qt/test/testapplication.h>
#include <qt/vorlaneunits.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/translation.h>

#include <QApplication>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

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
} // namespace

int main(int argc, char** argv)
{
    EnableLockOrderChecks();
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
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return result;
}
