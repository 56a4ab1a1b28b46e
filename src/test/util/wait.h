#ifndef HALMIRET_TEST_UTIL_WAIT_H
#define HALMIRET_TEST_UTIL_WAIT_H

// Waiting in a test for something another thread or process brings about, by polling: there is
// no event to wait on from outside the code under test. Safe on any thread.

#include <chrono>
#include <functional>

namespace test {

/** Polls `pred` every 5 ms until it holds or `limit` has passed, then asks once more; whether it
 *  held. */
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{5});

} // namespace test

#endif // HALMIRET_TEST_UTIL_WAIT_H
