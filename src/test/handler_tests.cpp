// Registration handles end their registration exactly once: at disconnect() or destruction.

#include <interfaces/handler.h>

#include <boost/signals2/signal.hpp>

#include <gtest/gtest.h>

// Captured counters show when a handle lets go of its registration: inner scopes supply the
// destruction, explicit calls the disconnect, and both kinds of handle go through each way of
// ending.
TEST(Handler, SignalHandlerDisconnectsOnDisconnectAndOnDestruction)
{
    boost::signals2::signal<void()> signal;
    int calls{0};
    {
        auto handler{interfaces::MakeSignalHandler(signal.connect([&] { ++calls; }))};
        signal();
        EXPECT_EQ(calls, 1);
    }
    signal();
    EXPECT_EQ(calls, 1) << "the destroyed handle left its callback connected";

    auto handler{interfaces::MakeSignalHandler(signal.connect([&] { ++calls; }))};
    handler->disconnect();
    signal();
    EXPECT_EQ(calls, 1);
    handler->disconnect(); // again: nothing
    // The slot count shows that the connection itself is gone, not merely that the callback stayed
    // quiet.
    EXPECT_EQ(signal.num_slots(), 0U);
}

TEST(Handler, CleanupRunsExactlyOnce)
{
    int runs{0};
    {
        auto handler{interfaces::MakeCleanupHandler([&] { ++runs; })};
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    {
        auto handler{interfaces::MakeCleanupHandler([&] { ++runs; })};
        handler->disconnect();
        // The counter carries on from the first block, so 2 means a single run for this handle.
        EXPECT_EQ(runs, 2);
        handler->disconnect();
    }
    EXPECT_EQ(runs, 2) << "destruction after disconnect ran the cleanup again";

    // An empty cleanup is allowed and does nothing.
    interfaces::MakeCleanupHandler(nullptr)->disconnect();
}
