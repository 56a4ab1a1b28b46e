#include <http/httpconnpolicy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using PolicyClock = HTTPConnectionPolicy::Clock;
using PolicyIds = std::vector<HTTPConnectionPolicy::Id>;

std::span<const std::byte> PolicyBytes(std::string_view text)
{
    return std::as_bytes(std::span{text.data(), text.size()});
}

const PolicyClock::time_point POLICY_T0{PolicyClock::now()};

HTTPConnectionPolicy MakePolicy(size_t max_connections)
{
    return HTTPConnectionPolicy{{.max_connections = max_connections, .timeout = 30s, .min_body_bytes = 64 << 10}};
}

} // namespace

// A full share gives the place of the connection that has waited longest to the newcomer; a
// connection whose request is whole is never displaced, and with all of them busy the server
// must stop accepting.
TEST(HttpConnectionPolicy, FullShareDisplacesOldestWaitingNeverBusy)
{
    HTTPConnectionPolicy policy{MakePolicy(3)};
    EXPECT_TRUE(policy.Admit(1, POLICY_T0).empty());
    EXPECT_TRUE(policy.Admit(2, POLICY_T0 + 1s).empty());
    EXPECT_TRUE(policy.Admit(3, POLICY_T0 + 2s).empty());
    EXPECT_TRUE(policy.Full());
    EXPECT_FALSE(policy.Saturated());

    policy.Received(1, PolicyBytes("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), POLICY_T0 + 3s);
    policy.RequestComplete(1);
    EXPECT_EQ(policy.Admit(4, POLICY_T0 + 4s), (PolicyIds{2}));
    EXPECT_EQ(policy.Admit(5, POLICY_T0 + 5s), (PolicyIds{3}));
    EXPECT_EQ(policy.Count(), 3U);

    // Back to waiting after its reply, 1 queues behind the younger ones.
    policy.ReplyDone(1, {}, POLICY_T0 + 6s);
    EXPECT_EQ(policy.Admit(6, POLICY_T0 + 7s), (PolicyIds{4}));

    for (const HTTPConnectionPolicy::Id id : {1, 5, 6}) {
        policy.Received(id, PolicyBytes("GET / HTTP/1.1\r\n\r\n"), POLICY_T0 + 8s);
        policy.RequestComplete(id);
    }
    EXPECT_TRUE(policy.Saturated());
    policy.Remove(5);
    EXPECT_FALSE(policy.Saturated());
    EXPECT_TRUE(policy.Admit(7, POLICY_T0 + 9s).empty());
    EXPECT_EQ(policy.OldestWaiting(5), (PolicyIds{7}));
}

// The pace rules over time: headers within one time-out of the first byte, then the body at the
// minimum rate after a time-out of grace; silence before the first byte is not theirs to judge.
TEST(HttpConnectionPolicy, PaceOfHeadersAndBody)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::seconds, std::string>> sent; //!< when, what
        std::chrono::seconds checked;
        bool closed;
    };
    const std::string headers{"POST / HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n"};
    std::vector<std::pair<std::chrono::seconds, std::string>> trickle;
    for (int s{0}; s <= 30; s += 5) trickle.emplace_back(std::chrono::seconds{s}, "G");
    const std::vector<Case> cases{
        {"silent connection", {}, 600s, false},
        {"headers trickling past the deadline", trickle, 31s, true},
        {"headers trickling, deadline not yet reached", trickle, 29s, false},
        {"bare LF line ends end the headers too",
         {{0s, "POST / HTTP/1.0\nContent-Length: 99999999\n\n"}, {1s, std::string(64 << 10, 'b')}},
         59s,
         false},
        {"body silent in its grace", {{0s, headers}}, 30s, false},
        {"body silent after its grace", {{0s, headers}}, 31s, true},
        {"body at the minimum rate", {{0s, headers}, {40s, std::string(64 << 10, 'b')}}, 60s, false},
        {"body below the minimum rate", {{0s, headers}, {40s, std::string(32 << 10, 'b')}}, 60s, true},
        {"large body, fast", {{0s, headers}, {1s, std::string(1 << 20, 'b')}}, 300s, false},
    };
    for (const Case& c : cases) {
        HTTPConnectionPolicy policy{MakePolicy(10)};
        ASSERT_TRUE(policy.Admit(1, POLICY_T0).empty());
        for (const auto& [when, text] : c.sent) {
            if (when <= c.checked) policy.Received(1, PolicyBytes(text), POLICY_T0 + 100s + when);
        }
        const PolicyIds slow{policy.BelowPace(POLICY_T0 + 100s + c.checked)};
        EXPECT_EQ(slow == PolicyIds{1}, c.closed) << c.name;
    }
}

// A busy connection keeps no pace: its request is whole. After the reply the next request's
// clock starts with the bytes already buffered, not with the first request's.
TEST(HttpConnectionPolicy, PaceRestartsWithEachRequest)
{
    HTTPConnectionPolicy policy{MakePolicy(10)};
    ASSERT_TRUE(policy.Admit(1, POLICY_T0).empty());
    policy.Received(1, PolicyBytes("GET / HTTP/1.1\r\n\r\nGET /next"), POLICY_T0);
    policy.RequestComplete(1);
    EXPECT_TRUE(policy.Busy(1));
    EXPECT_TRUE(policy.BelowPace(POLICY_T0 + 300s).empty());

    policy.ReplyDone(1, PolicyBytes("GET /next"), POLICY_T0 + 300s);
    EXPECT_FALSE(policy.HeadersDone(1));
    EXPECT_TRUE(policy.BelowPace(POLICY_T0 + 329s).empty());
    EXPECT_EQ(policy.BelowPace(POLICY_T0 + 331s), (PolicyIds{1}));

    // No time-out: nothing to keep.
    HTTPConnectionPolicy untimed{{.max_connections = 10, .timeout = 0s, .min_body_bytes = 64 << 10}};
    ASSERT_TRUE(untimed.Admit(1, POLICY_T0).empty());
    untimed.Received(1, PolicyBytes("G"), POLICY_T0);
    EXPECT_TRUE(untimed.BelowPace(POLICY_T0 + 1000s).empty());
}
