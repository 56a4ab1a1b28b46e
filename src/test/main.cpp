#include <util/check.h>
#include <util/sync.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

// Tests see every message untranslated.
const TranslateFn G_TRANSLATION_FUN{nullptr};

namespace {
// A count rather than a flag, so that nested or concurrent scopes compose.
std::atomic<int> g_assertions_throw{0};
} // namespace

// Only this binary defines the switch; see util/check.h.
AssertionsThrowForTesting::AssertionsThrowForTesting() { ++g_assertions_throw; }
AssertionsThrowForTesting::~AssertionsThrowForTesting() { --g_assertions_throw; }
bool util::detail::AssertionFailuresThrow() noexcept { return g_assertions_throw.load() > 0; }

int main(int argc, char** argv)
{
    EnableLockOrderChecks();
    ::testing::InitGoogleTest(&argc, argv);
    // Code under test that falls back to the default data directory (a connection manager
    // writing peers.dat at its stop, say) must never reach the user's real one: the tests get a
    // home of their own, removed at the end.
    // A test run as a child of another keeps its parent's (and leaves its removal to it).
    std::string home = (std::filesystem::temp_directory_path() / "halmiret_test_home_XXXXXX").string();
    const bool own_home = std::getenv("HALMIRET_TEST_HOME") == nullptr && ::mkdtemp(home.data()) != nullptr;
    if (own_home) {
        ::setenv("HOME", home.c_str(), /*overwrite=*/1);
        ::setenv("HALMIRET_TEST_HOME", home.c_str(), /*overwrite=*/1);
        // The temporary folders go inside it too: a child that ends before it removes its own (a
        // death test's, a process killed on purpose) leaves them to this removal. Others may pass
        // through the home to the folders (a child that drops to another user opens its files).
        const std::string temp = home + "/tmp";
        if (::chmod(home.c_str(), 0711) == 0 && ::mkdir(temp.c_str(), 01777) == 0 &&
            ::chmod(temp.c_str(), 01777) == 0) {
            ::setenv("TMPDIR", temp.c_str(), /*overwrite=*/1);
        }
    }
    const int result = RUN_ALL_TESTS();
    if (own_home) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return result;
}
