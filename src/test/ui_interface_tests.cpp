// The user-interface signals: boolean answers are OR-combined with every handler run, the
// start-up messages use their styles, and the console handler writes each message once and
// keeps secure ones out of the log.

#include <node/ui_interface.h>

#include <test/util/tempdir.h>
#include <util/logging.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {
// Counts matches by restarting the search one character after the last hit, so overlapping matches
// count too: "aa" is found twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle)
{
    size_t n{0};
    for (size_t pos{haystack.find(needle)}; pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}
} // namespace

TEST(NodeUiSignals, BooleanAnswersAreCombinedWithOr)
{
    // One boolean per connected handler, in order of connection, and the answer the signal must
    // give for them together.
    struct Case {
        std::vector<bool> answers;
        bool combined;
    };
    // The first row connects no handler at all: the signal must still return a value, and that
    // value is false.
    const Case cases[]{
        {{}, false},
        {{false}, false},
        {{true}, true},
        {{false, true}, true}, // the console's "no" beside the window's "yes"
        {{true, false}, true},
        {{false, false}, false},
    };
    for (const Case& c : cases) {
        // A fresh local object per case, so no handler from an earlier case or from the global
        // signals can add to the answer or to the count.
        NodeUiSignals signals;
        int ran{0};
        std::vector<boost::signals2::scoped_connection> connections;
        for (const bool answer : c.answers) {
            connections.emplace_back(signals.ThreadSafeQuestion.connect(
                [&ran, answer](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
                    // Counting calls is what tells a full run from a short-circuiting one: for
                    // {true, false} a combiner that stopped at the first true would also return
                    // true, but would leave ran at 1 instead of 2.
                    ++ran;
                    return answer;
                }));
        }
        EXPECT_EQ(signals.ThreadSafeQuestion(Untranslated("q"), "q", "", NodeUiSignals::MSG_ERROR), c.combined);
        EXPECT_EQ(ran, static_cast<int>(c.answers.size())) << "a handler was skipped";
    }
}

TEST(NodeUiSignals, InitMessagesUseTheirStyles)
{
    std::vector<std::pair<std::string, unsigned int>> raised;
    // Starts non-empty so that an empty caption afterwards proves the handler ran and was handed
    // an empty string.
    std::string caption{"unset"};
    // The signal is global while the lambda refers to locals of this test. The scoped connection
    // drops the handler on return, before a later test could raise the signal into dead variables.
    boost::signals2::scoped_connection c{g_node_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, const std::string& cap, unsigned int style) {
            raised.emplace_back(message.original, style);
            caption = cap;
            return true;
        })};
    // The handler answers true, yet the call returns false: the result is not the user's answer.
    EXPECT_FALSE(ShowInitError(Untranslated("bad")));
    EXPECT_TRUE(caption.empty());
    ShowInitWarning(Untranslated("careful"));
    // Details follow the message after a colon and a line break, one per line. With an empty list
    // the message stays bare, without the colon, as raised[3] shows.
    EXPECT_FALSE(ShowInitErrorWithDetails(Untranslated("Settings file could not be read"),
                                          {"/d/settings.json. Please check permissions.", "second"}));
    EXPECT_FALSE(ShowInitErrorWithDetails(Untranslated("alone"), {}));
    ASSERT_EQ(raised.size(), 4U);
    // The styles are literal numbers, so changing the value of a flag breaks the test even if
    // callers and handlers still agree. Error and warning differ just in the low bits, 0x2 against
    // 0x1.
    EXPECT_EQ(raised[0], (std::pair<std::string, unsigned int>{"bad", 0x10000402}));
    EXPECT_EQ(raised[1], (std::pair<std::string, unsigned int>{"careful", 0x10000401}));
    EXPECT_EQ(raised[2], (std::pair<std::string, unsigned int>{
                             "Settings file could not be read:\n/d/settings.json. Please check permissions.\nsecond", 0x10000402}));
    EXPECT_EQ(raised[3], (std::pair<std::string, unsigned int>{"alone", 0x10000402}));
}

namespace {
// Body of the death test's child process. It reports through its exit code: 0 for success, 2 when
// the log cannot be started, 3 when the console handler answers a question with true. The changes
// to the global logger end with the child.
[[noreturn]] void LogThroughConsoleHandlers(const fs::path& log_file)
{
    VLLog::Logger& logger{LoggerInstance()};
    logger.m_to_file = true;
    logger.m_with_timestamps = false;
    logger.m_file_path = log_file;
    if (!logger.StartLogging()) std::exit(2);
    boost::signals2::scoped_connection box{g_node_ui_signals.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBox)};
    boost::signals2::scoped_connection question{g_node_ui_signals.ThreadSafeQuestion.connect(noui_ThreadSafeQuestion)};
    boost::signals2::scoped_connection init{g_node_ui_signals.InitMessage.connect(noui_InitMessage)};

    ShowInitError(Untranslated("disk on fire"));
    ShowInitWarning(Untranslated("clock skew"));
    g_node_ui_signals.ThreadSafeMessageBox(Untranslated("hello"), "Caption", NodeUiSignals::MSG_INFORMATION);
    g_node_ui_signals.ThreadSafeMessageBox(Untranslated("passphrase hunter2"), "",
                                           NodeUiSignals::MSG_ERROR | NodeUiSignals::SECURE);
    // The first text is for a window, the second for a console. The parent looks for "rebuild?" in
    // the log and for the absence of "interactive".
    const bool answer{
        g_node_ui_signals.ThreadSafeQuestion(Untranslated("interactive"), "rebuild?", "", NodeUiSignals::MSG_WARNING)};
    // The start-up's question about a wallet that failed comes with the caption "Error".
    g_node_ui_signals.ThreadSafeQuestion(Untranslated("interactive"), "wallet w broke", "Error",
                                         NodeUiSignals::MSG_ERROR);
    g_node_ui_signals.InitMessage("Loading block index…");
    std::exit(answer ? 3 : 0);
}
} // namespace

TEST(NodeUiSignalsDeathTest, ConsoleHandlersLogOnceAndNeverLogSecureMessages)
{
    test::TempDir dir;
    // The fast style forks at the EXPECT_EXIT line, so parent and child share one directory path.
    // The threadsafe style would run the test body again in a new process, with a TempDir of its
    // own, and the parent would read the wrong place.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child's standard error, where every message goes as well.
    EXPECT_EXIT(LogThroughConsoleHandlers(dir / "debug.log"), ::testing::ExitedWithCode(0),
                "Error: disk on fire\n(.|\n)*Warning: clock skew\n(.|\n)*Information: Caption: hello\n");

    // EXPECT_EXIT waits for the child to end, so the log is complete when it is read here.
    const std::string log{test::ReadTextFile(dir / "debug.log")};
    EXPECT_EQ(Count(log, "Error: disk on fire\n"), 1U) << log;
    EXPECT_EQ(Count(log, "Warning: clock skew\n"), 1U) << log;
    EXPECT_THAT(log, HasSubstr("Information: Caption: hello\n"));
    EXPECT_THAT(log, HasSubstr("Warning: rebuild?\n"));
    EXPECT_THAT(log, HasSubstr("Error: wallet w broke\n"));
    // The wallet question has both the caption "Error" and the error style; the prefix must not be
    // written twice.
    EXPECT_THAT(log, Not(HasSubstr("Error: Error:")));
    EXPECT_THAT(log, Not(HasSubstr("interactive")));
    EXPECT_THAT(log, HasSubstr("init message: Loading block index…\n"));
    EXPECT_THAT(log, Not(HasSubstr("hunter2")));
}
