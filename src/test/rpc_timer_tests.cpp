/*
 * Checks the registry of delayed RPC calls with a timer interface driven by hand, so no test waits
 * for a clock. RPCRunLater asks the installed interface for a timer; the interface notes the
 * milliseconds and the live timer, and FireAll runs the callbacks on demand. The fixture installs
 * its interface before a test and afterwards drops the timers first, because a timer refers back
 * to the interface that made it.
 */
#include <rpc/timer.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Timers that fire only when the test says so, to check the registry without any clock.
class ManualTimerInterface : public RPCTimerInterface
{
public:
    class Timer : public RPCTimerBase
    {
    public:
        Timer(ManualTimerInterface& owner, std::function<void()> func) : m_owner{owner}, m_func{std::move(func)} { m_owner.m_live.push_back(this); }
        // Destruction takes the timer off m_live, so the size of that list shows how many timers
        // the registry still holds.
        ~Timer() override { std::erase(m_owner.m_live, this); }
        void Fire() { m_func(); }

    private:
        ManualTimerInterface& m_owner;
        std::function<void()> m_func;
    };

    const char* InterfaceName() override { return "Manual"; }
    RPCTimerBase* CreateTimer(std::function<void()>& func, int64_t millis) override
    {
        m_millis.push_back(millis);
        return new Timer(*this, func);
    }
    void FireAll()
    {
        // A copy is walked, since a callback that schedules another timer appends to m_live and
        // could invalidate the loop.
        const std::vector<Timer*> live{m_live};
        for (Timer* t : live) t->Fire();
    }

    std::vector<Timer*> m_live;
    std::vector<int64_t> m_millis;
};

class RpcTimers : public ::testing::Test
{
protected:
    void SetUp() override { SetRpcTimerInterface(&m_iface); }
    void TearDown() override
    {
        ClearRpcTimers();
        ClearRpcTimerInterfaceIf(&m_iface);
    }
    ManualTimerInterface m_iface;
};

} // namespace

TEST(RpcTimerNoInterface, RefusedWithInternalError)
{
    try {
        RPCRunLater("x", [] {}, 1);
        FAIL() << "no error";
    } catch (const UniValue& e) {
        EXPECT_EQ(e["code"].getInt<int>(), -32603);
        EXPECT_EQ(e["message"].AsString(), "No timer handler registered for RPC");
    }
}

TEST_F(RpcTimers, SameNameReplacesDifferentNamesCoexist)
{
    std::vector<std::string> ran;
    RPCRunLater("lockwallet(a)", [&] { ran.push_back("a1"); }, 60);
    RPCRunLater("lockwallet(a)", [&] { ran.push_back("a2"); }, 30);
    RPCRunLater("lockwallet(b)", [&] { ran.push_back("b"); }, 5);
    EXPECT_EQ(m_iface.m_live.size(), 2U);
    // Seconds become milliseconds, 60 to 60000. The replaced timer stays in this log although it
    // has left m_live.
    EXPECT_EQ(m_iface.m_millis, (std::vector<int64_t>{60000, 30000, 5000}));
    m_iface.FireAll();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a2", "b"}));
}

TEST_F(RpcTimers, ClearingCancelsEveryPendingTimer)
{
    int runs{0};
    RPCRunLater("t1", [&] { ++runs; }, 1);
    RPCRunLater("t2", [&] { ++runs; }, 1);
    ClearRpcTimers();
    EXPECT_TRUE(m_iface.m_live.empty());
    m_iface.FireAll();
    EXPECT_EQ(runs, 0);
}

TEST_F(RpcTimers, InstalledInterfaceTakesPrecedence)
{
    ManualTimerInterface console;
    SetRpcTimerInterfaceIfUnset(&console); // already installed: ignored
    RPCRunLater("t", [] {}, 1);
    EXPECT_EQ(m_iface.m_live.size(), 1U);
    EXPECT_TRUE(console.m_live.empty());
    ClearRpcTimerInterfaceIf(&console); // not the installed one: ignored
    RPCRunLater("u", [] {}, 1);
    EXPECT_EQ(m_iface.m_live.size(), 2U);
    // console is destroyed before TearDown runs, so no timer may outlive this body.
    ClearRpcTimers();
}

TEST_F(RpcTimers, OverflowingDelayIsClamped)
{
    RPCRunLater("big", [] {}, INT64_MAX);
    RPCRunLater("neg", [] {}, -5);
    ASSERT_EQ(m_iface.m_millis.size(), 2U);
    // INT64_MAX seconds times 1000 does not fit in int64_t; a wrapped product could turn negative.
    EXPECT_GT(m_iface.m_millis[0], 0);
    EXPECT_EQ(m_iface.m_millis[1], 0);
}
