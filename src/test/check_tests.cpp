/*
 * Checks the text that failed checks report, that passing checks hand back their argument, and
 * which failures throw and which end the process. The throwing cases compare the caught text with
 * one built by FormatInternalBugMessage, whose own layout the first test fixes literally.
 */
#include <util/check.h>

// After check.h on purpose: GoogleMock declares functions named Assert, which the macro must spare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(CheckTest, InternalBugMessageText)
{
    EXPECT_EQ(FormatInternalBugMessage("x > 0", "src/a.cpp", 12, "Fn"),
              "Internal bug detected: x > 0\n"
              "src/a.cpp:12 (Fn)\n"
              "Halmiret v29.6.1\n"
              "Please report this issue here: https://halmiret.invalid/issues\n");
}

TEST(CheckTest, NonFatalChecksThrowTheBugMessage)
{
    // The check stands two lines below, and its message carries that line's number, so nothing may
    // be inserted between the two.
    const int expected_line = __LINE__ + 2;
    try {
        CHECK_NONFATAL(1 + 1 == 3);
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(e.what(), FormatInternalBugMessage("1 + 1 == 3", __FILE__, expected_line, __func__));
    }

    try {
        NonFatalCheckBool(false, "f.cpp", 7, "G", "ready");
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(e.what(), FormatInternalBugMessage("ready", "f.cpp", 7, "G"));
    }
    EXPECT_NO_THROW(NonFatalCheckBool(true, "f.cpp", 7, "G", "ready"));

    try {
        NONFATAL_UNREACHABLE();
    } catch (const NonFatalCheckError& e) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the file and line open.
        EXPECT_EQ(std::string(e.what()).rfind("Internal bug detected: Unreachable code reached (non-fatal)\n", 0), 0u);
    }
}

TEST(CheckTest, ChecksPassTheirValueThrough)
{
    // A unique_ptr cannot be copied, so a macro that returned a copy of its argument would not
    // compile here.
    auto owned = std::make_unique<int>(5);
    EXPECT_EQ(*CHECK_NONFATAL(owned), 5);            // a lvalue comes back as itself
    EXPECT_EQ(CHECK_NONFATAL(owned.get()), owned.get());
    EXPECT_EQ(*Assert(std::make_unique<int>(6)), 6); // a temporary is forwarded
    EXPECT_EQ(Assume(7), 7);
    int* null = nullptr;
    EXPECT_THROW(CHECK_NONFATAL(null), NonFatalCheckError);
}

TEST(CheckTest, FatalChecksThrowOnlyUnderTheTestSwitch)
{
    {
        // The switch lasts to the end of this block. The death tests below need it gone, because
        // they expect the process to end rather than an exception.
        AssertionsThrowForTesting scope;
        const int expected_line = __LINE__ + 2;
        try {
            Assert(2 < 1);
            FAIL() << "no exception";
        } catch (const NonFatalCheckError& e) {
            EXPECT_EQ(e.what(), FormatInternalBugMessage("2 < 1", __FILE__, expected_line, __func__));
        }
        EXPECT_THROW(ReportAssertionFailure("f", 1, "g", "h"), NonFatalCheckError);
    }
    // The statement runs in a child process, so the test itself survives. The expected text is a
    // regular expression, hence the escaped dots.
    EXPECT_DEATH(ReportAssertionFailure("src/x.cpp", 9, "Run", "a == b"),
                 "^src/x\\.cpp:9 Run: Assertion `a == b' failed\\.\n$");
    EXPECT_DEATH(Assume(false), "Assertion `false' failed");
}

} // namespace
