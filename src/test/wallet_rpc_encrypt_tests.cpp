// The passphrase, rescan, message-signing and upgrade commands, called through a command table
// over real wallets in a temporary wallet directory. The relock timers go to a stub timer
// service that the tests fire by hand; the relock itself runs on a real scheduler thread, as in
// the node.

#include <wallet/rpc/encrypt.h>

#include <common/args.h>
#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wallet::CWallet;

// The fixture sets the mock clock to this second, so a relock time can be compared exactly: an
// unlock for 600 seconds must store NOW + 600, however long the test really takes.
constexpr int64_t NOW{1'700'000'000};

/** Keeps every timer it is asked for; the test fires them. Destroyed timers are noted. */
class StubTimers : public RPCTimerInterface
{
public:
    // The handle runs nothing; its lifetime is the signal. Its destructor writes its id into the
    // owner's set, which is how a test sees that a timer was cancelled. It refers to its owner by
    // reference, so the StubTimers object has to outlive the handles it gave out.
    class Timer : public RPCTimerBase
    {
    public:
        Timer(StubTimers& owner, size_t id) : m_owner{owner}, m_id{id} {}
        ~Timer() override { m_owner.destroyed.insert(m_id); }

    private:
        StubTimers& m_owner;
        size_t m_id;
    };

    const char* InterfaceName() override { return "stub"; }
    // Stores a copy of the callback instead of running it. The id is the callback's index, taken
    // after the push: the first timer gets 1 - 1 = 0, and the same index reads funcs, millis_asked
    // and destroyed. Because funcs keeps its own copy, a test can still fire a timer whose handle
    // is gone. The handle is returned raw and not kept here, so deleting it falls to the caller.
    RPCTimerBase* CreateTimer(std::function<void()>& func, int64_t millis) override
    {
        funcs.push_back(func);
        millis_asked.push_back(millis);
        return new Timer(*this, funcs.size() - 1);
    }

    std::vector<std::function<void()>> funcs;
    std::vector<int64_t> millis_asked;
    std::set<size_t> destroyed;
};

/** A chain whose timers are the process's RPC timers and whose block data answers are set by
 *  the test. */
class TestChain : public test::FakeChain
{
public:
    // Forwards to the process-wide RPC timers, which ask the registered interface for a timer.
    // With StubTimers registered, a relock wanted by a wallet therefore ends up in m_timers.funcs,
    // with its delay in milliseconds.
    void rpcRunLater(const std::string& name, std::function<void()> func, int64_t seconds) override
    {
        RPCRunLater(name, std::move(func), seconds);
    }
    // Ignores the range it is asked about. While this answers false, a rescan with acceptable
    // heights ends in an error about unavailable blocks, and the rescan table uses that error as
    // the sign that the heights passed.
    bool hasBlocksInRange(const uint256&, int, std::optional<int>) override { return blocks_available; }
    // Derived from prune_height, so the chain cannot claim to be pruned without a height, or the
    // reverse.
    bool havePrunedBlocks() override { return prune_height.has_value(); }
    std::optional<int> getPruneHeight() override { return prune_height; }
    bool hasSnapshotChain() override { return snapshot; }

    bool blocks_available{false};
    std::optional<int> prune_height;
    bool snapshot{false};
};

/** `actual` is `expected`, or starts with it when `expected` ends in ':' (the framework's
 *  type errors go on with a listing of the arguments). */
bool Matches(const std::string& actual, const std::string& expected)
{
    // The empty check has to come first, since back() on an empty string is undefined. rfind with
    // position 0 can match at the very start alone, which makes it a prefix test: "-3 Wrong type
    // passed:" accepts that text followed by anything.
    if (!expected.empty() && expected.back() == ':') return actual.rfind(expected, 0) == 0;
    return actual == expected;
}

/** Polls `done` for up to `limit`. */
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once, and a success seen
    // after the last sleep still counts. The steady clock keeps moving while the mocked time
    // stands still.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/** Holds a recursive mutex on a thread of its own until released. */
class Holder
{
public:
    // Returns once the new thread owns the given mutex, so the next statement of the test can rely
    // on its being held. The thread waits on m_changed, which lets go of m_mutex but not of the
    // caller's mutex. A thread of its own is needed because the mutex is recursive: if the test
    // thread locked it, calls made on that same thread would pass straight through.
    explicit Holder(RecursiveMutex& mutex)
        : m_thread{[this, &mutex] {
              LOCK(mutex);
              std::unique_lock lock{m_mutex};
              m_held = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_release; });
          }}
    {
        std::unique_lock lock{m_mutex};
        // The predicate covers a notification that came before this wait began, as well as a
        // spurious wakeup.
        m_changed.wait(lock, [this] { return m_held; });
    }
    // A failed ASSERT leaves a test early. Releasing here joins the thread on that path too;
    // destroying a std::thread that is still joinable would end the process.
    ~Holder() { Release(); }
    // May run twice, once from the test and once from the destructor: the second time the thread
    // is no longer joinable and the join is skipped. The flag is set under m_mutex so that the
    // thread cannot test it, miss the change and then sleep through the notification.
    void Release()
    {
        {
            std::lock_guard lock{m_mutex};
            m_release = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held{false};
    bool m_release{false};
    // Must stay the last member. Members are initialised in declaration order, and the thread
    // starts inside the constructor's initialiser list and uses the mutex, the condition variable
    // and both flags right away.
    std::thread m_thread;
};

// Runs commands through m_table against a WalletContext made of the fake chain, the process's
// g_args and a scheduler with a live thread. The arguments, the mock time and the RPC timer
// interface belong to the process, not to the fixture, so what SetUp changes there TearDown has to
// change back. Tests mostly go through Outcome, which goes through Call and Execute; a test that
// holds a wallet lock on another thread has to use Execute directly.
class WalletRpcEncryption : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_tip.data()[0] = 1;
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
        g_args.ForceSetValue("-keypool", "2");
        g_args.ForceSetValue("-rpcdoccheck", "1");
        // Warmup is a state of the process and ends once, so a later test in the same process
        // finds it finished and skips the call.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        SetMockTimeSeconds(NOW);
        m_chain.settings_file = true;
        m_context.chain = &m_chain;
        m_context.args = &g_args;
        m_context.scheduler = &m_scheduler;
        // Relock tasks run on this thread, not on the one that fires the timer. That is why the
        // tests poll with WaitFor for a relock they expect, and sleep a while before checking that
        // none happened.
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceQueue(); }};
        SetRpcTimerInterface(&m_timers);
    }
    void TearDown() override
    {
        // The order matters. Timers and their interface go first, while m_timers still exists to
        // note the destroyed handles. The wallets are unloaded next, with the scheduler thread
        // still running, and the scheduler is stopped last, before the fixture's members are
        // destroyed.
        ClearRpcTimers();
        ClearRpcTimerInterfaceIf(&m_timers);
        wallet::UnloadWallets(m_context);
        m_scheduler.Stop();
        SetMockTimeSeconds(0);
        // g_args outlives the fixture, so the values forced in SetUp are replaced by null ones
        // rather than left for the next test.
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
        g_args.ForceSetValue("-rpcdoccheck", common::SettingsValue{});
    }

    // Runs the command, then gives a processed block to loaded wallets that have none yet, which
    // covers a wallet the command has just created. It locks m_wallet_mutex of each loaded wallet
    // in turn, so it would block if another thread held one. If the command throws, the loop is
    // skipped and the error goes to the caller.
    UniValue Call(const std::string& method, const std::string& params = "[]", const std::string& wallet_name = "")
    {
        UniValue result = Execute(method, params, wallet_name);
        for (const std::shared_ptr<CWallet>& w : wallet::ListLoadedWallets(m_context)) {
            LOCK(w->m_wallet_mutex);
            // A negative height means that no block was processed yet. A wallet that has a height
            // keeps it, so a test can set its own, such as height 5 in the rescan test, and later
            // calls do not reset it to 0.
            if (w->m_last_block_processed_height < 0) w->SetLastBlockProcessedInMem(0, m_tip);
        }
        return result;
    }
    /** The call alone, touching no wallet lock. */
    UniValue Execute(const std::string& method, const std::string& params, const std::string& wallet_name)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = test::Json(params);
        // The wallet is picked by the request path: "enc" gives "/wallet/enc". An empty name gives
        // "/", which leaves the choice to the command, so tests with several wallets loaded pass a
        // name. The name is not escaped and should hold plain characters.
        request.uri = wallet_name.empty() ? "/" : "/wallet/" + wallet_name;
        request.wallet_restriction = "";
        request.context = &m_context;
        return m_table.execute(request);
    }
    // Reduces a call to one string that can be compared: a result as its JSON text, such as null
    // or {}, and an RPC error as its code followed by its message, such as "-8 Timeout cannot be
    // negative."
    std::string Outcome(const std::string& method, const std::string& params = "[]", const std::string& wallet_name = "")
    {
        return test::Outcome([&] { return Call(method, params, wallet_name); });
    }
    // Name and passphrase are pasted into the JSON text as they are, so they must already be
    // escaped for JSON. An empty passphrase creates an unencrypted wallet. The check on the
    // outcome does not stop the test; the lookup still runs after a failed creation. The returned
    // pointer shares ownership, so holding it keeps the wallet object alive even after an unload.
    std::shared_ptr<CWallet> Create(const std::string& name, const std::string& passphrase = "",
                                    bool disable_private_keys = false)
    {
        const std::string params = "[\"" + name + "\", " + (disable_private_keys ? "true" : "false") + ", false, \"" +
                                   passphrase + "\"]";
        const std::string outcome = Outcome("createwallet", params);
        // Compares just the start of the answer, as further fields may follow the name. The
        // closing quote is part of the prefix, so a wallet "w" is not mistaken for one called
        // "wx".
        EXPECT_EQ(outcome.rfind("{\"name\":\"" + name + "\"", 0), 0u) << outcome;
        return wallet::FindLoadedWallet(m_context, name);
    }
    static int64_t RelockTime(const CWallet& w)
    {
        // The relock runs on the scheduler thread, so the field is read under the wallet's lock. A
        // value of 0 stands for no relock pending.
        LOCK(w.m_wallet_mutex);
        return w.m_relock_time;
    }

    // Declared first and so destroyed last, after the other members that may still use files below
    // it.
    test::TempDir m_dir;
    fs::path m_wallets;
    TestChain m_chain;
    CScheduler m_scheduler;
    StubTimers m_timers;
    // Holds plain pointers to m_chain and m_scheduler, set in SetUp; they are declared above it
    // and so outlive it.
    wallet::WalletContext m_context;
    CRPCCommandTable m_table{wallet::GetWalletRPCCommands()};
    uint256 m_tip;
};

// The timer callback has to hand the relock over and return at once, even if the relock itself
// cannot proceed yet. The three stages checked are: the callback returns quickly with the mutex
// held, the wallet stays unlocked while it is held, and the relock goes through after the release
// without the timer being fired again.
TEST_F(WalletRpcEncryption, DueRelockNeverWaitsForTheLockStateMutex)
{
    const std::shared_ptr<CWallet> w = Create("w", "pass");
    ASSERT_TRUE(w->IsWalletLocked());
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 600])"), "null");
    ASSERT_FALSE(w->IsWalletLocked());
    ASSERT_EQ(m_timers.millis_asked.back(), 600'000);
    EXPECT_EQ(RelockTime(*w), NOW + 600);

    // A rescan (or a passphrase change) holds the lock-state mutex while the timer falls due.
    Holder rescan{w->m_relock_mutex};
    // Taken after the holder's constructor has returned, so the mutex is certainly held and the
    // measured time is that of the callback alone.
    const auto start = std::chrono::steady_clock::now();
    m_timers.funcs.back()();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    // Gives the scheduler thread time to relock too early. It cannot prove that the task had
    // started, but a relock that ignored the mutex would most likely show up here.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(w->IsWalletLocked());

    rescan.Release();
    EXPECT_TRUE(WaitFor([&] { return w->IsWalletLocked(); }));
    EXPECT_EQ(RelockTime(*w), 0);
}

TEST_F(WalletRpcEncryption, LaterUnlockOrWalletlockOwnsTheRelock)
{
    const std::shared_ptr<CWallet> w = Create("w", "pass");

    // 600 s, then 10 s: the first timer is cancelled, and should its task already have started
    // it finds another relock time and does nothing.
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 600])"), "null");
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 10])"), "null");
    ASSERT_EQ(m_timers.funcs.size(), 2u);
    // The second unlock replaced the first timer: handle 0 is destroyed and handle 1 lives on. The
    // callback of timer 0 is still in funcs, and firing it below plays the part of a task that had
    // already started when it was cancelled.
    EXPECT_EQ(m_timers.destroyed, std::set<size_t>{0});
    EXPECT_EQ(m_timers.millis_asked[1], 10'000);
    EXPECT_EQ(RelockTime(*w), NOW + 10);
    // This task was made for NOW + 600, while the wallet now holds NOW + 10. The times differ, so
    // it must leave the wallet open.
    m_timers.funcs[0]();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(w->IsWalletLocked());
    m_timers.funcs[1]();
    EXPECT_TRUE(WaitFor([&] { return w->IsWalletLocked(); }));
    EXPECT_EQ(RelockTime(*w), 0);

    // walletlock, then the old timer: the wallet stays locked with no relock pending.
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 600])"), "null");
    // Locking by hand also clears the relock time to 0, which the old timer's NOW + 600 no longer
    // matches.
    ASSERT_EQ(Outcome("walletlock"), "null");
    EXPECT_TRUE(w->IsWalletLocked());
    EXPECT_EQ(RelockTime(*w), 0);
    m_timers.funcs.back()();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(w->IsWalletLocked());
    EXPECT_EQ(RelockTime(*w), 0);

    // A timeout of 0 relocks as soon as the timer runs; one above the cap is cut to it.
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 100000001])"), "null");
    // The 100,000,001 seconds asked for are cut to 100,000,000, and times 1000 that makes
    // 100,000,000,000 ms. This is more than 32 bits can hold, so the delay has to stay 64 bits
    // wide all the way to the timer.
    EXPECT_EQ(m_timers.millis_asked.back(), 100'000'000'000);
    EXPECT_EQ(RelockTime(*w), NOW + 100'000'000);
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 0])"), "null");
    EXPECT_EQ(m_timers.millis_asked.back(), 0);
    m_timers.funcs.back()();
    EXPECT_TRUE(WaitFor([&] { return w->IsWalletLocked(); }));
}

TEST_F(WalletRpcEncryption, RelockOfAnUnloadedWalletDoesNothing)
{
    // Only a weak pointer is kept. A shared one would keep the wallet alive in the test, and the
    // wait for its end below would time out.
    std::weak_ptr<CWallet> weak = Create("w", "pass");
    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 600])"), "null");
    const std::function<void()> due = m_timers.funcs.back();
    ASSERT_EQ(Outcome("unloadwallet", R"(["w"])"), "{}");
    // The callback is still held twice here, in funcs and in the local copy. That the wallet can
    // expire all the same shows that the callback owns no reference to it. The wait polls because
    // the last owner need not let go on this thread.
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    due();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(weak.expired());
}

TEST_F(WalletRpcEncryption, WithoutATimerServiceTheWalletIsLockedAgain)
{
    const std::shared_ptr<CWallet> w = Create("w", "pass");
    ClearRpcTimerInterfaceIf(&m_timers);
    // Arming the relock fails after the passphrase was accepted, so the command has to undo the
    // unlock; otherwise the wallet would stay open with nothing to close it. Hence the checks for
    // a locked wallet and a relock time of 0.
    EXPECT_EQ(Outcome("walletpassphrase", R"(["pass", 600])"), "-32603 No timer handler registered for RPC");
    EXPECT_TRUE(w->IsWalletLocked());
    EXPECT_EQ(RelockTime(*w), 0);
}

TEST_F(WalletRpcEncryption, RefusalsComeInTheirOrderAndChangeNothing)
{
    Create("plain");
    Create("nokeys", "", /*disable_private_keys=*/true);
    const std::shared_ptr<CWallet> enc = Create("enc", "pass");
    const std::string short_wrong{"-14 Error: The wallet passphrase entered was incorrect."};
    const std::string zero_wrong{
        "-14 Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If the "
        "passphrase was set with a version of this software prior to 25.0, please try again with only the characters "
        "up to — but not including — the first null character. If this is successful, please set a new passphrase "
        "to avoid this issue in the future."};
    const std::string old_zero_wrong{
        "-14 Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
        "If the old passphrase was set with a version of this software prior to 25.0, please try again with only the "
        "characters up to — but not including — the first null character."};
    struct Case {
        std::string wallet, method, params, outcome;
    };
    const std::vector<Case> cases{
        {"plain", "walletpassphrase", R"(["pass", 10])", "-15 Error: running with an unencrypted wallet, but walletpassphrase was called."},
        {"plain", "walletlock", "[]", "-15 Error: running with an unencrypted wallet, but walletlock was called."},
        {"plain", "walletpassphrasechange", R"(["a", "b"])", "-15 Error: running with an unencrypted wallet, but walletpassphrasechange was called."},
        {"plain", "encryptwallet", R"([""])", "-8 passphrase cannot be empty"},
        {"nokeys", "encryptwallet", R"(["pass"])", "-16 Error: wallet does not contain private keys, nothing to encrypt."},
        {"enc", "encryptwallet", R"(["pass"])", "-15 Error: running with an encrypted wallet, but encryptwallet was called."},
        // The timeout is judged before the passphrase.
        {"enc", "walletpassphrase", R"(["pass", -1])", "-8 Timeout cannot be negative."},
        {"enc", "walletpassphrase", R"(["", -1])", "-8 Timeout cannot be negative."},
        {"enc", "walletpassphrase", R"(["", 5])", "-8 passphrase cannot be empty"},
        {"enc", "walletpassphrase", R"(["pass", 1.5])", "-1 JSON integer out of range"},
        {"enc", "walletpassphrase", R"(["pass", 1e30])", "-1 JSON integer out of range"},
        {"enc", "walletpassphrase", R"(["pass", "10"])", "-3 Wrong type passed:"},
        {"enc", "walletpassphrase", R"(["wrong", 5])", short_wrong},
        {"enc", "walletpassphrase", R"(["pa\u0000ss", 5])", zero_wrong},
        {"enc", "walletpassphrasechange", R"(["pass", ""])", "-8 passphrase cannot be empty"},
        {"enc", "walletpassphrasechange", R"(["", "new"])", "-8 passphrase cannot be empty"},
        {"enc", "walletpassphrasechange", R"(["wrong", "new"])", short_wrong},
        {"enc", "walletpassphrasechange", R"(["pass\u0000", "new"])", old_zero_wrong},
    };
    for (const Case& c : cases) {
        const std::string outcome = Outcome(c.method, c.params, c.wallet);
        EXPECT_TRUE(Matches(outcome, c.outcome)) << c.wallet << " " << c.method << " " << c.params << ": " << outcome;
    }
    EXPECT_TRUE(enc->IsWalletLocked());
    EXPECT_EQ(RelockTime(*enc), 0);
    // No refused walletpassphrase got as far as asking for a timer.
    EXPECT_TRUE(m_timers.funcs.empty());
    EXPECT_FALSE(wallet::FindLoadedWallet(m_context, "plain")->IsCrypted());
    // The passphrase is unchanged by the refused changes.
    EXPECT_EQ(Outcome("walletpassphrase", R"(["pass", 60])", "enc"), "null");

    // A wrong passphrase does not lock an unlocked wallet or move its relock.
    EXPECT_EQ(Outcome("walletpassphrase", R"(["wrong", 5])", "enc"), short_wrong);
    EXPECT_FALSE(enc->IsWalletLocked());
    // Still 60 seconds from the correct unlock, not the 5 of the wrong attempt.
    EXPECT_EQ(RelockTime(*enc), NOW + 60);
}

TEST_F(WalletRpcEncryption, PassphrasesOverTheLimitAreRefusedByName)
{
    Create("plain");
    const std::shared_ptr<CWallet> enc = Create("enc", "pass");
    // The limit itself is allowed. Adding the q makes 65537 bytes, the smallest length that is
    // refused; the row with 1 << 20 bytes checks a length far above it.
    const std::string longest(65536, 'p');
    const std::string over = "\"" + longest + "q\"";
    const struct {
        std::string wallet, method, params, outcome;
    } cases[] = {
        {"enc", "walletpassphrase", "[" + over + ", 5]", "-8 passphrase is longer than 65536 bytes"},
        {"enc", "walletpassphrasechange", "[" + over + R"(, "new"])", "-8 oldpassphrase is longer than 65536 bytes"},
        {"enc", "walletpassphrasechange", R"(["pass", )" + over + "]", "-8 newpassphrase is longer than 65536 bytes"},
        {"plain", "encryptwallet", "[" + over + "]", "-8 passphrase is longer than 65536 bytes"},
        {"plain", "encryptwallet", "[\"" + std::string(1 << 20, 'p') + "\"]", "-8 passphrase is longer than 65536 bytes"},
        {"", "createwallet", R"(["big", false, false, )" + over + "]", "-8 passphrase is longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        // Traces the method alone, as the parameters would put more than 65,000 characters into a
        // failure message.
        SCOPED_TRACE(c.method);
        EXPECT_EQ(Outcome(c.method, c.params, c.wallet), c.outcome);
    }
    EXPECT_TRUE(enc->IsWalletLocked());
    EXPECT_FALSE(wallet::FindLoadedWallet(m_context, "plain")->IsCrypted());
    EXPECT_FALSE(wallet::FindLoadedWallet(m_context, "big"));
    // The longest passphrase allowed is taken, and opens the wallet again.
    EXPECT_EQ(Outcome("walletpassphrasechange", R"(["pass", ")" + longest + "\"]", "enc"), "null");
    EXPECT_EQ(Outcome("walletpassphrase", "[\"" + longest + "\", 5]", "enc"), "null");
    EXPECT_FALSE(enc->IsWalletLocked());
}

TEST_F(WalletRpcEncryption, ZeroBytesArePartOfThePassphrase)
{
    // The doubled backslash leaves the JSON escape in the text, so the parser produces a
    // passphrase of three bytes: a, zero, b. If it were cut at the zero byte, the shorter "a"
    // below would open the wallet.
    const std::shared_ptr<CWallet> w = Create("z", "a\\u0000b");
    // The part before the zero byte is simply another wrong passphrase.
    EXPECT_EQ(Outcome("walletpassphrase", R"(["a", 5])"), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_EQ(Outcome("walletpassphrase", R"(["a\u0000b", 5])"), "null");
    EXPECT_FALSE(w->IsWalletLocked());
}

TEST_F(WalletRpcEncryption, EncryptWalletMakesTheSeedItSpeaksOf)
{
    // Collects the ids of the active key managers, so that the sets from before and after the
    // encryption can be compared.
    const auto active_ids = [](const CWallet& w) {
        LOCK(w.m_wallet_mutex);
        std::set<uint256> ids;
        for (const wallet::ScriptPubKeyMan* spkm : w.ActiveKeyManagers()) ids.insert(spkm->GetDescriptorId());
        return ids;
    };
    struct Case {
        const char* name;
        bool blank;
        const char* answer;
    };
    for (const Case& c : {Case{"full", false,
                               "\"wallet encrypted; The keypool has been flushed and a new HD seed was generated. You "
                               "need to make a new backup with the backupwallet RPC.\""},
                          Case{"blank", true,
                               "\"wallet encrypted; The wallet is blank, so no new HD seed was generated. You need to "
                               "make a new backup with the backupwallet RPC.\""}}) {
        SCOPED_TRACE(c.name);
        // The third parameter makes the wallet blank and no passphrase is passed, so both wallets
        // start unencrypted and encryptwallet has work to do.
        const std::string outcome =
            Outcome("createwallet", std::string{"[\""} + c.name + "\", false, " + (c.blank ? "true" : "false") + "]");
        ASSERT_EQ(outcome.rfind(std::string{"{\"name\":\""} + c.name + "\"", 0), 0u) << outcome;
        const std::shared_ptr<CWallet> w = wallet::FindLoadedWallet(m_context, c.name);
        ASSERT_TRUE(w);
        const std::set<uint256> before = active_ids(*w);
        EXPECT_EQ(Outcome("encryptwallet", R"(["pass"])", c.name), c.answer);
        const std::set<uint256> after = active_ids(*w);
        if (c.blank) {
            EXPECT_TRUE(after.empty());
        } else {
            // Six fresh descriptors, none of the old ones among them.
            EXPECT_EQ(after.size(), 6u);
            for (const uint256& id : after) EXPECT_FALSE(before.contains(id));
        }
    }
}

TEST_F(WalletRpcEncryption, EncryptChangeAndTheRescanRefusals)
{
    const std::shared_ptr<CWallet> w = Create("w");
    const std::string refusal{"-4 Error: the wallet is currently being used to rescan the blockchain for related "
                              "transactions. Please call `abortrescan` before "};
    {
        // The reservation ends with the scope. The same command succeeds right after it, which
        // also shows that the refused attempt had not encrypted anything.
        wallet::WalletRescanReserver rescan{*w};
        ASSERT_TRUE(rescan.reserve(/*with_passphrase=*/true));
        EXPECT_EQ(Outcome("encryptwallet", R"(["pass"])"), refusal + "encrypting the wallet.");
    }
    EXPECT_EQ(Outcome("encryptwallet", R"(["pass"])"),
              "\"wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
              "backup with the backupwallet RPC.\"");
    EXPECT_TRUE(w->IsCrypted());
    EXPECT_TRUE(w->IsWalletLocked());

    ASSERT_EQ(Outcome("walletpassphrase", R"(["pass", 60])"), "null");
    {
        wallet::WalletRescanReserver rescan{*w};
        ASSERT_TRUE(rescan.reserve(/*with_passphrase=*/true));
        EXPECT_EQ(Outcome("walletlock"), refusal + "locking the wallet.");
        EXPECT_EQ(Outcome("walletpassphrasechange", R"(["pass", "new"])"), refusal + "changing the passphrase.");
        // Unlocking again is still allowed while the rescan runs.
        EXPECT_EQ(Outcome("walletpassphrase", R"(["pass", 60])"), "null");
    }
    // A rescan that does not rely on the passphrase refuses nothing.
    {
        wallet::WalletRescanReserver rescan{*w};
        ASSERT_TRUE(rescan.reserve(/*with_passphrase=*/false));
        EXPECT_EQ(Outcome("walletpassphrasechange", R"(["pass", "new"])"), "null");
    }
    // The change keeps the wallet unlocked with its relock time; the new passphrase is the one.
    EXPECT_FALSE(w->IsWalletLocked());
    // The time comes from the second unlock, made during the rescan. It is the same number as
    // after the first because the mock clock stands still.
    EXPECT_EQ(RelockTime(*w), NOW + 60);
    ASSERT_EQ(Outcome("walletlock"), "null");
    EXPECT_EQ(Outcome("walletpassphrase", R"(["pass", 5])"), "-14 Error: The wallet passphrase entered was incorrect.");
    EXPECT_EQ(Outcome("walletpassphrase", R"(["new", 5])"), "null");
}

TEST_F(WalletRpcEncryption, SignMessageByAddressKind)
{
    const std::shared_ptr<CWallet> w = Create("w");
    const auto receive = [&](OutputType type) {
        auto dest = w->NewReceiveDestination(type, "");
        EXPECT_TRUE(dest) << static_cast<int>(type);
        return DestinationToAddress(*dest);
    };
    // Parses a descriptor holding a private key, adds it to the wallet and returns its address.
    // The script is expanded before the parsed descriptor is moved into the WalletDescriptor,
    // since after the move parsed.front() is empty. The keys found while parsing are passed on as
    // well, as the wallet needs them to sign.
    const auto import = [&](const std::string& descriptor) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptors(descriptor, keys, error);
        EXPECT_EQ(parsed.size(), 1u) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        parsed.front()->Expand(0, keys, scripts, out);
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(scripts.at(0), dest));
        wallet::WalletDescriptor desc{std::move(parsed.front()), 0, 0, 0, 0};
        LOCK(w->m_wallet_mutex);
        EXPECT_TRUE(w->AddWalletDescriptor(desc, keys, "", false));
        return DestinationToAddress(dest);
    };
    const std::string key_hash = import("pkh(" + EncodeSecret(GenerateRandomKey()) + ")");
    const std::string wrapped = import("sh(wpkh(" + EncodeSecret(GenerateRandomKey()) + "))");
    // The address is well formed, but its private key is dropped at once and no wallet has it, so
    // the refusal must be about the key and not about the address.
    const std::string foreign = DestinationToAddress(WitnessV0KeyHash(GenerateRandomKey().GetPubKey()));

    struct Case {
        std::string label, address, message;
        size_t length; // 0: any length
    };
    const std::vector<Case> cases{
        {"key hash", key_hash, "my message", 88},
        {"ML-DSA-87", receive(OutputType::MLDSA87), "my message", 9636},
        {"ML-DSA-44", receive(OutputType::MLDSA44), "my message", 4988},
        {"witness key hash", receive(OutputType::BECH32), "my message", 0},
        {"script hash wrapping a witness program", wrapped, "my message", 0},
        {"empty message", receive(OutputType::MLDSA44), "", 4988},
    };
    for (const Case& c : cases) {
        const UniValue sig = Call("signmessage", "[\"" + c.address + "\", \"" + c.message + "\"]");
        ASSERT_TRUE(sig.IsStr()) << c.label;
        if (c.length) {
            EXPECT_EQ(sig.GetValStr().size(), c.length) << c.label;
        }
        EXPECT_EQ(VerifyMessage(c.address, sig.GetValStr(), c.message), MessageVerificationResult::VERIFIED) << c.label;
        // A signature has to be bound to its message. For the row with the empty message this
        // compares "" with "x".
        EXPECT_NE(VerifyMessage(c.address, sig.GetValStr(), c.message + "x"), MessageVerificationResult::VERIFIED) << c.label;
    }

    EXPECT_EQ(Outcome("signmessage", "[\"" + foreign + "\", \"m\"]"), "-4 Private key not available");
    EXPECT_EQ(Outcome("signmessage", R"(["not an address", "m"])"), "-5 Invalid address");

    // A locked wallet says nothing about the address, valid or not.
    const std::shared_ptr<CWallet> enc = Create("enc", "pass");
    // The malformed address and the foreign one get the same answer, so the lock is judged before
    // the address is parsed.
    EXPECT_EQ(Outcome("signmessage", R"(["not an address", "m"])", "enc"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(Outcome("signmessage", "[\"" + foreign + "\", \"m\"]", "enc"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(WalletRpcEncryption, UpgradeAnswersWithResultOrError)
{
    Create("w");
    struct Case {
        std::string params, outcome;
    };
    // A refused downgrade is an ordinary result with an "error" field in place of "result", not an
    // RPC error, so its outcome has no code in front. A version above the current one, 200000, is
    // answered like no version at all.
    const std::vector<Case> cases{
        {"[]", R"({"wallet_name":"w","previous_version":169900,"current_version":169900,"result":"Already at latest version. Wallet version unchanged."})"},
        {"[null]", R"({"wallet_name":"w","previous_version":169900,"current_version":169900,"result":"Already at latest version. Wallet version unchanged."})"},
        {"[200000]", R"({"wallet_name":"w","previous_version":169900,"current_version":169900,"result":"Already at latest version. Wallet version unchanged."})"},
        {"[10500]", R"({"wallet_name":"w","previous_version":169900,"current_version":169900,"error":"Cannot downgrade wallet from version 169900 to version 10500. Wallet version unchanged."})"},
        {R"(["x"])", "-3 Wrong type passed:"},
    };
    for (const Case& c : cases) {
        const std::string outcome = Outcome("upgradewallet", c.params, "w");
        EXPECT_TRUE(Matches(outcome, c.outcome)) << c.params << ": " << outcome;
    }

    Create("enc", "pass");
    EXPECT_EQ(Outcome("upgradewallet", "[]", "enc"), "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(WalletRpcEncryption, RescanRefusalsAndAbort)
{
    const std::shared_ptr<CWallet> w = Create("w");
    {
        LOCK(w->m_wallet_mutex);
        // With the tip at 5, heights 0 to 5 are valid and 6 is the first one refused.
        w->SetLastBlockProcessedInMem(5, m_tip);
    }
    const std::string corrupt{"-1 Failed to rescan unavailable blocks, potentially caused by data corruption. If the "
                              "issue persists you may want to reindex (see -reindex option)."};
    struct Case {
        std::string params, outcome;
        std::optional<int> prune_height{};
        bool snapshot{false};
    };
    // 2147483648 is one more than a 32-bit int holds, so it fails in the conversion before any
    // range check. With a prune height of 2, a start at 2 is refused and a start at 3 passes: the
    // prune height itself counts as pruned.
    const std::vector<Case> cases{
        {"[-1]", "-8 Invalid start_height"},
        {"[6]", "-8 Invalid start_height"},
        {"[0, 6]", "-8 Invalid stop_height"},
        {"[0, -1]", "-8 Invalid stop_height"},
        {"[3, 2]", "-8 stop_height must be greater than start_height"},
        {"[2147483648]", "-1 JSON integer out of range"},
        // Valid ranges reach the block-data check; the tip and an empty range are accepted.
        {"[5]", corrupt},
        {"[3, 3]", corrupt},
        {"[]", corrupt},
        {"[2]", "-1 Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.", 2},
        {"[3]", corrupt, 2},
        {"[0]",
         "-1 Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs or "
         "getchainstates RPC for assumeutxo background sync progress and try again later.",
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Both settings are written for each row, so a row without them does not inherit those of
        // the row before.
        m_chain.prune_height = c.prune_height;
        m_chain.snapshot = c.snapshot;
        EXPECT_EQ(Outcome("rescanblockchain", c.params), c.outcome) << c.params;
        // Every refusal gives the reservation back.
        EXPECT_FALSE(w->m_scanning);
        EXPECT_FALSE(w->m_scanning_with_passphrase);
    }
    m_chain.prune_height.reset();
    m_chain.snapshot = false;

    // abortrescan answers at once, and only once per scan.
    EXPECT_EQ(Outcome("abortrescan"), "false");
    {
        wallet::WalletRescanReserver rescan{*w};
        ASSERT_TRUE(rescan.reserve());
        EXPECT_EQ(Outcome("rescanblockchain"), "-4 Wallet is currently rescanning. Abort existing rescan or wait.");
        // Answered while another thread holds the wallet lock.
        Holder busy{w->m_wallet_mutex};
        // Uses Execute because Call would afterwards wait for m_wallet_mutex, which the holder
        // keeps until the end of this scope: the test would hang.
        EXPECT_EQ(test::Outcome([&] { return Execute("abortrescan", "[]", "w"); }), "true");
        EXPECT_EQ(test::Outcome([&] { return Execute("abortrescan", "[]", "w"); }), "false");
        EXPECT_TRUE(w->m_abort_rescan);
    }
    // No scan ran here that could have taken notice of the request, so the flag is cleared by
    // hand.
    w->m_abort_rescan = false;

    // A locked wallet is refused before its heights are judged.
    const std::shared_ptr<CWallet> enc = Create("enc", "pass");
    EXPECT_EQ(Outcome("rescanblockchain", "[-1]", "enc"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_FALSE(enc->m_scanning);
}

} // namespace
