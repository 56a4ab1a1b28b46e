// The node's kernel notifications: the tip record and its waiters, -stopatheight, warnings with
// -alertnotify (whose text must reach the command as one inert argument), and the fatal-error
// path, which must have the node on its way down before anything is shown to the user and must
// never make the raising thread wait for the user.

#include <node/kernel_notifications.h>

#include <common/args.h>
#include <common/system.h>
#include <kernel/chain.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <test/util/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Gives each test its own notifications object, wired to a warnings store, an exit status and a
// counting shutdown callback that the test can inspect. Entries for blockTip come from Entry() and
// live as long as the fixture.
class KernelNotificationsTest : public ::testing::Test
{
protected:
    /** An unlinked entry at `height` with a hash derived from it. */
    CBlockIndex& Entry(int height)
    {
        // The list never moves its elements, so the hash address stored below and the references
        // already handed out stay valid as more entries are added.
        auto& [hash, entry] = m_entries.emplace_back();
        *hash.data() = static_cast<unsigned char>(height);
        entry = std::make_unique<CBlockIndex>();
        // The index keeps a pointer to its hash, not a copy, which is why the two are stored side
        // by side in one list element.
        entry->phashBlock = &hash;
        entry->nHeight = height;
        // The time follows from the height, so a test can tell which entry was recorded: height 5
        // gives 1'700'000'005.
        entry->nTime = 1'700'000'000 + height;
        return *entry;
    }

    node::Warnings warnings;
    std::atomic<int> exit_status{0};
    std::atomic<int> shutdown_calls{0};
    // What the shutdown callback returns; set to false to act out a shutdown request that fails.
    bool shutdown_succeeds{true};
    // Declared after the status, the counter and the warnings it uses, so that they are built
    // before it and destroyed after it.
    node::KernelNotifications notifications{[this] {
                                                ++shutdown_calls;
                                                return shutdown_succeeds;
                                            },
                                            exit_status, warnings};

private:
    std::list<std::pair<uint256, std::unique_ptr<CBlockIndex>>> m_entries;
};

/** Waits (bounded, so a regression fails instead of hanging) until `path` exists. */
bool WaitForFile(const fs::path& path)
{
    // 6000 polls of 10 ms give the command about 60 seconds.
    for (int i{0}; i < 6000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

} // namespace

// One blockTip call must do three things: store the tip, wake a thread waiting on the condition
// variable, and pass the same entry to the UI signal.
TEST_F(KernelNotificationsTest, BlockTipRecordsTheTipAndWakesWaiters)
{
    EXPECT_FALSE(notifications.LastTipInfo());
    CBlockIndex& tip{Entry(5)};

    std::promise<int> woke_at;
    std::thread waiter{[&] {
        WAIT_LOCK(notifications.m_tip_block_mutex, lock);
        // The predicate is tested before the first sleep, so the waiter finishes whether blockTip
        // runs before or after the thread gets here. No ordering between the two threads is
        // needed.
        notifications.m_tip_block_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return notifications.m_last_tip.has_value();
        });
        woke_at.set_value(notifications.m_last_tip->height);
    }};
    const CBlockIndex* signalled{nullptr};
    boost::signals2::scoped_connection c{g_node_ui_signals.NotifyBlockTip.connect(
        [&](SynchronizationState state, const CBlockIndex* index) {
            EXPECT_EQ(state, SynchronizationState::POST_INIT);
            signalled = index;
        })};

    EXPECT_EQ(notifications.blockTip(SynchronizationState::POST_INIT, tip), kernel::InterruptResult::CONTINUE);
    // Blocks until the waiter has seen the tip, so the value comes from the other thread and not
    // from a later read here.
    EXPECT_EQ(woke_at.get_future().get(), 5);
    waiter.join();
    EXPECT_EQ(signalled, &tip);
    const auto info{notifications.LastTipInfo()};
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hash, tip.GetBlockHash());
    EXPECT_EQ(info->height, 5);
    EXPECT_EQ(info->time, 1'700'000'005);
}

// The limit applies to a tip at or above the height, and during the initial download as well. With
// a limit of 5, height 4 continues while 5 and 6 interrupt; zero and negative limits never stop.
TEST_F(KernelNotificationsTest, StopAtHeightInterruptsOnceReached)
{
    struct Case {
        int stop_at;
        int height;
        bool interrupted;
    };
    const Case cases[]{
        {0, 1'000'000, false}, // 0: never
        {-3, 10, false},
        {5, 4, false},
        {5, 5, true},
        {5, 6, true}, // a tip that jumped past the height stops too
    };
    for (const Case& c : cases) {
        notifications.m_stop_at_height = c.stop_at;
        // The rows share one fixture, so the count is cleared to make the check below speak for
        // this row alone.
        shutdown_calls = 0;
        const auto result{notifications.blockTip(SynchronizationState::INIT_DOWNLOAD, Entry(c.height))};
        EXPECT_EQ(result == kernel::InterruptResult::INTERRUPTED, c.interrupted) << c.stop_at << " at " << c.height;
        EXPECT_EQ(shutdown_calls, c.interrupted ? 1 : 0);
        EXPECT_EQ(notifications.LastTipInfo()->height, c.height) << "the tip is recorded either way";
    }

    // A shutdown request that fails still interrupts activation.
    shutdown_succeeds = false;
    notifications.m_stop_at_height = 2;
    EXPECT_EQ(notifications.blockTip(SynchronizationState::POST_INIT, Entry(2)), kernel::InterruptResult::INTERRUPTED);
}

TEST_F(KernelNotificationsTest, OptionsAreRead)
{
    ArgsManager args;
    args.ForceSetValue("-stopatheight", int64_t{1234});
    args.ForceSetValue("-alertnotify", "echo %s");
    node::ReadKernelNotificationOptions(args, notifications);
    EXPECT_EQ(notifications.m_stop_at_height, 1234);
    EXPECT_EQ(notifications.m_alert_notify, "echo %s");

    // 2^40 does not fit an int and must be clamped to the maximum. Plain truncation would keep the
    // low 32 bits, which are all zero, and a limit of 0 means never stop.
    args.ForceSetValue("-stopatheight", int64_t{1} << 40);
    node::ReadKernelNotificationOptions(args, notifications);
    EXPECT_EQ(notifications.m_stop_at_height, std::numeric_limits<int>::max());
}

TEST_F(KernelNotificationsTest, WarningsAndProgressAreForwarded)
{
    notifications.raiseWarning(kernel::Warning::UNRECOGNISED_VERSIONS, Untranslated("old"));
    // The same warning is already active, so without the overwrite flag the new text is dropped
    // and "old" stays.
    notifications.raiseWarning(kernel::Warning::UNRECOGNISED_VERSIONS, Untranslated("new"));
    ASSERT_EQ(warnings.Messages().size(), 1U);
    EXPECT_EQ(warnings.Messages()[0].original, "old");
    notifications.raiseWarning(kernel::Warning::UNRECOGNISED_VERSIONS, Untranslated("new"), /*overwrite=*/true);
    EXPECT_EQ(warnings.Messages()[0].original, "new");
    notifications.clearWarning(kernel::Warning::UNRECOGNISED_VERSIONS);
    EXPECT_TRUE(warnings.Messages().empty());

    std::string title;
    int percent{-1};
    boost::signals2::scoped_connection p{g_node_ui_signals.ShowProgress.connect([&](const std::string& t, int pct, bool) {
        title = t;
        percent = pct;
    })};
    // The two halves differ so that the check can tell which one the signal carries: it must be
    // the translated one.
    notifications.progress(bilingual_str{"Verifying", "Vérification"}, 40, false);
    EXPECT_EQ(title, "Vérification");
    EXPECT_EQ(percent, 40);

    int64_t header_height{0};
    boost::signals2::scoped_connection h{g_node_ui_signals.NotifyHeaderTip.connect(
        [&](SynchronizationState, int64_t height, int64_t, bool presync) {
            EXPECT_TRUE(presync);
            header_height = height;
        })};
    notifications.headerTipChanged(SynchronizationState::INIT_DOWNLOAD, 777, 0, true);
    EXPECT_EQ(header_height, 777);
}

// A new tip removes the stall warning but leaves other warnings alone, and it does so before the
// UI hears of the tip.
TEST_F(KernelNotificationsTest, NewTipEndsTheStallWarningAndNeverRaisesIt)
{
    // The entries' times are years old: a tip that old is no reason to warn when it arrives.
    EXPECT_EQ(notifications.blockTip(SynchronizationState::POST_INIT, Entry(1)), kernel::InterruptResult::CONTINUE);
    EXPECT_TRUE(warnings.Messages().empty());

    // Puts the stall warning in place, as the count of two below confirms once the clock warning
    // has joined it.
    node::UpdateStallWarning(warnings, 10'000'000);
    warnings.Add(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("clock"));
    ASSERT_EQ(warnings.Messages().size(), 2U);
    std::vector<std::string> seen_by_handler;
    boost::signals2::scoped_connection c{
        g_node_ui_signals.NotifyBlockTip.connect([&](SynchronizationState, const CBlockIndex*) {
            // Reads the warnings from inside the signal, as a UI refreshing itself on a new tip
            // would. If the stall warning were cleared only after the signal, this list would hold
            // two texts and such a UI would show a stale one.
            for (const bilingual_str& message : warnings.Messages()) seen_by_handler.push_back(message.original);
        })};
    EXPECT_EQ(notifications.blockTip(SynchronizationState::POST_INIT, Entry(2)), kernel::InterruptResult::CONTINUE);
    EXPECT_EQ(seen_by_handler, std::vector<std::string>{"clock"});
    ASSERT_EQ(warnings.Messages().size(), 1U);
    EXPECT_EQ(warnings.Messages()[0].original, "clock");
}

TEST(AlertNotify, WarningTextIsSanitisedAndQuotedAsOneWord)
{
    struct Case {
        const char* text;
        const char* command;
    };
    // In the second row the quotes, dollar sign, backticks, pipe, angle bracket, ampersand and
    // newline are dropped, which leaves double spaces where a lone character stood. The semicolon
    // and parentheses stay: they mean nothing to a shell inside single quotes, and no quote is
    // left in the text to end the quoting early.
    const Case cases[]{
        {"Unknown new rules activated (versionbit 3)", "run 'Unknown new rules activated (versionbit 3)'"},
        {"it's $(touch pwned); `id` | cat > x & \"q\"\n", "run 'its (touch pwned); id  cat  x  q'"},
        {"", "run ''"},
    };
    for (const Case& c : cases) EXPECT_EQ(node::FormatAlertNotifyCommand("run %s", c.text), c.command) << c.text;
    // Every placeholder is replaced, and the quotes come with the replacement, so a command
    // template should not add its own.
    EXPECT_EQ(node::FormatAlertNotifyCommand("a %s b %s", "x"), "a 'x' b 'x'");
    EXPECT_EQ(node::FormatAlertNotifyCommand("no placeholder", "x"), "no placeholder");
}

TEST(AlertNotify, HostileTextReachesTheCommandAsOneInertArgument)
{
    test::TempDir dir;
    const std::string d{fs::PathToString(dir.path())};
    // Records its argument count and arguments.
    test::WriteTextFile(dir / "record.sh", "printf '%s|' \"$#\" \"$@\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n");
    // Tries three ways out of the argument: closing the single quote and starting a new command, a
    // dollar substitution, and a backtick substitution. Each would leave a file of its own behind
    // if a shell ran it.
    const std::string text{"'; touch " + d + "/pwned1; ' $(touch " + d + "/pwned2) `touch " + d + "/pwned3`"};
    runCommand(node::FormatAlertNotifyCommand("OUT=" + d + "/argv sh " + d + "/record.sh %s", text));

    const std::string argv{test::ReadTextFile(dir / "argv")};
    // The script writes its argument count first, so "1|" shows that the text was not split into
    // several words.
    EXPECT_THAT(argv, StartsWith("1|")) << argv;
    EXPECT_THAT(argv, HasSubstr("touch " + d + "/pwned1"));
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST_F(KernelNotificationsTest, NewWarningsRunAlertNotify)
{
    test::TempDir dir;
    const std::string d{fs::PathToString(dir.path())};
    // The script writes to a temporary name and then renames it, so the file that WaitForFile
    // polls for is complete as soon as it appears.
    test::WriteTextFile(dir / "record.sh", "printf '%s|' \"$#\" \"$@\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n");
    // The placeholder stands bare here because the formatter supplies the quotes.
    notifications.m_alert_notify = "OUT=" + d + "/argv sh " + d + "/record.sh %s";

    // The dollar sign is dropped on the way, so the recorded argument reads "rules; (reboot)".
    notifications.raiseWarning(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED, Untranslated("rules; $(reboot)"));
    ASSERT_TRUE(WaitForFile(dir / "argv"));
    EXPECT_EQ(test::ReadTextFile(dir / "argv"), "1|rules; (reboot)|");

    // Not new: no second run.
    fs::remove(dir / "argv");
    // Neither call changes the active warning: the first repeats its text, and the second has
    // another text but no overwrite flag.
    notifications.raiseWarning(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED, Untranslated("rules; $(reboot)"));
    notifications.raiseWarning(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED, Untranslated("other"));
    // A changed text runs it again; waiting for that run also shows the one before did not happen.
    notifications.raiseWarning(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED, Untranslated("changed"),
                               /*overwrite=*/true);
    ASSERT_TRUE(WaitForFile(dir / "argv"));
    EXPECT_EQ(test::ReadTextFile(dir / "argv"), "1|changed|");
}

// The handler plays a user who leaves the box open until reportFatalError has returned. It notes
// the exit status and the shutdown count at the moment the box appears, which shows what had
// already been done by then. Both settings of the shutdown flag are tried.
TEST_F(KernelNotificationsTest, FatalErrorShutsDownBeforeTheBoxAndNeverWaitsForIt)
{
    for (const bool shutdown_on_fatal : {true, false}) {
        node::Warnings local_warnings;
        std::atomic<int> status{0};
        std::atomic<int> requests{0};
        node::KernelNotifications n{[&] { return ++requests, true; }, status, local_warnings};
        n.m_shutdown_on_fatal_error = shutdown_on_fatal;

        // Shared with the handler, which runs on the thread that shows the box and may outlive
        // this iteration's locals by a moment.
        struct Box {
            std::mutex m;
            std::condition_variable cv;
            bool caller_returned{false};
            bool done{false};
            std::string text;
            unsigned int style{0};
            // Starts at -1, as does the count below, so that a value the handler never wrote
            // cannot pass for a real 0 or 1.
            int status_then{-1};
            int requests_then{-1};
            // Result of the handler's timed wait: true if the raising thread came back while the
            // box was open, false if 60 seconds passed first. A report that blocks on the box thus
            // ends in a failed check instead of a deadlock.
            bool caller_had_returned{false};
        };
        auto box{std::make_shared<Box>()};
        boost::signals2::scoped_connection c{g_node_ui_signals.ThreadSafeMessageBox.connect(
            [box, &status, &requests](const bilingual_str& message, const std::string&, unsigned int style) {
                std::unique_lock lock{box->m};
                box->text = message.original;
                box->style = style;
                // The status and the counter are locals of the iteration, captured by reference.
                // They are read before `done` is set, and the test waits for `done` before it
                // leaves the iteration.
                box->status_then = status.load();
                box->requests_then = requests.load();
                // A user who leaves the box open: the raising thread must not be waiting here.
                box->caller_had_returned = box->cv.wait_for(lock, std::chrono::seconds{60}, [&] { return box->caller_returned; });
                box->done = true;
                box->cv.notify_all();
                return false;
            })};

        n.reportFatalError(Untranslated("Disk space is too low!"));
        // The handler gives up this mutex while it waits, so the lock can be taken here even
        // though the box is still open.
        std::unique_lock lock{box->m};
        box->caller_returned = true;
        box->cv.notify_all();
        // Returns with the mutex held again, after the handler has finished writing, so the fields
        // can be read below without a race.
        box->cv.wait(lock, [&] { return box->done; });

        EXPECT_TRUE(box->caller_had_returned) << "the fatal box blocked the thread that raised it";
        EXPECT_EQ(box->status_then, 1) << "the exit status was set only after the box";
        // With the flag off no shutdown is requested, but the exit status above is still set to 1.
        EXPECT_EQ(box->requests_then, shutdown_on_fatal ? 1 : 0);
        EXPECT_EQ(requests, shutdown_on_fatal ? 1 : 0);
        EXPECT_EQ(box->style, static_cast<unsigned int>(NodeUiSignals::MSG_ERROR));
        EXPECT_THAT(box->text, StartsWith("A fatal internal error occurred, see "));
        EXPECT_THAT(box->text, HasSubstr(" for details: Disk space is too low!"));
        ASSERT_EQ(local_warnings.Messages().size(), 1U);
        // The warning holds the bare message; the lead-in about the fatal error and where to find
        // details belongs to the box alone.
        EXPECT_EQ(local_warnings.Messages()[0].original, "Disk space is too low!");
        lock.unlock();
        c.disconnect();
    }
}

namespace {

/** The texts of the message boxes asked for, from whichever thread asks. */
struct Shown {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by `m`, since the boxes may be shown on several threads at once.
    std::vector<std::string> texts;
};

// The slot owns a share of the record, so a box shown late still has somewhere to write. The
// returned connection does not disconnect itself; callers hold it in a scoped_connection.
boost::signals2::connection ConnectShown(const std::shared_ptr<Shown>& shown)
{
    return g_node_ui_signals.ThreadSafeMessageBox.connect(
        [shown](const bilingual_str& message, const std::string&, unsigned int) {
            std::lock_guard lock{shown->m};
            shown->texts.push_back(message.original);
            shown->cv.notify_all();
            return false;
        });
}

} // namespace

// Four reports must give two boxes: the repeated fatal error and the flush error with the same
// text are dropped, while the error with a new text is still shown.
TEST_F(KernelNotificationsTest, AFatalErrorMetAgainOnTheWayDownIsShownOnce)
{
    node::Warnings local_warnings;
    std::atomic<int> status{0};
    node::KernelNotifications n{[] { return true; }, status, local_warnings};
    auto shown{std::make_shared<Shown>()};
    boost::signals2::scoped_connection c{ConnectShown(shown)};
    // The stop's own flushes meet the full disk again, through both reports.
    n.reportFatalError(Untranslated("Disk space is too low!"));
    n.reportFatalError(Untranslated("Disk space is too low!"));
    n.reportFlushError(Untranslated("Disk space is too low!"));
    n.reportFatalError(Untranslated("Failed to write to coin database."));

    std::unique_lock lock{shown->m};
    ASSERT_TRUE(shown->cv.wait_for(lock, std::chrono::seconds{30}, [&] { return shown->texts.size() >= 2; }));
    // The boxes run on threads of their own: a repeat would have been started before the last.
    shown->cv.wait_for(lock, std::chrono::milliseconds{500}, [&] { return shown->texts.size() > 2; });
    std::vector<std::string> texts{shown->texts};
    // The boxes may arrive in either order. Both texts share the same lead-in, so sorting puts
    // "Disk" before "Failed".
    std::sort(texts.begin(), texts.end());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_THAT(texts[0], HasSubstr(" for details: Disk space is too low!"));
    EXPECT_THAT(texts[1], HasSubstr(" for details: Failed to write to coin database."));
    EXPECT_EQ(status, 1);
    lock.unlock();
    c.disconnect();
}

// Damage of a database stops the node with the damage's own text, said once, and the fatal
// errors that the stop's writes meet after it (each flush refused for the same damage) are only
// logged: what the user reads and what `warnings` holds is the way out, not an internal error.
TEST_F(KernelNotificationsTest, DamageIsSaidOnceAndTheFatalErrorsAfterItAddNothing)
{
    auto shown{std::make_shared<Shown>()};
    boost::signals2::scoped_connection c{ConnectShown(shown)};
    const std::string damage{"The coin database is damaged (/d/chainstate/000033.ldb: the file is cut short); "
                             "restart with -reindex-chainstate"};
    notifications.reportDamage(Untranslated(damage));
    notifications.reportDamage(Untranslated(damage));
    // Contains the damage text inside a longer message, so a check for equal texts alone would let
    // it through; it must be held back because damage was already reported.
    notifications.reportFatalError(Untranslated("System error while flushing: " + damage));
    notifications.reportFlushError(Untranslated("Failed to write to coin database."));

    std::unique_lock lock{shown->m};
    ASSERT_TRUE(shown->cv.wait_for(lock, std::chrono::seconds{30}, [&] { return !shown->texts.empty(); }));
    // Gives an unwanted second box half a second to turn up, and ends early if one does. The
    // result is not needed, as the comparison below sees any extra text.
    shown->cv.wait_for(lock, std::chrono::milliseconds{500}, [&] { return shown->texts.size() > 1; });
    // The box carries the damage text exactly, without the lead-in used for fatal errors.
    EXPECT_EQ(shown->texts, std::vector<std::string>{damage});
    lock.unlock();
    c.disconnect();
    ASSERT_EQ(warnings.Messages().size(), 1u);
    EXPECT_EQ(warnings.Messages()[0].original, damage);
    EXPECT_EQ(exit_status, 1);
    // Four reports, yet a single shutdown request.
    EXPECT_EQ(shutdown_calls, 1);
}

// Null is passed for both the shutdown request and the warnings; the exit status and the message
// box must work without them.
TEST(AbortNode, WithoutWarningsOrShutdownRequestStillSetsTheExitStatus)
{
    std::atomic<int> status{0};
    auto shown{std::make_shared<std::promise<void>>()};
    auto future{shown->get_future()};
    boost::signals2::scoped_connection c{g_node_ui_signals.ThreadSafeMessageBox.connect(
        [shown](const bilingual_str&, const std::string&, unsigned int) {
            shown->set_value();
            return false;
        })};
    node::AbortNode(nullptr, status, Untranslated("flush failed"), nullptr);
    // Checked before waiting for the box: the status must be set by the time AbortNode returns.
    EXPECT_EQ(status, 1);
    // Keeps the connection alive until the box has been asked for, which may happen on another
    // thread after AbortNode has returned.
    future.wait();
}
