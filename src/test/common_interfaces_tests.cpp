// The handles handed out through the common factories end their registration exactly once, and
// the echo probe returns its input byte for byte.

#include <common/interfaces.h>

#include <boost/signals2/signal.hpp>

#include <gtest/gtest.h>

#include <string>

TEST(CommonInterfaces, SignalConnectionHandlerDisconnectsOnDestructionAndOnDisconnect)
{
    boost::signals2::signal<void()> signal;
    int calls{0};
    {
        auto handler{common::MakeSignalConnectionHandler(signal.connect([&] { ++calls; }))};
        signal();
        EXPECT_EQ(calls, 1);
    }
    signal();
    EXPECT_EQ(calls, 1) << "the destroyed handle left its callback connected";
    EXPECT_EQ(signal.num_slots(), 0U);

    auto handler{common::MakeSignalConnectionHandler(signal.connect([&] { ++calls; }))};
    handler->disconnect();
    handler->disconnect();
    signal();
    EXPECT_EQ(calls, 1);
}

TEST(CommonInterfaces, CleanupFunctionRunsExactlyOnce)
{
    int runs{0};
    {
        auto handler{common::MakeCleanupFunctionHandler([&] { ++runs; })};
        EXPECT_EQ(runs, 0) << "the cleanup ran before the handle was released";
    }
    EXPECT_EQ(runs, 1) << "destruction did not run the cleanup";

    {
        auto handler{common::MakeCleanupFunctionHandler([&] { ++runs; })};
        handler->disconnect();
        EXPECT_EQ(runs, 2);
        handler->disconnect();
    }
    EXPECT_EQ(runs, 2) << "a second disconnect or the destruction ran the cleanup again";

    // A handle built from an empty function does nothing at disconnect or destruction.
    common::MakeCleanupFunctionHandler(nullptr)->disconnect();
}

TEST(CommonInterfaces, EchoReturnsItsInput)
{
    const auto echo{common::MakeEchoInterface()};
    for (const std::string& message : {std::string{}, std::string{"hello"}, std::string{"a\0b", 3},
                                       std::string(100'000, 'x')}) {
        EXPECT_EQ(echo->echo(message), message);
    }
}
