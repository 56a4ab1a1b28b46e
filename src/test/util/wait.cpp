/*
 * Polls a condition on the calling thread until a deadline that wall-clock changes cannot move.
 */
#include <test/util/wait.h>

#include <thread>

namespace test {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    // Catches a change during the last sleep; with a limit of 0 this is the only check.
    return pred();
}

} // namespace test
