// The run-time check of thread roles (util/threadsafety.h, on in this binary): a second live
// thread asserting a role for an owner one thread plays it for stops the process, naming the
// role, the owner and both threads; a hold ends when its thread exits, when it is handed over,
// and when its owner is destroyed; a role is held per owner, so two nodes in one process each
// have their own message thread.

#include <kernel/chainparams_select.h>
#include <net.h>
#include <net_processing.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <util/sync.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(ThreadRoleDeathTest, ASecondLiveThreadPlayingTheMessageRoleOfOnePeerManagerStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ChooseChainParams(ChainType::REGTEST);
            EnsureEccStarted();
            test::NodeFixture node;
            g_message_thread.AssertRole(node.Peerman());
            std::thread{[&] {
                util::SetInternalThreadName("intruder");
                g_message_thread.AssertRole(node.Peerman());
            }}.join();
        },
        "Thread role g_message_thread of PeerManagerImpl at 0x[0-9a-f]+ asserted by thread 'intruder' \\(id "
        "[0-9]+\\) while thread '[^']*' \\(id [0-9]+\\) plays it");
}

struct RoleReported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/** An owner that, as the connection and peer managers do, ends the holds of its roles when it
 *  is destroyed. */
struct Owner {
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { ThreadRole::ForgetOwner(*this); }
};

class ThreadRoleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetLockOrderFailureHandler([](const std::string& report) { throw RoleReported{report}; });
    }
    void TearDown() override { SetLockOrderFailureHandler({}); }

    /** The report of asserting the socket role for `owner` on a new thread, or "". */
    static std::string AssertOnAnotherThread(const Owner& owner)
    {
        std::string report;
        std::thread{[&] {
            try {
                g_socket_thread.AssertRole(owner);
            } catch (const RoleReported& e) {
                report = e.what();
            }
        }}.join();
        return report;
    }
};

TEST_F(ThreadRoleTest, AHoldEndsWithItsThreadItsHandOverOrItsOwner)
{
    struct Case {
        const char* name;
        // Run on this thread before another thread asserts the socket role for `first`.
        std::function<void(Owner& first, Owner& second)> before;
        bool reported;
    };
    const Case cases[]{
        {"this thread plays it", [](Owner& first, Owner&) { g_socket_thread.AssertRole(first); }, true},
        {"this thread plays it twice, then hands it over",
         [](Owner& first, Owner&) {
             g_socket_thread.AssertRole(first);
             g_socket_thread.AssertRole(first);
             g_socket_thread.HandOver(first);
         },
         false},
        {"a thread that played it was joined (the stop after the socket thread's join)",
         [](Owner& first, Owner&) { std::thread{[&] { g_socket_thread.AssertRole(first); }}.join(); }, false},
        {"this thread plays it for another owner", [](Owner&, Owner& second) { g_socket_thread.AssertRole(second); },
         false},
        {"this thread plays the other role for the owner",
         [](Owner& first, Owner&) { g_message_thread.AssertRole(first); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner first;
        Owner second;
        c.before(first, second);
        const std::string report = AssertOnAnotherThread(first);
        EXPECT_EQ(!report.empty(), c.reported) << report;
        if (c.reported) {
            EXPECT_NE(report.find("Thread role g_socket_thread of"), std::string::npos) << report;
        }
    }
}

TEST_F(ThreadRoleTest, AnOwnerMadeWhereADestroyedOneWasStartsFree)
{
    std::optional<Owner> owner;
    owner.emplace();
    g_socket_thread.AssertRole(*owner);
    EXPECT_NE(AssertOnAnotherThread(*owner), "");
    owner.reset();
    owner.emplace();
    EXPECT_EQ(AssertOnAnotherThread(*owner), "");
}

TEST_F(ThreadRoleTest, TwoNodesInOneProcessEachHaveTheirOwnMessageThread)
{
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();
    test::NodeFixture a;
    test::NodeFixture b;
    g_message_thread.AssertRole(a.Peerman());
    std::string report;
    std::thread{[&] {
        try {
            g_message_thread.AssertRole(b.Peerman());
        } catch (const RoleReported& e) {
            report = e.what();
        }
    }}.join();
    EXPECT_EQ(report, "");
}

} // namespace
