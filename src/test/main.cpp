#include <util/check.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <atomic>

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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
