// The gate an exit closes over the wallet loader's calls: closing waits for every call admitted
// before it, while calls keep arriving on other threads, and admits none after it; opening again
// admits them again.

#include <interfaces/loader_calls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(LoaderCalls, ClosingWaitsForTheAdmittedCallsAndAdmitsNoneAfter)
{
    constexpr int ROUNDS{20};
    constexpr int CALLERS{4};
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        interfaces::OpenLoaderCalls();
        std::atomic<int> running{0};
        std::atomic<int> admitted{0};
        std::atomic<bool> closed{false};
        std::atomic<int> admitted_after_close{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < CALLERS; ++i) {
            callers.emplace_back([&] {
                // Calls come until the gate refuses one; each runs a while, as a creation does.
                while (true) {
                    const interfaces::LoaderCallScope call;
                    if (!call.Admitted()) return;
                    if (closed) ++admitted_after_close;
                    ++admitted;
                    ++running;
                    std::this_thread::sleep_for(1ms);
                    --running;
                }
            });
        }
        while (admitted < CALLERS) std::this_thread::yield();
        interfaces::CloseLoaderCallsAndWait();
        closed = true;
        EXPECT_EQ(running, 0) << "a call admitted before the close still ran when it returned";
        EXPECT_FALSE(interfaces::LoaderCallScope{}.Admitted());
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(admitted_after_close, 0);
        // Closing again, with nothing running, returns at once.
        interfaces::CloseLoaderCallsAndWait();
    }
    interfaces::OpenLoaderCalls();
    EXPECT_TRUE(interfaces::LoaderCallScope{}.Admitted());
}
